/*
 * Estimates the key of a whole mix and of its stretches over time. analyze_mix_key cuts the
 * duration into windows, averages the features in each, scores the keys per window, smooths the
 * choice across windows and joins the outcome into segments. Segments below a confidence floor
 * lose their key before one overall key is picked from them. When that yields no key, the average
 * chroma of the sufficiently loud frames decides instead.
 */
#include "lorvane_engine/service/harmony/mix_key.hpp"

#include <algorithm>
#include <cmath>

namespace lorvane_engine {
namespace {

using spectrum_core::Chroma;
using spectrum_core::FeatureFrame;
using spectrum_core::SegmentFeatures;
using tonality_core::KeyMode;
using tonality_core::KeySegment;

// A key segment keeps its key only at this confidence or above, whatever the
// settings ask.
constexpr float segment_confidence_floor = 0.04F;

// Running sums of chroma, clarity and level, averaged at the end.
struct WindowSums {
    Chroma chroma{};
    float clarity = 0.0F;
    float level = 0.0F;
    std::size_t count = 0;

    void add(std::span<const float, 12> values, float clarity_value, float level_value) {
        for (std::size_t pc = 0; pc < 12; ++pc) {
            chroma[pc] += values[pc];
        }
        clarity += clarity_value;
        level += level_value;
        ++count;
    }

    WindowChroma mean() const {
        WindowChroma result;
        // A window with no input gives a default WindowChroma; dividing by a count of 0 would fill
        // it with NaN.
        if (count == 0) {
            return result;
        }
        const auto n = static_cast<float>(count);
        Chroma averaged{};
        for (std::size_t pc = 0; pc < 12; ++pc) {
            averaged[pc] = chroma[pc] / n;
        }
        // Only the chroma is normalized; clarity and level stay plain averages, because the scorer
        // compares them with absolute floors.
        result.chroma = spectrum_core::normalize_chroma(averaged);
        result.clarity = clarity / n;
        result.level = level / n;
        return result;
    }
};

}  // namespace

WindowChroma mean_chroma_in_window(const KeyFeatures& features, float start, float end) {
    WindowSums sums;
    for (const SegmentFeatures& record : features.segments) {
        // Overlap of any length counts, and a record weighs the same however little of it lies
        // inside: for the window 10 to 20, a record from 9 to 11 counts in full, one from 4 to 10
        // not at all.
        if (record.start_seconds < end && record.end_seconds > start) {
            sums.add(record.chroma, record.descriptor_means.tonalness, record.descriptor_means.rms);
        }
    }
    if (sums.count > 0) {
        return sums.mean();
    }
    // Frames are read only when no segment record overlaps the window. The end is exclusive, so a
    // frame on the border of two adjoining windows falls in the later one.
    for (const FeatureFrame& frame : features.frames) {
        const float t = frame.time_seconds();
        if (start <= t && t < end) {
            sums.add(frame.chroma(), frame.tonalness(), frame.rms());
        }
    }
    return sums.mean();
}

Chroma harmony_accumulate_chroma(std::span<const FeatureFrame> frames, const KeyWindowSettings& settings) {
    Chroma sum{};
    std::size_t count = 0;
    for (const FeatureFrame& frame : frames) {
        // A NaN level fails the comparison and does not count.
        if (!(frame.rms() >= settings.min_strength)) {
            continue;
        }
        const auto chroma = frame.chroma();
        for (std::size_t pc = 0; pc < 12; ++pc) {
            sum[pc] += chroma[pc];
        }
        ++count;
    }
    if (count == 0) {
        return Chroma{};
    }
    for (float& value : sum) {
        value /= static_cast<float>(count);
    }
    return spectrum_core::normalize_chroma(sum);
}

MixKeyEstimate analyze_mix_key(const KeyFeatures& features, const KeyWindowSettings& settings,
                               std::string_view label) {
    const float duration = features.duration_seconds;
    // The negated comparison refuses a NaN duration along with zero and negative ones; infinity
    // needs the second test.
    if (!(duration > 0.0F) || !std::isfinite(duration)) {
        return {tonality_core::no_key_result(label), {}};
    }

    const std::vector<tonality_core::KeyWindow> windows = tonality_core::key_analysis_windows(settings, duration);
    // Holds one entry per window in window order, so that windows and candidates can be read side
    // by side by index.
    std::vector<std::vector<KeySegment>> candidates;
    candidates.reserve(windows.size());
    for (const tonality_core::KeyWindow& window : windows) {
        const WindowChroma mean = mean_chroma_in_window(features, window.start, window.end);
        // The scorer reads the clarity against its own floor (0.03) and the
        // level against the settings' minimum level.
        candidates.push_back(
            tonality_core::score_window_keys(mean.chroma, settings, label, mean.clarity, mean.level));
    }
    const std::vector<std::size_t> path = tonality_core::smooth_key_sequence(candidates);

    MixKeyEstimate result;
    result.segments = tonality_core::build_key_segments(windows, candidates, path, label);
    // The stricter bound wins: a setting of 0.01 gives 0.04, a setting of 0.2 stays 0.2.
    const float floor = std::max(settings.min_confidence, segment_confidence_floor);
    // This has to run before pick_global_key, so that the overall key is chosen from segments
    // whose weak keys are already cleared.
    for (KeySegment& segment : result.segments) {
        // A NaN confidence is no confidence.
        if (!(segment.confidence >= floor)) {
            segment.mode = KeyMode::NoKey;
            segment.confidence = 0.0F;
            segment.tonic = 0;
        }
    }

    if (auto global = tonality_core::pick_global_key(result.segments)) {
        result.key = std::move(*global);
    } else {
        const Chroma loud = harmony_accumulate_chroma(features.frames, settings);
        result.key = tonality_core::estimate_key_from_profile(loud, label);
    }
    return result;
}

}  // namespace lorvane_engine
