// FFT tempogram of a novelty curve: mean removed, Hann-weighted,
// zero-padded to a power of two, and the power of every bin whose BPM
// (bin x frame rate / N x 60, frame rate = sample_rate / hop_size) lies in
// [min_bpm, max_bpm]; strongest first. Allocates one transform buffer. Any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/tempogram_peak.hpp"

namespace quorbel {

[[nodiscard]] std::expected<std::vector<TempogramPeak>, AnalysisError> fft_tempogram(std::span<const float> novelty,
                                                                                     std::uint32_t sample_rate,
                                                                                     std::uint32_t hop_size,
                                                                                     float min_bpm, float max_bpm);

}  // namespace quorbel
