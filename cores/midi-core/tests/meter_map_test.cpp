/*
 * Checks build_meter_map, which turns a list of meter points into the segments in force along the
 * ticks. The accepting tests compare the whole segment list, so a surplus or missing segment fails
 * just as a wrong signature does. The refusing test expects a Parse error with one shared text,
 * whichever rule the points break.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "midi_core/meter_map.hpp"

namespace midi_core {
namespace {

const std::string meter_text = "midi parse failed: MIDI meters need ordered ticks and a representable signature";

TEST(MeterMap, EmptyListGivesFourFourAtZero) {
    const auto segments = build_meter_map(960, {});
    ASSERT_TRUE(segments);
    EXPECT_EQ(*segments, (std::vector<MeterSegment>{{0, 4, 4}}));
}

TEST(MeterMap, GroupsPointsOnOneTickAndDropsRepeats) {
    struct Row {
        const char* name;
        std::vector<Meter> points;
        std::vector<MeterSegment> expected;
    };
    // In the row with {960, 3, 4} and {960, 4, 4}, the last point of the tick counts. That gives
    // 4/4, which already holds from tick 0, so no segment starts at 960.
    const std::vector<Row> rows = {
        {"last of tick 0 replaces the opening meter", {{0, 3, 4}, {0, 6, 8}}, {{0, 6, 8}}},
        {"repeat of the meter in force adds nothing", {{0, 4, 4}, {3840, 4, 4}, {7680, 3, 4}}, {{0, 4, 4}, {7680, 3, 4}}},
        {"change inside a measure stays where it is", {{8000, 3, 4}}, {{0, 4, 4}, {8000, 3, 4}}},
        {"last point of a later group counts", {{960, 2, 4}, {960, 5, 8}, {1920, 5, 8}}, {{0, 4, 4}, {960, 5, 8}}},
        {"group equal to the meter in force is skipped", {{960, 3, 4}, {960, 4, 4}}, {{0, 4, 4}}},
        {"every power-of-two unit is accepted", {{0, 1, 1}, {10, 255, 128}}, {{0, 1, 1}, {10, 255, 128}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto segments = build_meter_map(960, row.points);
        ASSERT_TRUE(segments);
        EXPECT_EQ(*segments, row.expected);
    }
}

TEST(MeterMap, RefusesDisorderAndBadSignatures) {
    struct Row {
        const char* name;
        std::vector<Meter> points;
    };
    const std::vector<Row> rows = {
        {"ticks going back", {{3840, 4, 4}, {0, 3, 4}}},
        {"zero beats", {{0, 0, 4}}},
        {"unit 6", {{0, 4, 6}}},
        {"unit 0", {{0, 4, 0}}},
        {"unit 3", {{960, 3, 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto segments = build_meter_map(960, row.points);
        // An ASSERT, because the lines below read error(), which needs a failed result.
        ASSERT_FALSE(segments);
        EXPECT_EQ(segments.error().kind(), MidiFileError::Kind::Parse);
        EXPECT_EQ(segments.error().display(), meter_text);
    }
}

}  // namespace
}  // namespace midi_core
