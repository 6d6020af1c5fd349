// The mode-independent half of the text layout: shaped glyphs of a
// paragraph grouped into character clusters, broken into rows and placed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessix_ui/text/galley.hpp"

namespace tessix_ui::text {

// A glyph from the shaper, in points, before placement. `face` is -1 for a
// glyph that draws nothing (the fixed-advance mode, missing glyphs).
struct ShapedGlyph {
    std::uint32_t cluster = 0;  // byte offset in the whole text
    std::uint32_t glyph_id = 0;
    int face = -1;
    float size = 0.0f;  // the size the face draws at (tweak applied)
    float advance = 0.0f;
    float x_offset = 0.0f;
    float y_offset = 0.0f;  // downwards
};

// Turns one glyph at a pen position into its quad (atlas rectangle and
// placement relative to the pen); the fixed-advance mode draws none.
class GlyphPlacer {
public:
    virtual ~GlyphPlacer() = default;
    virtual bool place(const ShapedGlyph& glyph, float pen_x, float baseline_y, PlacedGlyph& out) = 0;
};

struct RowMetrics {
    float ascent = 0.0f;
    float row_height = 0.0f;
};

// Builds the rows of one paragraph (no "\n" inside) into the galley.
// `glyphs` are in logical order with clusters inside [begin, end).
void append_paragraph(Galley& galley, std::string_view text, std::uint32_t begin, std::uint32_t end,
                      std::vector<ShapedGlyph>& glyphs, RowMetrics metrics, float wrap_width,
                      bool ends_with_newline, GlyphPlacer& placer);

}  // namespace tessix_ui::text
