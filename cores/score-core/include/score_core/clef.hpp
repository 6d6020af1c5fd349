// Clef: the clef of one staff (sign, staff line from the bottom, octave
// change). Plain value; any thread.
#pragma once

#include <cstdint>

namespace score_core {

// Stored codes, as the score model carries them; do not renumber.
enum class ClefSign : std::uint8_t { G = 0, F = 1, C = 2, Percussion = 3, Tab = 4, None = 5 };

struct Clef {
    ClefSign sign = ClefSign::G;
    std::uint8_t line = 2;
    std::int8_t octave_change = 0;

    friend bool operator==(const Clef&, const Clef&) = default;
};

// G on line 2 without octave change.
inline constexpr Clef default_clef() { return Clef{ClefSign::G, 2, 0}; }

}  // namespace score_core
