// MeasureAttributes: clefs, key, divisions, time signature and
// transposition of a measure, and the arithmetic on them.
//
// A default-constructed record is the default attributes: treble clef (G
// line 2) for staff 1 and bass clef (F line 4) for staff 2, C major, one
// division per quarter, 4/4, no transposition. Divisions and beat type of 0
// are read as 1 wherever they divide. Plain value; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "score_core/clef.hpp"

namespace score_core {

struct MeasureAttributes {
    std::vector<Clef> clefs = {Clef{ClefSign::G, 2, 0}, Clef{ClefSign::F, 4, 0}};  // staff 1 first
    std::uint8_t key_mode = 0;   // 0 major, 1 minor, other: no mode
    std::int8_t key_fifths = 0;  // positive counts sharps, negative flats
    std::uint16_t divisions = 1;  // division units per quarter note
    std::uint8_t beats = 4;
    std::uint8_t beat_type = 4;
    std::int8_t transpose_chromatic = 0;  // semitones, written to sounding
    std::int8_t transpose_octave = 0;

    friend bool operator==(const MeasureAttributes&, const MeasureAttributes&) = default;
};

struct MeasureLength {
    std::uint32_t quotient = 0;
    std::uint32_t remainder = 0;

    friend bool operator==(const MeasureLength&, const MeasureLength&) = default;
};

// 4 x max(divisions, 1) x beats / max(beat type, 1), in divisions.
MeasureLength measure_length(const MeasureAttributes& attributes);

// The number of staves shown: the clef count clamped to 1..8.
std::uint8_t score_lane_count(const MeasureAttributes& attributes);

// The clef of a 1-based staff (staff 0 counts as 1); default_clef() when the
// list has no such entry.
Clef clef_for_staff(const MeasureAttributes& attributes, std::uint8_t staff);

}  // namespace score_core
