// Float helpers with the semantics the analysis formulas assume: max and min
// ignore a NaN operand (so max(NaN, 0) is 0), clamp leaves NaN as it is, and
// bin frequencies are i x rate / fft_size in 32-bit float.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace spectrum_core::detail {

// 2 pi rounded to the nearest 32-bit float.
inline constexpr float kTwoPi = 6.2831855f;

inline float max_of(float a, float b) { return std::fmax(a, b); }
inline float min_of(float a, float b) { return std::fmin(a, b); }

inline float clamp_to(float x, float lo, float hi) {
    if (x < lo) {
        x = lo;
    }
    if (x > hi) {
        x = hi;
    }
    return x;
}

inline float bin_frequency(std::size_t bin, std::uint32_t sample_rate, std::size_t fft_size) {
    return static_cast<float>(bin) * static_cast<float>(sample_rate) / static_cast<float>(fft_size);
}

// MIDI note number of a frequency with A4 = 440 Hz.
inline float midi_of(float hz) { return 12.0f * std::log2(hz / 440.0f) + 69.0f; }

}  // namespace spectrum_core::detail
