// MidiNote: one note of a Standard MIDI File track, in file ticks, as the
// import delivers it and the export takes it. Plain value.
#pragma once

#include <cstdint>

namespace midi_core {

struct MidiNote {
    std::uint64_t start = 0;    // tick of the note on
    std::uint64_t end = 0;      // tick of the note off; the import may give end == start
    std::uint8_t key = 0;       // MIDI key number, 0..127
    std::uint8_t velocity = 0;  // velocity of the note on, 1..127

    friend bool operator==(const MidiNote&, const MidiNote&) = default;
};

}  // namespace midi_core
