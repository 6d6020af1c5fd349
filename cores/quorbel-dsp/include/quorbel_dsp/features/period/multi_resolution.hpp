// Multi-resolution tempo analysis: the tempogram estimate of the magnitude
// spectrogram at hops of 256, 512 and 1024 samples; each 512-hop candidate
// T is scored as T, 2T and T/2 by the support the three resolutions give
// them; the fused winner may fold to half or double tempo and, with
// options, switch to a better-aligned metrical relative (3/2, 2/3, 4/3,
// 3/4). Tempi in BPM. Holds one spectrogram at a time (each is dropped once
// its tempogram has run; of the 512-hop one only its novelty curves are
// kept); allocation failures are ProcessingError. Writes a DEBUG trace to
// standard error when the options carry a track id. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/tempogram.hpp"
#include "quorbel_dsp/features/period/tempogram_candidate.hpp"

namespace quorbel {

// Fewer samples than frame_size: InvalidInput "Audio too short for STFT".
// max_candidates 0 counts as 1.
[[nodiscard]] std::expected<TempogramEstimate, AnalysisError> estimate_multi_resolution_bpm(
    std::span<const float> samples, std::uint32_t sample_rate, std::size_t frame_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, float weight_512, float weight_256, float weight_1024,
    float octave_support_weight, float anchor_weight, float switch_margin, bool mid_tempo_bonus,
    const std::optional<TempogramOptions>& options);

// (number of resolutions with support > 0 at bpm, summed support in the
// order 256, 512, 1024). The support of a list is the score of its
// candidate nearest to bpm within the tolerance (the first on ties), else 0.
std::pair<std::uint32_t, float> support_at(std::span<const TempogramCandidate> hop_256,
                                           std::span<const TempogramCandidate> hop_512,
                                           std::span<const TempogramCandidate> hop_1024, float bpm, float tolerance);

// How well a beat grid at bpm fits a 512-hop novelty curve: the best phase
// of (on-beat - 0.6 off-beat - 0.4 third-beat) window maxima over the curve
// mean, clamped to -10..10; 0 for fewer than 16 values or a period outside
// 3..512 frames.
float metrical_alignment(std::span<const float> novelty, std::uint32_t sample_rate, float bpm);

}  // namespace quorbel
