/*
 * Checks the two enumerations of chord qualities, ChordQuality and ParsedChordQuality, and the
 * tables attached to them. The loops cast each code below the count to its member, so they rely on
 * codes that run from 0 without gaps. Together the tests require a one-to-one conversion that
 * keeps the suffix, and interval lists that are well ordered.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "harmony_core/chord_quality.hpp"
#include "harmony_core/parsed_chord_quality.hpp"

namespace harmony_core {
namespace {

TEST(ChordQuality, SuffixesAreDistinctAndNoChordHasNone) {
    std::set<std::string> seen;
    for (std::uint8_t code = 0; code < kChordQualityCount; ++code) {
        seen.insert(std::string(quality_suffix(static_cast<ChordQuality>(code))));
    }
    // Equal sizes mean that no two suffixes collide. Major already contributes the empty suffix,
    // so NoChord, whose suffix is empty as well, has to lie outside the counted codes.
    EXPECT_EQ(seen.size(), kChordQualityCount);
    EXPECT_EQ(quality_suffix(ChordQuality::Major), "");
    EXPECT_EQ(quality_suffix(ChordQuality::NoChord), "");
    EXPECT_EQ(quality_suffix(ChordQuality::HalfDiminished7), "m7b5");
    EXPECT_EQ(quality_suffix(ChordQuality::MinorMajor7), "mMaj7");
    EXPECT_EQ(quality_suffix(ChordQuality::Dominant13), "13");
}

// The two numberings hold the same members at different codes; converting
// goes member to member.
TEST(ParsedChordQuality, ConvertsByMemberNotByCode) {
    struct Row {
        ChordQuality quality;
        ParsedChordQuality parsed;
    };
    const Row rows[] = {
        {ChordQuality::Major, ParsedChordQuality::Major},
        {ChordQuality::Diminished, ParsedChordQuality::Diminished},          // 2 <-> 8
        {ChordQuality::Diminished7, ParsedChordQuality::Diminished7},        // 3 <-> 7
        {ChordQuality::HalfDiminished7, ParsedChordQuality::HalfDiminished7},// 4 <-> 6
        {ChordQuality::Dominant7, ParsedChordQuality::Dominant7},            // 9 <-> 2
        {ChordQuality::Major7, ParsedChordQuality::Major7},                  // 10 <-> 3
        {ChordQuality::MinorMajor7, ParsedChordQuality::MinorMajor7},        // 12 <-> 5
        {ChordQuality::Add9, ParsedChordQuality::Add9},                      // 13 <-> 13
        {ChordQuality::Dominant13, ParsedChordQuality::Dominant13},
    };
    for (const Row& row : rows) {
        // The numeric code identifies the row, because the suffix of Major is empty and would give
        // a blank trace.
        SCOPED_TRACE(static_cast<int>(row.quality));
        EXPECT_EQ(to_parsed_quality(row.quality), row.parsed);
        EXPECT_EQ(to_chord_quality(row.parsed), row.quality);
    }
    // NoChord has no counterpart, which is why this direction returns an optional.
    EXPECT_EQ(to_parsed_quality(ChordQuality::NoChord), std::nullopt);

    std::set<int> parsed_codes;
    for (std::uint8_t code = 0; code < kChordQualityCount; ++code) {
        const auto quality = static_cast<ChordQuality>(code);
        SCOPED_TRACE(quality_suffix(quality));
        const auto parsed = to_parsed_quality(quality);
        // Guards the dereferences of parsed below.
        ASSERT_TRUE(parsed.has_value());
        parsed_codes.insert(static_cast<int>(*parsed));
        EXPECT_EQ(to_chord_quality(*parsed), quality);
        // Both numberings must spell a member alike, or a chord's label would change with the type
        // that holds it.
        EXPECT_EQ(parsed_quality_suffix(*parsed), quality_suffix(quality));
    }
    // The round trip shows that no two members share a parsed code; this count shows that no
    // parsed member is left unreached.
    EXPECT_EQ(parsed_codes.size(), kParsedChordQualityCount);
}

TEST(ParsedChordQuality, IntervalSetsStartAtTheRootAndRise) {
    for (std::uint8_t code = 0; code < kParsedChordQualityCount; ++code) {
        const auto quality = static_cast<ParsedChordQuality>(code);
        SCOPED_TRACE(parsed_quality_suffix(quality));
        const auto intervals = parsed_quality_intervals(quality);
        // A triad has three tones and a full thirteenth chord seven. The lower bound also keeps
        // front() off an empty list.
        ASSERT_GE(intervals.size(), 3U);
        ASSERT_LE(intervals.size(), 7U);
        EXPECT_EQ(intervals.front(), 0);
        for (std::size_t i = 1; i < intervals.size(); ++i) {
            // Strictly rising, so a repeated tone fails too.
            EXPECT_LT(intervals[i - 1], intervals[i]);
        }
    }
    // Tones above the octave keep their height and are not folded back: the ninth is 14 (12 + 2),
    // the eleventh 17 and the thirteenth 21.
    const auto thirteenth = parsed_quality_intervals(ParsedChordQuality::Dominant13);
    EXPECT_EQ(std::vector<std::uint8_t>(thirteenth.begin(), thirteenth.end()),
              (std::vector<std::uint8_t>{0, 4, 7, 10, 14, 17, 21}));
    const auto half_dim = parsed_quality_intervals(ParsedChordQuality::HalfDiminished7);
    EXPECT_EQ(std::vector<std::uint8_t>(half_dim.begin(), half_dim.end()), (std::vector<std::uint8_t>{0, 3, 6, 10}));
}

}  // namespace
}  // namespace harmony_core
