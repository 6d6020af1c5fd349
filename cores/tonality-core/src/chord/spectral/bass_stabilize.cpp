/*
 * Removes brief bass changes inside a stretch of one unchanged chord. Segments are grouped into
 * runs of equal root and quality, each run is split into sub-runs of equal bass, and a sub-run
 * that is not held long enough takes over the bass of a stable neighbour. Only the bass fields
 * change; times and chords stay as they are.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "evidence_smoothing.hpp"

namespace tonality_core::detail {
namespace {

using harmony_core::ChordQuality;
using harmony_core::kNoBass;

constexpr float kSlack = 1e-4F;      // seconds of rounding slack in the span tests
constexpr float kRepeatedHold = 0.75F;  // seconds of one bass over a run that make it held

struct SubRun {
    std::size_t first = 0;
    std::size_t end = 0;  // one past the last segment
    harmony_core::PitchClass bass = kNoBass;
    float duration = 0.0F;
};

// A gap in time ends a run even when the chord is the same, and NoChord never continues one.
bool continues_run(const ChordSegment& previous, const ChordSegment& next) {
    return next.quality != ChordQuality::NoChord && next.root == previous.root && next.quality == previous.quality &&
           next.start <= previous.end;
}

}  // namespace

void stabilize_bass(std::span<ChordSegment> segments, float x) {
    const float min_span = std::fmax(x, 0.4F);
    std::vector<SubRun> subs;
    std::size_t i = 0;
    while (i < segments.size()) {
        if (segments[i].quality == ChordQuality::NoChord) {
            ++i;
            continue;
        }
        std::size_t run_end = i + 1;
        while (run_end < segments.size() && continues_run(segments[run_end - 1], segments[run_end])) {
            ++run_end;
        }
        // Half the run's length, at most 0.75 s and at least x: with x = 0.2, a run of 1.2 s needs
        // 0.6 s and one of 3 s needs 0.75 s.
        const float hold =
            std::fmax(x, std::fmin((segments[run_end - 1].end - segments[i].start) * 0.5F, kRepeatedHold));

        subs.clear();
        for (std::size_t s = i; s < run_end;) {
            std::size_t e = s + 1;
            while (e < run_end && segments[e].bass == segments[s].bass) {
                ++e;
            }
            subs.push_back({s, e, segments[s].bass, segments[e - 1].end - segments[s].start});
            s = e;
        }
        // Seconds per bass over the run, counting only sub-runs of at least min_span, so that many
        // tiny fragments cannot add up to a held bass.
        std::array<float, 12> totals{};
        for (const SubRun& sub : subs) {
            if (sub.bass != kNoBass && sub.bass < 12 && sub.duration + kSlack >= min_span) {
                totals[sub.bass] += sub.duration;
            }
        }
        auto stable = [&](const SubRun& sub) {
            if (sub.duration + kSlack >= hold) {
                return true;
            }
            // A shorter bass is also stable if it returns often enough: two stretches of 0.45 s in
            // a 3 s run miss the 0.75 s hold singly but total 0.9 s.
            return sub.duration + kSlack >= min_span && sub.bass < 12 && totals[sub.bass] + kSlack >= kRepeatedHold;
        };
        // Seeded with the first stable bass, so unstable sub-runs at the start of the run take the
        // bass that follows them. If none is stable, the whole run ends up with kNoBass.
        harmony_core::PitchClass current = kNoBass;
        for (const SubRun& sub : subs) {
            if (stable(sub)) {
                current = sub.bass;
                break;
            }
        }
        for (const SubRun& sub : subs) {
            if (stable(sub)) {
                current = sub.bass;
            }
            for (std::size_t s = sub.first; s < sub.end; ++s) {
                segments[s].bass = current;
            }
        }
        i = run_end;
    }
}

}  // namespace tonality_core::detail
