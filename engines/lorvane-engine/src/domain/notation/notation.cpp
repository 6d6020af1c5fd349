/*
 * Maps score events back to the project notes they came from, and ticks to measures. Events are
 * stored as runs of consecutive ids that share a note, sorted by id, so looking up an event is a
 * binary search while looking up a note scans the runs.
 */
#include "lorvane_engine/domain/notation/notation.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace lorvane_engine {

// Ids must arrive in rising order. Events 0, 1, 2 of note 7 and then 3 of note 9 are kept as the
// runs [0, 3) and [3, 4).
void NoteOfEvent::add(std::uint64_t event_id, std::uint64_t note_id) {
    assert(runs_.empty() || event_id >= runs_.back().end_event);
    if (!runs_.empty() && runs_.back().end_event == event_id && runs_.back().note_id == note_id) {
        ++runs_.back().end_event;
        return;
    }
    runs_.push_back(Run{event_id, event_id + 1, note_id});
}

std::optional<std::uint64_t> NoteOfEvent::at(std::uint64_t event_id) const {
    const auto after = std::upper_bound(runs_.begin(), runs_.end(), event_id,
                                        [](std::uint64_t id, const Run& run) { return id < run.first_event; });
    // The candidate is the run before the first one that starts past the id; an id in a gap
    // between runs has no note.
    if (after == runs_.begin() || event_id >= std::prev(after)->end_event) {
        return std::nullopt;
    }
    return std::prev(after)->note_id;
}

std::optional<std::uint64_t> NoteOfEvent::first_event_of(std::uint64_t note_id) const {
    const auto run = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.note_id == note_id; });
    if (run == runs_.end()) {
        return std::nullopt;
    }
    return run->first_event;
}

std::optional<std::uint64_t> Notation::find_note_item(std::uint64_t note_id) const {
    return note_of_event.first_event_of(note_id);
}

std::optional<std::uint64_t> notation_entry_at(const Notation& notation, std::uint64_t event_id) {
    return notation.note_of_event.at(event_id);
}

std::optional<TickLocation> notation_locate_tick(std::span<const score_core::TimelineMeasure> timeline,
                                                 std::uint64_t tick) {
    const auto slot = std::upper_bound(timeline.begin(), timeline.end(), tick,
                                       [](std::uint64_t t, const score_core::TimelineMeasure& m) {
                                           return t < m.end_tick;
                                       });
    // A tick on a barline belongs to the measure starting there, and one before the first measure
    // gets offset 0 in it.
    if (slot == timeline.end()) {
        return std::nullopt;
    }
    const std::uint64_t offset = tick > slot->start_tick ? tick - slot->start_tick : 0;
    return TickLocation{static_cast<std::uint64_t>(slot - timeline.begin()), offset};
}

}  // namespace lorvane_engine
