// Log-frequency views of a magnitude spectrogram: the semitone spectrogram
// (value i for semitone base + i, s(f) = 12 log2(f / 440) + 57, linear
// interpolation between neighbouring semitones), its chroma, and the
// tuning offset as the circular mean of the bins' deviation from the equal-
// tempered grid (semitones, -0.5..0.5). Pure; allocate their results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/chroma/chroma_frames.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

// Values for the semitones floor(s(max(fmin, 20))) .. ceil(s(min(fmax,
// Nyquist - 1))). "Sample rate and FFT size must be > 0", "Invalid
// semitone range: fmin >= fmax".
[[nodiscard]] std::expected<Spectrogram, AnalysisError> semitone_spectrogram(SpectrogramView frames,
                                                                             std::uint32_t sample_rate,
                                                                             std::size_t fft_size, float fmin,
                                                                             float fmax);

// Value i goes to pitch class (base + i) mod 12; each vector normalised.
std::vector<ChromaVector> semitone_chroma(SpectrogramView semitone_frames, std::int32_t base);

// 0 without evidence (no frames, zero rate or FFT size, resultant below 5%
// of the weight). Bins within relative_threshold (0..1) of each visited
// frame's peak count, weighted by the square root of their magnitude.
[[nodiscard]] std::expected<float, AnalysisError> estimate_tuning_offset(SpectrogramView frames,
                                                                         std::uint32_t sample_rate,
                                                                         std::size_t fft_size, std::size_t frame_step,
                                                                         float fmin, float fmax,
                                                                         float relative_threshold);

}  // namespace quorbel
