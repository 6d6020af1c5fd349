// Energy-flux onsets of mono f32 samples: the rise of the frame RMS from
// one whole frame to the next, picked against a threshold in dB below the
// largest rise. Returns ascending sample positions at least hop/2 apart.
// Allocates the RMS and flux lists. Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"

namespace quorbel {

[[nodiscard]] std::expected<std::vector<std::size_t>, AnalysisError> detect_energy_flux_onsets(
    std::span<const float> samples, std::size_t frame_size, std::size_t hop_size, float threshold_db);

}  // namespace quorbel
