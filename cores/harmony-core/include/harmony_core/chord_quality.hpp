// ChordQuality: the chord quality code of the chord analyzer and of chord
// labels. Codes 0..20 are the 21 qualities (12 roots x 21 = 252 chord
// states); 21 is NoChord. The codes are stored with the project's chords and
// never renumbered. Suffixes are static texts. Any thread may call these.
#pragma once

#include <cstdint>
#include <string_view>

namespace harmony_core {

enum class ChordQuality : std::uint8_t {
    Major = 0,            // ""
    Minor = 1,            // "m"
    Diminished = 2,       // "dim"
    Diminished7 = 3,      // "dim7"
    HalfDiminished7 = 4,  // "m7b5"
    Augmented = 5,        // "aug"
    Sus2 = 6,             // "sus2"
    Sus4 = 7,             // "sus4"
    Dominant7Sus4 = 8,    // "7sus4"
    Dominant7 = 9,        // "7"
    Major7 = 10,          // "maj7"
    Minor7 = 11,          // "m7"
    MinorMajor7 = 12,     // "mMaj7"
    Add9 = 13,            // "add9"
    Major6 = 14,          // "6"
    Minor6 = 15,          // "m6"
    Dominant9 = 16,       // "9"
    Major9 = 17,          // "maj9"
    Minor9 = 18,          // "m9"
    Dominant11 = 19,      // "11"
    Dominant13 = 20,      // "13"
    NoChord = 21,         // "" (a no-chord segment has no label)
};

// Number of chord qualities, NoChord excluded.
inline constexpr std::uint8_t kChordQualityCount = 21;

// Text written after the root name in a label; Major and NoChord give "".
// A value outside 0..21 is a precondition failure.
std::string_view quality_suffix(ChordQuality quality);

}  // namespace harmony_core
