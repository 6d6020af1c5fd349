// chord_label: the label text of one chord as the project stores it, e.g.
// "C", "Am7/C", "A#mMaj7". Root and bass are spelt with sharps only; a bass
// equal to the root or kNoBass adds no slash. Allocates only the returned
// text. Any thread may call it.
#pragma once

#include <optional>
#include <string>

#include "harmony_core/chord_quality.hpp"
#include "harmony_core/pitch_class.hpp"

namespace harmony_core {

// root 0..11, bass 0..11 or kNoBass (other values are precondition
// failures); none for NoChord whatever the root and bass.
std::optional<std::string> chord_label(PitchClass root, ChordQuality quality, PitchClass bass);

}  // namespace harmony_core
