// Note: one played note of a project, in project ticks. Plain value.
#pragma once

#include <cstdint>
#include <optional>

namespace lorvane_engine {

// The hand that plays a note; where hands follow the staff split, notes
// below the split pitch go to the left hand.
enum class NoteHand : std::uint8_t { Right, Left };

struct Note {
    std::uint64_t id = 0;     // 1 or more, unique in its project, below next_id
    std::uint64_t start = 0;  // first tick
    std::uint64_t end = 0;    // tick after the note; above start
    std::uint8_t pitch = 60;  // MIDI note number, 21 (A0) .. 108 (C8)
    std::uint8_t velocity = 100;  // 1..127
    NoteHand hand = NoteHand::Right;
    // The transcription's confidence, 0..1; absent for notes the user added
    // or re-timed. Compared by value, so a NaN equals nothing.
    std::optional<float> confidence;

    friend bool operator==(const Note&, const Note&) = default;
};

}  // namespace lorvane_engine
