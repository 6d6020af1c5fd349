// PianoPatch: the sound in which a document's notes are played back and
// rendered: the acoustic piano, the electric piano or the synth keys.
// Stored in the project document by name; do not rename the values.
#pragma once

#include <cstdint>

namespace lorvane_engine {

enum class PianoPatch : std::uint8_t { Acoustic, Electric, Synth };

}  // namespace lorvane_engine
