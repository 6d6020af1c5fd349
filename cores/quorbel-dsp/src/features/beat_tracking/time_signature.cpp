/*
 * Derives tempo segments, a bar type and a steadiness value from beat times. All three analyses
 * share one basis: the positive gaps between neighbouring times, their mean and their standard
 * deviation. Tempo variation looks at these gaps in overlapping windows, the bar type compares
 * each gap with the one a bar later, and stability condenses the spread over the whole list. Too
 * little data gives a fixed default result rather than an error.
 */
#include "quorbel_dsp/features/beat_tracking/time_signature.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

using detail::F32;

// Repeated and backward times yield no interval, so the result can be shorter than times.size() -
// 1 and is empty when no time exceeds the one before it.
std::vector<float> positive_intervals(std::span<const float> times) {
    std::vector<float> out;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const float d = times[i] - times[i - 1];
        if (d > 0.0f) {
            out.push_back(d);
        }
    }
    return out;
}

// Needs a non-empty list, since it divides by the count; the callers test for empty intervals
// first.
float mean_of(std::span<const float> values) {
    float sum = 0.0f;
    for (const float v : values) {
        sum += v;
    }
    return sum / static_cast<float>(values.size());
}

// Population standard deviation around `mean`.
float std_dev(std::span<const float> values, float mean) {
    float sum = 0.0f;
    for (const float v : values) {
        sum += (v - mean) * (v - mean);
    }
    return std::sqrt(sum / static_cast<float>(values.size()));
}

}  // namespace

std::string_view time_signature_label(TimeSignature signature) {
    switch (signature) {
        case TimeSignature::FourFour:
            return "4/4";
        case TimeSignature::ThreeFour:
            return "3/4";
        case TimeSignature::SixEight:
            return "6/8";
    }
    return "4/4";
}

std::uint32_t beats_per_bar(TimeSignature signature) {
    switch (signature) {
        case TimeSignature::FourFour:
            return 4;
        case TimeSignature::ThreeFour:
            return 3;
        case TimeSignature::SixEight:
            return 6;
    }
    return 4;
}

std::expected<std::vector<TempoSegment>, AnalysisError> detect_tempo_variation(std::span<const float> times,
                                                                               float bpm) {
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (!std::isfinite(times[i])) {
            return std::unexpected(AnalysisError::invalid_input(
                fmt::format("Beat times must be finite, got {} at index {}", F32{times[i]}, i)));
        }
    }
    const std::size_t n = times.size();
    const float first = n == 0 ? 0.0f : times.front();
    const float last = n == 0 ? 0.0f : times.back();
    if (n <= 3) {
        return std::vector<TempoSegment>{{first, last, bpm, 0.5f, false}};
    }
    if (!(bpm > 1e-10f)) {
        return std::unexpected(
            AnalysisError::invalid_input(fmt::format("Invalid nominal BPM: {:.2}", F32{bpm})));
    }
    const float span = last - first;
    // Also catches a negative span, when the last time lies before the first.
    if (span < 2.0f) {
        return std::vector<TempoSegment>{{first, last, bpm, 0.8f, false}};
    }
    if (span > kMaxBeatSpanSeconds) {
        return std::unexpected(AnalysisError::invalid_input(fmt::format(
            "Beat times span {:.2} s, more than the limit of {} s", F32{span}, F32{kMaxBeatSpanSeconds})));
    }
    // A quarter of the span, held between 4 and 8 s, with half overlap: a 20 s span gives 5 s
    // windows starting 2.5 s apart. A 3 s span gets a 4 s window, which the min() below cuts at
    // the last beat.
    const float window = detail::clamp_to(0.25f * span, 4.0f, 8.0f);
    const float hop = window / 2.0f;
    const bool ascending = std::is_sorted(times.begin(), times.end());

    std::vector<TempoSegment> segments;
    std::vector<float> inside;
    for (float start = first; start < last; start += hop) {
        const float end = std::min(start + window, last);
        inside.clear();
        // Sorted times allow bisection. Otherwise the scan keeps input order, and
        // positive_intervals() drops the backward steps. Both branches include times exactly on
        // either window edge.
        if (ascending) {
            const auto lo = std::lower_bound(times.begin(), times.end(), start);
            const auto hi = std::upper_bound(lo, times.end(), end);
            inside.assign(lo, hi);
        } else {
            for (const float t : times) {
                if (t >= start && t <= end) {
                    inside.push_back(t);
                }
            }
        }
        // Three beats give two intervals, the fewest from which a spread can be measured.
        if (inside.size() <= 2) {
            continue;
        }
        const std::vector<float> intervals = positive_intervals(inside);
        if (intervals.empty()) {
            continue;
        }
        const float m = mean_of(intervals);
        const float s = std_dev(intervals, m);
        float measured = bpm;
        float cv = 0.0f;
        if (m > 1e-10f) {
            measured = 60.0f / m;
            cv = s / m;
        }
        // The score falls linearly from 1 at no spread to 0 at cv = 0.3. Intervals with mean 0.5 s
        // and deviation 0.06 s give cv = 0.12, hence a score of 0.6 and a false flag, which turns
        // true above 0.15.
        segments.push_back({start, end, measured, std::max(0.0f, 1.0f - std::min(cv / 0.3f, 1.0f)), cv > 0.15f});
    }
    if (segments.empty()) {
        segments.push_back({first, last, bpm, 0.8f, false});
    }
    return segments;
}

std::expected<std::pair<TimeSignature, float>, AnalysisError> detect_time_signature(std::span<const float> times,
                                                                                    float bpm) {
    if (times.size() < 8) {
        return std::pair{TimeSignature::FourFour, 0.5f};
    }
    if (!(bpm > 1e-10f)) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("Invalid BPM for time signature detection: {:.2}", F32{bpm})));
    }
    const std::vector<float> iv = positive_intervals(times);
    if (iv.empty()) {
        return std::pair{TimeSignature::FourFour, 0.5f};
    }
    const std::size_t m = iv.size();
    const float mu = mean_of(iv);
    // Equal gaps give 1, a deviation as large as the mean gives 0.5. All three candidates share
    // this value.
    const float reg = mu <= 1e-10f ? 0.5f : 1.0f / (std_dev(iv, mu) / mu + 1.0f);

    TimeSignature best = TimeSignature::FourFour;
    float best_score = 0.0f;
    bool have = false;
    for (const TimeSignature signature : {TimeSignature::FourFour, TimeSignature::ThreeFour, TimeSignature::SixEight}) {
        const std::size_t lag = beats_per_bar(signature);
        float score = 0.0f;
        // Gaps are compared lag apart, which leaves m - lag pairs; with m = 7 and lag = 4 there
        // are three. Without a single pair the score stays 0.
        if (m > lag) {
            float similarity = 0.0f;
            for (std::size_t k = 0; k + lag < m; ++k) {
                similarity += 1.0f / (std::fabs(iv[k] - iv[k + lag]) / mu + 1.0f);
            }
            score = std::min(0.3f * reg + 0.7f * similarity / static_cast<float>(m - lag), 1.0f);
        }
        // ">=": of equal scores the later signature wins.
        if (!have || score >= best_score) {
            best = signature;
            best_score = score;
            have = true;
        }
    }
    return std::pair{best, detail::clamp_to(best_score, 0.0f, 1.0f)};
}

// bpm is only checked and does not enter the result. A deviation of a quarter of the mean gives 1
// / 1.25 = 0.8; the value approaches 0 as the spread grows.
std::expected<float, AnalysisError> compute_beat_stability(std::span<const float> times, float bpm) {
    if (times.size() < 2) {
        return 0.0f;
    }
    if (bpm <= 0.0f) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("Invalid BPM for stability calculation: {:.2}", F32{bpm})));
    }
    const std::vector<float> iv = positive_intervals(times);
    if (iv.empty()) {
        return 0.0f;
    }
    const float mean = mean_of(iv);
    if (mean <= 1e-10f) {
        return 0.0f;
    }
    return 1.0f / (std_dev(iv, mean) / mean + 1.0f);
}

}  // namespace quorbel
