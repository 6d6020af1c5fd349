/*
 * Checks the page layout arithmetic, in points: how wide a measure wants to be, how many measures
 * fill a system 519.28 wide, how far notes outside the staves spread a system, and what the page
 * header writes. Scores are built in memory and handed straight to the layout functions. Many
 * expected values are written as sums of their terms. Only the header test draws, and it reads the
 * operators back as text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "score_fixtures.hpp"
#include "staff/page/page_layout.hpp"

namespace engrave_core {
namespace {

using namespace testing_support;

// A measure with n distinct event starts (rests of one voice).
score_core::ScoreMeasure measure_with_starts(ScoreBuilder& b, std::uint32_t n) {
    auto& m = b.measure();
    for (std::uint32_t i = 0; i < n; ++i) b.rest(m, i * (whole / n), whole / n, 1, 1);
    // Starts are counted once across voices: for n = 4, a fifth start would give 86 instead of 78.
    b.rest(m, 0, whole, 2, 2);  // same start as the first
    return m;
}

TEST(PageLayout, NaturalWidths) {
    ScoreBuilder b;
    struct Row {
        std::uint32_t starts;
        bool first;
        float width;
    };
    // Up to four starts fit in 78, each further one adds 8, and the first measure of a system adds
    // 42: 10 starts give 78 + 6 x 8 + 42 = 168. 64 starts would need 558, so the width is capped
    // at 519.28.
    for (const Row& row : {Row{1, false, 78}, Row{4, false, 78}, Row{5, false, 86}, Row{10, true, 78 + 48 + 42},
                           Row{40, false, 78 + 8 * 36}, Row{64, false, 519.28f}, Row{64, true, 519.28f}}) {
        SCOPED_TRACE(row.starts);
        EXPECT_FLOAT_EQ(natural_measure_width(measure_with_starts(b, row.starts), row.first), row.width);
    }
}

TEST(PageLayout, SystemsTakeAtMostFiveMeasuresAndFillTheWidth) {
    ScoreBuilder b;
    for (int i = 0; i < 7; ++i) b.rest_measure();
    auto& measures = b.score().parts[0].measures;
    const SystemBreak first = break_system(measures, 0);
    ASSERT_EQ(first.count, 5u);  // 120 + 4 x 78 = 432 would leave room, but five is the most
    float sum = 0;
    for (const float w : first.widths) sum += w;
    EXPECT_NEAR(sum, 519.28f, 1e-3f);
    // Stretching scales all widths by 519.28 / 432, so the natural ratio survives: about 144.24 to
    // 93.76.
    EXPECT_NEAR(first.widths[0] / first.widths[1], 120.0f / 78.0f, 1e-5f);

    const SystemBreak last = break_system(measures, 5);
    ASSERT_EQ(last.count, 2u);
    EXPECT_NEAR(last.widths[0] + last.widths[1], 519.28f, 1e-3f);  // the last system is stretched too

    measures[2].new_system = true;
    EXPECT_EQ(break_system(measures, 0).count, 2u);
    measures[2].new_system = false;
    EXPECT_EQ(break_system(measures, 0).count, 5u);

    // Wide measures end the system when the running sum would pass 519.28.
    ScoreBuilder wide;
    for (int i = 0; i < 3; ++i) measure_with_starts(wide, 24);  // 238 each, 280 as first
    // 280 + 238 = 518 just fits; a third measure would make 756.
    EXPECT_EQ(break_system(wide.score().parts[0].measures, 0).count, 2u);
}

TEST(PageLayout, HighNotesPushTheSystemDown) {
    ScoreBuilder b;
    auto& m = b.measure();
    const SystemExtents plain = system_extents(b.score().parts[0].measures, 0, 1);
    EXPECT_FLOAT_EQ(plain.staff_distance, 48);
    EXPECT_FLOAT_EQ(plain.height, 5 + 37 + 48 + 24 + 5 + 13);
    b.note(m, 0, whole, pitch(score_core::step_c, 7), 1);  // C7: position 49, 33 points above the top line
    b.note(m, 0, whole, pitch(score_core::step_c, 4), 2);  // C4 on the bass staff: 2 ledger lines above
    const SystemExtents high = system_extents(b.score().parts[0].measures, 0, 1);
    EXPECT_FLOAT_EQ(high.upper_above, 17 + 33);
    EXPECT_FLOAT_EQ(high.lower_above, 17 + 6);
    EXPECT_FLOAT_EQ(high.staff_distance, 5 + 24 + 23);
    // This is 181 against the plain 132: 45 more above the upper staff and 4 more between the
    // staves.
    EXPECT_FLOAT_EQ(high.height, 50 + 37 + 52 + 24 + 5 + 13);
}

TEST(PageLayout, HeaderShowsTheFirst53PrintableCharacters) {
    std::string title;
    for (int i = 0; i < 80; ++i) title += static_cast<char>('a' + i % 26);
    EXPECT_EQ(header_title(title), title.substr(0, 53));
    // The literal is split because \x7f followed directly by c would be read as one longer hex
    // escape.
    EXPECT_EQ(header_title("a\tb\x7f" "c"), "abc");
    EXPECT_EQ(header_title(std::string(60, ' ') + "x").size(), 53u);

    PdfTextFont font;
    // Glyph numbers equal character codes, so T appears below as 0054 and 1 as 0031.
    for (char32_t c = 0x20; c < 0x7F; ++c) font.characters[c] = {0.5f, static_cast<std::uint16_t>(c)};
    PdfCanvas canvas;
    canvas.text_font = &font;
    EXPECT_FLOAT_EQ(draw_page_header(canvas, "T", 1), 66);
    EXPECT_FLOAT_EQ(draw_page_header(canvas, "T", 2), 54);
    const std::string ops = canvas.content.pending_text();
    EXPECT_NE(ops.find("/F1 22 Tf\n1 0 0 1 38 790.89 Tm\n<0054> Tj"), std::string::npos);
    EXPECT_NE(ops.find("/F1 9 Tf\n1 0 0 1 547.28 22 Tm\n<0031> Tj"), std::string::npos);
    EXPECT_NE(ops.find("/F1 12 Tf\n1 0 0 1 38 803.89 Tm\n<0054> Tj"), std::string::npos);
    EXPECT_NE(ops.find("/F1 9 Tf\n1 0 0 1 547.28 22 Tm\n<0032> Tj"), std::string::npos);
}

}  // namespace
}  // namespace engrave_core
