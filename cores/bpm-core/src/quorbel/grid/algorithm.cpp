/*
 * Cleans, judges and, where needed, rebuilds the beat list of a recording, and cuts a recording
 * into segments. build_beat_grid filters and thins the incoming beats, scores them with
 * grid_regularity, and either keeps them or lays a uniform grid through the first usable beat.
 * That grid and uniform_beats both come from beats_from, which guards against periods too small
 * for float addition. Comparisons are often written negated so that NaN takes the rejecting
 * branch.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "bpm_core/beat_grid.hpp"
#include "quorbel/clamp01.hpp"

namespace bpm_core {
namespace {

using detail::clamp01;

void renumber(std::vector<GridBeat>& beats) {
    for (std::size_t i = 0; i < beats.size(); ++i) {
        beats[i].index = i;
    }
}

// Whether adding the period still moves a time as large as `duration`; if
// not, repeated addition would stall somewhere below it (and, before
// stalling, make up to 2^24 beats per doubling of the time).
bool period_advances(float period, float duration) {
    // Floats near 600 are about 0.00006 apart, so adding a period of 0.00001 leaves 600 unchanged
    // and the result is false. An infinite duration fails in the same way.
    return std::isfinite(period) && period > 0.0f && duration + period != duration;
}

// Beats at start, start + P, ... (repeated addition) while the time is at
// most `duration`. Empty when a step does not move the time; never more
// than (duration - start) / P + 2 beats, so a tiny period cannot run away.
std::vector<GridBeat> beats_from(float start, float period, float duration, float confidence) {
    std::vector<GridBeat> beats;
    if (!period_advances(period, duration) || !(start <= duration)) {
        return beats;
    }
    // For 2 s at a period of 0.5 s the limit is 6, while the loop makes 5 beats: 0, 0.5, 1, 1.5
    // and 2. The slack absorbs rounding in the repeated addition.
    const double limit = static_cast<double>(duration - start) / period + 2.0;
    const float c = clamp01(confidence);
    for (float t = start; t <= duration; t += period) {
        // Gives up with an empty list and not a partial one, so callers never receive a grid that
        // stops midway.
        if (static_cast<double>(beats.size()) >= limit || t + period == t) {
            return {};
        }
        beats.push_back(GridBeat{beats.size(), t, c});
    }
    return beats;
}

// True for lists of fewer than two beats. Equal times and NaN both count as a break in the order.
bool strictly_increasing(const std::vector<GridBeat>& beats) {
    for (std::size_t i = 1; i < beats.size(); ++i) {
        if (!(beats[i].time_s > beats[i - 1].time_s)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<GridBeat> uniform_beats(std::uint64_t sample_count, std::uint32_t sample_rate, float bpm,
                                    float confidence) {
    if (sample_rate == 0 || !(bpm > 0.0f)) {
        return {};
    }
    const float duration = static_cast<float>(sample_count) / static_cast<float>(sample_rate);
    return beats_from(0.0f, 60.0f / bpm, duration, confidence);
}

// Beats at 0, 0.5, 1.1 and 1.6 s with a period of 0.5 s deviate by 0, 0.2 and 0, so the result is
// about 0.93.
float grid_regularity(const std::vector<GridBeat>& beats, float period_s) {
    if (beats.size() < 3 || !(period_s > 0.0f)) {
        return beats.size() >= 2 ? 0.5f : 0.0f;
    }
    float sum = 0.0f;
    std::size_t count = 0;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        const float interval = beats[i].time_s - beats[i - 1].time_s;
        if (interval > 0.0f && std::isfinite(interval)) {
            // Capped at 1 per interval, so a single long gap weighs no more than one complete
            // miss.
            sum += std::min(std::fabs(interval - period_s) / period_s, 1.0f);
            ++count;
        }
    }
    if (count == 0) {
        return 0.0f;
    }
    return std::clamp(1.0f - sum / static_cast<float>(count), 0.0f, 1.0f);
}

BeatGrid build_beat_grid(std::vector<GridBeat> beats, std::uint64_t sample_count, std::uint32_t sample_rate,
                         bool corrected, float bpm, float confidence) {
    const float period = 60.0f / bpm;
    // The raw period is infinite or negative when bpm is not positive; this variant turns that
    // into 0 for the spacing, the scoring and the reported period.
    const float grid_period = bpm > 0.0f ? period : 0.0f;
    const float duration =
        sample_rate == 0 ? 0.0f : static_cast<float>(sample_count) / static_cast<float>(sample_rate);
    const std::size_t input_count = beats.size();

    // Judged on the raw input, before cleaning hides the evidence. Two equal times are enough to
    // rule out keeping the list.
    const bool disordered = !strictly_increasing(beats);

    std::vector<GridBeat> clean;
    clean.reserve(beats.size());
    for (GridBeat beat : beats) {
        if (std::isfinite(beat.time_s) && beat.time_s >= 0.0f) {
            beat.time_s = beat.time_s == 0.0f ? 0.0f : beat.time_s;  // -0 becomes 0
            clean.push_back(beat);
        }
    }
    // Non-finite times are gone by now, which the sort needs for a consistent order. Stability
    // means that among equal times the beat listed first survives the thinning.
    std::ranges::stable_sort(clean, {}, &GridBeat::time_s);

    // At 120 BPM this is 0.175 s. The 20 ms floor takes over for very short periods and when there
    // is no tempo.
    const float min_spacing = std::max(0.35f * grid_period, 0.02f);
    std::vector<GridBeat> kept;
    kept.reserve(clean.size());
    for (const GridBeat& beat : clean) {
        // Distance is measured from the last beat kept, not the last one seen: with 0.175 s, times
        // 0, 0.1 and 0.2 keep 0 and 0.2.
        if (kept.empty() || beat.time_s - kept.back().time_s >= min_spacing) {
            kept.push_back(beat);
        }
    }
    renumber(kept);
    const bool removed = kept.size() != input_count;
    const float r1 = grid_regularity(kept, grid_period);

    BeatGrid grid;
    // Two beats score 0.5 and so pass the threshold. Lost beats alone do not force a rebuild; they
    // are only noted as a repair.
    if (!disordered && !corrected && kept.size() >= 2 && r1 >= 0.15f) {
        grid.origin = "sanitized_quorbel_grid";
        if (removed) {
            grid.repair = "duplicate";
        }
        grid.beats = std::move(kept);
    } else {
        // The first matching reason names the repair, so a corrected tempo hides any disorder. The
        // last branch is reached when the cleaned beats were merely too irregular.
        if (corrected) {
            grid.repair = "corrected";
        } else if (kept.size() < 2) {
            grid.repair = "fallback";
        } else if (disordered) {
            grid.repair = "remap";
        } else if (removed) {
            grid.repair = "duplicate";
        } else {
            grid.repair = "fallback";
        }
        grid.origin = corrected ? "corrected_uniform_grid" : "fallback_uniform_grid";
        if (sample_rate != 0 && bpm > 0.0f && period_advances(period, duration)) {
            // The first kept beat sets the phase of the new grid. With a beat at 1.3 s and a
            // period of 0.5 s, the start moves back to 0.8 and then 0.3, and the grid runs on from
            // there.
            float start = kept.empty() ? 0.0f : std::min(kept.front().time_s, duration);
            // Step back by whole periods (repeated subtraction); at most as
            // many steps as periods fit before the anchor.
            const double limit = static_cast<double>(start) / period + 2.0;
            bool stuck = false;
            for (double steps = 0; start - period >= 0.0f; ++steps) {
                if (steps >= limit || start - period == start) {
                    stuck = true;
                    break;
                }
                start -= period;
            }
            // When stepping back stalled, the grid stays empty but keeps its origin and repair
            // labels.
            if (!stuck) {
                grid.beats = beats_from(start, period, duration, confidence);
            }
        }
    }

    grid.beat_period_s = grid_period;
    grid.first_beat_s = grid.beats.empty() ? 0.0f : grid.beats.front().time_s;
    // Scores the final beats, so a rebuilt grid reports its own regularity and not that of the
    // rejected input.
    grid.regularity = grid_regularity(grid.beats, grid_period);
    grid.repaired = grid.repair.has_value();
    grid.monotonic = strictly_increasing(grid.beats);
    return grid;
}

std::vector<TimeSegment> beat_segment_bounds(const BeatGrid* grid, float duration_s, float step_s) {
    std::vector<TimeSegment> segments;
    if (grid != nullptr && grid->beats.size() >= 2) {
        for (std::size_t i = 0; i + 1 < grid->beats.size(); ++i) {
            segments.emplace_back(grid->beats[i].time_s, grid->beats[i + 1].time_s);
        }
        const float last = grid->beats.back().time_s;
        if (duration_s - last > 0.05f) {
            segments.emplace_back(last, duration_s);
        }
        return segments;
    }
    // An infinite duration would never end the fixed-step walk.
    if (!(duration_s > 0.0f) || !std::isfinite(duration_s)) {
        return segments;
    }
    // fmax also turns a NaN step into 0.5.
    const float step = std::fmax(step_s, 0.5f);
    for (std::size_t i = 0;; ++i) {
        // Multiplying by the index keeps rounding errors from accumulating as they would with
        // repeated addition.
        const float t = static_cast<float>(i) * step;
        if (!(t < duration_s)) {
            break;
        }
        // The last segment is cut at the duration: 1.2 s in steps of 0.5 ends with (1.0, 1.2).
        segments.emplace_back(t, std::min(duration_s, t + step));
    }
    return segments;
}

}  // namespace bpm_core
