#include <array>
#include <string>
#include <utility>

#include "harmony_core/pitch_class.hpp"
#include "pcm_core/precondition.hpp"
#include "text/accidental_signs.hpp"
#include "text/white_space.hpp"

namespace harmony_core {
namespace {

constexpr std::array<std::string_view, 12> kSharpNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                          "F#", "G",  "G#", "A",  "A#", "B"};

// Spellings in their normalised form (letter and accidental upper-case,
// "♭" written as "B", "♯" as "#"), with enharmonic spellings such as
// "CB" (C flat = B) and "E#" (= F).
constexpr std::array<std::pair<std::string_view, PitchClass>, 21> kSpellings = {{
    {"C", 0},  {"D", 2},  {"E", 4},   {"F", 5},  {"G", 7},  {"A", 9},  {"B", 11},
    {"B#", 0}, {"C#", 1}, {"DB", 1},  {"D#", 3}, {"EB", 3}, {"FB", 4}, {"E#", 5},
    {"F#", 6}, {"GB", 6}, {"G#", 8},  {"AB", 8}, {"A#", 10}, {"BB", 10}, {"CB", 11},
}};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view pitch_class_name(PitchClass pitch_class) {
    pcm_core::require(pitch_class < kSharpNames.size(), "pitch_class_name: pitch class out of range");
    return kSharpNames[pitch_class];
}

std::expected<PitchClass, HarmonyError> parse_pitch_class(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) {
        return std::unexpected(HarmonyError{HarmonyError::InvalidRoot{std::string(text)}});
    }
    // The first byte is upper-cased when it is an ASCII letter; a non-ASCII
    // first character never names a pitch, so it is copied as it is.
    std::string normalised(1, ascii_upper(trimmed.front()));
    for (std::size_t i = 1; i < trimmed.size();) {
        const std::string_view tail = trimmed.substr(i);
        if (tail.starts_with(kFlatSign)) {
            normalised.push_back('B');
            i += kFlatSign.size();
        } else if (tail.starts_with(kSharpSign)) {
            normalised.push_back('#');
            i += kSharpSign.size();
        } else {
            normalised.push_back(ascii_upper(trimmed[i]));
            ++i;
        }
    }
    for (const auto& [spelling, pitch_class] : kSpellings) {
        if (normalised == spelling) {
            return pitch_class;
        }
    }
    return std::unexpected(HarmonyError{HarmonyError::InvalidRoot{std::string(text)}});
}

}  // namespace harmony_core
