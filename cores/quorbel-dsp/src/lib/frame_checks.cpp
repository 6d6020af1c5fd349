/*
 * Guards input and reduces a curve to the frames where it rises most. The two checks return errors
 * as values, while the numeric steps return empty or zero results for input that is too short.
 * Differences, threshold and peaks chain together: the rectified differences give the cut-off, and
 * peak picking compares the same differences against it.
 */
#include "lib/frame_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel::detail {

std::expected<void, AnalysisError> check_frames(SpectrogramView frames) {
    const std::size_t bins = frames.front().size();
    if (bins == 0) {
        return std::unexpected(AnalysisError::invalid_input("Empty magnitude frames"));
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].size() != bins) {
            return std::unexpected(AnalysisError::invalid_input(fmt::format(
                "Inconsistent frame lengths: frame 0 has {} bins, frame {} has {} bins", bins, i, frames[i].size())));
        }
    }
    return {};
}

std::expected<void, AnalysisError> check_percentile(float percentile) {
    // Both comparisons are false for NaN, which is why it gets through.
    if (percentile < 0.0f || percentile > 1.0f) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("Threshold percentile must be in [0, 1], got {}", F32{percentile})));
    }
    return {};
}

std::vector<float> rectified_difference(std::span<const float> values) {
    std::vector<float> d;
    if (values.size() < 2) {
        return d;
    }
    d.resize(values.size() - 1);
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        d[i] = std::fmax(0.0f, values[i + 1] - values[i]);
    }
    return d;
}

PercentileThreshold percentile_threshold(std::span<const float> d, float percentile) {
    if (d.empty()) {
        return {};
    }
    std::vector<float> sorted(d.begin(), d.end());
    sort_total(sorted);
    const std::size_t m = sorted.size();
    // With m = 5 and percentile 0.5, 2.5 truncates to index 2; percentile 1 gives 5, which the
    // clamp pulls back to 4.
    const std::size_t index = std::min(saturating_count(static_cast<float>(m) * percentile), m - 1);
    return {sorted[index], sorted.back()};
}

std::vector<std::size_t> pick_peaks(std::span<const float> d, float threshold) {
    std::vector<std::size_t> frames;
    const std::size_t m = d.size();
    if (m < 2) {
        return frames;
    }
    for (std::size_t i = 1; i + 1 < m; ++i) {
        // The strict test on the left keeps only the first entry of a plateau: 0, 2, 2, 0 with
        // threshold 1 yields just frame 2.
        if (d[i] >= d[i + 1] && d[i] > d[i - 1] && d[i] > threshold) {
            frames.push_back(i + 1);
        }
    }
    if (d[0] > threshold && d[0] >= d[1]) {
        frames.push_back(1);
    }
    if (d[m - 1] > threshold && d[m - 1] > d[m - 2]) {
        frames.push_back(m);
    }
    // The first entry is appended after the interior ones, so ascending order depends on this
    // sort.
    std::sort(frames.begin(), frames.end());
    return frames;
}

void sort_unique(std::vector<std::size_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace quorbel::detail
