/*
 * Checks tempo estimation that combines three analysis hops, 256, 512 and 1024, mostly on
 * synthetic click tracks of known tempo. One group of tests runs the full estimator and looks at
 * the tempo, confidence, candidate list and debug report. The others feed small hand-made
 * candidate lists or a novelty curve straight into the helpers for support lookup, octave folding
 * and metrical alignment. Full runs use the same tuning values throughout, so differences come
 * from the audio, the candidate limit or the options.
 */
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/period/multi_resolution_rival.hpp"
#include "features/period/octave_fold.hpp"
#include "quorbel_dsp/features/period/multi_resolution.hpp"

namespace quorbel {
namespace {

// `seconds` of 44.1 kHz audio with a 2 kHz click every 60 / bpm seconds.
std::vector<float> clicks(float bpm, int seconds) {
    std::vector<float> v(static_cast<std::size_t>(44100 * seconds), 0.0f);
    // The period stays fractional, 19746.27 samples at 134 BPM, and each start is cut to a sample
    // separately, so rounding errors do not add up along the track.
    const double period = 60.0 / bpm * 44100.0;
    // The bound leaves room for a whole 200-sample click, so the inner loop never writes past the
    // end.
    for (double start = 0.0; start + 200 < static_cast<double>(v.size()); start += period) {
        const auto s = static_cast<std::size_t>(start);
        for (std::size_t i = 0; i < 200; ++i) {
            // The decay has a constant of 40 samples, so the click has faded to below 1 % when it
            // is cut off at 200.
            v[s + i] += static_cast<float>(std::exp(-static_cast<double>(i) / 40.0) *
                                           std::sin(2.0 * std::numbers::pi * 2000.0 * static_cast<double>(i) / 44100.0));
        }
    }
    return v;
}

std::expected<TempogramEstimate, AnalysisError> run(std::span<const float> samples, std::size_t max_candidates,
                                                    const std::optional<TempogramOptions>& options = std::nullopt) {
    return estimate_multi_resolution_bpm(samples, 44100, 2048, max_candidates, 40.0f, 240.0f, 1.0f, 0.45f, 0.35f,
                                         0.2f, 0.85f, 0.92f, 0.08f, false, options);
}

TEST(MultiResolution, ClickTrackAndCandidateCounts) {
    const std::vector<float> audio = clicks(120.0f, 10);
    // A limit of 0 must behave like 1: one candidate, with the same tempo and confidence.
    const auto zero = run(audio, 0);
    ASSERT_TRUE(zero.has_value()) << zero.error().message;
    const auto one = run(audio, 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(zero->candidates.size(), 1u);
    EXPECT_EQ(zero->bpm, one->bpm);
    EXPECT_EQ(zero->confidence, one->confidence);

    const auto many = run(audio, 25);
    ASSERT_TRUE(many.has_value());
    EXPECT_LE(many->candidates.size(), 25u);
    EXPECT_NEAR(many->bpm, 120.0f, 3.0f);
    EXPECT_GE(many->method_agreement, 2u);
    EXPECT_GE(many->confidence, 0.0f);
    EXPECT_LE(many->confidence, 1.0f);
    for (const TempogramCandidate& c : many->candidates) {
        // The flag marks candidates strictly within 0.75 BPM of the final tempo, so it need not
        // belong to just one entry.
        EXPECT_EQ(c.selected, std::fabs(c.bpm - many->bpm) < 0.75f);
    }
}

// The confidence is measured against an entry of the thinned fusion list
// off the winner's peak. At 134 BPM the list holds the winner's neighbour
// 1 BPM away with the same score (measured against it the confidence was
// 0); the rival is the next lobe below. At 100 and 70 BPM the scores fall
// all the way from the winner to its half or triple tempo, which must still
// compete (swallowed into the peak they gave a confidence of 1).
TEST(MultiResolution, ConfidenceIsMeasuredAgainstAnotherPeak) {
    const struct {
        const char* name;
        float bpm;
        int seconds;
        float rival_bpm;
    } rows[] = {
        {"the neighbour on the lobe is passed over", 134.0f, 20, 131.0f},
        {"a falling run down to the half tempo", 100.0f, 30, 51.1f},
        {"a falling run up to the triple tempo", 70.0f, 30, 209.4f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<detail::TempoHypothesis> rival;
        // This variant also hands out the entry that the confidence was measured against, which
        // the public call does not show. The tuning values repeat those in run().
        const auto estimate = detail::estimate_multi_resolution_bpm_with_rival(
            clicks(row.bpm, row.seconds), 44100, 2048, 25, 40.0f, 240.0f, 1.0f, 0.45f, 0.35f, 0.2f, 0.85f, 0.92f,
            0.08f, false, std::nullopt, rival);
        ASSERT_TRUE(estimate.has_value());
        EXPECT_NEAR(estimate->bpm, row.bpm, 1.5f);
        // The expected rivals sit near half of 100 and three times 70, while at 134 the rival is 3
        // BPM below the winner.
        EXPECT_NEAR(rival.value_or(detail::TempoHypothesis{}).bpm, row.rival_bpm, 0.5f);
        // The two bounds shut out both failures: 0 from a neighbour on the same peak and 1 from a
        // rival that was swallowed.
        EXPECT_GT(estimate->confidence, 0.2f);
        EXPECT_LT(estimate->confidence, 0.9f);
    }
}

TEST(MultiResolution, TooShortAndDebugReport) {
    // One sample less than the 2048-sample frame, the longest input that is still too short.
    const std::vector<float> short_audio(2047, 0.1f);
    const auto r = run(short_audio, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "Invalid input: Audio too short for STFT");

    TempogramOptions o;
    o.debug_track_id = 7;
    o.debug_reference_bpm = 120.0f;
    o.debug_top_n = 5;
    o.flux_max_filter_bins = 4;
    o.novelty_local_mean_window = 16;
    o.novelty_smoothing_window = 5;
    o.full_weight = 1.0f;
    o.spectral_flux_weight = 0.3f;
    o.energy_flux_weight = 0.35f;
    o.hfc_weight = 0.35f;
    o.support_threshold = 0.25f;
    const std::vector<float> audio = clicks(120.0f, 12);
    testing::internal::CaptureStderr();
    const auto est = run(audio, 10, o);
    // The capture is closed before any assertion, so an early exit cannot leave stderr redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(est.has_value());
    EXPECT_NE(err.find("\n=== DEBUG multi-res (track_id=7) ===\n"), std::string::npos);
    EXPECT_NE(err.find("GT bpm: 120.000\n"), std::string::npos);
    EXPECT_NE(err.find("hop=512 top-5:\n"), std::string::npos);
    EXPECT_NE(err.find("Fusion scores (T anchored at GT, after guardrails+prior):\n"), std::string::npos);

    testing::internal::CaptureStderr();
    // The other debug fields stay set, which shows that the track id alone switches the report on.
    o.debug_track_id.reset();
    ASSERT_TRUE(run(audio, 10, o).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MultiResolution, SupportLookupAndOctaveFold) {
    const std::vector<TempogramCandidate> h256 = {{170.0f, 0.9f}, {85.5f, 0.5f}};
    const std::vector<TempogramCandidate> h512 = {{170.0f, 1.0f}, {84.0f, 0.4f}, {86.5f, 0.6f}};
    const std::vector<TempogramCandidate> h1024 = {{85.0f, 0.7f}};
    // Nearest within 2 BPM: 84.0 and 86.5 are 1.0 and 1.5 away from 85.
    const auto [count, sum] = support_at(h256, h512, h1024, 85.0f, 2.0f);
    EXPECT_EQ(count, 3u);
    // Each hop adds the score of its nearest candidate, not its strongest: 84.0 with 0.4 is taken
    // over 86.5 with 0.6, and the sum is 1.6.
    EXPECT_FLOAT_EQ(sum, 0.5f + 0.4f + 0.7f);

    struct Row {
        const char* name;
        std::vector<TempogramCandidate> h1024;
        float expected;
    };
    const Row rows[] = {
        {"all three support 85", h1024, 85.0f},
        {"the 1024 hop does not", {{120.0f, 0.7f}}, 170.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Folding 170 down to 85 needs support at all three hops; with only 120 at the 1024 hop,
        // the tempo stays.
        const auto top = detail::fold_octaves({170.0f, 2.0f}, h256, h512, row.h1024, 2.0f, std::nullopt);
        EXPECT_FLOAT_EQ(top.bpm, row.expected);
    }
    // A fold down to 80 or below is followed by the fold up on the new tempo.
    const std::vector<TempogramCandidate> a = {{160.0f, 0.9f}, {80.0f, 0.5f}};
    const std::vector<TempogramCandidate> b = {{160.0f, 1.0f}, {80.0f, 0.5f}};
    const std::vector<TempogramCandidate> c = {{80.0f, 0.5f}};
    const auto up = detail::fold_octaves({80.0f, 1.0f}, a, b, c, 2.0f, std::nullopt);
    EXPECT_FLOAT_EQ(up.bpm, 160.0f);
    // The score is replaced by the support at the new tempo, 0.9 + 1.0 from two hops. The third
    // list has nothing near 160, so the fold up can do without it.
    EXPECT_FLOAT_EQ(up.score, 1.9f);
}

TEST(MultiResolution, MetricalAlignment) {
    std::vector<float> curve(400, 0.5f);
    for (std::size_t i = 0; i < curve.size(); i += 43) {
        curve[i] = 1.5f;  // 43 frames at hop 512: 120.2 BPM
    }
    // Fifteen values are too few to judge, and the answer is 0 rather than an error, as it is for
    // the other unusable inputs below.
    EXPECT_EQ(metrical_alignment(std::span<const float>(curve).first(15), 44100, 120.0f), 0.0f);
    // One minute is 44100 x 60 / 512 = 5168 frames, so 2000 BPM gives 2.6 frames and 5 BPM about
    // 1034.
    EXPECT_EQ(metrical_alignment(curve, 44100, 2000.0f), 0.0f);  // period below 3 frames
    EXPECT_EQ(metrical_alignment(curve, 44100, 5.0f), 0.0f);     // above 512 frames
    EXPECT_EQ(metrical_alignment(curve, 0, 120.0f), 0.0f);
    EXPECT_EQ(metrical_alignment(curve, 44100, std::nanf("")), 0.0f);
    const float on = metrical_alignment(curve, 44100, 120.2f);
    // At 80 BPM the period is 64.6 frames, about one and a half spike gaps, so many beats miss the
    // spikes.
    const float off = metrical_alignment(curve, 44100, 80.0f);
    EXPECT_GT(on, off);
    EXPECT_GT(on, 0.0f);
}

}  // namespace
}  // namespace quorbel
