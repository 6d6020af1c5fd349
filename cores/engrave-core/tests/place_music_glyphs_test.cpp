#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_text.hpp"
#include "font_core/embedded_fonts.hpp"
#include "score_fixtures.hpp"
#include "staff/music/place_music_glyphs.hpp"

namespace engrave_core {
namespace {

using namespace testing_support;
using score_core::step_c;
using score_core::step_d;
using score_core::step_e;
using score_core::step_f;

// The operations one call drew; glyphs are counted by their fills.
struct Drawn {
    std::vector<ContentOp> ops;
    std::size_t fills() const {
        std::size_t n = 0;
        for (const auto& op : ops) n += op.op == "f";
        return n;
    }
    std::size_t strokes_of_width(std::string_view width) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
            if (ops[i].op == "w" && ops[i].operands.at(0) == width) ++n;
        }
        return n;
    }
};

class PlaceMusicGlyphs : public ::testing::Test {
protected:
    void SetUp() override {
        auto parsed = MusicFont::parse(font_core::bravura_font_data(), 0);
        ASSERT_TRUE(parsed.has_value());
        font_.emplace(std::move(*parsed));
    }
    Drawn draw(const score_core::ScoreMeasure& m, std::span<const ChordMark> marks = {}) {
        PdfCanvas canvas;
        canvas.music_font = &*font_;
        place_music_glyphs(canvas, m, marks, StaffFrame{100, 160, 38, 40, 238, 60, 6});
        return Drawn{parse_content(canvas.content.pending_text())};
    }
    std::optional<MusicFont> font_;
};

TEST_F(PlaceMusicGlyphs, AccidentalsFollowKeyAndMeasureMemory) {
    // G major: F#4 shows nothing, F4 a natural, F#4 again a sharp, F#5 nothing.
    ScoreBuilder b;
    auto& m = b.measure(attributes(1));
    b.note(m, 0, 960, pitch(step_f, 4, 1), 1);
    b.note(m, 960, 960, pitch(step_f, 4, 0), 1);
    b.note(m, 1920, 960, pitch(step_f, 4, 1), 1);
    b.note(m, 2880, 960, pitch(step_f, 5, 1), 1);
    // 4 heads + natural + sharp.
    EXPECT_EQ(draw(m).fills(), 6u);
}

TEST_F(PlaceMusicGlyphs, SecondsAlternateColumnsUnderOneStem) {
    ScoreBuilder b;
    auto& m = b.measure();
    for (const auto s : {step_c, step_d, step_e}) b.note(m, 0, 960, pitch(s, 4), 1);
    const Drawn d = draw(m);
    EXPECT_EQ(d.fills(), 3u);
    EXPECT_EQ(d.strokes_of_width("0.82"), 1u);  // one stem
    EXPECT_EQ(d.strokes_of_width("0.55"), 1u);  // C4's ledger line; D4 and E4 need none
    // The heads' first points: D4 crosses the up-stem, 1.1 spaces (6.6
    // points) right of C4 and E4.
    std::vector<double> xs;
    std::string previous;
    for (const auto& op : d.ops) {
        // A path's first point: an "m" that no other path operator precedes.
        if (op.op == "m" && previous != "h" && previous != "l" && previous != "c" && previous != "m") {
            xs.push_back(op.number(0));
        }
        previous = op.op;
    }
    ASSERT_EQ(xs.size(), 5u);  // ledger line, three heads, stem
    EXPECT_NEAR(xs[2] - xs[1], 6.6, 1e-3);
    EXPECT_NEAR(xs[3], xs[1], 1e-3);
}

TEST_F(PlaceMusicGlyphs, RestsOfExtraVoicesAndTies) {
    ScoreBuilder b;
    auto& m = b.measure();
    b.rest(m, 0, whole, 3, 1);  // an extra voice's whole-measure rest: not shown
    b.rest(m, 0, whole, 1, 1);  // shown, centred
    EXPECT_EQ(draw(m).fills(), 1u);

    auto& tied = b.measure();
    b.note(tied, 0, 1920, pitch(step_c, 5), 1).tie_stop = true;
    b.note(tied, 1920, 1920, pitch(step_c, 5, 1), 1).tie_start = true;
    const Drawn d = draw(tied);
    EXPECT_EQ(d.strokes_of_width("0.56"), 2u);  // the arc in and the arc out
    EXPECT_EQ(d.fills(), 3u);                 // two heads, one sharp (the tie stop shows none)
}

// The top edge (smallest y, page points downward) of each filled path.
std::vector<double> fill_tops(const Drawn& d) {
    std::vector<double> tops;
    double highest = -1e9;
    for (const auto& op : d.ops) {
        if (op.op == "m" || op.op == "l" || op.op == "c") {
            for (std::size_t i = 1; i < op.operands.size(); i += 2) highest = std::max(highest, op.number(i));
        } else if (op.op == "f") {
            tops.push_back(841.89 - highest);
            highest = -1e9;
        } else if (op.op == "S") {
            highest = -1e9;
        }
    }
    return tops;
}

TEST_F(PlaceMusicGlyphs, WholeRestHangsFromTheFourthLineAndABarOfRestHasNoDots) {
    // The frame's staves start at 100 (upper) and 160 (lower) with a space
    // of 6 points, so their fourth lines lie at 106 and 166.
    struct Row {
        const char* name;
        score_core::MeasureAttributes attributes;
        std::uint32_t start, duration;
        std::uint8_t staff;
        std::size_t fills;            // glyphs drawn: the rest and its dots
        std::optional<double> top;    // the whole rest's top edge
    };
    const std::vector<Row> rows = {
        {"a bar of 4/4", attributes(), 0, whole, 1, 1, 106.0},
        {"a bar of 3/8: no dot", attributes(0, 3, 8), 0, 1440, 1, 1, 106.0},
        {"a bar of 6/8 on the lower staff", attributes(0, 6, 8), 0, 2880, 2, 1, 166.0},
        {"a whole rest in 6/4, not the bar", attributes(0, 6, 4), 0, whole, 1, 1, 106.0},
        {"a dotted half rest inside 4/4 keeps its dot", attributes(), 960, 2880, 1, 2, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScoreBuilder b;
        auto& m = b.measure(row.attributes);
        b.rest(m, row.start, row.duration, row.staff, row.staff);
        const Drawn d = draw(m);
        EXPECT_EQ(d.fills(), row.fills);
        if (row.top) {
            const std::vector<double> tops = fill_tops(d);
            ASSERT_FALSE(tops.empty());
            // The block's top edge lies on the line (Bravura draws it 0.036
            // spaces above its origin).
            EXPECT_NEAR(tops.front(), *row.top, 0.3);
        }
    }
}

}  // namespace
}  // namespace engrave_core
