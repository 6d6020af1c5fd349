#include <array>

#include "pcm_core/precondition.hpp"
#include "tonality_core/chord_template.hpp"

namespace tonality_core {
namespace {

struct ChordTemplate {
    std::array<ChordTone, 7> tones;
    std::size_t count;
};

// Indexed by the ChordQuality code. Root, third and fifth weigh most;
// sevenths 0.74..0.78; the sixth 0.68 and the added ninth 0.55 (0.42..0.45
// in the 11th and 13th chords, whose third and fifth are also a little
// lighter), so that an extension only wins when its tone is clearly there.
constexpr std::array<ChordTemplate, harmony_core::kChordQualityCount> kTemplates = {{
    {{{{0, 1.0F}, {4, 0.9F}, {7, 0.95F}}}, 3},                                              // Major
    {{{{0, 1.0F}, {3, 0.9F}, {7, 0.95F}}}, 3},                                              // Minor
    {{{{0, 1.0F}, {3, 0.9F}, {6, 0.9F}}}, 3},                                               // Diminished
    {{{{0, 1.0F}, {3, 0.9F}, {6, 0.9F}, {9, 0.76F}}}, 4},                                   // Diminished7
    {{{{0, 1.0F}, {3, 0.9F}, {6, 0.9F}, {10, 0.76F}}}, 4},                                  // HalfDiminished7
    {{{{0, 1.0F}, {4, 0.9F}, {8, 0.9F}}}, 3},                                               // Augmented
    {{{{0, 1.0F}, {2, 0.86F}, {7, 0.95F}}}, 3},                                             // Sus2
    {{{{0, 1.0F}, {5, 0.86F}, {7, 0.95F}}}, 3},                                             // Sus4
    {{{{0, 1.0F}, {5, 0.86F}, {7, 0.95F}, {10, 0.78F}}}, 4},                                // Dominant7Sus4
    {{{{0, 1.0F}, {4, 0.9F}, {7, 0.95F}, {10, 0.78F}}}, 4},                                 // Dominant7
    {{{{0, 1.0F}, {4, 0.9F}, {7, 0.95F}, {11, 0.78F}}}, 4},                                 // Major7
    {{{{0, 1.0F}, {3, 0.9F}, {7, 0.95F}, {10, 0.78F}}}, 4},                                 // Minor7
    {{{{0, 1.0F}, {3, 0.9F}, {7, 0.95F}, {11, 0.74F}}}, 4},                                 // MinorMajor7
    {{{{0, 1.0F}, {4, 0.9F}, {7, 0.95F}, {2, 0.55F}}}, 4},                                  // Add9
    {{{{0, 1.0F}, {4, 0.9F}, {7, 0.95F}, {9, 0.68F}}}, 4},                                  // Major6
    {{{{0, 1.0F}, {3, 0.9F}, {7, 0.95F}, {9, 0.68F}}}, 4},                                  // Minor6
    {{{{0, 1.0F}, {4, 0.9F}, {7, 0.95F}, {10, 0.78F}, {2, 0.55F}}}, 5},                     // Dominant9
    {{{{0, 1.0F}, {4, 0.9F}, {7, 0.95F}, {11, 0.78F}, {2, 0.55F}}}, 5},                     // Major9
    {{{{0, 1.0F}, {3, 0.9F}, {7, 0.95F}, {10, 0.78F}, {2, 0.55F}}}, 5},                     // Minor9
    {{{{0, 1.0F}, {4, 0.86F}, {7, 0.92F}, {10, 0.76F}, {2, 0.45F}, {5, 0.52F}}}, 6},        // Dominant11
    {{{{0, 1.0F}, {4, 0.86F}, {7, 0.92F}, {10, 0.76F}, {2, 0.42F}, {5, 0.46F}, {9, 0.52F}}}, 7},  // Dominant13
}};

}  // namespace

std::span<const ChordTone> chord_template(harmony_core::ChordQuality quality) {
    const auto code = static_cast<std::size_t>(quality);
    pcm_core::require(code < kTemplates.size(), "chord_template: not a chord quality");
    return {kTemplates[code].tones.data(), kTemplates[code].count};
}

}  // namespace tonality_core
