/*
 * Turns a quality code into its label suffix by indexing one static table, so the row order must
 * follow the enum values.
 */
#include "harmony_core/chord_quality.hpp"

#include <array>

#include "pcm_core/precondition.hpp"

namespace harmony_core {
namespace {

// Indexed by the ChordQuality code, NoChord last.
constexpr std::array<std::string_view, 22> kQualitySuffixes = {
    "",     "m",    "dim",   "dim7", "m7b5", "aug", "sus2", "sus4", "7sus4", "7",  "maj7",
    "m7",   "mMaj7", "add9", "6",    "m6",   "9",   "maj9", "m9",   "11",    "13", "",
};

}  // namespace

std::string_view quality_suffix(ChordQuality quality) {
    const auto code = static_cast<std::size_t>(quality);
    // NoChord (21) passes this check and reads the last, empty row; 22 is the first code refused.
    pcm_core::require(code < kQualitySuffixes.size(), "quality_suffix: chord quality code out of range");
    return kQualitySuffixes[code];
}

}  // namespace harmony_core
