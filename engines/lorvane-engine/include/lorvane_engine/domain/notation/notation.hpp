// Notation: the two-staff score of one project snapshot. A score model with
// one part ("P1", "Keyboard"; staff 1 treble, staff 2 bass) whose measure
// divisions equal the project's ticks per quarter, a timeline of measure
// slots in project ticks, and the project note shown by each note event.
//
// An immutable value rebuilt for every snapshot (build_notation); event ids
// start at 1 and are equal across builds of one project. Lookups allocate
// nothing; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "score_core/score_model.hpp"
#include "score_core/score_timeline.hpp"

namespace lorvane_engine {

// Which project note each note event shows. The note events of one note
// (its tied pieces) take consecutive ids, so the table keeps one run of ids
// per note: its size follows the notes, not the events, and rests cost
// nothing.
class NoteOfEvent {
public:
    // Event `event_id` shows note `note_id`. Events are added in increasing
    // id order.
    void add(std::uint64_t event_id, std::uint64_t note_id);
    // Room for this many runs (one per note) without growing.
    void reserve(std::size_t notes) { runs_.reserve(notes); }
    // The note an event shows; none for rests and ids no note event has.
    std::optional<std::uint64_t> at(std::uint64_t event_id) const;
    // The lowest event id that shows the note; none when no event does.
    std::optional<std::uint64_t> first_event_of(std::uint64_t note_id) const;

    friend bool operator==(const NoteOfEvent&, const NoteOfEvent&) = default;

private:
    struct Run {
        std::uint64_t first_event = 0;
        std::uint64_t end_event = 0;  // one past the last
        std::uint64_t note_id = 0;

        friend bool operator==(const Run&, const Run&) = default;
    };
    std::vector<Run> runs_;
};

struct Notation {
    score_core::ScoreModel score;
    // One slot per measure, start and end in project ticks.
    std::vector<score_core::TimelineMeasure> timeline;
    // The project note id each note event shows.
    NoteOfEvent note_of_event;

    // Given a project note id: the first note event (lowest event id) that
    // shows it, or none when the notation does not show that note. The
    // workspace uses it to find where a selected note stands.
    std::optional<std::uint64_t> find_note_item(std::uint64_t note_id) const;

    friend bool operator==(const Notation&, const Notation&) = default;
};

// The reverse lookup: the project note id a score event shows; none past the
// table or for an event that is not a note.
std::optional<std::uint64_t> notation_entry_at(const Notation& notation, std::uint64_t event_id);

struct TickLocation {
    std::uint64_t index = 0;   // 0-based timeline slot (measure index)
    std::uint64_t offset = 0;  // ticks from the slot's start; 0 before it

    friend bool operator==(const TickLocation&, const TickLocation&) = default;
};

// The first slot whose end tick is above the tick (binary search), with the
// offset from its start; none when every slot ends at or before the tick.
std::optional<TickLocation> notation_locate_tick(std::span<const score_core::TimelineMeasure> timeline,
                                                 std::uint64_t tick);

}  // namespace lorvane_engine
