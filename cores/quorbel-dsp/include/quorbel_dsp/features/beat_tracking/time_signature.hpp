// The meter and steadiness measures over a list of beat times (seconds):
// detect_tempo_variation cuts the beats into half-overlapping windows and
// marks those whose tempo drifts; detect_time_signature picks 4/4, 3/4 or
// 6/8 from the periodicity of the beat intervals; compute_beat_stability
// maps the spread of the intervals into 0..1. "Intervals" are the positive
// differences of consecutive beat times. Pure; allocate only their results.
// Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"

namespace quorbel {

// Listed in the order that settles ties: a later value wins an equal score.
enum class TimeSignature : std::uint8_t { FourFour, ThreeFour, SixEight };

std::string_view time_signature_label(TimeSignature signature);  // "4/4", "3/4", "6/8"
std::uint32_t beats_per_bar(TimeSignature signature);            // 4, 3, 6

struct TempoSegment {
    float start = 0.0f;  // seconds
    float end = 0.0f;    // seconds
    float bpm = 0.0f;    // measured in the window, or the nominal tempo
    float confidence = 0.0f;
    bool variable = false;
};

// Beat times longer than this span (seconds) are refused: the window walk
// takes one step per half window, so the span bounds its work.
inline constexpr float kMaxBeatSpanSeconds = 86400.0f;

// Non-empty segment list for ascending beat times. Non-finite beat times
// and a span above kMaxBeatSpanSeconds fail with InvalidInput, as does a
// nominal BPM <= 1e-10 when more than three beats are given.
[[nodiscard]] std::expected<std::vector<TempoSegment>, AnalysisError> detect_tempo_variation(
    std::span<const float> beat_times, float bpm);

[[nodiscard]] std::expected<std::pair<TimeSignature, float>, AnalysisError> detect_time_signature(
    std::span<const float> beat_times, float bpm);

[[nodiscard]] std::expected<float, AnalysisError> compute_beat_stability(std::span<const float> beat_times,
                                                                         float bpm);

}  // namespace quorbel
