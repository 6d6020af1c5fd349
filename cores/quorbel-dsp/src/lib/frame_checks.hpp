// Shared checks and building blocks of the onset detectors and novelty
// curves: the frame-shape check, half-wave rectified differences, the
// percentile threshold and peak picking of a detection function.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel::detail {

// "Empty magnitude frames" when the first frame has no bins, "Inconsistent
// frame lengths: frame 0 has {} bins, frame {} has {} bins" for the first
// frame whose length differs. Expects at least one frame.
[[nodiscard]] std::expected<void, AnalysisError> check_frames(SpectrogramView frames);

// "Threshold percentile must be in [0, 1], got {}" outside 0..1 (NaN passes).
[[nodiscard]] std::expected<void, AnalysisError> check_percentile(float percentile);

// d[i] = max(0, v[i + 1] - v[i]); n - 1 values (none for n < 2).
std::vector<float> rectified_difference(std::span<const float> values);

// The sorted copy of d and the value at index min(trunc(m x p), m - 1).
struct PercentileThreshold {
    float threshold = 0.0f;
    float largest = 0.0f;  // last value of the sorted copy
};
PercentileThreshold percentile_threshold(std::span<const float> d, float percentile);

// Frames (index + 1) of the entries of d that are peaks above `threshold`:
// interior entries with d[i] >= d[i+1], d[i] > d[i-1], d[i] > threshold;
// the first entry when d[0] > threshold and d[0] >= d[1]; the last when
// d[m-1] > threshold and d[m-1] > d[m-2]. Ascending. Fewer than two entries
// give no peaks.
std::vector<std::size_t> pick_peaks(std::span<const float> d, float threshold);

// Sorts ascending and removes duplicates.
void sort_unique(std::vector<std::size_t>& values);

}  // namespace quorbel::detail
