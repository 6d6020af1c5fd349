// The legacy tempo estimate from onset sample positions: autocorrelation
// and comb filter, merged, weighed by tempo ranges (the guardrails), one
// winner or none. Errors of the two estimators pass through unchanged. Any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/bpm_estimate.hpp"

namespace quorbel {

// Confidence multipliers by tempo range (BPM, both ends inclusive).
struct LegacyGuardrails {
    float preferred_min_bpm = 72.0f;
    float preferred_max_bpm = 168.0f;
    float soft_min_bpm = 60.0f;
    float soft_max_bpm = 210.0f;
    float preferred_multiplier = 1.3f;
    float soft_multiplier = 0.7f;
    float outside_multiplier = 0.01f;
};

// `signal_length`: sample count of the audio the onsets came from (see the
// two estimators).
[[nodiscard]] std::expected<std::optional<BpmEstimate>, AnalysisError> estimate_bpm(
    std::span<const std::size_t> onsets, std::uint32_t sample_rate, std::size_t hop_size,
    const std::optional<LegacyGuardrails>& guardrails, float min_bpm, float max_bpm, float bpm_resolution,
    std::size_t signal_length);

}  // namespace quorbel
