/*
 * Scores each tempo of an evenly stepped BPM grid by how well regular beats, counted from sample
 * 0, meet the onsets. For each beat position nearest_onset finds the closest onset, and the share
 * of beats with an onset within the tolerance is the raw confidence. The confidences are then
 * divided by the best one, sorted, and cut at a tenth of it. The argument checks come first
 * because the end of the BPM loop and the onset search rely on them.
 */
#include "quorbel_dsp/features/period/comb_filter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kCombFilterTarget = "quorbel_dsp::features::period::comb_filter";

using detail::F32;
using detail::log;

// Index of the onset nearest to `expected`: the smallest distance truncated
// to whole samples, the earliest onset among equal truncated distances.
// The truncated distance falls (never rises) up to the first onset at or
// after `expected` and rises (never falls) from there, so the answer is
// one of the two onsets around that split, or the start of the plateau the
// left one sits on.
std::size_t nearest_onset(std::span<const float> onsets, float expected) {
    // The list must be ascending and not empty, which the caller ensures by sorting its copy of at
    // least two onsets.
    auto truncated = [&](std::size_t i) { return detail::saturating_count(std::fabs(onsets[i] - expected)); };
    const std::size_t split =
        static_cast<std::size_t>(std::lower_bound(onsets.begin(), onsets.end(), expected) - onsets.begin());
    if (split == 0) {
        return 0;
    }
    // The right neighbour must be strictly closer, so an equal truncated distance goes to the
    // earlier onset. Past the last onset there is no right neighbour to try.
    if (split < onsets.size() && truncated(split) < truncated(split - 1)) {
        return split;
    }
    // Binary search for the first onset with the same truncated distance. With onsets 10, 10, 30
    // and expected 19 the split is 2, the left distance 9 beats 11 on the right, and the search
    // moves from index 1 to index 0.
    const std::size_t best = truncated(split - 1);
    std::size_t lo = 0;
    std::size_t hi = split - 1;  // truncated(hi) == best
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (truncated(mid) > best) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

std::expected<std::vector<BpmCandidate>, AnalysisError> estimate_bpm_comb_filter(std::span<const std::size_t> onsets,
                                                                                 std::uint32_t sample_rate,
                                                                                 float min_bpm, float max_bpm,
                                                                                 float bpm_resolution,
                                                                                 std::size_t signal_length) {
    log(LogLevel::Debug, kCombFilterTarget,
        "Estimating BPM from comb filter: {} onsets, {} Hz, range=[{:.1}, {:.1}] BPM, resolution={:.2}", onsets.size(),
        sample_rate, F32{min_bpm}, F32{max_bpm}, F32{bpm_resolution});
    if (onsets.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty onset list"));
    }
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Invalid sample rate: 0"));
    }
    if (min_bpm <= 0.0f || max_bpm <= 0.0f || min_bpm >= max_bpm) {
        return std::unexpected(
            AnalysisError::invalid_input(fmt::format("Invalid BPM range: [{:.1}, {:.1}]", F32{min_bpm}, F32{max_bpm})));
    }
    if (bpm_resolution <= 0.0f) {
        return std::unexpected(
            AnalysisError::invalid_input(fmt::format("Invalid BPM resolution: {:.2}", F32{bpm_resolution})));
    }
    // The BPM loop must end: finite bounds, and a step that still changes
    // the largest BPM of the range in f32.
    if (!std::isfinite(min_bpm) || !std::isfinite(max_bpm)) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("BPM range must be finite: [{:.1}, {:.1}]", F32{min_bpm}, F32{max_bpm})));
    }
    // The negated comparison also rejects a NaN resolution, which passes the check for values up
    // to 0. At 200 BPM a step of 0.000001 is lost in f32 rounding, and the loop would never get
    // past that value.
    if (!(max_bpm + bpm_resolution > max_bpm)) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("BPM resolution {} is too small to step up to {:.1} BPM", F32{bpm_resolution}, F32{max_bpm})));
    }
    const std::size_t last = *std::max_element(onsets.begin(), onsets.end());
    if (last >= signal_length) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("Onset at sample {} lies beyond the signal length {}", last, signal_length)));
    }
    // One onset has no spacing to measure. This is a success with an empty list, unlike the
    // invalid input above.
    if (onsets.size() == 1) {
        log(LogLevel::Warn, kCombFilterTarget, "Too few onsets for comb filter: {}", onsets.size());
        return std::vector<BpmCandidate>{};
    }

    // The onsets may come in any order, but the binary search needs them ascending. Sorting the
    // integers is enough, since the conversion to float does not reverse their order.
    std::vector<std::size_t> sorted(onsets.begin(), onsets.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<float> positions(sorted.size());
    std::transform(sorted.begin(), sorted.end(), positions.begin(),
                   [](std::size_t onset) { return static_cast<float>(onset); });
    const float largest = positions.back();
    const float rate = static_cast<float>(sample_rate);

    std::vector<BpmCandidate> candidates;
    for (float bpm = min_bpm; bpm <= max_bpm + 1e-10f; bpm += bpm_resolution) {
        // At 44100 Hz and 120 BPM the period is 44100 * 60 / 120 = 22050 samples, and the
        // tolerance is a tenth of it, 2205. A tempo so fast that its period falls below one sample
        // ends the whole call with an error.
        const float period = rate * 60.0f / bpm;
        if (period < 1.0f) {
            return std::unexpected(AnalysisError::numerical(
                fmt::format("Invalid period: {:.2} samples for BPM {:.2}", F32{period}, F32{bpm})));
        }
        // 15 % of the period up to 80 BPM, 5 % from 240 BPM, 12 / bpm between.
        const float tolerance = detail::clamp_to(120.0f / bpm * 0.1f, 0.05f, 0.15f) * period;
        // Rounded up and counted from 0 to beats inclusive, so the grid reaches the last onset and
        // has beats + 1 positions.
        const std::size_t beats = detail::saturating_count(std::ceil(largest / period));
        std::size_t hits = 0;
        for (std::size_t i = 0; i <= beats; ++i) {
            const float expected = static_cast<float>(i) * period;
            const std::size_t nearest = nearest_onset(positions, expected);
            if (tolerance >= std::fabs(positions[nearest] - expected)) {
                ++hits;
            }
        }
        // With onsets at 0, 22050 and 44100 at 44100 Hz, 120 BPM hits 3 of 3 positions and 240 BPM
        // 3 of 5, so 0.6. 60 BPM also scores 1.0 with 2 of 2, as beats that skip an onset cost
        // nothing.
        candidates.push_back({bpm, static_cast<float>(hits) / static_cast<float>(beats + 1)});
    }

    float best = 0.0f;
    for (const BpmCandidate& c : candidates) {
        best = std::fmax(best, c.confidence);
    }
    // A best value at or below kFloor turns all confidences into 0 instead of dividing by it, and
    // the cut below then leaves an empty list.
    for (BpmCandidate& c : candidates) {
        c.confidence = best > detail::kFloor ? c.confidence / best : 0.0f;
    }
    detail::stable_sort_best_first(candidates, [](const BpmCandidate& c) { return c.confidence; });
    // The cut is relative to the best tempo because it follows the division: with a best share of
    // 0.5, a share of 0.04 becomes 0.08 and goes. The negated test drops NaN as well.
    std::erase_if(candidates, [](const BpmCandidate& c) { return !(c.confidence >= 0.1f); });
    log(LogLevel::Debug, kCombFilterTarget, "Comb filter found {} BPM candidates (max confidence: {:.3})", candidates.size(),
        F32{candidates.empty() ? 0.0f : candidates.front().confidence});
    return candidates;
}

}  // namespace quorbel
