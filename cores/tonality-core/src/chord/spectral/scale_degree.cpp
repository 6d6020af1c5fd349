/*
 * Names a chord by its position in the key, as a degree digit followed by a quality suffix, such
 * as "2m". The root's distance above the tonic picks the digit from a table for the mode, and an
 * empty entry means no label.
 */
#include <array>
#include <string_view>

#include "tonality_core/chord_analyzer.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;

// Degree digit of each interval above the tonic; "" where the interval is
// off the key's scale.
constexpr std::array<std::string_view, 12> kMajorDegree = {"1", "", "2", "", "3", "4", "", "5", "", "6", "", "7"};
// The seventh degree sits 10 semitones up, so a root 11 above a minor tonic gets no label.
constexpr std::array<std::string_view, 12> kMinorDegree = {"1", "", "2", "3", "", "4", "", "5", "6", "", "7", ""};

// A quality not listed adds nothing, so its label is the bare digit, the same as for any other
// unlisted quality.
std::string_view degree_suffix(ChordQuality quality) {
    switch (quality) {
        case ChordQuality::Minor:
        case ChordQuality::Minor7:
        case ChordQuality::MinorMajor7:
        case ChordQuality::Minor6:
        case ChordQuality::Minor9: return "m";
        case ChordQuality::Diminished:
        case ChordQuality::Diminished7: return "dim";
        case ChordQuality::HalfDiminished7: return "m7b5";
        case ChordQuality::Dominant7Sus4: return "7sus4";
        case ChordQuality::Dominant7: return "7";
        case ChordQuality::Major7: return "maj7";
        default: return "";
    }
}

}  // namespace

std::optional<std::string> scale_degree_label(harmony_core::PitchClass root, ChordQuality quality,
                                              const KeySegment& segment) {
    if (quality == ChordQuality::NoChord || segment.mode == KeyMode::NoKey) {
        return std::nullopt;
    }
    // Adding 12 before the last modulo keeps the difference from going negative: root 2 over tonic
    // 9 gives (2 + 12 - 9) % 12 = 5, digit "4" in either mode.
    const std::size_t d = (root % 12 + 12 - segment.tonic % 12) % 12;
    const std::string_view digit = segment.mode == KeyMode::Major ? kMajorDegree[d] : kMinorDegree[d];
    if (digit.empty()) {
        return std::nullopt;
    }
    std::string label(digit);
    label += degree_suffix(quality);
    return label;
}

}  // namespace tonality_core
