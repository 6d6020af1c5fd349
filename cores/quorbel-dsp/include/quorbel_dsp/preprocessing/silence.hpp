// Silence trimming of mono f32 samples: frames (half-overlapping) whose RMS
// is at or below a dBFS threshold form silence regions; a region at the
// start and one at the end are cut off, regions inside are only reported.
// Allocates the per-frame levels, the regions and the trimmed copy; the
// input is left untouched. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"

namespace quorbel {

struct SilenceConfig {
    std::size_t frame_size = 0;         // samples per analysis frame, at least 2 (hop = frame_size / 2)
    float threshold_db = 0.0f;          // frame RMS level in dBFS at or below which a frame is silent
    std::uint32_t min_duration_ms = 0;  // minimum length of a region that does not start at frame 0
};

struct SilenceTrim {
    std::vector<float> samples;                                // the kept samples
    std::vector<std::pair<std::size_t, std::size_t>> regions;  // [start, end) in samples, ascending
};

// Empty input gives an empty result before any check. Otherwise a rate of 0
// fails with "Sample rate must be > 0", a frame size of 0 with "Frame size
// must be > 0" and a frame size of 1 (a hop of 0) with "Frame size must be
// > 1".
[[nodiscard]] std::expected<SilenceTrim, AnalysisError> trim_silence(std::span<const float> samples,
                                                                     std::uint32_t sample_rate,
                                                                     const SilenceConfig& config);

}  // namespace quorbel
