// What a multi-resolution tempo result's confidence was measured against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "features/period/octave_fold.hpp"
#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/tempogram.hpp"

namespace quorbel::detail {

// estimate_multi_resolution_bpm that also stores in `rival` the entry of
// the thinned fusion list the confidence was measured against (none when no
// entry competes, and left untouched on an error).
[[nodiscard]] std::expected<TempogramEstimate, AnalysisError> estimate_multi_resolution_bpm_with_rival(
    std::span<const float> samples, std::uint32_t sample_rate, std::size_t frame_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, float weight_512, float weight_256, float weight_1024,
    float octave_support_weight, float anchor_weight, float switch_margin, bool mid_tempo_bonus,
    const std::optional<TempogramOptions>& options, std::optional<TempoHypothesis>& rival);

}  // namespace quorbel::detail
