// Comb-filter tempo estimation from onset sample positions: for every BPM
// from min_bpm to max_bpm in steps of bpm_resolution, the share of the beat
// grid (starting at sample 0) that has an onset within a tolerance. Scores
// are scaled to the best (1.0); candidates below 0.1 are dropped; best
// first. Each grid position finds its nearest onset by binary search over
// the sorted onsets. Allocates a sorted copy and the list. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/period/bpm_candidate.hpp"

namespace quorbel {

// `signal_length` is the sample count of the audio the onsets came from;
// an onset at or beyond it fails, as do non-finite BPM bounds and a
// resolution too small to step the range in f32.
[[nodiscard]] std::expected<std::vector<BpmCandidate>, AnalysisError> estimate_bpm_comb_filter(
    std::span<const std::size_t> onsets, std::uint32_t sample_rate, float min_bpm, float max_bpm, float bpm_resolution,
    std::size_t signal_length);

}  // namespace quorbel
