/*
 * Compares the weighted tone templates of the chord qualities with the parser's interval sets and
 * pins some of their weights. chord_template returns a list of tones, each an interval and a
 * weight, with the root first at weight 1. One test walks through the quality codes, one fixes
 * exact values, and the last expects a request for no chord to end the process.
 */
#include <set>

#include <gtest/gtest.h>

#include "harmony_core/parsed_chord_quality.hpp"
#include "tonality_core/chord_template.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;

// The scorer's templates and the parser's interval sets are written
// independently; folded into the octave they must name the same tones.
TEST(ChordTemplate, TonesMatchTheIntervalSetOfTheSameQuality) {
    for (std::uint8_t code = 0; code < harmony_core::kChordQualityCount; ++code) {
        const auto quality = static_cast<ChordQuality>(code);
        SCOPED_TRACE(harmony_core::quality_suffix(quality));
        const auto tones = chord_template(quality);
        ASSERT_GE(tones.size(), 3U);
        ASSERT_LE(tones.size(), 7U);
        EXPECT_EQ(tones[0].interval, 0);
        EXPECT_FLOAT_EQ(tones[0].weight, 1.0F);
        std::set<int> template_tones;
        for (const ChordTone& tone : tones) {
            EXPECT_LT(tone.interval, 12);
            EXPECT_GT(tone.weight, 0.0F);
            EXPECT_LE(tone.weight, 1.0F);
            template_tones.insert(tone.interval);
        }
        std::set<int> parsed_tones;
        // Modulo 12 folds wide intervals into the octave: a ninth, 14, becomes 2.
        for (const std::uint8_t interval : harmony_core::parsed_quality_intervals(*harmony_core::to_parsed_quality(quality))) {
            parsed_tones.insert(interval % 12);
        }
        EXPECT_EQ(template_tones, parsed_tones);
        // A set drops duplicates, so equal sizes prove that no tone is listed twice.
        EXPECT_EQ(template_tones.size(), tones.size());
    }
}

TEST(ChordTemplate, WeightsOfTheRichestTemplates) {
    const auto thirteenth = chord_template(ChordQuality::Dominant13);
    ASSERT_EQ(thirteenth.size(), 7U);
    const float weights[] = {1.0F, 0.86F, 0.92F, 0.76F, 0.42F, 0.46F, 0.52F};
    // The last three are the ninth, eleventh and thirteenth, 14, 17 and 21, less an octave.
    const int intervals[] = {0, 4, 7, 10, 2, 5, 9};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(thirteenth[i].interval, intervals[i]);
        EXPECT_EQ(thirteenth[i].weight, weights[i]);
    }
    const auto add9 = chord_template(ChordQuality::Add9);
    ASSERT_EQ(add9.size(), 4U);
    EXPECT_EQ(add9[3].interval, 2);
    EXPECT_EQ(add9[3].weight, 0.55F);
    EXPECT_EQ(chord_template(ChordQuality::MinorMajor7)[3].weight, 0.74F);
}

TEST(ChordTemplateDeathTest, NoChordHasNoTemplate) {
    EXPECT_DEATH((void)chord_template(ChordQuality::NoChord), "not a chord quality");
}

}  // namespace
}  // namespace tonality_core
