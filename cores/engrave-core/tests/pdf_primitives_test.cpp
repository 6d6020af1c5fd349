#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "draw/pdf_canvas.hpp"
#include "font_core/embedded_fonts.hpp"

namespace engrave_core {
namespace {

std::string text_of(const std::vector<pdf::Operation>& ops) {
    const auto bytes = pdf::encode_operations(ops);
    return {bytes.begin(), bytes.end()};
}

PdfTextFont tiny_font() {
    PdfTextFont font;
    font.characters = {{U'A', {0.6f, 3}}, {U'B', {0.5f, 4}}, {U'中', {1.0f, 0x258A}}};
    font.default_advance = 1.0f;
    return font;
}

TEST(PdfPrimitives, LinesAndCurvesFlipY) {
    PdfCanvas canvas;
    pdf_stroke_line(canvas, 38, 100, 557.28f, 100, 0.52f);
    EXPECT_EQ(text_of(canvas.operations), "0.52 w\n38 741.89 m\n557.28 741.89 l\nS\n");
    canvas.operations.clear();
    pdf_stroke_curve(canvas, 34, 100, 25, 104, 32, 150, 24, 155, 1.1f);
    EXPECT_EQ(text_of(canvas.operations), "1.1 w\n34 741.89 m\n25 737.89 32 691.89 24 686.89 c\nS\n");
}

TEST(PdfPrimitives, TextRunsAreWholeOrNothing) {
    const PdfTextFont font = tiny_font();
    PdfCanvas canvas;
    canvas.text_font = &font;
    pdf_text_run(canvas, "AB中", 38, 51, 22);
    EXPECT_EQ(text_of(canvas.operations), "BT\n/F1 22 Tf\n1 0 0 1 38 790.89 Tm\n<00030004258A> Tj\nET\n");
    canvas.operations.clear();
    pdf_text_run(canvas, "ABC", 38, 51, 22);
    EXPECT_TRUE(canvas.operations.empty());
    PdfCanvas no_font;
    pdf_text_run(no_font, "AB", 38, 51, 22);
    EXPECT_TRUE(no_font.operations.empty());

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
    ASSERT_GE(canvas.operations.size(), 3u);
    EXPECT_EQ(canvas.operations.front().op, "m");
    EXPECT_EQ(canvas.operations.back().op, "f");
    EXPECT_EQ(canvas.operations[canvas.operations.size() - 2].op, "h");

    // The outline spans the glyph's box at 24 points per em: Bravura's black
    // notehead is 1.18 staff spaces wide, 1 staff space high (SMuFL metadata).
    float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
    for (const auto& op : canvas.operations) {
        for (std::size_t i = 0; i + 1 < op.operands.size(); i += 2) {
            const float x = static_cast<float>(std::get<double>(op.operands[i].value));
            const float y = static_cast<float>(std::get<double>(op.operands[i + 1].value));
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
    const double plain_x = std::get<double>(canvas.operations.front().operands[0].value);
    const double centred_x = std::get<double>(centred.operations.front().operands[0].value);
    EXPECT_NEAR(plain_x - centred_x, half, 1e-3);

    PdfCanvas missing;
    missing.music_font = &*font;
    pdf_music_glyph(missing, U'\uF8FF' + 1, false, 100, 200, 6);
    pdf_music_glyph(missing, U' ', false, 100, 200, 6);  // a glyph without contours
    EXPECT_TRUE(missing.operations.empty());
}

}  // namespace
}  // namespace engrave_core
