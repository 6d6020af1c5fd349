// Results of the track analysis that later tempo stages take instead of
// computing them a second time: the tempogram estimate that also hands out
// its conditioned full-band novelty curve, and what the multi-resolution
// analysis can take over at its 512-sample hop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/multi_resolution.hpp"
#include "quorbel_dsp/features/period/tempogram.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel::detail {

// estimate_tempogram_bpm that also stores the conditioned full-band
// novelty curve it scored in `full_novelty` (left untouched on an error
// before that curve exists).
[[nodiscard]] std::expected<TempogramEstimate, AnalysisError> estimate_tempogram_bpm_keeping_novelty(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size,
    const std::optional<TempogramOptions>& options, float min_bpm, float max_bpm, float bpm_resolution,
    std::vector<float>& full_novelty);

// estimate_tempogram_bpm of compute_stft(samples, frame_size, hop_size),
// with the spectrogram's errors first, computing the spectrogram a slice of
// frames at a time instead of holding all of it.
[[nodiscard]] std::expected<TempogramEstimate, AnalysisError> estimate_tempogram_bpm_of_samples(
    std::span<const float> samples, std::size_t frame_size, std::uint32_t sample_rate, std::uint32_t hop_size,
    const std::optional<TempogramOptions>& options, float min_bpm, float max_bpm, float bpm_resolution);

// The 512-sample hop of a multi-resolution run, already computed from the
// same samples and frame size: `frames` the spectrogram, `candidates` the
// tempogram's candidate list for the same BPM range, resolution and options
// rule (cut to no fewer than max(max_candidates, 1) entries), `novelty` its
// conditioned full-band novelty (from estimate_tempogram_bpm_keeping_novelty).
struct Hop512 {
    SpectrogramView frames;
    std::span<const TempogramCandidate> candidates;
    std::span<const float> novelty;
};

// estimate_multi_resolution_bpm taking its 512-hop spectrogram, tempogram
// and fusion novelty from `hop_512` instead of computing them again; the
// same result and the same errors.
[[nodiscard]] std::expected<TempogramEstimate, AnalysisError> estimate_multi_resolution_bpm_reusing(
    std::span<const float> samples, std::uint32_t sample_rate, std::size_t frame_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, float weight_512, float weight_256, float weight_1024,
    float octave_support_weight, float anchor_weight, float switch_margin, bool mid_tempo_bonus,
    const std::optional<TempogramOptions>& options, const Hop512& hop_512);

}  // namespace quorbel::detail
