#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "score_core/note_value.hpp"

namespace score_core {
namespace {

// The plain length in divisions of a value's type and dots.
std::uint64_t plain_length_of(const NoteValue& value, std::uint64_t divisions) {
    const std::vector<std::pair<std::string, std::uint64_t>> sixteenths_x4 = {
        {"whole", 256}, {"half", 128}, {"quarter", 64}, {"eighth", 32}, {"16th", 16}, {"32nd", 8}, {"64th", 4}};
    for (const auto& [name, length] : sixteenths_x4) {
        if (name == value.type_name) {
            const std::uint64_t dotted = value.dots == 0 ? length : value.dots == 1 ? length * 3 / 2 : length * 7 / 4;
            return divisions * dotted / 64;
        }
    }
    return 0;
}

struct Row {
    const char* name;
    std::uint64_t duration;
    std::uint64_t divisions;
    std::optional<NoteValue> plain;
    std::optional<NoteValue> tuplet;
};

TEST(NoteValue, PlainSpellingComesFirstAndTupletsOnlyWhenNothingPlainFits) {
    const std::vector<Row> rows = {
        {"quarter at 480", 480, 480, NoteValue{"quarter", 0, 0, 0}, std::nullopt},
        {"dotted quarter", 720, 480, NoteValue{"quarter", 1, 0, 0}, std::nullopt},
        {"double-dotted half", 1680, 480, NoteValue{"half", 2, 0, 0}, std::nullopt},
        {"whole at 960", 3840, 960, NoteValue{"whole", 0, 0, 0}, std::nullopt},
        {"64th at 960", 60, 960, NoteValue{"64th", 0, 0, 0}, std::nullopt},
        {"zero divisions", 480, 0, std::nullopt, std::nullopt},
        {"zero duration", 0, 480, std::nullopt, std::nullopt},
        {"triplet eighth at 960", 320, 960, std::nullopt, NoteValue{"eighth", 0, 3, 2}},
        {"triplet eighth at 480", 160, 480, std::nullopt, NoteValue{"eighth", 0, 3, 2}},
        // 480 at 960 is a plain eighth, so no tuplet spelling exists.
        {"plain eighth has no tuplet", 480, 960, NoteValue{"eighth", 0, 0, 0}, std::nullopt},
        // 192 / 960 = 1/5 quarter: five sixteenths in the time of four.
        {"quintuplet sixteenth", 192, 960, std::nullopt, NoteValue{"16th", 0, 5, 4}},
        {"nothing fits", 100, 480, std::nullopt, std::nullopt},
        {"whole and a quarter", 4800, 960, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(spell_note_value(row.duration, row.divisions), row.plain);
        EXPECT_EQ(spell_tuplet_value(row.duration, row.divisions), row.tuplet);
    }
}

TEST(NoteValue, TupletValuesMatchTheirRatioAcrossEveryType) {
    // Independent route: for every ratio a:n and every plain value v, the
    // duration v x n / a spells as that ratio unless a plain value or an
    // earlier ratio already takes it.
    const std::uint64_t divisions = 5040;  // divisible by 2, 3, 4, 5, 7, 8, 9 and 16
    const std::uint64_t ratios[][2] = {{3, 2}, {2, 3}, {5, 4}, {6, 4}, {7, 4}, {9, 8}};
    for (const auto& ratio : ratios) {
        for (std::uint64_t quarters_x16 : {64, 32, 16, 8, 4, 2, 1}) {
            const std::uint64_t plain_length = divisions * quarters_x16 / 16;
            if (plain_length * ratio[1] % ratio[0] != 0) {
                continue;
            }
            const std::uint64_t duration = plain_length * ratio[1] / ratio[0];
            SCOPED_TRACE(testing::Message() << ratio[0] << ":" << ratio[1] << " of " << quarters_x16 << "/16");
            const auto tuplet = spell_tuplet_value(duration, divisions);
            if (spell_note_value(duration, divisions)) {
                EXPECT_FALSE(tuplet.has_value());
                continue;
            }
            ASSERT_TRUE(tuplet.has_value());
            // Whatever ratio wins, duration x actual must equal normal x the
            // written value's plain length.
            const auto written = spell_note_value(plain_length_of(*tuplet, divisions), divisions);
            ASSERT_TRUE(written.has_value());
            EXPECT_EQ(written->type_name, tuplet->type_name);
            EXPECT_EQ(written->dots, tuplet->dots);
            EXPECT_EQ(duration * tuplet->actual, plain_length_of(*tuplet, divisions) * tuplet->normal);
        }
    }
}

TEST(NoteValue, SixteenBitFormForwards) {
    EXPECT_EQ(spell_note_value_u16(720, 480), spell_note_value(720, 480));
    EXPECT_EQ(spell_note_value_u16(480, 0), std::nullopt);
}

}  // namespace
}  // namespace score_core
