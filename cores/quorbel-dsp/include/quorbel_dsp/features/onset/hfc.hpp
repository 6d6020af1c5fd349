// High-frequency-content onsets of a magnitude spectrogram: the rise of
// sum k x X[k]^2 from frame to frame, picked against a percentile (a
// fraction 0..1). The sample rate (Hz) is checked and logged only. Returns
// ascending frame indices. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

[[nodiscard]] std::expected<std::vector<std::size_t>, AnalysisError> detect_hfc_onsets(SpectrogramView frames,
                                                                                       std::uint32_t sample_rate,
                                                                                       float threshold_percentile);

}  // namespace quorbel
