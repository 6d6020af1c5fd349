// Chroma and tuning of one magnitude spectrum.
//
// Pitch classes run 0 = C .. 11 = B (MIDI number modulo 12, with A4 = 440 Hz
// and MIDI = 12 log2(f / 440) + 69). Bin i stands for i x sample_rate /
// fft_size Hz; bin 0 never counts. 32-bit float; a sum of at most 2^-23 is
// silent. No allocation; pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace spectrum_core {

inline constexpr std::size_t kPitchClassCount = 12;
using Chroma = std::array<float, kPitchClassCount>;

// The bins divided by their sum (index order) when it exceeds 2^-23, else
// the bins unchanged.
Chroma normalize_chroma(const Chroma& bins);

// Each bin of min_hz .. max_hz (inclusive) adds its magnitude (negatives as
// 0) to the pitch class of its nearest equal-tempered note; normalised
// unless silent. Zeros for a zero rate, fft_size or bin count.
Chroma chroma_from_spectrum(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                            float min_hz, float max_hz);

// chroma_from_spectrum over 20 .. 5,000 Hz.
Chroma frame_chroma(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size);

struct TuningDeviation {
    bool found = false;   // false: degenerate input or no energy in 50 .. 5,000 Hz
    float cents = 0.0f;   // -50 .. 50 when found, 0 otherwise
};

// Magnitude-weighted mean distance, in cents, of the bins of 50 .. 5,000 Hz
// from their nearest equal-tempered semitone, clamped to +-50.
TuningDeviation accumulate_chroma(std::span<const float> magnitudes, std::uint32_t sample_rate,
                                  std::size_t fft_size);

// The same deviation as an optional: empty where accumulate_chroma finds none.
std::optional<float> estimate_frame_tuning(std::span<const float> magnitudes, std::uint32_t sample_rate,
                                           std::size_t fft_size);

}  // namespace spectrum_core
