// The fractional delay kernel: 64 taps of a Kaiser-windowed sinc (beta 8.6)
// that delay a signal by 31 + fraction samples, normalised to unit gain.
// Designed once per delay line in 64-bit arithmetic; the taps are 32-bit.
#pragma once

#include <array>

namespace dsp_core {

inline constexpr int fractional_delay_taps = 64;

// Precondition: 0 < fraction < 1 ("assertion failed: fraction > 0.0 && fraction < 1.0").
std::array<float, fractional_delay_taps> fractional_delay_kernel(float fraction);

}  // namespace dsp_core
