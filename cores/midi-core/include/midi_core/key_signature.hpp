// KeySignature: the key of a Standard MIDI File's key-signature meta event
// (type 0x59): sharps or flats and the mode. The import reads the file's
// first valid one; the export writes one at tick 0. Plain value.
#pragma once

#include <cstdint>

namespace midi_core {

struct KeySignature {
    static constexpr std::int8_t max_fifths = 7;

    std::int8_t fifths = 0;  // -7..7; negative counts flats
    bool minor = false;      // the file's mode byte: 0 major, 1 minor

    friend bool operator==(const KeySignature&, const KeySignature&) = default;
};

}  // namespace midi_core
