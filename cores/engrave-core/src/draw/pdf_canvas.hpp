// PdfCanvas and the four drawing primitives of the engraver: a stroked
// line, a stroked cubic curve, a text run in the text font and a music
// glyph filled from its outline. Layout works in points from the top-left
// corner with y downward; the primitives write PDF user space, y upward,
// as 841.89 - y (the A4 page height). No clipping, colour or state saving:
// everything is black, and each stroke sets its line width.
// A canvas is one page; it runs on the engraving thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "draw/music_font.hpp"
#include "pdf/content_stream.hpp"
#include "text/pdf_text_font.hpp"

namespace engrave_core {

inline constexpr float page_height = 841.89f;

struct PdfCanvas {
    pdf::ContentStream content;              // the page's operations as they are drawn
    const PdfTextFont* text_font = nullptr;  // shared by all pages; may be absent
    const MusicFont* music_font = nullptr;   // shared by all pages
};

void pdf_stroke_line(PdfCanvas& canvas, float x1, float y1, float x2, float y2, float width);
void pdf_stroke_curve(PdfCanvas& canvas, float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                      float y3, float width);
// (x, y) is the left end of the baseline; nothing is drawn when the canvas
// has no text font or the text holds a control character. A character the
// font lacks is drawn as the font's replacement_character.
void pdf_text_run(PdfCanvas& canvas, std::string_view text, float x, float y, float size);
// The glyph of a SMuFL code point with its origin at (x, y) and an em of
// 4 x s points; centred moves it left by half its advance.
void pdf_music_glyph(PdfCanvas& canvas, char32_t code_point, bool centred, float x, float y, float s);

// The glyph codes, two bytes each, most significant first; a character the
// font lacks takes the code of the replacement character. None for a text
// with a control character (below U+0020, U+007F..U+009F).
std::optional<std::vector<std::uint8_t>> encode_pdf_text(const PdfTextFont& font, std::string_view text);
// Every character's code: the replacement character's for one the font
// lacks, 0 when the font lacks that too.
std::vector<std::uint8_t> text_glyph_ids(const PdfTextFont& font, std::string_view text);
// The sum of the advances in em, as the characters are drawn: the
// replacement character's advance for a missing one (the default advance
// when the font lacks that too).
float text_advance_em(const PdfTextFont& font, std::string_view text);

}  // namespace engrave_core
