/*
 * Drives the steps that turn a per-frame chord path into labelled segments, each called directly
 * on small hand-built input. provisional_segments takes frames, candidate lists and path indexes
 * and returns the first segments; merge_segments and drop_short_chords take a list of segments and
 * return a new one; scale_degree_label names a root's place in a key. The tests share no mutable
 * state. Pitch classes count from 0 for C, and a bass of 12 goes with no chord.
 */
#include <vector>

#include <gtest/gtest.h>

#include "chord/spectral/chord_segments.hpp"
#include "tonality_core/chord_analyzer.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;

ChordSegment seg(float start, float end, int root, ChordQuality q, int bass, float confidence = 0.5F) {
    ChordSegment s;
    s.start = start;
    s.end = end;
    s.root = static_cast<harmony_core::PitchClass>(root);
    s.quality = q;
    s.bass = static_cast<harmony_core::PitchClass>(bass);
    s.confidence = confidence;
    s.method = "chord-nnls-hmm-v3";
    return s;
}

TEST(MergeSegments, GapsAndBass) {
    struct Case {
        const char* name;
        std::vector<ChordSegment> segments;
        std::size_t merged;
    };
    // The first two rows pin the gap limit from both sides: 0.15 s still joins, 0.16 s no longer
    // does. In the other rows the segments touch at 1.0 s, so only bass or quality can decide.
    const Case cases[] = {
        {"gap of 0.15 s merges", {seg(0.0F, 1.0F, 0, ChordQuality::Major, 0), seg(1.15F, 2.0F, 0, ChordQuality::Major, 0)}, 1},
        {"gap of 0.16 s stays apart", {seg(0.0F, 1.0F, 0, ChordQuality::Major, 0), seg(1.16F, 2.0F, 0, ChordQuality::Major, 0)}, 2},
        {"other bass stays apart", {seg(0.0F, 1.0F, 0, ChordQuality::Major, 0), seg(1.0F, 2.0F, 0, ChordQuality::Major, 4)}, 2},
        {"other quality stays apart", {seg(0.0F, 1.0F, 0, ChordQuality::Major, 0), seg(1.0F, 2.0F, 0, ChordQuality::Major7, 0)}, 2},
        {"no chord joins no chord", {seg(0.0F, 1.0F, 0, ChordQuality::NoChord, 12), seg(1.0F, 2.0F, 0, ChordQuality::NoChord, 12)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto merged = detail::merge_segments(c.segments, 10.0F);
        // The count is asserted because back() on an empty vector is undefined. The end is 2.0 in
        // every row, since a merged segment must reach the end of the second one.
        ASSERT_EQ(merged.size(), c.merged);
        EXPECT_EQ(merged.back().end, 2.0F);
    }
    // The merged segment keeps its own degree and the larger confidence.
    auto first = seg(0.0F, 1.0F, 0, ChordQuality::Major, 0, 0.4F);
    first.degree = "1";
    auto second = seg(1.0F, 2.0F, 0, ChordQuality::Major, 0, 0.9F);
    second.degree = "x";
    const auto merged = detail::merge_segments({first, second}, 10.0F);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].confidence, 0.9F);
    EXPECT_EQ(merged[0].degree, "1");
    // Times are clamped to 0..duration.
    const auto clamped = detail::merge_segments({seg(-1.0F, 3.0F, 0, ChordQuality::Major, 0)}, 2.0F);
    EXPECT_EQ(clamped[0].start, 0.0F);
    EXPECT_EQ(clamped[0].end, 2.0F);
}

TEST(DropShortChords, ShortChordsBecomeNoChord) {
    const float x = 0.45F;  // min_duration 0.5 clamped
    {
        // The middle chord lasts 0.3 s, below the 0.45 s limit. It gets a degree and an
        // alternative so that the checks can see both being cleared.
        auto middle = seg(1.0F, 1.3F, 7, ChordQuality::Dominant7, 7);
        middle.degree = "57";
        middle.alternatives.push_back({1.0F, 0.5F, ChordQuality::Dominant7, 7});
        const auto out = detail::drop_short_chords(
            {seg(0.0F, 1.0F, 0, ChordQuality::Major, 0), middle, seg(1.3F, 2.0F, 5, ChordQuality::Major, 5)}, x);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1].quality, ChordQuality::NoChord);
        EXPECT_EQ(out[1].root, 0);
        EXPECT_EQ(out[1].bass, 12);
        EXPECT_EQ(out[1].confidence, 0.0F);
        EXPECT_FALSE(out[1].degree.has_value());
        EXPECT_TRUE(out[1].alternatives.empty());
        EXPECT_EQ(out[1].start, 1.0F);
        EXPECT_EQ(out[1].end, 1.3F);
        EXPECT_EQ(out[1].method, "chord-nnls-hmm-v3");
    }
    {
        // At the very start it is kept as a chord.
        const auto out = detail::drop_short_chords(
            {seg(0.0F, 0.3F, 7, ChordQuality::Major, 7), seg(0.3F, 2.0F, 0, ChordQuality::Major, 0)}, x);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].quality, ChordQuality::Major);
    }
    {
        // A converted chord joins the no-chord segment it touches exactly;
        // a gap keeps them apart.
        const auto out = detail::drop_short_chords({seg(0.0F, 1.0F, 0, ChordQuality::Major, 0),
                                                    seg(1.0F, 1.5F, 0, ChordQuality::NoChord, 12),
                                                    seg(1.5F, 1.7F, 2, ChordQuality::Minor, 2),
                                                    seg(1.75F, 2.0F, 0, ChordQuality::NoChord, 12)},
                                                   x);
        // The 0.2 s chord becomes no chord and extends its neighbour from 1.5 to 1.7 s, so four
        // segments become three. The 0.05 s gap before 1.75 s keeps the last one separate, though
        // merge_segments tolerates gaps of 0.15 s.
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1].end, 1.7F);
        EXPECT_EQ(out[2].start, 1.75F);
    }
}

SpectralFrame frame_at(float time, std::array<float, 12> bass) {
    SpectralFrame f;
    f.time = time;
    f.end = time + 0.1F;
    f.bass = bass;
    return f;
}

TEST(ProvisionalSegments, BassDegreeAndAlternatives) {
    std::array<float, 12> other_bass{};
    other_bass[4] = 0.7F;
    other_bass[0] = 0.3F;
    std::array<float, 12> weak_bass{};
    weak_bass[4] = 0.6F;
    weak_bass[0] = 0.4F;
    const std::vector<SpectralFrame> frames = {frame_at(0.2F, other_bass), frame_at(0.3F, weak_bass),
                                               frame_at(0.4F, other_bass)};
    std::vector<ChordCandidate> list;
    for (int i = 0; i < 12; ++i) {
        // The first values fall from 1.0 in steps of 0.05, so the roots are already in rank order:
        // root 6 has 0.70 and root 7 has 0.65. The minor chord below, at 0.662, lands between
        // them.
        list.push_back({1.0F - 0.05F * static_cast<float>(i), 0.0F, ChordQuality::Major,
                        static_cast<harmony_core::PitchClass>(i)});
    }
    list.push_back({0.5F, 0.9F, ChordQuality::Minor, 2});  // emission 0.662 ranks it 8th
    // Index 13 in the list. It has the highest first value, yet it is absent from the alternatives
    // checked below.
    list.push_back({2.0F, 0.0F, ChordQuality::NoChord, 0});
    const std::vector<std::vector<ChordCandidate>> lists = {list, list, list};
    const KeySegment key{"", 0.0F, 0.35F, 0.9F, KeyMode::Major, 0};
    const auto segments = detail::provisional_segments(frames, lists, std::vector<std::size_t>{0, 0, 13}, 1.0F,
                                                       std::span(&key, 1), 8, "m");
    ASSERT_EQ(segments.size(), 3u);
    // The first segment is stretched back from its frame at 0.2 s to 0, and the last one forward
    // to the duration of 1.0 s. In between, a segment ends where the next frame starts.
    EXPECT_EQ(segments[0].start, 0.0F);
    EXPECT_EQ(segments[0].end, 0.3F);
    EXPECT_EQ(segments[0].bass, 4);  // 0.7 > 0.65 and > 2 x 0.3
    EXPECT_EQ(segments[1].bass, 0);  // 0.6 is not enough
    EXPECT_EQ(segments[2].quality, ChordQuality::NoChord);
    EXPECT_EQ(segments[2].bass, 12);
    EXPECT_EQ(segments[2].end, 1.0F);
    EXPECT_EQ(segments[0].degree, "1");
    EXPECT_FALSE(segments[2].degree.has_value());  // mid 0.7 lies past the key segment
    // Thirteen chords are cut to the limit of 8. Root 6 at index 6 means that the chosen chord
    // itself counts as the first alternative.
    ASSERT_EQ(segments[0].alternatives.size(), 8u);
    EXPECT_EQ(segments[0].alternatives[7].quality, ChordQuality::Minor);
    EXPECT_EQ(segments[0].alternatives[6].root, 6);
    // A path index outside its list gives no segment.
    EXPECT_EQ(detail::provisional_segments(frames, lists, std::vector<std::size_t>{0, 99, 0}, 1.0F, {}, 1, "m").size(),
              2u);
}

TEST(ScaleDegreeLabel, DigitsAndSuffixes) {
    struct Case {
        int root;
        ChordQuality quality;
        KeyMode mode;
        int tonic;
        const char* label;  // nullptr: none
    };
    // The digit comes from d = (root - tonic) mod 12 and the scale of the mode: root 2 in G major
    // gives (2 - 7 + 12) mod 12 = 7, hence 5. The suffix of the quality follows, so 57 is degree 5
    // with a seventh. Add9 adds no suffix; roots outside the scale get no label.
    const Case cases[] = {
        {7, ChordQuality::Dominant7, KeyMode::Major, 0, "57"},
        {9, ChordQuality::Minor7, KeyMode::Major, 0, "6m"},
        {2, ChordQuality::Major, KeyMode::Major, 7, "5"},
        {11, ChordQuality::Diminished7, KeyMode::Minor, 0, nullptr},  // d = 11 in minor
        {3, ChordQuality::Major, KeyMode::Minor, 0, "3"},
        {11, ChordQuality::HalfDiminished7, KeyMode::Major, 0, "7m7b5"},
        {5, ChordQuality::Major7, KeyMode::Major, 0, "4maj7"},
        {7, ChordQuality::Dominant7Sus4, KeyMode::Minor, 0, "57sus4"},
        {10, ChordQuality::Major, KeyMode::Minor, 0, "7"},
        {2, ChordQuality::Diminished, KeyMode::Minor, 0, "2dim"},
        {0, ChordQuality::Add9, KeyMode::Major, 0, "1"},
        {1, ChordQuality::Major, KeyMode::Major, 0, nullptr},
        {0, ChordQuality::NoChord, KeyMode::Major, 0, nullptr},
        {0, ChordQuality::Major, KeyMode::NoKey, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.root << " " << static_cast<int>(c.quality));
        const KeySegment key{"", 0.0F, 1.0F, 1.0F, c.mode, static_cast<harmony_core::PitchClass>(c.tonic)};
        const auto label = scale_degree_label(static_cast<harmony_core::PitchClass>(c.root), c.quality, key);
        // The null test must come first, since comparing a string with a null pointer is
        // undefined. In the other branch an empty optional compares unequal and fails the check
        // without being dereferenced.
        if (c.label == nullptr) {
            EXPECT_FALSE(label.has_value());
        } else {
            EXPECT_EQ(label, c.label);
        }
    }
}

}  // namespace
}  // namespace tonality_core
