// A 16-band mel summary of one magnitude spectrum: bands equally wide on
// mel(f) = 2595 log10(1 + f / 700) between 30 Hz and min(sample_rate / 2,
// 16 kHz) (at least 31 Hz), each the sum of its bins' magnitudes, then
// normalised to the loudest band and log-compressed to ln(1 + band / peak +
// 1e-6). 32-bit float; no allocation; pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace spectrum_core {

inline constexpr std::size_t kMelBandCount = 16;

// All zeros for a zero rate or fft_size or fewer than 2 bins; the raw band
// sums when the loudest band is silent.
std::array<float, kMelBandCount> mel_bands(std::span<const float> magnitudes, std::uint32_t sample_rate,
                                           std::size_t fft_size);

}  // namespace spectrum_core
