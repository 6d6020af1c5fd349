/*
 * Checks tempo estimation from onset positions, first in its stages and then as a whole. The comb
 * filter and the autocorrelation each turn onsets into ranked BPM candidates, the merge step
 * clusters the two lists into estimates, and guardrail multipliers favour a preferred tempo range
 * before one estimate is chosen. Most input is a regular train of onsets at 120 BPM, so the
 * expected numbers can be worked out by hand. Log messages are part of the checked behaviour and
 * are read through a capture object that must exist before the call under test.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "features/period/guardrails.hpp"
#include "quorbel_dsp/features/period/autocorrelation.hpp"
#include "quorbel_dsp/features/period/candidate_filter.hpp"
#include "quorbel_dsp/features/period/comb_filter.hpp"
#include "quorbel_dsp/features/period/legacy_bpm.hpp"
#include "quorbel_dsp/logging.hpp"
#include "test_support/non_finite.hpp"

namespace quorbel {
namespace {

using test_support::kInff;
// This is 485100 samples. The last onset, 441000 or 452025 when shifted, must stay below it,
// because an onset equal to the length is already rejected.
constexpr std::size_t kLength = 44100 * 11;  // the audio the test onsets come from

// 21 onsets every 22050 samples (120 BPM at 44.1 kHz), from 0 to 441000.
std::vector<std::size_t> half_second_onsets(std::size_t offset = 0) {
    std::vector<std::size_t> onsets;
    for (std::size_t i = 0; i <= 20; ++i) {
        // An offset of 11025 is half of the 22050-sample spacing, which puts the onsets midway
        // between the beats of a 120 BPM grid that starts at 0.
        onsets.push_back(i * 22050 + offset);
    }
    return onsets;
}

TEST(CombFilter, HalfSecondOnsets) {
    const auto candidates = estimate_bpm_comb_filter(half_second_onsets(), 44100, 40.0f, 240.0f, 1.0f, kLength);
    ASSERT_TRUE(candidates.has_value());
    ASSERT_GE(candidates->size(), 3u);
    // Ties keep ascending BPM order; at 42 BPM every grid position lies
    // within the 15 % tolerance of an onset.
    const std::vector<float> first = {42.0f, 60.0f, 120.0f};
    // At 42 BPM the period is 63000 samples, 20/7 of the onset spacing, so a grid position is at
    // most 3/7 of 22050 = 9450 samples from an onset. That is just the tolerance, 0.15 x 63000 =
    // 9450, so the limit has to be inclusive for 42 to come first.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*candidates)[i].bpm, first[i]);
        EXPECT_EQ((*candidates)[i].confidence, 1.0f);
    }
    for (const BpmCandidate& c : *candidates) {
        // Confidence is relative to the best tempo, and entries below a tenth of it are dropped
        // from the list.
        EXPECT_GE(c.confidence, 0.1f);
    }
}

// With the half-period shift, each 120 BPM grid position is 11025 samples from the nearest onset,
// while the tolerance is 0.1 x 22050 = 2205. The tempo gets no hit and must be missing, which
// would not hold if the grid were aligned to the first onset.
TEST(CombFilter, GridStartsAtSampleZero) {
    const auto candidates = estimate_bpm_comb_filter(half_second_onsets(11025), 44100, 40.0f, 240.0f, 1.0f, kLength);
    ASSERT_TRUE(candidates.has_value());
    for (const BpmCandidate& c : *candidates) {
        EXPECT_NE(c.bpm, 120.0f);
    }
}

// The binary search must pick what a scan of every onset picks: the
// smallest truncated distance, the earliest onset on ties.
TEST(CombFilter, NearestOnsetAgreesWithAFullScan) {
    // Repeated values (10, 30000) and neighbours one sample apart (10 and 11, 1001 and 1002)
    // create the ties on which a binary search could pick another onset than a scan.
    std::vector<std::size_t> onsets = {0, 10, 10, 11, 500, 1001, 1002, 30000, 30000, 30001, 60050};
    const std::uint32_t rate = 1000;
    const auto candidates = estimate_bpm_comb_filter(onsets, rate, 30.0f, 300.0f, 0.5f, 70000);
    ASSERT_TRUE(candidates.has_value());
    // Reference by the plain rule.
    std::vector<BpmCandidate> reference;
    // The reference works in float because the results are compared for exact equality; positions
    // up to 60050 are exact in that type.
    std::vector<float> positions;
    for (const std::size_t o : onsets) {
        positions.push_back(static_cast<float>(o));
    }
    // A step of 0.5 is exact in binary, so the running sum does not drift and 300 is reached.
    for (float bpm = 30.0f; bpm <= 300.0f + 1e-10f; bpm += 0.5f) {
        const float period = static_cast<float>(rate) * 60.0f / bpm;
        // The tolerance is a share of the period that shrinks as the tempo rises: 0.1 at 120 BPM,
        // capped at 0.15 for slow tempi and held at 0.05 for fast ones. At 300 BPM, 0.04 becomes
        // 0.05, or 10 of 200 samples.
        const float tolerance = std::clamp(120.0f / bpm * 0.1f, 0.05f, 0.15f) * period;
        // Rounding up makes the grid reach or pass the last onset. At 30 BPM, 60050 / 2000 =
        // 30.025 becomes 31, which gives 32 positions counted from 0.
        const auto beats = static_cast<std::size_t>(std::ceil(positions.back() / period));
        std::size_t hits = 0;
        for (std::size_t i = 0; i <= beats; ++i) {
            const float e = static_cast<float>(i) * period;
            std::size_t best = 0;
            for (std::size_t j = 1; j < positions.size(); ++j) {
                // Distances are cut to whole samples before comparing, and the strict test keeps
                // the earlier onset. For a beat at 10.5, onsets 10 and 11 are both 0.5 away, both
                // count as 0, and 10 stays.
                if (static_cast<std::size_t>(std::fabs(positions[j] - e)) <
                    static_cast<std::size_t>(std::fabs(positions[best] - e))) {
                    best = j;
                }
            }
            // The hit test uses the full distance, not the truncated one, so the choice among tied
            // onsets can decide a hit.
            hits += tolerance >= std::fabs(positions[best] - e) ? 1 : 0;
        }
        reference.push_back({bpm, static_cast<float>(hits) / static_cast<float>(beats + 1)});
    }
    // The onset at sample 0 meets the first grid position at each tempo, so the best confidence is
    // above 0 and the division below is defined.
    float best = 0.0f;
    for (const auto& c : reference) {
        best = std::max(best, c.confidence);
    }
    std::vector<BpmCandidate> kept;
    for (auto& c : reference) {
        c.confidence /= best;
    }
    // The list was built in ascending BPM; a stable sort is needed to keep that order among equal
    // confidences.
    std::stable_sort(reference.begin(), reference.end(),
                     [](const BpmCandidate& a, const BpmCandidate& b) { return a.confidence > b.confidence; });
    for (const auto& c : reference) {
        // The threshold applies after normalising, so it is a tenth of the best score and not of
        // the possible hits.
        if (c.confidence >= 0.1f) {
            kept.push_back(c);
        }
    }
    ASSERT_EQ(candidates->size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ((*candidates)[i].bpm, kept[i].bpm);
        // Exact equality holds only while both sides do the same float operations in the same
        // order.
        EXPECT_EQ((*candidates)[i].confidence, kept[i].confidence);
    }
}

TEST(CombFilter, Errors) {
    const auto onsets = half_second_onsets();
    struct Row {
        const char* name;
        std::vector<std::size_t> onsets;
        std::uint32_t rate;
        float min_bpm;
        float max_bpm;
        float resolution;
        const char* text;
    };
    // In the step row, float values near 240 are about 0.000015 apart, so adding 0.000001 leaves
    // 240 unchanged and a stepping loop would never finish.
    for (const Row& row : {
             Row{"empty", {}, 44100, 40, 240, 1, "Invalid input: Empty onset list"},
             Row{"rate", onsets, 0, 40, 240, 1, "Invalid input: Invalid sample rate: 0"},
             Row{"range", onsets, 44100, 240, 40, 1, "Invalid input: Invalid BPM range: [240.0, 40.0]"},
             Row{"negative", onsets, 44100, -1, 40, 1, "Invalid input: Invalid BPM range: [-1.0, 40.0]"},
             Row{"resolution", onsets, 44100, 40, 240, 0, "Invalid input: Invalid BPM resolution: 0.00"},
             Row{"infinite max", onsets, 44100, 40, kInff, 1, "Invalid input: BPM range must be finite: [40.0, inf]"},
             Row{"step too small", onsets, 44100, 40, 240, 1e-6f,
                 "Invalid input: BPM resolution 0.000001 is too small to step up to 240.0 BPM"},
             Row{"beyond the audio",
                 {0, kLength},
                 44100,
                 40,
                 240,
                 1,
                 "Invalid input: Onset at sample 485100 lies beyond the signal length 485100"},
             Row{"period under a sample",
                 {0, 100},
                 100,
                 40,
                 7000,
                 1,
                 "Numerical error: Invalid period: 1.00 samples for BPM 6001.00"},
         }) {
        SCOPED_TRACE(row.name);
        // For the last row the period is 6000 / BPM samples. BPM 6000 gives exactly 1 and is
        // accepted; 6001 gives 0.9998, which is rejected although it prints as 1.00.
        const auto result =
            estimate_bpm_comb_filter(row.onsets, row.rate, row.min_bpm, row.max_bpm, row.resolution, kLength);
        ASSERT_FALSE(result.has_value());
        // The text before the colon comes from the error kind, so kind and message are checked
        // together.
        EXPECT_EQ(to_string(result.error()), row.text);
    }
    LogCapture capture;
    // A single onset is not an error: the call succeeds with an empty list and leaves one warning.
    EXPECT_TRUE(estimate_bpm_comb_filter(std::vector<std::size_t>{5}, 44100, 40, 240, 1, kLength)->empty());
    EXPECT_EQ(capture.messages(LogLevel::Warn), std::vector<std::string>{"Too few onsets for comb filter: 1"});
}

TEST(Autocorrelation, HalfSecondOnsets) {
    // Autocorrelation depends on the gaps between onsets, so unlike the comb filter it must give
    // the same result for the shifted train.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{11025}}) {
        SCOPED_TRACE(offset);
        const auto candidates =
            estimate_bpm_autocorrelation(half_second_onsets(offset), 44100, 512, 40.0f, 240.0f, kLength);
        ASSERT_TRUE(candidates.has_value());
        ASSERT_GE(candidates->size(), 2u);
        // Lag 43 (120.2 BPM) with 19 of the 21 onsets 43 frames apart, then lag 86.
        EXPECT_FLOAT_EQ((*candidates)[0].bpm, 44100.0f * 60.0f / (43.0f * 512.0f));
        // A gap is 22050 / 512 = 43.07 frames. Over 20 gaps the fraction adds up to one gap of 44
        // frames, which leaves 19 at lag 43. The divisor 21 is the number of onsets.
        EXPECT_NEAR((*candidates)[0].confidence, 19.0f / 21.0f, 1e-5f);
        EXPECT_FLOAT_EQ((*candidates)[1].bpm, 44100.0f * 60.0f / (86.0f * 512.0f));
        // Of the 19 double gaps, two contain the 44-frame one and span 87 frames, which leaves 17
        // at lag 86.
        EXPECT_NEAR((*candidates)[1].confidence, 17.0f / 21.0f, 1e-5f);
    }
}

TEST(Autocorrelation, ShortSignalsAndErrors) {
    LogCapture capture;
    // Two onsets one sample apart fall into one frame: N = 1.
    EXPECT_EQ(
        to_string(estimate_bpm_autocorrelation(std::vector<std::size_t>{0, 1}, 44100, 512, 40, 240, kLength).error()),
        "Processing error: Signal too short for autocorrelation");
    // Every onset before sample 66048: N <= 129 = max_lag.
    const auto short_list =
        estimate_bpm_autocorrelation(std::vector<std::size_t>{0, 22050, 44100}, 44100, 512, 40, 240, kLength);
    // Onset 44100 falls into frame 86, so the curve has 87 values. At 40 BPM the lag is 2646000 /
    // (40 x 512) = 129.2, cut to 129 and past the end. This gives a warning and an empty list, not
    // an error.
    ASSERT_TRUE(short_list.has_value());
    EXPECT_TRUE(short_list->empty());
    EXPECT_EQ(capture.messages(LogLevel::Warn),
              std::vector<std::string>{"Invalid lag range: [22, 129] for ACF length 87"});

    const auto onsets = half_second_onsets();
    EXPECT_EQ(to_string(estimate_bpm_autocorrelation({}, 44100, 512, 40, 240, kLength).error()),
              "Invalid input: Empty onset list");
    EXPECT_EQ(to_string(estimate_bpm_autocorrelation(onsets, 0, 512, 40, 240, kLength).error()),
              "Invalid input: Invalid sample rate: 0");
    EXPECT_EQ(to_string(estimate_bpm_autocorrelation(onsets, 44100, 0, 40, 240, kLength).error()),
              "Invalid input: Invalid hop size: 0");
    // Equal limits are rejected too: the minimum must lie strictly below the maximum.
    EXPECT_EQ(to_string(estimate_bpm_autocorrelation(onsets, 44100, 512, 40, 40, kLength).error()),
              "Invalid input: Invalid BPM range: [40.0, 40.0]");
    // Outside onsets cannot ask for any size: they must lie in the audio.
    EXPECT_EQ(to_string(estimate_bpm_autocorrelation(std::vector<std::size_t>{0, std::size_t{1} << 60}, 44100, 512, 40,
                                                     240, kLength)
                            .error()),
              "Invalid input: Onset at sample 1152921504606846976 lies beyond the signal length 485100");
}

TEST(AutocorrelationPeaks, Cases) {
    struct Row {
        const char* name;
        std::vector<float> values;
        std::vector<std::pair<std::size_t, float>> peaks;
    };
    for (const Row& row : {
             Row{"highest first", {0, 1, 0, 3, 0}, {{13, 3.0f}, {11, 1.0f}}},
             Row{"too small a rise", {0, 1, 0.95f, 10, 0}, {{13, 10.0f}}},
             Row{"flat", {0, 0, 0}, {}},
             Row{"NaN left neighbour", {NAN, 0, 2, 1, 0}, {{12, 2.0f}}},
         }) {
        SCOPED_TRACE(row.name);
        // The second argument is the lag of the first value, so index 3 is reported as lag 13.
        // Peaks come back in order of height. In the second row the 1 stands only 0.05 above its
        // right neighbour and is left out.
        EXPECT_EQ(find_autocorrelation_peaks(row.values, 10), row.peaks);
    }
}

std::vector<BpmCandidate> list(std::initializer_list<BpmCandidate> c) { return c; }

TEST(MergeCandidates, OctaveCorrections) {
    struct Row {
        const char* name;
        float autocorrelation;
        float comb;
        float merged_first;
        std::uint32_t agreement;
    };
    // An autocorrelation tempo of 240 or 50 is moved by an octave onto the comb's 120 or 100, and
    // the two then form one cluster with agreement 2. In the last row the comb's 50 lies outside
    // the reasonable range, so 100 stays and has no partner.
    for (const Row& row : {
             Row{"double tempo rewritten", 240.0f, 120.0f, 120.0f, 2},
             Row{"half tempo rewritten", 50.0f, 100.0f, 100.0f, 2},
             Row{"no change when the comb is outside", 100.0f, 50.0f, 100.0f, 1},
         }) {
        SCOPED_TRACE(row.name);
        const auto merged = merge_bpm_candidates(list({{row.autocorrelation, 0.9f}}), list({{row.comb, 0.8f}}), 50.0f);
        ASSERT_FALSE(merged.empty());
        EXPECT_EQ(merged.front().bpm, row.merged_first);
        EXPECT_EQ(merged.front().method_agreement, row.agreement);
    }
}

TEST(MergeCandidates, ClustersAndDisagreement) {
    // 1.9 apart: one cluster at the mean; 2.1 apart: two.
    const auto joined = merge_bpm_candidates(list({{100.0f, 0.5f}}), list({{101.9f, 0.5f}}), 50.0f);
    ASSERT_EQ(joined.size(), 1u);
    // The confidences are equal, so the mean (100 + 101.9) / 2 = 100.95 is the same weighted or
    // unweighted.
    EXPECT_FLOAT_EQ(joined[0].bpm, 100.95f);
    EXPECT_EQ(joined[0].method_agreement, 2u);
    EXPECT_EQ(merge_bpm_candidates(list({{100.0f, 0.5f}}), list({{102.1f, 0.5f}}), 50.0f).size(), 2u);

    // A single-member cluster while the leaders differ by 30 BPM: x 0.7;
    // exactly 10 or 50 apart: not. The estimate at 40 has no boosts.
    struct Row {
        float comb_leader;
        float factor;
    };
    for (const Row row : {Row{130.0f, 0.7f}, Row{110.0f, 1.0f}, Row{150.0f, 1.0f}}) {
        SCOPED_TRACE(row.comb_leader);
        // The 40 BPM entry is the probe. It has no partner and lies outside the reasonable range,
        // so its 0.2 shows the disagreement factor alone: 0.14 with leaders at 100 and 130.
        const auto merged =
            merge_bpm_candidates(list({{100.0f, 0.5f}, {40.0f, 0.2f}}), list({{row.comb_leader, 0.5f}}), 50.0f);
        // Found by tempo because its rank may change with the factor.
        const auto it = std::find_if(merged.begin(), merged.end(), [](const BpmEstimate& e) { return e.bpm == 40.0f; });
        ASSERT_NE(it, merged.end());
        EXPECT_FLOAT_EQ(it->confidence, 0.2f * row.factor);
    }
}

TEST(MergeCandidates, BoostsAndTheReasonableRange) {
    // Direct consensus at 120 (in both lists) then the reasonable-range
    // boost: two members, (0.5 + 0.5) x 0.5 x 1.2 = 0.6, x 1.5, x 1.4.
    const auto merged = merge_bpm_candidates(list({{120.0f, 0.5f}}), list({{120.0f, 0.5f}}), 50.0f);
    ASSERT_EQ(merged.size(), 1u);
    // The product is 1.26, so a merged confidence is not capped at 1.
    EXPECT_FLOAT_EQ(merged[0].confidence, 0.6f * 1.5f * 1.4f);

    // Only 200 BPM candidates: nothing in range, nothing doubled, a warning.
    LogCapture capture;
    const auto fast = merge_bpm_candidates(list({{200.0f, 0.5f}}), list({{205.0f, 0.5f}}), 50.0f);
    EXPECT_EQ(fast.size(), 2u);
    // Comparing the whole list also proves that the warning appears just once.
    EXPECT_EQ(capture.messages(LogLevel::Warn),
              std::vector<std::string>{
                  "No reasonable-range candidates (60-180 BPM) found in merged estimates! Total estimates: 2"});

    // Empty lists merge to nothing.
    EXPECT_TRUE(merge_bpm_candidates({}, {}, 50.0f).empty());

    // A reasonable estimate within 0.5 of effective confidence leads a
    // stronger one outside the range.
    const auto ordered = merge_bpm_candidates(list({{220.0f, 1.0f}, {100.0f, 0.3f}}), {}, 50.0f);
    // The given confidences are 0.7 apart, more than the 0.5 margin, so the order must rest on the
    // effective values and not on these inputs.
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].bpm, 100.0f);
}

TEST(Guardrails, MultipliersByRange) {
    const auto ranges = detail::guardrail_ranges(LegacyGuardrails{});
    struct Row {
        float bpm;
        float multiplier;
    };
    // Both edges of the preferred range, 72 and 168, belong to it. Far-off tempi keep a small
    // factor of 0.01, while NaN and infinity get 0 and so cannot win by their confidence.
    for (const Row row : {Row{150.0f, 1.3f}, Row{72.0f, 1.3f}, Row{168.0f, 1.3f}, Row{65.0f, 0.7f}, Row{200.0f, 0.7f},
                          Row{210.0f, 0.7f}, Row{50.0f, 0.01f}, Row{230.0f, 0.01f}, Row{NAN, 0.0f}, Row{kInff, 0.0f}}) {
        SCOPED_TRACE(row.bpm);
        EXPECT_EQ(detail::guardrail_multiplier(ranges, row.bpm), row.multiplier);
    }
    // Swapped pairs are put in order, the soft range always holds the
    // preferred one, and unusable multipliers count as 0.
    LegacyGuardrails odd{168.0f, 72.0f, 100.0f, 90.0f, -1.0f, NAN, kInff};
    // The soft pair 100 and 90 is first put in order and then widened to 72 and 168 to hold the
    // preferred range.
    const auto widened = detail::guardrail_ranges(odd);
    EXPECT_EQ(widened.preferred.lo, 72.0f);
    EXPECT_EQ(widened.preferred.hi, 168.0f);
    EXPECT_EQ(widened.soft.lo, 72.0f);
    EXPECT_EQ(widened.soft.hi, 168.0f);
    EXPECT_EQ(detail::guardrail_multiplier(widened, 100.0f), 0.0f);
    EXPECT_EQ(detail::guardrail_multiplier(widened, 300.0f), 0.0f);
}

TEST(EstimateBpm, HalfSecondOnsetsGive120) {
    const auto estimate =
        estimate_bpm(half_second_onsets(), 44100, 512, LegacyGuardrails{}, 40.0f, 240.0f, 1.0f, kLength);
    ASSERT_TRUE(estimate.has_value());
    // There are two layers: the outer one reports failure, the inner one says whether a tempo was
    // found.
    ASSERT_TRUE(estimate->has_value());
    EXPECT_NEAR((*estimate)->bpm, 120.0f, 0.5f);
    const auto plain = estimate_bpm(half_second_onsets(), 44100, 512, std::nullopt, 40.0f, 240.0f, 1.0f, kLength);
    ASSERT_TRUE(plain.has_value() && plain->has_value());
    EXPECT_NEAR((*plain)->bpm, 120.0f, 0.5f);
}

TEST(EstimateBpm, GuardrailMultipliersAndErrors) {
    // The multipliers can be seen only in debug messages, so the capture has to let that level
    // through.
    LogCapture capture(LevelFilter::Debug);
    const auto estimate =
        estimate_bpm(half_second_onsets(), 44100, 512, LegacyGuardrails{}, 40.0f, 240.0f, 1.0f, kLength);
    ASSERT_TRUE(estimate.has_value());
    const auto debug = capture.messages(LogLevel::Debug);
    // 120-ish in the preferred range gets x 1.3; 60-ish in the soft range x 0.7.
    bool preferred = false;
    bool soft = false;
    // Lines are matched by the start of the tempo and by the factor, as the printed tempo may
    // carry decimals, such as 120.185 for lag 43.
    for (const std::string& line : debug) {
        preferred |=
            line.starts_with("Legacy guardrail multiplier applied: 120") && line.find("* 1.300") != std::string::npos;
        soft |=
            line.starts_with("Legacy guardrail multiplier applied: 60") && line.find("* 0.700") != std::string::npos;
    }
    EXPECT_TRUE(preferred);
    EXPECT_TRUE(soft);
    // This is the lag 43 tempo, 2646000 / (43 x 512) = 120.18532, and the whole line must match.
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Autocorr top preferred BPM before merge (range 72.0-168.0): Some(120.18532)"),
              debug.end());

    EXPECT_EQ(to_string(estimate_bpm({}, 44100, 512, std::nullopt, 40, 240, 1, kLength).error()),
              "Invalid input: Empty onset list");
    // No candidates at all: none, without a safety warning.
    capture.clear();
    const auto none =
        estimate_bpm(std::vector<std::size_t>{0, 22050, 44100}, 44100, 512, std::nullopt, 40, 240, 1, kLength);
    ASSERT_TRUE(none.has_value());
    if (!none->has_value()) {
        for (const std::string& w : capture.messages(LogLevel::Warn)) {
            EXPECT_EQ(w.find("No reasonable-range"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quorbel
