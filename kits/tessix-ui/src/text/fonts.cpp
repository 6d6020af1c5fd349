/*
 * Lays out text as galleys for a font, size and wrap width, and caches them. A layout call cleans
 * its inputs, tries the cache and on a miss builds the galley by paragraph: characters are joined
 * into runs of one face, shaped, then placed through the atlas. In fixed-advance mode, or without
 * a usable face, constants give the widths and nothing is drawn. Faces, chains, cache and counters
 * share one mutex, and begin_frame ages the cache.
 */
#include "tessix_ui/text/fonts.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "text/font_face.hpp"
#include "text/galley_cache.hpp"
#include "text/glyph_atlas_impl.hpp"
#include "text/line_layout.hpp"
#include "text/utf8.hpp"

namespace tessix_ui {

namespace {

// Multiples of the font size for layout without a face: at size 14 a character advances 8.4, a row
// is 17.5 high and its ascent is 14.
constexpr float fixed_advance_factor = 0.6f;
constexpr float fixed_row_factor = 1.25f;
constexpr float fixed_ascent_factor = 1.0f;
constexpr float min_pixels_per_point = 0.25f;
constexpr float max_pixels_per_point = 8.0f;
// Sizes below or above are clamped; a size that is not finite counts as 14.
constexpr float min_font_size = 0.5f;
constexpr float max_font_size = 1024.0f;
constexpr float default_font_size = 14.0f;
constexpr float spaces_per_tab = 4.0f;
constexpr std::size_t max_text_bytes = std::size_t{1} << 24;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// NaN and infinity give 14, zero and negative sizes give 0.5, and 5000 gives 1024.
float clean_size(float size) {
    if (!std::isfinite(size)) {
        return default_font_size;
    }
    return std::clamp(size, min_font_size, max_font_size);
}

class NoGlyphs final : public text::GlyphPlacer {
public:
    bool place(const text::ShapedGlyph&, float, float, PlacedGlyph&) override { return false; }
};

}  // namespace

// The helpers here expect the mutex to be held, apart from layout, which takes it itself. The
// mutex is not recursive, so code holding it must not call layout.
struct Fonts::Impl {
    bool fixed = false;
    mutable std::mutex mutex;
    FontDefinitions definitions;
    std::vector<FontLoadError> errors;
    float pixels_per_point = 1.0f;

    // Shaped mode: the loaded faces, their names, and per family the faces
    // of its chain.
    std::vector<std::unique_ptr<text::FontFace>> faces;
    // Parallel to faces: one index gives a face and its name, and chains hold the same indices.
    std::vector<std::string> face_names;
    std::map<FontFamily, std::vector<int>> chains;
    text::AtlasImpl atlas;

    // The faces are parsed on first use: a window whose application sets
    // its own definitions before it draws never parses the defaults.
    bool loaded = false;

    text::GalleyCache cache;
    std::uint64_t frame = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;

    void ensure_loaded() {
        if (!fixed && !loaded) {
            // Nothing was laid out or placed in the atlas without faces.
            load_definitions(false);
        }
    }

    void load_definitions(bool clear = true) {
        // Sets the member, before the local map of the same name hides it. It is set even if fonts
        // fail, so later calls do not parse them again.
        loaded = true;
        faces.clear();
        face_names.clear();
        chains.clear();
        errors.clear();
        std::map<std::string, int> loaded;
        for (const auto& [name, data] : definitions.font_data) {
            auto face = text::FontFace::load(data);
            if (!face) {
                errors.push_back({name, "font \"" + name + "\": " + face.error()});
                continue;
            }
            loaded[name] = static_cast<int>(faces.size());
            faces.push_back(std::move(*face));
            face_names.push_back(name);
        }
        // Names without a loaded face are skipped: for A, B, C where B failed and A and C have
        // indices 0 and 1, the chain is 0, 1. It can end up empty.
        for (const auto& [family, names] : definitions.families) {
            std::vector<int>& chain = chains[family];
            for (const std::string& name : names) {
                if (const auto it = loaded.find(name); it != loaded.end()) {
                    chain.push_back(it->second);
                }
            }
        }
        if (clear) {
            clear_caches();
        }
    }

    void clear_caches() {
        cache.clear();
        atlas.clear();
    }

    // Returns a chain with at least one face, or null, so callers may use front() on a chain they
    // get.
    const std::vector<int>* chain_of(const FontFamily& family) const {
        const auto it = chains.find(family);
        if (it != chains.end() && !it->second.empty()) {
            return &it->second;
        }
        // An unknown family falls back to the proportional chain.
        const auto fallback = chains.find(FontFamily::proportional());
        return fallback != chains.end() && !fallback->second.empty() ? &fallback->second : nullptr;
    }

    // The first face of the chain sets the row height, so a fallback glyph does not change it. Its
    // tweak applies first: size 10 with scale 1.2 asks for metrics at 12.
    text::RowMetrics row_metrics(const FontId& font) const {
        const float size = clean_size(font.size);
        if (!fixed) {
            if (const auto* chain = chain_of(font.family)) {
                const text::FontFace& first = *faces[static_cast<std::size_t>(chain->front())];
                return first.metrics(size * first.tweak().scale);
            }
        }
        return {fixed_ascent_factor * size, fixed_row_factor * size};
    }

    int face_for(char32_t c, const std::vector<int>& chain) const {
        for (const int face : chain) {
            if (faces[static_cast<std::size_t>(face)]->has_char(c)) {
                return face;
            }
        }
        return -1;
    }

    void shape_fixed(std::string_view text, std::uint32_t begin, std::uint32_t end, float size,
                     std::vector<text::ShapedGlyph>& out) const {
        for (std::uint32_t b = begin; b < end;) {
            const text::DecodedChar c = text::decode_at(text, b);
            const float advance = c.code == U'\t'      ? spaces_per_tab * fixed_advance_factor * size
                                  : is_control(c.code) ? 0.0f
                                                       : fixed_advance_factor * size;
            out.push_back({.cluster = b, .size = size, .advance = advance});
            b += c.length;
        }
    }

    // Joins characters into runs of one face and shapes each run.
    void shape_runs(std::string_view text, std::uint32_t begin, std::uint32_t end, float size,
                    const std::vector<int>& chain, std::vector<text::ShapedGlyph>& out) const {
        const auto inherits = [](char32_t c) {
            // Marks, joiners and selectors stay in the run of their base.
            return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F) ||
                   (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x20D0 && c <= 0x20FF);
        };
        // -2 means no run has begun, unlike -1, which marks a run of characters that no face in
        // the chain has.
        int run_face = -2;
        std::uint32_t run_begin = begin;
        const auto flush = [&](std::uint32_t run_end) {
            if (run_end <= run_begin) {
                return;
            }
            // Characters without a face go to the first face, so they are still shaped.
            const int face = run_face < 0 ? chain.front() : run_face;
            const text::FontFace& f = *faces[static_cast<std::size_t>(face)];
            f.shape(text, run_begin, run_end, size * f.tweak().scale, face, out);
        };
        for (std::uint32_t b = begin; b < end;) {
            const text::DecodedChar c = text::decode_at(text, b);
            int face = face_for(c.code, chain);
            // A space stays in the run before it if that face has one, so words in a fallback font
            // are shaped together with their spaces. Marks stay even if the face lacks them. With
            // no run yet, the character's own face counts.
            if (run_face != -2 && (inherits(c.code) || (c.code == U' ' && run_face >= 0 &&
                                                        faces[static_cast<std::size_t>(run_face)]->has_char(U' ')))) {
                face = run_face;
            }
            if (face != run_face) {
                flush(b);
                run_begin = b;
                run_face = face;
            }
            b += c.length;
        }
        flush(end);
        // Control characters draw nothing; a tab takes four spaces of the
        // font before it.
        for (text::ShapedGlyph& glyph : out) {
            // Clusters are offsets into the whole text. The loop covers everything in out, which
            // build empties before each paragraph.
            const char32_t c = text::decode_at(text, glyph.cluster).code;
            if (is_control(c)) {
                const int owner = glyph.face >= 0 ? glyph.face : chain.front();
                const text::FontFace& face = *faces[static_cast<std::size_t>(owner)];
                glyph.advance = c == U'\t' ? spaces_per_tab * face.space_advance(glyph.size) : 0.0f;
                glyph.x_offset = 0.0f;
                // Makes the placer refuse the glyph, even if the font has a shape for this
                // character.
                glyph.face = -1;
            }
        }
    }

    GalleyRef build(std::string_view text, const FontId& font, float wrap_width) {
        auto galley = std::make_shared<Galley>();
        galley->text = std::string(text);
        galley->font = font;
        galley->font.size = clean_size(font.size);
        galley->wrap_width = wrap_width;
        const float size = galley->font.size;
        const text::RowMetrics metrics = row_metrics(galley->font);
        const std::vector<int>* chain = fixed ? nullptr : chain_of(font.family);
        NoGlyphs no_glyphs;
        text::AtlasPlacer atlas_placer(atlas, faces, pixels_per_point);
        text::GlyphPlacer& placer = chain != nullptr ? static_cast<text::GlyphPlacer&>(atlas_placer) : no_glyphs;
        // Recorded before glyphs are placed: if the atlas is cleared on the way, this number no
        // longer matches the atlas.
        galley->atlas_generation = atlas.generation();

        std::vector<text::ShapedGlyph> glyphs;
        const std::string_view whole = galley->text;
        std::uint32_t begin = 0;
        const auto total = static_cast<std::uint32_t>(whole.size());
        // Runs at least once, so empty text still gives a paragraph. Text of one letter and a
        // newline gives two, the second empty.
        while (true) {
            const std::size_t newline = whole.find('\n', begin);
            const std::uint32_t end = newline == std::string_view::npos ? total : static_cast<std::uint32_t>(newline);
            glyphs.clear();
            if (chain != nullptr) {
                shape_runs(whole, begin, end, size, *chain, glyphs);
            } else {
                shape_fixed(whole, begin, end, size, glyphs);
            }
            text::append_paragraph(*galley, whole, begin, end, glyphs, metrics, wrap_width,
                                   newline != std::string_view::npos, placer);
            if (newline == std::string_view::npos) {
                break;
            }
            begin = end + 1;
        }
        return galley;
    }

    // Inputs are normalised before the key is made, so equivalent requests share an entry: a wrap
    // width of -1, NaN or infinity becomes infinity, while 0 is kept.
    GalleyRef layout(std::string_view text, const FontId& font, float wrap_width) {
        if (text.size() > max_text_bytes) {
            // Cut before the character that crosses the limit.
            std::size_t cut = max_text_bytes;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so this steps back to a lead
            // byte. The index is in range because the text is longer than the limit.
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            text = text.substr(0, cut);
        }
        if (!std::isfinite(wrap_width) || wrap_width < 0.0f) {
            wrap_width = std::numeric_limits<float>::infinity();
        }
        const float size = clean_size(font.size);
        // Floats are compared by their bits. The key borrows the caller's text and family, so it
        // outlives a cache clear.
        const text::GalleyCache::Key key{text, std::bit_cast<std::uint32_t>(size),
                                         std::bit_cast<std::uint32_t>(wrap_width), &font.family};
        const std::uint64_t hash = text::GalleyCache::hash(key);
        std::lock_guard lock(mutex);
        ensure_loaded();
        if (const GalleyRef* cached = cache.find(key, hash, frame)) {
            ++hits;
            return *cached;
        }
        ++misses;
        const std::uint64_t generation = atlas.generation();
        GalleyRef galley = build(text, font, wrap_width);
        if (atlas.generation() != generation) {
            // The atlas was cleared while this galley was rasterised: the
            // galleys made before are stale, and so is the start of this one.
            cache.clear();
            // The second pass starts from the atlas as the clear left it and counts as the same
            // miss.
            galley = build(text, font, wrap_width);
        }
        cache.insert(key, hash, galley, frame);
        return galley;
    }
};

Fonts::Fonts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Fonts::~Fonts() = default;

std::unique_ptr<Fonts> Fonts::shaped(FontDefinitions definitions, float pixels_per_point) {
    auto impl = std::make_unique<Impl>();
    impl->definitions = std::move(definitions);
    if (std::isfinite(pixels_per_point)) {
        impl->pixels_per_point = std::clamp(pixels_per_point, min_pixels_per_point, max_pixels_per_point);
    }
    return std::unique_ptr<Fonts>(new Fonts(std::move(impl)));
}

std::unique_ptr<Fonts> Fonts::fixed_advance() {
    auto impl = std::make_unique<Impl>();
    impl->fixed = true;
    return std::unique_ptr<Fonts>(new Fonts(std::move(impl)));
}

// Read without the lock: the flag is set before the object is handed out and stays as it is.
bool Fonts::is_fixed_advance() const { return impl_->fixed; }

// Loads at once and returns the errors, unlike shaped, which waits for first use. In fixed mode
// the definitions are stored and no font is parsed.
std::vector<FontLoadError> Fonts::set_definitions(FontDefinitions definitions) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->fixed) {
        impl_->definitions = std::move(definitions);
        return {};
    }
    impl_->definitions = std::move(definitions);
    impl_->load_definitions();
    return impl_->errors;
}

FontDefinitions Fonts::definitions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->definitions;
}

std::vector<FontLoadError> Fonts::load_errors() const {
    std::lock_guard lock(impl_->mutex);
    impl_->ensure_loaded();
    return impl_->errors;
}

// The scale is not in the cache key, so a change must drop the galleys placed for the old pixel
// grid. It is compared after clamping: going from 9 to 10 stays at 8 and clears nothing.
void Fonts::set_pixels_per_point(float pixels_per_point) {
    if (!std::isfinite(pixels_per_point)) {
        return;
    }
    const float clamped = std::clamp(pixels_per_point, min_pixels_per_point, max_pixels_per_point);
    std::lock_guard lock(impl_->mutex);
    if (clamped != impl_->pixels_per_point) {
        impl_->pixels_per_point = clamped;
        impl_->clear_caches();
    }
}

float Fonts::pixels_per_point() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pixels_per_point;
}

// Keeps what the frame just ended used: going from frame 5 to 6 drops entries last used in 4 or
// earlier.
void Fonts::begin_frame() {
    std::lock_guard lock(impl_->mutex);
    const std::uint64_t previous = impl_->frame;
    ++impl_->frame;
    impl_->cache.drop_unused_since(previous);
}

GalleyRef Fonts::layout_no_wrap(std::string_view text, const FontId& font) {
    return impl_->layout(text, font, std::numeric_limits<float>::infinity());
}

GalleyRef Fonts::layout(std::string_view text, const FontId& font, float wrap_width) {
    return impl_->layout(text, font, wrap_width);
}

// Goes through the cache, so a layout_no_wrap of the same text and font can reuse the galley.
float Fonts::text_width(std::string_view text, const FontId& font) { return layout_no_wrap(text, font)->width; }

FontMetrics Fonts::metrics(const FontId& font) {
    std::lock_guard lock(impl_->mutex);
    impl_->ensure_loaded();
    const text::RowMetrics m = impl_->row_metrics(font);
    return {m.ascent, m.row_height};
}

// Gives an empty string in fixed mode, without a usable chain, or when no face has the character.
// Shaping may still keep a space or mark in the run before it.
std::string Fonts::font_for_char(char32_t character, const FontFamily& family) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->fixed) {
        return {};
    }
    impl_->ensure_loaded();
    const auto* chain = impl_->chain_of(family);
    if (chain == nullptr) {
        return {};
    }
    const int face = impl_->face_for(character, *chain);
    return face < 0 ? std::string{} : impl_->face_names[static_cast<std::size_t>(face)];
}

GlyphAtlas& Fonts::atlas() { return impl_->atlas; }

TextCacheStats Fonts::cache_stats() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->cache.size(), impl_->hits, impl_->misses};
}

}  // namespace tessix_ui
