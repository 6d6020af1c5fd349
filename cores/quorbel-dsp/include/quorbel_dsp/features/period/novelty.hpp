// Novelty curves of a magnitude spectrogram: one value per pair of
// consecutive frames (value i describes frame i to i + 1), non-negative,
// scaled so the largest value is 1.0 unless the curve is flat at zero.
// Full-band spectral flux with a maximum filter, energy flux and
// high-frequency content; their band-limited forms over bins
// [low_bin, high_bin); a flux over triangular mel bands; and the weighted,
// conditioned combination of three curves. Fewer than two frames give an
// empty curve. Each call allocates its curve and working copies. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

// `max_filter_bins` 0 counts as 1.
[[nodiscard]] std::expected<std::vector<float>, AnalysisError> spectral_flux_novelty(SpectrogramView frames,
                                                                                     std::size_t max_filter_bins);
[[nodiscard]] std::expected<std::vector<float>, AnalysisError> energy_flux_novelty(SpectrogramView frames);
[[nodiscard]] std::expected<std::vector<float>, AnalysisError> hfc_novelty(SpectrogramView frames,
                                                                           std::uint32_t sample_rate);

// A band of fewer than two bins after clamping to the bin count gives an
// empty curve.
[[nodiscard]] std::expected<std::vector<float>, AnalysisError> band_spectral_flux_novelty(SpectrogramView frames,
                                                                                          std::size_t max_filter_bins,
                                                                                          std::size_t low_bin,
                                                                                          std::size_t high_bin);
[[nodiscard]] std::expected<std::vector<float>, AnalysisError> band_energy_novelty(SpectrogramView frames,
                                                                                   std::size_t low_bin,
                                                                                   std::size_t high_bin);
[[nodiscard]] std::expected<std::vector<float>, AnalysisError> band_hfc_novelty(SpectrogramView frames,
                                                                                std::size_t low_bin,
                                                                                std::size_t high_bin);

// At least 4 mel bands between fmin_hz and fmax_hz (Nyquist when fmax_hz is
// not a finite positive number); `max_filter_bins` counts bands.
[[nodiscard]] std::expected<std::vector<float>, AnalysisError> mel_flux_novelty(SpectrogramView frames,
                                                                                std::uint32_t sample_rate,
                                                                                std::size_t mel_bands,
                                                                                std::size_t max_filter_bins,
                                                                                float fmin_hz, float fmax_hz);

// Weighted sum over the shortest of the three lengths (weights clamped at
// 0), minus a centred local mean of `local_mean` values (when > 1),
// smoothed by a centred moving average of `smooth` values (when > 1 and at
// least 3 values), normalised. Never fails.
std::vector<float> combined_novelty(std::span<const float> spectral, std::span<const float> energy,
                                    std::span<const float> hfc, float spectral_weight, float energy_weight,
                                    float hfc_weight, std::size_t local_mean, std::size_t smooth);

}  // namespace quorbel
