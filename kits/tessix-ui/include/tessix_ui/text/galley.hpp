// A galley: text laid out in one font, as rows of positioned glyphs.
//
// Units are points; (0, 0) is the galley's top-left corner and y grows
// downwards. A galley holds no colour: the painter gives it one. Galleys
// are immutable and shared (`GalleyRef`); `Fonts` (fonts.hpp) makes them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessix_ui/text/font_data.hpp"

namespace tessix_ui {

// A rectangle of atlas pixels. An empty one (w or h 0) draws nothing.
struct AtlasRect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    bool empty() const { return w == 0 || h == 0; }
    friend constexpr bool operator==(const AtlasRect&, const AtlasRect&) = default;
};

// One glyph's quad: the atlas pixels `uv` drawn over the rectangle from
// (x, y) with the given size. Quads are placed on whole device pixels.
struct PlacedGlyph {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    AtlasRect uv;
    std::uint32_t byte_index = 0;  // first byte of the character cluster in the text
};

// A place between characters: the byte offset in the text where a
// character starts (or the row's end) and the x of that caret position.
struct CaretStop {
    std::uint32_t byte_index = 0;
    float x = 0.0f;
};

struct GalleyRow {
    float top = 0.0f;
    float height = 0.0f;
    float baseline = 0.0f;  // y of the baseline within the galley
    float width = 0.0f;     // advance of the row (without the white space it wrapped at)
    std::uint32_t byte_begin = 0;
    std::uint32_t byte_end = 0;  // excluding the line break, if any
    std::uint32_t glyph_begin = 0;
    std::uint32_t glyph_end = 0;
    // The stops of the row: one per character start plus the row's end.
    std::uint32_t stop_begin = 0;
    std::uint32_t stop_end = 0;
    bool ends_with_newline = false;
};

struct Galley {
    std::string text;
    FontId font;
    float wrap_width = 0.0f;  // infinity for one unwrapped line
    std::vector<GalleyRow> rows;  // at least one row, also for empty text
    std::vector<PlacedGlyph> glyphs;
    std::vector<CaretStop> stops;
    float width = 0.0f;   // the widest row
    float height = 0.0f;  // bottom of the last row
    // The atlas generation the uv rectangles refer to (GlyphAtlas).
    std::uint64_t atlas_generation = 0;

    // Number of characters (Unicode scalar values) in the text.
    std::size_t char_count() const;
    // The row holding a byte offset (the last row for the text's end).
    std::size_t row_of(std::uint32_t byte_index) const;
    // The caret x of a byte offset in its row; offsets inside a character
    // count as its start.
    float caret_x(std::uint32_t byte_index) const;
    // The byte offset of the caret stop nearest to a point.
    std::uint32_t byte_at(float x, float y) const;
};

using GalleyRef = std::shared_ptr<const Galley>;

}  // namespace tessix_ui
