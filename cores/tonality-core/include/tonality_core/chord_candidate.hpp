// ChordCandidate: one scored chord hypothesis of an analysis frame, and its
// emission, the value the chord sequence search and the ranking of
// alternatives use. A plain value; any thread.
#pragma once

#include "harmony_core/chord_quality.hpp"
#include "harmony_core/pitch_class.hpp"

namespace tonality_core {

struct ChordCandidate {
    float score = 0.0F;
    float confidence = 0.0F;  // 0..1
    harmony_core::ChordQuality quality = harmony_core::ChordQuality::NoChord;
    harmony_core::PitchClass root = 0;  // 0 in a no-chord candidate
};

// score + 0.18 x confidence for a chord, the score alone for NoChord.
inline float candidate_emission(const ChordCandidate& candidate) {
    if (candidate.quality == harmony_core::ChordQuality::NoChord) {
        return candidate.score;
    }
    return candidate.score + 0.18F * candidate.confidence;
}

}  // namespace tonality_core
