// Spectrogram conditioners that keep what is steady in time: a centred
// moving average along time, a soft harmonic mask against that average,
// and a median-filter harmonic/percussive mask on a frequency band. Each
// returns a spectrogram of the input's shape; frame errors are
// InvalidInput ("Empty spectrogram frames", "Inconsistent spectrogram frame
// lengths: ..."). Allocate their results; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

// Mean of each bin over frames i - half_width .. i + half_width, cut at
// the ends; half_width 0 gives a copy.
[[nodiscard]] std::expected<Spectrogram, AnalysisError> smooth_spectrogram_time(SpectrogramView frames,
                                                                                std::size_t half_width);

// x H^p / (R^p + H^p + 1e-12), H the smoothed value, R = max(x - H, 0),
// p = max(power, 1), negatives as 0.
[[nodiscard]] std::expected<Spectrogram, AnalysisError> harmonic_mask_spectrogram(SpectrogramView frames,
                                                                                  std::size_t half_width, float power);

// The band [fmin, fmax] Hz masked by H^p / (P^p + H^p + 1e-12), H the
// median along time (every time_step-th frame, +-time_half_width of them)
// and P the median along frequency (+-freq_half_width bins); bins outside
// the band become 0. A zero rate or FFT size or an empty band gives a copy.
[[nodiscard]] std::expected<Spectrogram, AnalysisError> hpss_harmonic_mask(
    SpectrogramView frames, std::uint32_t sample_rate, std::size_t fft_size, std::size_t time_step, float fmin,
    float fmax, float power, std::size_t time_half_width, std::size_t freq_half_width);

}  // namespace quorbel
