// Fonts: the text layout entry point.
//
// A `Fonts` turns text in a `FontId` into galleys, in one of two modes
// behind the same calls:
// - shaped: the fonts of `FontDefinitions`, parsed by the font engine; each
//   run of text is shaped in the first font of the family's chain that holds
//   its characters, glyphs are rasterised into the glyph atlas at the
//   device scale (pixels per point);
// - fixed advance (for headless tests): every character is 0.6 x size wide
//   (a tab four characters, other control characters nothing),
//   rows are 1.25 x size high with the baseline 1 x size below the row's
//   top; no glyphs are rasterised (quads have empty uv rectangles).
//
// Galleys are cached while they are used: a galley not asked for between
// two calls of `begin_frame` is dropped at the second. Wrapping breaks after
// white space and around CJK ideographs, and inside a word only when the
// word alone is wider than the row; the white space a row wraps at hangs
// (it does not count in the row's width); "\n" always ends a row. A tab
// advances by four spaces; other control characters draw nothing and take
// no room.
//
// Calls may come from any thread (an internal lock guards the caches and
// the atlas), but the atlas view is for the renderer on the UI thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_ui/text/font_data.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui/text/glyph_atlas.hpp"

namespace tessix_ui {

// A font of the definitions that could not be used; it is left out of its
// families' chains.
struct FontLoadError {
    std::string font_name;
    std::string message;  // "font \"x\": ..." display text
};

// Vertical metrics of a font's first face at a size, in points.
struct FontMetrics {
    float ascent = 0.0f;      // baseline below the row's top
    float row_height = 0.0f;  // distance between baselines
};

struct TextCacheStats {
    std::size_t cached_galleys = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

// One face of a font file: the family its name table gives (the
// typographic family where there is one) and whether it maps every one of
// the asked characters.
struct FontFaceSummary {
    std::string family;
    bool covers = false;
};
// Every face of a font file or collection, in order; none for bytes that
// are no font.
std::vector<FontFaceSummary> summarize_font_faces(std::span<const std::uint8_t> bytes, std::u32string_view characters);

class Fonts {
public:
    // The shaped mode over the given definitions (FontDefinitions::defaults
    // when not given). Fonts that fail to load are reported by
    // `load_errors` and left out. The faces are parsed when first needed (a
    // layout, metrics, a font lookup or the load errors), so that
    // definitions replaced before any text cost nothing.
    static std::unique_ptr<Fonts> shaped(FontDefinitions definitions = FontDefinitions::defaults(),
                                         float pixels_per_point = 1.0f);
    static std::unique_ptr<Fonts> fixed_advance();

    ~Fonts();
    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;

    bool is_fixed_advance() const;

    // Replaces the definitions (the shaped mode only); cached galleys and the
    // atlas are cleared. Returns the fonts that could not be used.
    [[nodiscard]] std::vector<FontLoadError> set_definitions(FontDefinitions definitions);
    FontDefinitions definitions() const;
    std::vector<FontLoadError> load_errors() const;

    // Device pixels per point (clamped to 0.25..8; not finite keeps the old
    // value); a change clears the cached galleys and the atlas.
    void set_pixels_per_point(float pixels_per_point);
    float pixels_per_point() const;

    // Drops the galleys not used since the previous call. Call once a frame.
    void begin_frame();

    // Texts longer than 16 MiB are laid out up to the last character that
    // fits in that many bytes.
    //
    // One line: only "\n" breaks it.
    GalleyRef layout_no_wrap(std::string_view text, const FontId& font);
    // Wrapped to `wrap_width` points (not finite or below 0 means no
    // wrapping; a row always holds at least one character).
    GalleyRef layout(std::string_view text, const FontId& font,
                     float wrap_width = std::numeric_limits<float>::infinity());

    // The width of one unwrapped line (the galley's width).
    float text_width(std::string_view text, const FontId& font);
    FontMetrics metrics(const FontId& font);
    // The name of the font that draws a character in a family: the first of
    // the chain whose face holds it; empty when none does (or in the fixed
    // advance mode).
    std::string font_for_char(char32_t character, const FontFamily& family);

    GlyphAtlas& atlas();
    TextCacheStats cache_stats() const;

    struct Impl;

private:
    explicit Fonts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessix_ui
