#include <array>
#include <set>

#include <gtest/gtest.h>

#include "harmony_core/chord_label.hpp"
#include "tonality_core/chord_from_pitch_classes.hpp"
#include "tonality_core/chord_template.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;
using Profile = std::array<float, 12>;

// Weight 1 at every tone of the chord.
Profile chord_tones(int root, ChordQuality quality) {
    Profile profile{};
    for (const ChordTone& tone : chord_template(quality)) {
        profile[(root + tone.interval) % 12] = 1.0F;
    }
    return profile;
}

std::set<int> tone_set(int root, ChordQuality quality) {
    std::set<int> tones;
    for (const ChordTone& tone : chord_template(quality)) {
        tones.insert((root + tone.interval) % 12);
    }
    return tones;
}

// Confidences below come from an independent double-precision evaluation of
// the score (all 252 states, stable sort) with numpy; e.g. for a C major
// triad the best score is 1.0 and the runner-up C add9 scores
// 2.85 / 3.40 - 0.012 = 0.82624, so with a minimum of 0.3 the confidence is
// min(1 / 0.6, 1) x (0.3 x 0.17376 / 0.3 + 0.7 x 0.17376) = 0.2954.
TEST(ChordFromPitchClasses, CommonTriadsAndSeventhsOnEveryRoot) {
    struct Row {
        ChordQuality quality;
        float confidence;
    };
    const Row rows[] = {
        {ChordQuality::Major, 0.2954F},
        {ChordQuality::Minor, 0.347879F},
        {ChordQuality::Diminished, 0.383321F},
        {ChordQuality::Dominant7, 0.245305F},
        {ChordQuality::Major7, 0.245305F},
        {ChordQuality::MinorMajor7, 0.539474F},
    };
    for (const Row& row : rows) {
        for (int root = 0; root < 12; ++root) {
            SCOPED_TRACE(*harmony_core::chord_label(static_cast<std::uint8_t>(root), row.quality, harmony_core::kNoBass));
            const PitchClassChord chord = chord_from_pitch_classes(chord_tones(root, row.quality), 0.3F);
            EXPECT_EQ(chord.root, root);
            EXPECT_EQ(chord.quality, row.quality);
            EXPECT_NEAR(chord.confidence, row.confidence, 2e-5F);
        }
    }
}

// Cm7 and Eb6 (or Cm7b5 and Ebm6) are the same four pitch classes and score
// alike with equal weights: the lower root in C..B order wins with
// confidence 0, and a stronger root decides.
TEST(ChordFromPitchClasses, FourToneSetsWithTwoNamesAreAmbiguousUntilWeighted) {
    const ChordQuality qualities[] = {ChordQuality::Minor7, ChordQuality::HalfDiminished7};
    for (const ChordQuality quality : qualities) {
        for (int root = 0; root < 12; ++root) {
            SCOPED_TRACE(*harmony_core::chord_label(static_cast<std::uint8_t>(root), quality, harmony_core::kNoBass));
            const PitchClassChord chord = chord_from_pitch_classes(chord_tones(root, quality), 0.3F);
            ASSERT_NE(chord.quality, ChordQuality::NoChord);
            EXPECT_EQ(tone_set(chord.root, chord.quality), tone_set(root, quality));
            EXPECT_EQ(chord.confidence, 0.0F);
            if (root <= 8) {
                EXPECT_EQ(chord.root, root);
                EXPECT_EQ(chord.quality, quality);
            }
        }
    }
    Profile am7_with_strong_root{};
    am7_with_strong_root[9] = 2.0F;
    am7_with_strong_root[0] = am7_with_strong_root[4] = am7_with_strong_root[7] = 1.0F;
    const PitchClassChord am7 = chord_from_pitch_classes(am7_with_strong_root, 0.3F);
    EXPECT_EQ(am7.root, 9);
    EXPECT_EQ(am7.quality, ChordQuality::Minor7);
    EXPECT_NEAR(am7.confidence, 0.128747F, 2e-5F);
}

TEST(ChordFromPitchClasses, SymmetricChordsGoToTheFirstRoot) {
    Profile diminished{};
    diminished[0] = diminished[3] = diminished[6] = diminished[9] = 1.0F;
    const PitchClassChord dim7 = chord_from_pitch_classes(diminished, 0.3F);
    EXPECT_EQ(dim7.root, 0);
    EXPECT_EQ(dim7.quality, ChordQuality::Diminished7);
    EXPECT_EQ(dim7.confidence, 0.0F);  // a chord, but with no margin

    const PitchClassChord aug = chord_from_pitch_classes(chord_tones(8, ChordQuality::Augmented), 0.3F);
    EXPECT_EQ(aug.root, 0);
    EXPECT_EQ(aug.quality, ChordQuality::Augmented);
}

TEST(ChordFromPitchClasses, ScaleDoesNotMatterButOutsideWeightDoes) {
    Profile loud = chord_tones(7, ChordQuality::Dominant7);
    for (float& value : loud) {
        value *= 40.0F;
    }
    const PitchClassChord chord = chord_from_pitch_classes(loud, 0.3F);
    EXPECT_EQ(chord.root, 7);
    EXPECT_EQ(chord.quality, ChordQuality::Dominant7);

    // A fourth strong pitch class outside C major pulls its score to
    // 1 - 0.35 = 0.65 and lets a four-tone chord win instead.
    Profile c_with_b = chord_tones(0, ChordQuality::Major);
    c_with_b[11] = 1.0F;
    EXPECT_EQ(chord_from_pitch_classes(c_with_b, 0.3F).quality, ChordQuality::Major7);
}

TEST(ChordFromPitchClasses, NoChordCases) {
    const Profile zeros{};
    const PitchClassChord silent = chord_from_pitch_classes(zeros, 0.3F);
    EXPECT_EQ(silent.root, 0);
    EXPECT_EQ(silent.quality, ChordQuality::NoChord);
    EXPECT_EQ(silent.confidence, 0.0F);

    // A minimum of 0 accepts the best score 0 (C major first among equals),
    // with confidence 0 because the score is not positive.
    const PitchClassChord accepted = chord_from_pitch_classes(zeros, 0.0F);
    EXPECT_EQ(accepted.quality, ChordQuality::Major);
    EXPECT_EQ(accepted.confidence, 0.0F);

    // All twelve pitch classes: every state has heavy outside weight, the
    // best (C13: 1 - 0.35 x 5 - 0.048) is negative, so even a minimum of 0
    // gives no chord.
    Profile cluster{};
    cluster.fill(1.0F);
    EXPECT_EQ(chord_from_pitch_classes(cluster, 0.0F).quality, ChordQuality::NoChord);

    // A triad under a high minimum.
    const PitchClassChord strict = chord_from_pitch_classes(chord_tones(2, ChordQuality::Minor), 1.5F);
    EXPECT_EQ(strict.root, 2);
    EXPECT_EQ(strict.quality, ChordQuality::NoChord);
    EXPECT_EQ(strict.confidence, 0.0F);
}

TEST(ChordFromPitchClasses, NotANumberIsNoChord) {
    Profile broken = chord_tones(0, ChordQuality::Major);
    broken[4] = std::numeric_limits<float>::quiet_NaN();
    const PitchClassChord chord = chord_from_pitch_classes(broken, 0.3F);
    EXPECT_EQ(chord.quality, ChordQuality::NoChord);
    EXPECT_EQ(chord.confidence, 0.0F);
}

}  // namespace
}  // namespace tonality_core
