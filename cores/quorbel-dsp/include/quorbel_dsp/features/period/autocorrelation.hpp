// Autocorrelation tempo estimation from onset sample positions: a binary
// onset signal of one value per hop, its autocorrelation by power-of-two
// FFTs (forward, then the unscaled inverse), and the peaks of the lags that
// fall in the BPM range, each with its value over the largest value of the
// autocorrelation as confidence; best first. Allocates the signal, one
// transform buffer of the next power of two >= 2N - 1 and the lags. Any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/bpm_candidate.hpp"

namespace quorbel {

// `signal_length` is the sample count of the audio the onsets came from; an
// onset at or beyond it fails (it bounds the onset signal and the FFT).
[[nodiscard]] std::expected<std::vector<BpmCandidate>, AnalysisError> estimate_bpm_autocorrelation(
    std::span<const std::size_t> onsets, std::uint32_t sample_rate, std::size_t hop_size, float min_bpm, float max_bpm,
    std::size_t signal_length);

// Local maxima of `values` (lag of values[0] = first_lag) above both
// neighbours by at least 0.1 x the largest value, as (lag, value), highest
// value first (stable).
std::vector<std::pair<std::size_t, float>> find_autocorrelation_peaks(std::span<const float> values,
                                                                      std::size_t first_lag);

}  // namespace quorbel
