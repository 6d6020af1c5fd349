/*
 * Checks chord_label against labels written out by hand, then against parse_chord_name, which has
 * to read each generated label back as the same chord. The round trip ties the two functions
 * together: a suffix changed on one side alone makes it fail.
 */
#include <gtest/gtest.h>

#include "harmony_core/chord_label.hpp"
#include "harmony_core/chord_name_parser.hpp"

namespace harmony_core {
namespace {

TEST(ChordLabel, RootSuffixAndSlashBass) {
    struct Row {
        PitchClass root;
        ChordQuality quality;
        PitchClass bass;
        const char* expected;
    };
    const Row rows[] = {
        {0, ChordQuality::Major, kNoBass, "C"},
        {9, ChordQuality::Minor7, 0, "Am7/C"},
        {1, ChordQuality::Dominant7, 1, "C#7"},  // a bass equal to the root adds no slash
        {10, ChordQuality::MinorMajor7, kNoBass, "A#mMaj7"},
        {0, ChordQuality::Minor7, 10, "Cm7/A#"},
        {11, ChordQuality::HalfDiminished7, 5, "Bm7b5/F"},
        {6, ChordQuality::Dominant7Sus4, kNoBass, "F#7sus4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(chord_label(row.root, row.quality, row.bass), std::optional<std::string>(row.expected));
    }
}

TEST(ChordLabel, NoChordHasNoLabel) {
    // The result is nullopt, not an empty string, and a real bass such as 2 does not change that.
    EXPECT_EQ(chord_label(0, ChordQuality::NoChord, kNoBass), std::nullopt);
    EXPECT_EQ(chord_label(7, ChordQuality::NoChord, 2), std::nullopt);
}

// Every chord of the vocabulary, with every bass, reads back through the
// parser as the same root, bass and quality member, with the same label.
TEST(ChordLabel, EveryLabelParsesBack) {
    for (PitchClass root = 0; root < 12; ++root) {
        // The count leaves NoChord out, since each code in this loop must yield a label.
        for (std::uint8_t code = 0; code < kChordQualityCount; ++code) {
            const auto quality = static_cast<ChordQuality>(code);
            // The upper bound is inclusive so that the chord without a slash bass is covered too.
            // The loop ends only because PitchClass can hold a value above kNoBass.
            for (PitchClass bass = 0; bass <= kNoBass; ++bass) {
                const auto label = chord_label(root, quality, bass);
                ASSERT_TRUE(label.has_value());
                SCOPED_TRACE(*label);
                const auto parsed = parse_chord_name(*label);
                ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
                EXPECT_EQ(parsed->root, root);
                // A bass equal to the root writes no slash, so the parser finds no bass: root 1
                // with bass 1 is written "C#" plus the suffix and comes back with kNoBass.
                EXPECT_EQ(parsed->bass, bass == root ? kNoBass : bass);
                EXPECT_EQ(to_chord_quality(parsed->quality), quality);
                EXPECT_EQ(parsed->label, *label);
            }
        }
    }
}

}  // namespace
}  // namespace harmony_core
