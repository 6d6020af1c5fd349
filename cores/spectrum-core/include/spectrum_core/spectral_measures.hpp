// Scalar descriptors of one block of samples or one magnitude spectrum.
//
// Spectra are the magnitudes of bins 0 .. n - 1 of a real FFT of length
// fft_size at sample_rate Hz; bin i stands for i x sample_rate / fft_size Hz.
// All arithmetic is 32-bit float, sums run in index order, and a sum of at
// most 2^-23 counts as silent. No allocation; pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace spectrum_core {

// A sum at or below this counts as silent: 2^-23.
inline constexpr float kSilenceFloor = 1.1920929e-7f;

// sqrt(mean of squares); 0 for no samples.
float rms(std::span<const float> samples);

// Mean over the shorter length m of max(current - previous, 0); 0 when m = 0.
float spectral_flux(std::span<const float> previous, std::span<const float> current);

// Frequency in Hz of the first bin at which the running energy reaches
// fraction (clamped to 0..1) of the total; sample_rate / 2 when none does,
// 0 for degenerate input or a silent spectrum.
float spectral_rolloff(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                       float fraction);

// Magnitude-weighted mean frequency in Hz; 0 for degenerate input or a
// silent spectrum.
float spectral_centroid(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size);

// Share (0..1) of the energy in the bins of 20 Hz .. upper_hz, both included.
float low_band_share(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                     float upper_hz);

}  // namespace spectrum_core
