/*
 * Exercises two passes that clean up chord evidence in place. smooth_evidence blends each frame's
 * chroma and bass with its neighbours, weighted by how alike their chroma is, and may clear the
 * single-note flag. stabilize_bass works on segments instead and replaces passing bass notes by
 * the one held within the same run of a chord. Both overwrite their argument, so inputs needed
 * afterwards are copied first.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "chord/spectral/evidence_smoothing.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;

SpectralFrame one_hot(int pc, float level = 0.1F) {
    SpectralFrame f;
    f.chroma[pc] = 1.0F;
    f.level = level;
    return f;
}

TEST(SmoothEvidence, RadiusFromTheSmoothingStrength) {
    struct Case {
        float smoothing;
        std::size_t radius;
    };
    // 1.0 gives 5 frames on each side and 0.3 gives 2. Zero and NaN still give 1, and 3.0 stops at
    // 10, where five per unit would make 15.
    const Case cases[] = {{1.0F, 5}, {0.1F, 1}, {0.0F, 1}, {3.0F, 10}, {0.3F, 2},
                          {std::numeric_limits<float>::quiet_NaN(), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smoothing);
        // Identical chroma everywhere and a bass only in frame 0: the bass
        // reaches exactly the frames within the radius.
        std::vector<SpectralFrame> frames(25, one_hot(0));
        // The expected value is exactly 1.0 even where one frame in eleven has a bass, because the
        // blended bass is scaled back to sum 1. With 25 frames, some lie beyond the widest radius
        // of 10.
        frames[0].bass[3] = 1.0F;
        detail::smooth_evidence(c.smoothing, frames);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].bass[3], i <= c.radius ? 1.0F : 0.0F) << "frame " << i;
        }
    }
}

TEST(SmoothEvidence, NeighboursWeighByChromaSimilarity) {
    // Cosine 0.9 between the two chroma vectors: weight 0.9^8 = 0.4305.
    SpectralFrame a;
    a.chroma[0] = 1.0F;
    a.bass[0] = 1.0F;
    SpectralFrame b;
    b.chroma[0] = 0.9F;
    // Makes b a unit vector, so its dot product with a is the cosine itself.
    b.chroma[1] = std::sqrt(1.0F - 0.81F);
    b.bass[1] = 1.0F;
    SpectralFrame c;  // shares no pitch class: weight 0
    c.chroma[5] = 1.0F;
    c.bass[2] = 1.0F;
    std::vector<SpectralFrame> frames = {a, b, c};
    detail::smooth_evidence(1.0F, frames);
    // The ratio cancels the normalisation, which divides both entries by the same sum.
    EXPECT_NEAR(frames[0].bass[1] / frames[0].bass[0], std::pow(0.9F, 8.0F), 1e-5F);
    EXPECT_EQ(frames[0].bass[2], 0.0F);
    EXPECT_EQ(frames[2].chroma, c.chroma);
    EXPECT_EQ(frames[2].bass, c.bass);
    float sum = 0.0F;
    for (const float v : frames[0].chroma) {
        sum += v;
    }
    EXPECT_NEAR(sum, 1.0F, 1e-6F);
}

TEST(SmoothEvidence, ZeroChromaStaysZero) {
    std::vector<SpectralFrame> frames = {one_hot(0), SpectralFrame{}, one_hot(0)};
    frames[1].level = 0.2F;
    frames[1].bass[4] = 1.0F;
    detail::smooth_evidence(1.0F, frames);
    // A zero vector has no cosine with anything, so the frame takes nothing from its neighbours
    // and loses its own bass as well, while its level is kept.
    EXPECT_EQ(frames[1].chroma, (std::array<float, 12>{}));
    EXPECT_EQ(frames[1].bass, (std::array<float, 12>{}));
    EXPECT_EQ(frames[1].clarity, 0.0F);
    EXPECT_EQ(frames[1].level, 0.2F);
}

TEST(SmoothEvidence, SingleNoteNeedsFewDominantPitchClasses) {
    struct Case {
        const char* name;
        std::vector<int> dominants;
        bool kept;
    };
    // Radius 5 covers all five frames. Three distinct dominant classes clear the flag, two do not.
    // Neighbours with another pitch class have weight 0 in the blend but still count here.
    const Case cases[] = {
        {"C, E and G around", {0, 4, 7, 0, 4}, false},
        {"only C and G around", {0, 7, 0, 7, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SpectralFrame> frames;
        for (const int pc : c.dominants) {
            frames.push_back(one_hot(pc));
        }
        frames[2].single_note = true;
        detail::smooth_evidence(1.0F, frames);
        EXPECT_EQ(frames[2].single_note, c.kept);
        EXPECT_FALSE(frames[1].single_note);
    }
}

// Builds one chord's segments from (duration, bass) spans.
std::vector<ChordSegment> run(float start, std::initializer_list<std::pair<float, int>> spans, int root = 0,
                              ChordQuality quality = ChordQuality::Major) {
    std::vector<ChordSegment> segments;
    float t = start;
    for (const auto& [length, bass] : spans) {
        ChordSegment s;
        s.start = t;
        s.end = t + length;
        s.root = static_cast<harmony_core::PitchClass>(root);
        s.quality = quality;
        s.bass = static_cast<harmony_core::PitchClass>(bass);
        segments.push_back(s);
        t += length;
    }
    return segments;
}

std::vector<int> basses(const std::vector<ChordSegment>& segments) {
    std::vector<int> out;
    for (const auto& s : segments) {
        out.push_back(s.bass);
    }
    return out;
}

TEST(StabilizeBass, PassingNotesTakeTheHeldBass) {
    struct Case {
        const char* name;
        std::vector<ChordSegment> segments;
        std::vector<int> expected;
    };
    auto two_runs = run(0.0F, {{1.0F, 0}, {0.2F, 4}});
    for (const auto& s : run(1.2F, {{0.2F, 9}, {1.0F, 2}}, 2, ChordQuality::Minor)) {
        two_runs.push_back(s);
    }
    auto with_gap = run(0.0F, {{0.5F, 0}});
    ChordSegment gap_no_chord;
    gap_no_chord.start = 0.5F;
    gap_no_chord.end = 0.6F;
    with_gap.push_back(gap_no_chord);
    for (const auto& s : run(0.6F, {{0.2F, 4}})) {
        with_gap.push_back(s);
    }
    // Bass 12 means none: a run of 0.4 s in total is below the 0.45 s limit and holds no bass. In
    // two_runs the short 9 takes the later 2 of its own run, not the 0 before it. In with_gap the
    // short E gets 12 because the no chord cuts it off from the held C.
    const Case cases[] = {
        {"0.2 s of E inside 2 s of C", run(0.0F, {{0.9F, 0}, {0.2F, 4}, {0.9F, 0}}), {0, 0, 0}},
        // total[E] = 1.0 makes both E spans held; no C span reaches 0.45 s.
        {"repeated E spans", run(0.0F, {{0.4F, 0}, {0.5F, 4}, {0.2F, 0}, {0.5F, 4}, {0.4F, 0}}), {4, 4, 4, 4, 4}},
        {"a run shorter than x", run(0.0F, {{0.2F, 0}, {0.2F, 0}}), {12, 12}},
        {"runs are independent", two_runs, {0, 0, 2, 2}},
        {"no chord breaks a run", with_gap, {0, 12, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto segments = c.segments;
        detail::stabilize_bass(segments, 0.45F);
        EXPECT_EQ(basses(segments), c.expected);
    }
}

}  // namespace
}  // namespace tonality_core
