// ParsedChordQuality: the quality numbering that the chord-name parser
// reports and that the MusicXML harmony export keys its chord kinds by. It
// holds the same 21 qualities as ChordQuality 0..20 in a different code
// order, each with an interval set (semitones above the root, ascending;
// 14 = ninth, 17 = eleventh, 21 = thirteenth). Convert between the two
// numberings only with to_parsed_quality / to_chord_quality, which map
// member to member. All texts and lists are static; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "harmony_core/chord_quality.hpp"

namespace harmony_core {

enum class ParsedChordQuality : std::uint8_t {
    Major = 0,            // 0 4 7
    Minor = 1,            // 0 3 7
    Dominant7 = 2,        // 0 4 7 10
    Major7 = 3,           // 0 4 7 11
    Minor7 = 4,           // 0 3 7 10
    MinorMajor7 = 5,      // 0 3 7 11
    HalfDiminished7 = 6,  // 0 3 6 10
    Diminished7 = 7,      // 0 3 6 9
    Diminished = 8,       // 0 3 6
    Augmented = 9,        // 0 4 8
    Sus2 = 10,            // 0 2 7
    Sus4 = 11,            // 0 5 7
    Dominant7Sus4 = 12,   // 0 5 7 10
    Add9 = 13,            // 0 4 7 14
    Major6 = 14,          // 0 4 7 9
    Minor6 = 15,          // 0 3 7 9
    Dominant9 = 16,       // 0 4 7 10 14
    Major9 = 17,          // 0 4 7 11 14
    Minor9 = 18,          // 0 3 7 10 14
    Dominant11 = 19,      // 0 4 7 10 14 17
    Dominant13 = 20,      // 0 4 7 10 14 17 21
};

inline constexpr std::uint8_t kParsedChordQualityCount = 21;

// Suffix (same texts as quality_suffix of the same member) and interval set.
// A value outside 0..20 is a precondition failure.
std::string_view parsed_quality_suffix(ParsedChordQuality quality);
std::span<const std::uint8_t> parsed_quality_intervals(ParsedChordQuality quality);

// Same member in the other numbering; NoChord has no parsed counterpart.
std::optional<ParsedChordQuality> to_parsed_quality(ChordQuality quality);
ChordQuality to_chord_quality(ParsedChordQuality quality);

}  // namespace harmony_core
