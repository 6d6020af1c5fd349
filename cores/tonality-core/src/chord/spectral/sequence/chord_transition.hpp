// Transition bonus of the chord sequence search, added when a path moves
// from a candidate of one frame to a candidate of the next: staying on a
// chord (or on no chord) +0.65, another quality on the same root -0.03,
// another root -0.026 x d / 6 for a circular root distance d of 1..6
// semitones, into or out of no chord -0.08.
#pragma once

#include <array>
#include <cstdlib>

#include "tonality_core/chord_candidate.hpp"

namespace tonality_core::detail {

inline constexpr float kStayBonus = 0.65F;
inline constexpr float kQualityChange = -0.03F;
inline constexpr float kNoChordChange = -0.08F;

// -0.026 x d / 6 for d = 0..6 (d = 0 unused).
inline constexpr std::array<float, 7> kRootStep = {
    -0.026F * 0.0F / 6.0F, -0.026F * 1.0F / 6.0F, -0.026F * 2.0F / 6.0F, -0.026F * 3.0F / 6.0F,
    -0.026F * 4.0F / 6.0F, -0.026F * 5.0F / 6.0F, -0.026F * 6.0F / 6.0F,
};

inline int root_distance(int a, int b) {
    const int d = std::abs(a % 12 - b % 12);
    return d < 12 - d ? d : 12 - d;
}

inline float transition_bonus(const ChordCandidate& previous, const ChordCandidate& current) {
    using harmony_core::ChordQuality;
    const bool previous_chord = previous.quality != ChordQuality::NoChord;
    const bool current_chord = current.quality != ChordQuality::NoChord;
    if (previous_chord != current_chord) {
        return kNoChordChange;
    }
    if (!current_chord) {
        return kStayBonus;
    }
    if (previous.root % 12 == current.root % 12) {
        return previous.quality == current.quality ? kStayBonus : kQualityChange;
    }
    return kRootStep[static_cast<std::size_t>(root_distance(previous.root, current.root))];
}

}  // namespace tonality_core::detail
