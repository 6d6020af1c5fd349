/*
 * Refits a tempo to a batch of onsets by trying nearby tempi and keeping the one whose regular
 * grid fits best. The tracker keeps the tempo it found, so the next update searches around it and
 * the order of batches matters. A rejected call leaves tempo and confidence as they were.
 */
#include "quorbel_dsp/features/beat_tracking/bayesian.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kBayesianTarget = "quorbel_dsp::features::beat_tracking::bayesian";

using detail::F32;
using detail::log;

// exp of the mean of -r^2 / 0.005 over the onsets, r the residual of each
// onset against a grid of period 60 / c anchored at the first onset.
float likelihood(std::span<const float> onsets, float c) {
    const float w = 60.0f / c;
    const float n = static_cast<float>(onsets.size());
    const float anchor = onsets.front();
    float sum = 0.0f;
    for (const float t : onsets) {
        const std::int32_t k = detail::nint_i32((t - anchor) / w);
        const float r = t - (static_cast<float>(k) * w + anchor);
        // Dividing by n makes this a mean, so the score does not shrink just because there are
        // more onsets. A mean squared residual of 0.0025 gives exp(-0.5), about 0.61; a perfect
        // fit gives 1.
        sum += (-(r * r) / 0.005f) / n;
    }
    return std::exp(sum);
}

}  // namespace

BayesianTempoTracker BayesianTempoTracker::create(float bpm, float confidence) {
    return {bpm, detail::clamp_to(confidence, 0.0f, 1.0f)};
}

std::expected<std::pair<float, float>, AnalysisError> BayesianTempoTracker::update(std::span<const float> onsets) {
    if (onsets.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Cannot update: no onsets provided"));
    }
    if (!(bpm > 1e-10f) || bpm > 300.0f) {
        return std::unexpected(AnalysisError::invalid_input(fmt::format("Invalid current BPM: {:.2}", F32{bpm})));
    }
    log(LogLevel::Debug, kBayesianTarget, "Bayesian update: current BPM={:.2}, {} new onsets", F32{bpm}, onsets.size());
    // From 120 this tries 115 to 125 in half steps, 21 candidates. Above 185 or below 55 the
    // clipped range is empty, so the tempo stays and the confidence becomes 0.
    const float lo = std::max(bpm - 5.0f, 60.0f);
    const float hi = std::min(bpm + 5.0f, 180.0f);
    float best_bpm = bpm;
    float best_l = 0.0f;
    for (float c = lo; c <= hi; c += 0.5f) {
        const float l = likelihood(onsets, c);
        // Strictly greater, so of equal fits the slowest tempo wins.
        if (l > best_l) {
            best_l = l;
            best_bpm = c;
        }
    }
    const float change = std::fabs(best_bpm - bpm);
    // Larger jumps are believed less: moving from 120 to 122 with a fit of 0.9 gives 0.9 x 0.8 =
    // 0.72. The previous confidence does not enter the result.
    const float factor = change < 1.0f ? 1.0f : (change < 3.0f ? 0.8f : 0.5f);
    const float new_confidence = std::min(1.0f, best_l * factor);
    log(LogLevel::Debug, kBayesianTarget, "Bayesian update complete: BPM {:.2} → {:.2}, confidence {:.3} → {:.3}", F32{bpm},
        F32{best_bpm}, F32{confidence}, F32{new_confidence});
    bpm = best_bpm;
    confidence = new_confidence;
    return std::pair{bpm, confidence};
}

}  // namespace quorbel
