/*
 * Opens one font face in both FreeType and HarfBuzz: HarfBuzz shapes text and measures advances,
 * FreeType checks characters and renders glyph bitmaps. Both engines read the caller's font bytes
 * in place, so those bytes must outlive the FontFace. Shaping yields font units that are scaled to
 * the requested size, while rasterize sets a pixel size on the FreeType face and remembers it. The
 * face and the shaping buffer are reused from call to call, so even const methods change shared
 * state. summarize_font_faces stands apart and inspects font bytes with HarfBuzz alone.
 */
#include "text/font_face.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "tessix_ui/text/fonts.hpp"

namespace tessix_ui::text {

namespace {

// One FreeType library for the process, made on first use. FreeType objects
// of one library must not be used from two threads at once; every FontFace
// is used under its Fonts' lock, and faces of different Fonts share this
// lock for loading and unloading.
std::mutex& library_mutex() {
    static std::mutex mutex;
    return mutex;
}

FT_Library library() {
    // A failed start is remembered as null and not tried again; load turns it into an error.
    static FT_Library instance = [] {
        FT_Library created = nullptr;
        return FT_Init_FreeType(&created) == 0 ? created : nullptr;
    }();
    return instance;
}


}  // namespace

// Owns the handles of both engines. They start as null and the destructor tests each one, so load
// can return early at any stage and still release what was made.
struct FontFace::Impl {
    FT_Face ft = nullptr;
    hb_blob_t* blob = nullptr;
    hb_face_t* hb_face = nullptr;
    hb_font_t* hb_font = nullptr;
    hb_buffer_t* buffer = nullptr;
    FontTweak tweak;
    float units_per_em = 1000.0f;
    float ascender = 0.0f;   // font units
    float line_height = 0.0f;
    FT_F26Dot6 ft_size = 0;  // the char size last set on the face

    ~Impl() {
        if (buffer != nullptr) hb_buffer_destroy(buffer);
        if (hb_font != nullptr) hb_font_destroy(hb_font);
        if (hb_face != nullptr) hb_face_destroy(hb_face);
        if (blob != nullptr) hb_blob_destroy(blob);
        if (ft != nullptr) {
            // Closing a face changes the list of faces kept by the shared library, hence the same
            // lock as for loading.
            std::lock_guard lock(library_mutex());
            FT_Done_Face(ft);
        }
    }
};

FontFace::FontFace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontFace::~FontFace() = default;

std::expected<std::unique_ptr<FontFace>, std::string> FontFace::load(const FontData& data) {
    const auto bytes = data.bytes.span();
    if (bytes.empty()) {
        return std::unexpected(std::string("no font bytes"));
    }
    auto impl = std::make_unique<Impl>();
    impl->tweak = data.tweak;
    // shape divides by this scale, so zero, negative and non-finite values are replaced with 1.
    if (!std::isfinite(impl->tweak.scale) || impl->tweak.scale <= 0.0f) impl->tweak.scale = 1.0f;
    if (!std::isfinite(impl->tweak.y_offset_factor)) impl->tweak.y_offset_factor = 0.0f;
    if (!std::isfinite(impl->tweak.y_offset)) impl->tweak.y_offset = 0.0f;
    {
        // The enclosing block ends the lock before impl can be destroyed; ~Impl takes the same
        // mutex, which is not recursive.
        std::lock_guard lock(library_mutex());
        if (library() == nullptr) {
            return std::unexpected(std::string("the font engine could not start"));
        }
        const FT_Error error = FT_New_Memory_Face(library(), bytes.data(), static_cast<FT_Long>(bytes.size()),
                                                 static_cast<FT_Long>(data.face_index), &impl->ft);
        if (error != 0) {
            // Null tells ~Impl that there is no face to close.
            impl->ft = nullptr;
            return std::unexpected("not a usable font file or face " + std::to_string(data.face_index) +
                                   " (FreeType error " + std::to_string(error) + ")");
        }
    }
    if (!FT_IS_SCALABLE(impl->ft)) {
        return std::unexpected(std::string("the face has no outlines"));
    }
    // At least 1, because metrics, space_advance and shape divide by it.
    impl->units_per_em = static_cast<float>(std::max<FT_UShort>(impl->ft->units_per_EM, 1));
    impl->ascender = static_cast<float>(impl->ft->ascender);
    impl->line_height = static_cast<float>(impl->ft->height);
    // Without a usable line height, the distance from ascender to descender stands in. The
    // descender is normally negative: 800 - (-200) gives 1000.
    if (impl->line_height <= 0.0f) {
        impl->line_height = static_cast<float>(impl->ft->ascender - impl->ft->descender);
    }

    // Read-only mode makes HarfBuzz refer to the bytes without copying them, and no destroy
    // callback is given because the blob does not own them.
    impl->blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    impl->hb_face = hb_face_create(impl->blob, data.face_index);
    impl->hb_font = hb_font_create(impl->hb_face);
    // Glyph lookups and advances come from HarfBuzz's own OpenType code, so they do not depend on
    // the size set on the FreeType face.
    hb_ot_font_set_funcs(impl->hb_font);
    // Shaping happens in font units; the caller scales to the size.
    hb_font_set_scale(impl->hb_font, static_cast<int>(impl->units_per_em), static_cast<int>(impl->units_per_em));
    impl->buffer = hb_buffer_create();

    // The same coordinates go to both engines, since otherwise the advances would belong to one
    // instance of the font and the drawn outlines to another.
    if (!data.variations.empty()) {
        std::vector<hb_variation_t> variations;
        for (const FontVariation& v : data.variations) {
            if (std::isfinite(v.value)) {
                variations.push_back({v.tag.value, v.value});
            }
        }
        hb_font_set_variations(impl->hb_font, variations.data(), static_cast<unsigned>(variations.size()));
        FT_MM_Var* master = nullptr;
        if (FT_HAS_MULTIPLE_MASTERS(impl->ft) && FT_Get_MM_Var(impl->ft, &master) == 0) {
            std::vector<FT_Fixed> coordinates(master->num_axis);
            for (FT_UInt a = 0; a < master->num_axis; ++a) {
                const FT_Var_Axis& axis = master->axis[a];
                // An axis that is not named in the variations stays at its default.
                FT_Fixed value = axis.def;
                for (const hb_variation_t& v : variations) {
                    if (static_cast<FT_ULong>(v.tag) == axis.tag) {
                        // FreeType takes 16.16 fixed point: 650 becomes 650 × 65536 = 42598400,
                        // then is held within the axis range. If a tag occurs twice, the later
                        // value wins.
                        value = std::clamp(static_cast<FT_Fixed>(std::lround(v.value * 65536.0)), axis.minimum,
                                           axis.maximum);
                    }
                }
                coordinates[a] = value;
            }
            FT_Set_Var_Design_Coordinates(impl->ft, master->num_axis, coordinates.data());
            FT_Done_MM_Var(library(), master);
        }
    }
    return std::unique_ptr<FontFace>(new FontFace(std::move(impl)));
}

// Glyph index 0 is the missing glyph, so it means the character is not covered.
bool FontFace::has_char(char32_t character) const { return FT_Get_Char_Index(impl_->ft, character) != 0; }

const FontTweak& FontFace::tweak() const { return impl_->tweak; }

RowMetrics FontFace::metrics(float size) const {
    // With 1000 units per em, an ascender of 800 at size 20 gives 16.
    const float scale = size / impl_->units_per_em;
    return {impl_->ascender * scale, impl_->line_height * scale};
}

float FontFace::space_advance(float size) const {
    hb_codepoint_t glyph = 0;
    if (!hb_font_get_nominal_glyph(impl_->hb_font, U' ', &glyph)) {
        // Half an em stands in when the font has no glyph for the space.
        return 0.5f * size;
    }
    return static_cast<float>(hb_font_get_glyph_h_advance(impl_->hb_font, glyph)) * size / impl_->units_per_em;
}

// Shapes the bytes from begin to end, which must not be before begin, and appends to out without
// clearing it. The whole text is passed in, so HarfBuzz sees the neighbouring characters as
// context and the cluster values are byte offsets into the full text.
void FontFace::shape(std::string_view text, std::uint32_t begin, std::uint32_t end, float size, int face_index,
                     std::vector<ShapedGlyph>& out) const {
    hb_buffer_t* buffer = impl_->buffer;
    hb_buffer_reset(buffer);
    // This level does not merge a combining mark into its base's cluster up front, so glyphs map
    // back to characters more finely.
    hb_buffer_set_cluster_level(buffer, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), begin, static_cast<int>(end - begin));
    // Script and direction are guessed from the text, so the range should hold a single script and
    // direction.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(impl_->hb_font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
    const float scale = size / impl_->units_per_em;
    // Dividing by the tweak's scale takes it back out of the size: factor 0.1 at size 24 and scale
    // 1.2 gives 2, to which the fixed offset is added.
    const float y_shift = impl_->tweak.y_offset_factor * size / impl_->tweak.scale + impl_->tweak.y_offset;
    for (unsigned i = 0; i < count; ++i) {
        out.push_back({.cluster = info[i].cluster,
                       .glyph_id = info[i].codepoint,
                       .face = face_index,
                       .size = size,
                       .advance = static_cast<float>(position[i].x_advance) * scale,
                       .x_offset = static_cast<float>(position[i].x_offset) * scale,
                       .y_offset = y_shift - static_cast<float>(position[i].y_offset) * scale});
    }
}

GlyphBitmap FontFace::rasterize(std::uint32_t glyph_id, float pixel_size, float x_shift) {
    // Each early return below hands back this bitmap without coverage, so callers see a failure as
    // an empty glyph.
    GlyphBitmap bitmap;
    // FreeType sizes are in 1/64 pixel: 13.3 becomes 851. A size that rounds to zero gives no
    // bitmap.
    const auto size_26_6 = static_cast<FT_F26Dot6>(std::lround(pixel_size * 64.0f));
    if (size_26_6 <= 0) {
        return bitmap;
    }
    FT_Face face = impl_->ft;
    if (impl_->ft_size != size_26_6) {
        // At 72 dpi one point is one pixel, and a width of 0 means the same as the height.
        if (FT_Set_Char_Size(face, 0, size_26_6, 72, 72) != 0) {
            return bitmap;
        }
        // Recorded only after success, so a size that failed is tried again on the next call.
        impl_->ft_size = size_26_6;
    }
    // Light hinting fits outlines vertically only, so a horizontal shift
    // keeps the shapes.
    if (FT_Load_Glyph(face, glyph_id, FT_LOAD_TARGET_LIGHT) != 0) {
        return bitmap;
    }
    if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && x_shift > 0.0f) {
        // Moves the outline before rendering, so that the coverage reflects the fraction of a
        // pixel: a shift of 0.25 is 16 units of 1/64.
        FT_Outline_Translate(&face->glyph->outline, static_cast<FT_Pos>(std::lround(x_shift * 64.0f)), 0);
    }
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
        return bitmap;
    }
    const FT_Bitmap& source = face->glyph->bitmap;
    // The copy below relies on one byte of coverage per pixel, which other pixel modes do not
    // give.
    if (source.pixel_mode != FT_PIXEL_MODE_GRAY) {
        return bitmap;
    }
    bitmap.width = static_cast<int>(source.width);
    bitmap.height = static_cast<int>(source.rows);
    bitmap.left = face->glyph->bitmap_left;
    bitmap.top = face->glyph->bitmap_top;
    bitmap.coverage.resize(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
    for (int y = 0; y < bitmap.height; ++y) {
        // Rows are located by pitch, which can exceed the width through padding and can be
        // negative; the copy is packed with no gaps.
        const unsigned char* row = source.buffer + static_cast<std::ptrdiff_t>(y) * source.pitch;
        std::copy(row, row + bitmap.width, bitmap.coverage.begin() + static_cast<std::ptrdiff_t>(y) * bitmap.width);
    }
    return bitmap;
}

}  // namespace tessix_ui::text

namespace tessix_ui {

std::vector<FontFaceSummary> summarize_font_faces(std::span<const std::uint8_t> bytes,
                                                  std::u32string_view characters) {
    std::vector<FontFaceSummary> faces;
    // HarfBuzz takes the length as an unsigned int, so a larger size would be cut short by the
    // cast.
    if (bytes.empty() || bytes.size() > std::numeric_limits<unsigned>::max()) {
        return faces;
    }
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    const unsigned count = hb_face_count(blob);
    faces.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        hb_face_t* face = hb_face_create(blob, i);
        FontFaceSummary summary;
        // The typographic family is tried first, and the plain family name is used only if the
        // font lacks it. With neither, family stays empty.
        for (const hb_ot_name_id_t id : {HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY, HB_OT_NAME_ID_FONT_FAMILY}) {
            char name[256];
            // Goes in as the buffer's size and comes back as the number of bytes written, without
            // the terminator; a longer name is truncated.
            unsigned length = sizeof name;
            if (hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, &length, name) > 0) {
                summary.family.assign(name, length);
                break;
            }
        }
        hb_font_t* font = hb_font_create(face);
        // True for an empty character list; otherwise one character without a glyph makes it
        // false.
        summary.covers = std::all_of(characters.begin(), characters.end(), [font](char32_t c) {
            hb_codepoint_t glyph = 0;
            return hb_font_get_nominal_glyph(font, static_cast<hb_codepoint_t>(c), &glyph) != 0;
        });
        hb_font_destroy(font);
        hb_face_destroy(face);
        faces.push_back(std::move(summary));
    }
    // Each face held its own reference to the blob, so this releases the last one after the loop.
    hb_blob_destroy(blob);
    return faces;
}

}  // namespace tessix_ui
