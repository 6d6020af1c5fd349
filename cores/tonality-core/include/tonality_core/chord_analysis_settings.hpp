// ChordAnalysisSettings: the tuning knobs of the spectral chord analyzer.
// The defaults are the values the engine's chord recognition passes.
// A plain value; any thread.
#pragma once

#include <cstdint>

namespace tonality_core {

struct ChordAnalysisSettings {
    // Alternatives kept per segment: clamped to 1..8; the preview keeps
    // max(value, 1) candidates.
    std::uint64_t max_alternatives = 12;
    // Strength of the evidence smoothing across frames: a radius of
    // round(5 x smoothing) frames, clamped to 1..10.
    float smoothing = 1.0F;
    // Kept for the record's layout; no step of the analyzer reads it.
    float reserved_a = 0.25F;
    // Scales the reference score of the candidate confidences.
    float candidate_floor = 0.12F;
    // Frame RMS below which a frame is no chord; a side signal must be louder
    // than this to be blended.
    float min_level = 0.005F;
    // Shortest chord segment in seconds, used clamped to 0.18..0.45 (also by
    // the bass stabilisation).
    float min_duration = 0.5F;
    // Kept for the record's layout; no step of the analyzer reads it.
    float reserved_b = 0.018F;
    // Score penalty per chord tone beyond the triad.
    float extension_penalty = 0.012F;
};

}  // namespace tonality_core
