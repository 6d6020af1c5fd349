// Spectral-flux onsets of a magnitude spectrogram: the Euclidean norm of
// the rises between consecutive frames, each frame scaled to its own
// maximum, picked against a percentile (a fraction 0..1) of the flux.
// Returns ascending frame indices. Allocates the flux and its sorted copy.
// Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

[[nodiscard]] std::expected<std::vector<std::size_t>, AnalysisError> detect_spectral_flux_onsets(
    SpectrogramView frames, float threshold_percentile);

}  // namespace quorbel
