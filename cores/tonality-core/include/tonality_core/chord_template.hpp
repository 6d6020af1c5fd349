// Chord templates: for each ChordQuality 0..20 the chord tones as
// (interval above the root in semitones, weight) pairs, root first. Ninths,
// elevenths and thirteenths are folded into the octave (2, 5, 9), so the
// tone of interval v over root r is pitch class (r + v) mod 12. Templates
// hold 3 to 7 tones; the weights rate how much each tone identifies the
// chord (root 1.0, third or fifth 0.86..0.95, sevenths 0.74..0.78, added
// sixths, ninths, elevenths and thirteenths 0.42..0.68).
// One static table shared by the chord scorers; any thread may read it.
#pragma once

#include <cstdint>
#include <span>

#include "harmony_core/chord_quality.hpp"

namespace tonality_core {

struct ChordTone {
    std::uint8_t interval;  // 0..11
    float weight;
};

// Template of a chord quality, in table order. NoChord (or any value
// outside 0..20) is a precondition failure.
std::span<const ChordTone> chord_template(harmony_core::ChordQuality quality);

}  // namespace tonality_core
