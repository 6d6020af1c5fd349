// The tempogram BPM estimate of a magnitude spectrogram: novelty curves of
// the full band (and, by the options, of three frequency bands and of mel
// bands), an FFT and an autocorrelation tempogram of each, tempo hypotheses
// from their strongest peaks and metrical relatives scored by both, a half-
// tempo fold for winners above 180 BPM, and the winner with a confidence,
// the number of agreeing primary methods and the scored candidate list.
// The hop size is the spectrogram's hop in samples. Allocates curves and
// lists; no state. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/tempogram_candidate.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

// Tuning of the estimate. Without options: weights 0.5, 0.3, 0.2 for the
// spectral-flux, energy-flux and HFC novelties, conditioning windows 16 and
// 5, a maximum filter of 4 bins, the full band alone with weight 1.0,
// support threshold 0.25 and no bonus.
struct TempogramOptions {
    std::optional<std::uint32_t> debug_track_id;
    std::optional<float> debug_reference_bpm;
    std::size_t mel_band_count = 0;
    std::size_t mel_max_filter_bins = 0;  // in mel bands
    std::size_t novelty_local_mean_window = 0;
    std::size_t novelty_smoothing_window = 0;
    std::size_t debug_top_n = 0;
    std::size_t flux_max_filter_bins = 0;  // in bins
    float low_band_max_hz = 0.0f;
    float mid_band_max_hz = 0.0f;
    float high_band_max_hz = 0.0f;  // 0 or less: up to the last bin
    float full_weight = 0.0f;
    float low_weight = 0.0f;  // a band whose weight is not finite and positive is skipped
    float mid_weight = 0.0f;
    float high_weight = 0.0f;
    float support_threshold = 0.0f;  // clamped to 0..1
    float support_bonus = 0.0f;      // negative counts as 0
    float mel_min_hz = 0.0f;
    float mel_max_hz = 0.0f;
    float mel_weight = 0.0f;
    float spectral_flux_weight = 0.0f;
    float energy_flux_weight = 0.0f;
    float hfc_weight = 0.0f;
    bool enable_band_variants = false;
    bool score_full_band_only = false;
    bool enable_mel_variant = false;
};

struct TempogramEstimate {
    float bpm = 0.0f;
    float confidence = 0.0f;             // 0..1
    std::uint32_t method_agreement = 0;  // 0, 1 or 2
    std::vector<TempogramCandidate> candidates;
};

struct TempogramSummary {
    float bpm = 0.0f;
    float confidence = 0.0f;
    std::uint32_t method_agreement = 0;
};

[[nodiscard]] std::expected<TempogramEstimate, AnalysisError> estimate_tempogram_bpm(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size,
    const std::optional<TempogramOptions>& options, float min_bpm, float max_bpm, float bpm_resolution);

// The entry forms: without or with options, as a summary or with the
// candidate list cut to its first max_candidates entries.
[[nodiscard]] std::expected<TempogramSummary, AnalysisError> estimate_bpm_tempogram(SpectrogramView frames,
                                                                                    std::uint32_t sample_rate,
                                                                                    std::uint32_t hop_size,
                                                                                    float min_bpm, float max_bpm,
                                                                                    float bpm_resolution);
[[nodiscard]] std::expected<TempogramSummary, AnalysisError> estimate_bpm_tempogram_with(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size, float min_bpm, float max_bpm,
    float bpm_resolution, const TempogramOptions& options);
[[nodiscard]] std::expected<TempogramEstimate, AnalysisError> estimate_bpm_tempogram_candidates(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution);
[[nodiscard]] std::expected<TempogramEstimate, AnalysisError> estimate_bpm_tempogram_candidates_with(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, const TempogramOptions& options);

}  // namespace quorbel
