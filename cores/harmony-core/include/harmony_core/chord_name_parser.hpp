// The chord-name parser: reads a chord name as a person types it ("Bbmaj7",
// "C-7", "F#m7b5/E", "G7(b9)", "Cø7", "C6/9/E") into its root, bass,
// ParsedChordQuality, chord tones and canonical label.
//
// A fast stage knows the common spellings of the 21 basic qualities
// (letter case ignored, except that an upper-case "M", "M6", "M7" or "M9"
// means major); when it fails, a full stage cleans the text and reads any of
// its 81 suffixes (exact case) through its aliases. Only the full stage's
// errors are returned: HarmonyError InvalidRoot, InvalidChordName or
// UnsupportedChordQuality. Allocates the result; pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "harmony_core/harmony_error.hpp"
#include "harmony_core/parsed_chord_quality.hpp"
#include "harmony_core/pitch_class.hpp"

namespace harmony_core {

struct ParsedChord {
    // Sharp root name, suffix, and "/" with the sharp bass name when a bass
    // was written (also when it equals the root): "A#maj7", "C/C".
    std::string label;
    // Chord tones in semitones above the root, in the suffix's order; values
    // above 11 (9ths, 11ths, 13ths) are not folded.
    std::vector<std::uint8_t> intervals;
    PitchClass root = 0;
    PitchClass bass = kNoBass;
    ParsedChordQuality quality = ParsedChordQuality::Major;
};

[[nodiscard]] std::expected<ParsedChord, HarmonyError> parse_chord_name(std::string_view text);

// Root letter with its accidental, and everything after it (untrimmed).
struct RootSplit {
    std::string root;
    std::string rest;
};

// Trims white space; an empty text gives InvalidChordName (text as passed
// in), a first character other than A..G (any case) InvalidRoot (trimmed).
[[nodiscard]] std::expected<RootSplit, HarmonyError> split_root(std::string_view text);

}  // namespace harmony_core
