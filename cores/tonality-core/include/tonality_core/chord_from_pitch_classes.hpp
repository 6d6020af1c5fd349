// chord_from_pitch_classes: names the chord of a 12-bin pitch-class profile
// (weights, index 0 = C; need not be normalised) without any audio. Scores
// the 252 chord states against the chord templates and returns the best one
// with a confidence in 0..1 derived from its score, its margin over the
// runner-up and the minimum score, or no chord when the best score stays
// under the minimum. Does not fail or allocate; any thread.
#pragma once

#include <span>

#include "harmony_core/chord_quality.hpp"
#include "harmony_core/pitch_class.hpp"

namespace tonality_core {

struct PitchClassChord {
    harmony_core::PitchClass root = 0;
    // NoChord when the best score is under the minimum (root still set).
    harmony_core::ChordQuality quality = harmony_core::ChordQuality::NoChord;
    float confidence = 0.0F;  // 0..1; 0 for no chord
};

// The engine's harmony detection passes min_score 0.3.
PitchClassChord chord_from_pitch_classes(std::span<const float, 12> profile, float min_score);

}  // namespace tonality_core
