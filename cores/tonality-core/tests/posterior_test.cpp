/*
 * Checks two steps in the handling of class posteriors: validation of a frame list, and the fusion
 * that rewrites chord candidates in place from the frames overlapping a time window. One builder
 * supplies frames that sum to one, so that a case disturbs only what it is about. Expected scores
 * are recomputed from those same probabilities. The classes form blocks of 14 kinds for each root,
 * followed by 168 and 169, which belong to no root.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "chord/posterior/posterior_fusion.hpp"
#include "tonality_core/posterior_frame.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;

// A frame with the given class probabilities and the rest of the mass
// spread evenly over the other classes so that it sums to one.
PosteriorFrame frame(float start, float end, std::initializer_list<std::pair<std::size_t, float>> classes) {
    PosteriorFrame f;
    f.start = start;
    f.end = end;
    float used = 0.0F;
    // Records what was listed, because an explicit 0, as in {168, 0.0F}, must stay 0 and cannot be
    // told from an unlisted class by value.
    std::array<bool, kPosteriorClassCount> set{};
    // List a class only once: a repeat would overwrite its probability but still count twice in
    // the sum and in the number of classes.
    for (const auto& [c, p] : classes) {
        f.probabilities[c] = p;
        set[c] = true;
        used += p;
    }
    const auto rest = static_cast<float>(kPosteriorClassCount - classes.size());
    for (std::size_t c = 0; c < kPosteriorClassCount; ++c) {
        if (!set[c]) {
            f.probabilities[c] = (1.0F - used) / rest;
        }
    }
    return f;
}

TEST(ValidatePosteriorFrames, FirstFailureWins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const PosteriorFrame ok = frame(0.0F, 0.1F, {{1, 0.5F}});
    // Swaps one frame into a valid list of four. At index 3 the order cases vary one bound at a
    // time: 2.0 to 2.7 moves only the start back, 2.55 to 2.58 only the end.
    auto with = [&](std::size_t index, PosteriorFrame f) {
        std::vector<PosteriorFrame> frames = {frame(0.0F, 0.1F, {}), frame(0.1F, 0.2F, {}), frame(2.5F, 2.6F, {}),
                                              frame(2.6F, 2.7F, {})};
        frames[index] = f;
        return frames;
    };
    PosteriorFrame bad_probability = frame(2.6F, 2.7F, {});
    // This also spoils the sum, so the expected message shows that the range check comes before
    // the total.
    bad_probability.probabilities[7] = 1.5F;
    // Class 0 at 1.0 leaves 0 for the others, so the value put into class 1 is the whole excess.
    // This frame and the next bracket the tolerance.
    PosteriorFrame over = frame(2.6F, 2.7F, {{0, 1.0F}});
    over.probabilities[1] = 3e-5F;  // sum 1.00003
    PosteriorFrame near = frame(2.6F, 2.7F, {{0, 1.0F}});
    near.probabilities[1] = 1e-5F;  // sum 1.00001
    struct Case {
        const char* name;
        std::vector<PosteriorFrame> frames;
        const char* error;
    };
    // A start of -0.1 at frame 1 also lies before frame 0, yet the interval error is expected: a
    // frame's own times are judged before its order.
    const Case cases[] = {
        {"empty list", {}, nullptr},
        {"ordered frames", with(0, ok), nullptr},
        {"sum 1.00001 passes", with(3, near), nullptr},
        {"sum 1.00003 fails", with(3, over), "posterior probabilities at frame 3 do not sum to one"},
        {"negative start", with(1, frame(-0.1F, 0.2F, {})), "invalid posterior time interval at frame 1"},
        {"end before start", with(1, frame(0.3F, 0.2F, {})), "invalid posterior time interval at frame 1"},
        {"NaN end", with(0, frame(0.0F, nan, {})), "invalid posterior time interval at frame 0"},
        {"start going back", with(3, frame(2.0F, 2.7F, {})),
         "posterior frame 3 violates the ordered BTC window contract"},
        {"end going back", with(3, frame(2.55F, 2.58F, {})),
         "posterior frame 3 violates the ordered BTC window contract"},
        {"probability 1.5", with(3, bad_probability), "invalid posterior probability at frame 3, class 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_posterior_frames(c.frames);
        if (c.error == nullptr) {
            ASSERT_TRUE(result.has_value());
            // On success the result refers to the caller's own storage, so the vector has to
            // outlive it.
            EXPECT_EQ(result->data(), c.frames.data());
            EXPECT_EQ(result->size(), c.frames.size());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(to_string(result.error()), c.error);
        }
    }
    // A start of 2.0 after 2.5 with an end that still grows.
    std::vector<PosteriorFrame> back = {frame(2.5F, 2.6F, {}), frame(2.0F, 2.7F, {})};
    const auto result = validate_posterior_frames(back);
    ASSERT_TRUE(result.error().is<PosteriorError::UnorderedFrame>());
    EXPECT_EQ(result.error().as<PosteriorError::UnorderedFrame>().frame, 1u);
}

// Score comes first, then confidence, quality and root. The tests index this list directly, so its
// order is part of their expectations.
std::vector<ChordCandidate> candidates() {
    return {{1.0F, 0.8F, ChordQuality::Major, 0},
            {0.9F, 0.6F, ChordQuality::Add9, 0},
            {0.8F, 0.5F, ChordQuality::Sus4, 7},
            {0.7F, 0.4F, ChordQuality::Minor, 9},
            {1.1F, 0.0F, ChordQuality::NoChord, 0}};
}

const std::array<float, 12> kNoChroma{};

TEST(FusePosteriors, NothingChangesWithoutEvidence) {
    const auto before = candidates();
    struct Case {
        const char* name;
        std::vector<PosteriorFrame> posteriors;
        float t0;
        float t1;
    };
    // A frame starting at 0.1 shares no time with a window ending at 0.1. In the last case the
    // frame does overlap, but 0.995 in class 168 leaves too little chord presence to act on.
    const Case cases[] = {
        {"no frames", {}, 0.0F, 0.1F},
        {"frames elsewhere", {frame(1.0F, 1.1F, {{15, 0.9F}})}, 0.0F, 0.1F},
        {"touching only", {frame(0.1F, 0.2F, {{15, 0.9F}})}, 0.0F, 0.1F},
        {"no chord presence", {frame(0.0F, 0.1F, {{168, 0.995F}})}, 0.0F, 0.1F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = candidates();
        detail::fuse_btc_posteriors(list, c.posteriors, kNoChroma, c.t0, c.t1);
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].score, before[i].score);
            EXPECT_EQ(list[i].confidence, before[i].confidence);
        }
    }
    // A list with only no chord is left alone too.
    std::vector<ChordCandidate> only_none = {{0.0F, 0.0F, ChordQuality::NoChord, 0}};
    // Class 169 drives the no-chord score, so fusing this list would show up as 0.3 x ln(0.9),
    // about -0.03.
    const std::vector<PosteriorFrame> p = {frame(0.0F, 0.1F, {{169, 0.9F}})};
    detail::fuse_btc_posteriors(only_none, p, kNoChroma, 0.0F, 0.1F);
    EXPECT_EQ(only_none[0].score, 0.0F);
}

TEST(FusePosteriors, ScoresAndConfidences) {
    // C root evidence R[0] = 0.25 (C major 0.2 + C minor 0.05), P[168] = 0:
    // presence 1; a full cover gives w = 1.
    const std::vector<PosteriorFrame> posteriors = {frame(0.0F, 0.05F, {{1, 0.2F}, {0, 0.05F}, {168, 0.0F}}),
                                                    frame(0.05F, 0.1F, {{1, 0.2F}, {0, 0.05F}, {168, 0.0F}})};
    const PosteriorFrame& p = posteriors[0];
    const float rest = p.probabilities[2];
    // The 12 unlisted kinds of C add their even shares, so the sum comes out above the listed 0.25
    // and has to be computed.
    float r0 = 0.0F;
    for (std::size_t k = 0; k < 14; ++k) {
        r0 += p.probabilities[k];
    }
    auto list = candidates();
    detail::fuse_btc_posteriors(list, posteriors, kNoChroma, 0.0F, 0.1F);
    const float root_term = 0.3F * std::log(r0);
    // Major is C's most likely kind: kind term 0, confidence x sqrt(R) = x 0.5.
    EXPECT_NEAR(list[0].score, 1.0F + root_term, 1e-5F);
    EXPECT_NEAR(list[0].confidence, 0.8F * std::sqrt(r0), 1e-6F);
    // Add9 has no kind: -3 x 0.12.
    EXPECT_NEAR(list[1].score, 0.9F + root_term - 0.36F, 1e-5F);
    // Sus4 on G: kind P = rest, the largest of G's kinds also rest: term 0.
    float r7 = 0.0F;
    for (std::size_t k = 0; k < 14; ++k) {
        // G's block starts at 14 x 7 = 98; none of it is listed, so r7 is 14 times rest.
        r7 += p.probabilities[14 * 7 + k];
    }
    EXPECT_NEAR(list[2].score, 0.8F + 0.3F * std::log(r7), 1e-5F);
    // No chord: 0.3 x ln(P[169]).
    EXPECT_NEAR(list[4].score, 1.1F + 0.3F * std::log(rest), 1e-5F);
    EXPECT_EQ(list[4].confidence, 0.0F);
}

TEST(FusePosteriors, CoverageAndDamping) {
    const std::vector<PosteriorFrame> posteriors = {frame(0.0F, 0.05F, {{0, 0.5F}, {1, 0.1F}, {168, 0.0F}})};
    // Half the frame is covered: w = 0.5.
    auto half = candidates();
    detail::fuse_btc_posteriors(half, posteriors, kNoChroma, 0.0F, 0.1F);
    float r0 = 0.0F;
    for (std::size_t k = 0; k < 14; ++k) {
        r0 += posteriors[0].probabilities[k];
    }
    // ln(0.2) is about -1.61. Half coverage halves both score weights, 0.3 to 0.15 and 0.12 to
    // 0.06, so the kind term costs Major about 0.097.
    const float kind = std::log(0.1F / 0.5F);  // Major 0.1 against the best kind, Minor 0.5
    EXPECT_NEAR(half[0].score, 1.0F + 0.15F * std::log(r0) + 0.06F * kind, 1e-5F);
    // The uncovered half pulls the factor towards 1: an r0 of 0.6 would give sqrt(0.3 + 0.5),
    // about 0.89.
    EXPECT_NEAR(half[0].confidence, 0.8F * std::sqrt(r0 * 0.5F + 0.5F), 1e-6F);

    // A C major chroma whose tones carry 0.95: d = 0.05 on the kind term;
    // Sus4 has no third and is never damped.
    std::array<float, 12> chroma{};
    chroma[0] = 0.35F;
    chroma[4] = 0.3F;
    chroma[7] = 0.3F;
    chroma[2] = 0.05F;
    auto damped = candidates();
    // The window now ends with the frame, so w is 1 again; damping cuts the kind penalty from
    // about 0.193 to 0.0097.
    detail::fuse_btc_posteriors(damped, posteriors, chroma, 0.0F, 0.05F);
    EXPECT_NEAR(damped[0].score, 1.0F + 0.3F * std::log(r0) + 0.12F * kind * 0.05F, 1e-5F);
}

}  // namespace
}  // namespace tonality_core
