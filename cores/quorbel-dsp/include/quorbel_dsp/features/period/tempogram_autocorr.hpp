// Autocorrelation tempogram of a novelty curve: for every BPM from min_bpm
// to max_bpm in steps of bpm_resolution, the mean product of the curve with
// itself shifted by the BPM's lag in novelty frames; strongest first. Any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/tempogram_peak.hpp"

namespace quorbel {

// Non-finite BPM bounds and a resolution too small to step the range in
// f32 fail, so the BPM loop always ends.
[[nodiscard]] std::expected<std::vector<TempogramPeak>, AnalysisError> autocorrelation_tempogram(
    std::span<const float> novelty, std::uint32_t sample_rate, std::uint32_t hop_size, float min_bpm, float max_bpm,
    float bpm_resolution);

}  // namespace quorbel
