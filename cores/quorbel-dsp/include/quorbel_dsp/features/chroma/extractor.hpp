// Chroma of magnitude spectrogram frames (bin k at k x sample_rate /
// fft_size Hz). Pitch of a frequency: s(f) = 12 log2(f / 440) + 57 minus
// the tuning offset (semitones, positive when the recording is sharp);
// s mod 12 is the pitch class. frame_chroma folds the bins of 100 Hz up to
// min(Nyquist, 5000 Hz) with weight magnitude^0.6, to the nearest class or
// spread over three classes by a Gaussian of `sigma` semitones;
// frame_peak_chroma credits the strongest spectral peaks and their
// harmonics. The extract_ drivers run them over every frame (or beat
// interval). Frame errors are InvalidInput: "Empty spectrogram frames" and
// "Inconsistent spectrogram frame lengths: ...". Pure; allocate their
// results. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/chroma/chroma_frames.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

// Zero vector for a zero rate or FFT size.
ChromaVector frame_chroma(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                          bool soft_mapping, float sigma, float tuning);

// Parameters of the peak chroma. max_peaks 0 keeps one peak; peak_power is
// clamped to 0.05..1, harmonic_decay to 0..1; harmonics 0 counts as 1.
// Whitening (when on and the window exceeds 2 bins) picks peaks on the
// magnitudes divided by their local mean, capped at 20.
struct PeakChromaParams {
    std::size_t max_peaks = 24;
    float sigma = 0.5f;
    float tuning = 0.0f;
    float harmonic_decay = 0.6f;
    float peak_power = 0.5f;
    std::size_t harmonics = 4;
    bool whitening = false;
    std::size_t whitening_window = 31;
};

ChromaVector frame_peak_chroma(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                               const PeakChromaParams& params, float fmin, float fmax);

[[nodiscard]] std::expected<ChromaFrames, AnalysisError> extract_chroma(SpectrogramView frames,
                                                                        std::uint32_t sample_rate,
                                                                        std::size_t fft_size, bool soft_mapping,
                                                                        float sigma, float tuning);

// Peak chroma over 100..5000 Hz.
[[nodiscard]] std::expected<ChromaFrames, AnalysisError> extract_peak_chroma(SpectrogramView frames,
                                                                             std::uint32_t sample_rate,
                                                                             std::size_t fft_size,
                                                                             const PeakChromaParams& params);

// (1 - blend) x the 100..5000 Hz peak chroma + blend x the peak chroma of
// the bass band (at most 12 peaks), blend clamped to 0..1, renormalised.
[[nodiscard]] std::expected<ChromaFrames, AnalysisError> extract_dual_band_peak_chroma(
    SpectrogramView frames, std::uint32_t sample_rate, std::size_t fft_size, const PeakChromaParams& params,
    float bass_min_hz, float bass_max_hz, float bass_blend);

// One vector per pair of consecutive beat times: the renormalised mean of
// frame_chroma over the frames at i x hop / rate seconds inside [b_k,
// b_k+1), with the summed frame energies. Fails without beat times.
[[nodiscard]] std::expected<ChromaFrames, AnalysisError> extract_beat_sync_chroma(
    SpectrogramView frames, std::uint32_t sample_rate, std::size_t fft_size, std::size_t hop_size, float sigma,
    float tuning, std::span<const float> beat_times, bool soft_mapping);

}  // namespace quorbel
