// The beat grid of a tempo analysis and its repair: cleaning a list of beat
// times of uncertain quality, measuring its regularity against the chosen
// tempo, replacing it by a uniform grid when it cannot be kept, and cutting
// a recording into beat (or fixed-step) segments. Times in seconds, tempi
// in BPM. The functions allocate their result lists only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bpm_core {

struct GridBeat {
    std::uint64_t index = 0;  // position in the list, renumbered whenever a list is rebuilt
    float time_s = 0.0f;
    float confidence = 0.0f;  // 0..1
};

struct BeatGrid {
    std::vector<GridBeat> beats;  // ascending in time
    // "sanitized_quorbel_grid", "fallback_uniform_grid" or "corrected_uniform_grid".
    std::string origin;
    // "duplicate", "remap", "corrected" or "fallback"; absent when the
    // cleaned input was kept unchanged.
    std::optional<std::string> repair;
    float beat_period_s = 0.0f;  // 60 / BPM for a positive BPM, else 0
    float first_beat_s = 0.0f;   // 0 for an empty grid
    float regularity = 0.0f;     // 0..1
    bool repaired = false;       // repair present
    bool monotonic = true;       // strictly increasing times
};

// (start, end) in seconds.
using TimeSegment = std::pair<float, float>;

// Cleans `beats` (drops non-finite and negative times, sorts, removes beats
// closer than max(0.35 x period, 20 ms)) and keeps them when they were in
// order, not `corrected`, at least two and regular enough; otherwise a
// uniform grid at `bpm` over sample_count / sample_rate seconds. A period
// that is not finite and positive, or too small to move a time as large as
// the duration, gives an empty uniform grid.
BeatGrid build_beat_grid(std::vector<GridBeat> beats, std::uint64_t sample_count, std::uint32_t sample_rate,
                         bool corrected, float bpm, float confidence);

// Beats at 0, P, 2P, ... (P = 60 / bpm, by repeated addition) up to and
// including the duration, each with `confidence` clamped to 0..1. Empty for
// rate 0, bpm <= 0, a period that is not finite and positive, or a step
// that does not change the time at the duration; at most duration / P + 2
// beats.
std::vector<GridBeat> uniform_beats(std::uint64_t sample_count, std::uint32_t sample_rate, float bpm,
                                    float confidence);

// 1 - mean relative deviation of the intervals from `period_s`, in 0..1;
// 0.5 for two beats (or any list of two or more when the period is not
// positive), 0 for fewer.
float grid_regularity(const std::vector<GridBeat>& beats, float period_s);

// Consecutive beat-to-beat segments of a grid of at least two beats (plus a
// tail to the duration when it is more than 50 ms long); otherwise segments
// of max(step, 0.5) s from 0 to a finite positive duration.
std::vector<TimeSegment> beat_segment_bounds(const BeatGrid* grid, float duration_s, float step_s);

}  // namespace bpm_core
