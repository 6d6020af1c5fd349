// One loaded font: its bytes parsed by FreeType (outlines, rasterising)
// and by HarfBuzz (shaping), both at the font's variation coordinates.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_ui/text/font_data.hpp"
#include "text/line_layout.hpp"

namespace tessix_ui::text {

struct GlyphBitmap {
    int width = 0;
    int height = 0;
    int left = 0;  // pixels from the pen to the bitmap's left edge
    int top = 0;   // pixels from the baseline up to the bitmap's top edge
    std::vector<std::uint8_t> coverage;  // width x height
};

class FontFace {
public:
    // The message tells why the data is unusable.
    static std::expected<std::unique_ptr<FontFace>, std::string> load(const FontData& data);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    bool has_char(char32_t character) const;
    const FontTweak& tweak() const;
    // In points at a size (one em).
    RowMetrics metrics(float size) const;
    // The advance of U+0020 at a size; half an em when the face has none.
    float space_advance(float size) const;

    // Shapes text[begin, end) at a size and appends the glyphs (clusters are
    // byte offsets into the whole text, which gives the shaper its context).
    void shape(std::string_view text, std::uint32_t begin, std::uint32_t end, float size, int face_index,
               std::vector<ShapedGlyph>& out) const;

    // Renders a glyph at a size in device pixels, its outline moved right by
    // a fraction of a pixel (0 to 1); an empty bitmap for a glyph without ink.
    GlyphBitmap rasterize(std::uint32_t glyph_id, float pixel_size, float x_shift = 0.0f);

    struct Impl;

private:
    explicit FontFace(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessix_ui::text
