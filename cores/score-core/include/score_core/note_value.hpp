// NoteValue: the written value of a duration (type name, dots and, for
// tuplet values, the ratio), and the spelling of durations in division
// units per quarter note.
//
// Plain values are whole to 64th with up to two dots; tuplet values use the
// ratios 3:2, 2:3, 5:4, 6:4, 7:4 and 9:8, tried only when no plain value
// fits. Pure functions on 64-bit integers; any thread. The type names are
// short texts (no heap allocation in practice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace score_core {

struct NoteValue {
    std::string type_name;      // "whole", "half", "quarter", "eighth", "16th", "32nd", "64th"
    std::uint8_t dots = 0;      // 0, 1 or 2
    std::uint16_t actual = 0;   // tuplet: notes played; 0 for a plain value
    std::uint16_t normal = 0;   // tuplet: in the time of; 0 for a plain value

    bool is_tuplet() const { return actual != 0 && normal != 0; }

    friend bool operator==(const NoteValue&, const NoteValue&) = default;
};

// The first plain value whose length is the duration: types from whole to
// 64th, each with no dot, one dot (3/2) and two dots (7/4). None when the
// duration or the divisions are 0, or nothing fits.
std::optional<NoteValue> spell_note_value(std::uint64_t duration, std::uint64_t divisions);
std::optional<NoteValue> spell_note_value_u16(std::uint32_t duration, std::uint16_t divisions);

// The tuplet spelling, only when the plain spelling finds nothing: for each
// ratio (actual, normal) in the order above, the types and dots as for
// plain values, matching duration x actual = normal x plain length.
std::optional<NoteValue> spell_tuplet_value(std::uint64_t duration, std::uint64_t divisions);

}  // namespace score_core
