#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_text.hpp"
#include "draw/pdf_canvas.hpp"
#include "font_core/embedded_fonts.hpp"

namespace engrave_core {
namespace {

using testing_support::parse_content;

// What the canvas drew since the last call, which then starts afresh.
std::string take_text(PdfCanvas& canvas) {
    std::string text = canvas.content.pending_text();
    canvas.content = pdf::ContentStream();
    return text;
}

PdfTextFont tiny_font() {
    PdfTextFont font;
    font.characters = {{U'A', {0.6f, 3}}, {U'B', {0.5f, 4}}, {U'?', {0.55f, 9}}, {U'中', {1.0f, 0x258A}}};
    font.default_advance = 1.0f;
    return font;
}

TEST(PdfPrimitives, LinesAndCurvesFlipY) {
    PdfCanvas canvas;
    pdf_stroke_line(canvas, 38, 100, 557.28f, 100, 0.52f);
    EXPECT_EQ(take_text(canvas), "0.52 w\n38 741.89 m\n557.28 741.89 l\nS\n");
    pdf_stroke_curve(canvas, 34, 100, 25, 104, 32, 150, 24, 155, 1.1f);
    EXPECT_EQ(take_text(canvas), "1.1 w\n34 741.89 m\n25 737.89 32 691.89 24 686.89 c\nS\n");
}

// A character the font lacks is drawn as "?", the font's replacement, and
// measured as it; a control character keeps the run from being drawn.
TEST(PdfPrimitives, TextRunsDrawMissingCharactersAsTheReplacement) {
    PdfTextFont font = tiny_font();
    PdfCanvas canvas;
    canvas.text_font = &font;
    pdf_text_run(canvas, "AB中", 38, 51, 22);
    EXPECT_EQ(take_text(canvas), "BT\n/F1 22 Tf\n1 0 0 1 38 790.89 Tm\n<00030004258A> Tj\nET\n");
    pdf_text_run(canvas, "A\xF0\x9F\x8E\xB9", 38, 51, 22);  // A and an emoji the font lacks
    EXPECT_EQ(take_text(canvas), "BT\n/F1 22 Tf\n1 0 0 1 38 790.89 Tm\n<00030009> Tj\nET\n");
    pdf_text_run(canvas, "A\tB", 38, 51, 22);
    EXPECT_EQ(take_text(canvas), "");
    PdfCanvas no_font;
    pdf_text_run(no_font, "AB", 38, 51, 22);
    EXPECT_EQ(take_text(no_font), "");

    EXPECT_EQ(encode_pdf_text(font, "AC"), (std::vector<std::uint8_t>{0, 3, 0, 9}));
    EXPECT_EQ(text_glyph_ids(font, "AC"), (std::vector<std::uint8_t>{0, 3, 0, 9}));
    EXPECT_FLOAT_EQ(text_advance_em(font, "AB中C"), 0.6f + 0.5f + 1.0f + 0.55f);
    // Without a replacement in the font, a missing character has code 0 and
    // the default advance, and no run is drawn.
    font.characters.erase(U'?');
    EXPECT_FALSE(encode_pdf_text(font, "AC").has_value());
    EXPECT_EQ(text_glyph_ids(font, "AC"), (std::vector<std::uint8_t>{0, 3, 0, 0}));
    EXPECT_FLOAT_EQ(text_advance_em(font, "AB中C"), 0.6f + 0.5f + 1.0f + 1.0f);
}

TEST(PdfPrimitives, MusicGlyphsAreFilledOutlinesOnAStaffSizedEm) {
    auto font = MusicFont::parse(font_core::bravura_font_data(), 0);
    ASSERT_TRUE(font.has_value());
    PdfCanvas canvas;
    canvas.music_font = &*font;
    const char32_t notehead = 0xE0A4;
    pdf_music_glyph(canvas, notehead, false, 100, 200, 6);
    const auto ops = parse_content(canvas.content.pending_text());
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops.front().op, "m");
    EXPECT_EQ(ops.back().op, "f");
    EXPECT_EQ(ops[ops.size() - 2].op, "h");

    // The outline spans the glyph's box at 24 points per em: Bravura's black
    // notehead is 1.18 staff spaces wide, 1 staff space high (SMuFL metadata).
    float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
    for (const auto& op : ops) {
        for (std::size_t i = 0; i + 1 < op.operands.size(); i += 2) {
            const auto x = static_cast<float>(op.number(i));
            const auto y = static_cast<float>(op.number(i + 1));
            min_x = std::min(min_x, x), max_x = std::max(max_x, x);
            min_y = std::min(min_y, y), max_y = std::max(max_y, y);
        }
    }
    EXPECT_NEAR(max_x - min_x, 1.18f * 6, 0.2f);
    EXPECT_NEAR(max_y - min_y, 6.0f, 0.3f);
    EXPECT_NEAR((max_y + min_y) / 2, 841.89f - 200, 0.3f);  // the origin is on the head's middle
    EXPECT_NEAR(min_x, 100, 0.1f);

    // Centring moves the glyph left by half its advance at 4 x 6 / 1000 per unit.
    const auto glyph = font->glyph_of(notehead);
    ASSERT_TRUE(glyph.has_value());
    const float half = static_cast<float>(font->advance(*glyph)) * 0.024f / 2;
    PdfCanvas centred;
    centred.music_font = &*font;
    pdf_music_glyph(centred, notehead, true, 100, 200, 6);
    const double plain_x = ops.front().number(0);
    const double centred_x = parse_content(centred.content.pending_text()).front().number(0);
    EXPECT_NEAR(plain_x - centred_x, half, 1e-3);

    // A glyph drawn again (its outline now kept) writes the same operations.
    PdfCanvas again;
    again.music_font = &*font;
    pdf_music_glyph(again, notehead, false, 100, 200, 6);
    EXPECT_EQ(again.content.pending_text(), canvas.content.pending_text());

    PdfCanvas missing;
    missing.music_font = &*font;
    pdf_music_glyph(missing, U'\uF8FF' + 1, false, 100, 200, 6);
    pdf_music_glyph(missing, U' ', false, 100, 200, 6);  // a glyph without contours
    pdf_music_glyph(missing, U' ', false, 100, 200, 6);
    EXPECT_EQ(missing.content.pending_text(), "");
}

}  // namespace
}  // namespace engrave_core
