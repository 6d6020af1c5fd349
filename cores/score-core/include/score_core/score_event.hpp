// ScoreEvent: one note or rest of a measure, and the readers of the fields
// both variants share.
//
// Times are division units from the measure start; staves count from 1;
// voice = staff + 2 x lane in the notation's numbering. Sums of start and
// duration saturate at the largest 32-bit value. Plain values; any thread.
//
// A long score holds millions of events, so an event is packed into 32
// bytes (a note's fields fill 24, the variant adds its tag): the slurs of a
// note, which few notes have, live in their measure (ScoreMeasure's
// event_slurs), and the tie flags share a byte.
#pragma once

#include <cstdint>
#include <variant>

#include "score_core/spelled_pitch.hpp"

namespace score_core {

inline constexpr std::uint8_t slur_stop = 0;
inline constexpr std::uint8_t slur_start = 1;

struct SlurMark {
    std::uint8_t kind = slur_start;  // 1 start, 0 stop
    std::uint8_t number = 1;         // pairs a start with its stop

    friend bool operator==(const SlurMark&, const SlurMark&) = default;
};

struct NoteEvent {
    std::uint64_t id = 0;
    std::uint32_t start = 0;
    std::uint32_t duration = 0;
    std::uint16_t voice = 1;
    bool tie_start : 1 = false;  // continues into a following note of the same pitch
    bool tie_stop : 1 = false;   // continues a preceding note of the same pitch
    SpelledPitch pitch;          // written pitch
    std::uint8_t staff = 1;
    std::uint8_t velocity = 100;  // MIDI velocity 0..127

    friend bool operator==(const NoteEvent&, const NoteEvent&) = default;
};

struct RestEvent {
    std::uint64_t id = 0;
    std::uint32_t start = 0;
    std::uint32_t duration = 0;
    std::uint16_t voice = 1;
    std::uint8_t staff = 1;

    friend bool operator==(const RestEvent&, const RestEvent&) = default;
};

using ScoreEvent = std::variant<NoteEvent, RestEvent>;

static_assert(sizeof(NoteEvent) == 24 && sizeof(ScoreEvent) == 32, "events are packed for long scores");

inline const NoteEvent* as_note(const ScoreEvent& event) { return std::get_if<NoteEvent>(&event); }
inline bool is_note(const ScoreEvent& event) { return std::holds_alternative<NoteEvent>(event); }

std::uint64_t event_id(const ScoreEvent& event);
std::uint32_t event_start(const ScoreEvent& event);
std::uint32_t event_duration(const ScoreEvent& event);
std::uint16_t event_voice(const ScoreEvent& event);
std::uint8_t event_staff(const ScoreEvent& event);

// start + duration, saturating.
std::uint32_t score_event_end(const ScoreEvent& event);
std::uint32_t note_event_end(const NoteEvent& event);

}  // namespace score_core
