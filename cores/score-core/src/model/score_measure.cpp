/*
 * Answers questions about one measure: when its content ends, which notation entry applies to an
 * event, and how a duration is written. The lookups all go through measure_entry_for, so an entry
 * counts only while its recorded duration still matches the event's. Spelling a duration prefers
 * that entry and otherwise works from the divisions alone.
 */
#include "score_core/score_measure.hpp"

#include <algorithm>
#include <utility>

namespace score_core {

ScoreMeasure ScoreMeasure::create(std::string number, MeasureAttributes attributes) {
    ScoreMeasure measure;
    measure.number = std::move(number);
    measure.attributes = std::move(attributes);
    return measure;
}

std::uint32_t events_end_time(const ScoreMeasure& measure) {
    std::uint32_t end = 0;
    // Every event is visited, since with several voices the last one in the list need not end
    // last.
    for (const ScoreEvent& event : measure.events) {
        end = std::max(end, score_event_end(event));
    }
    return end;
}

const EventNotation* measure_entry_for(const ScoreMeasure& measure, std::uint64_t event_id,
                                       std::uint32_t duration) {
    const auto entry = measure.event_notations.find(event_id);
    // An entry recorded for another duration is treated as absent, so a stale type or ratio is not
    // applied to a changed event.
    if (entry == measure.event_notations.end() || entry->second.duration != duration) {
        return nullptr;
    }
    return &entry->second;
}

std::optional<std::vector<TupletMark>> measure_lookup_entry(const ScoreMeasure& measure,
                                                            std::uint64_t event_id, std::uint32_t duration) {
    if (const EventNotation* entry = measure_entry_for(measure, event_id, duration)) {
        return entry->tuplet_marks;
    }
    return std::nullopt;
}

std::optional<NoteValue> measure_event_note_value(const ScoreMeasure& measure, std::uint64_t event_id,
                                                  std::uint32_t duration) {
    const std::uint64_t divisions = measure.attributes.divisions;
    if (const EventNotation* entry = measure_entry_for(measure, event_id, duration)) {
        if (entry->type_name) {
            return NoteValue{*entry->type_name, entry->dots, 0, 0};
        }
        // An absent half of the ratio counts as 0 and skips this branch. With 3:2 at 12 divisions,
        // duration 8 becomes 24 against 24, a quarter. A ratio that fits no plain value returns
        // none, without trying the spellings below.
        if (entry->actual.value_or(0) != 0 && entry->normal.value_or(0) != 0) {
            // A tuplet note of `duration` is written as the plain value of
            // duration x actual / normal.
            return spell_note_value(std::uint64_t{duration} * *entry->actual, *entry->normal * divisions);
        }
    }
    if (auto plain = spell_note_value(duration, divisions)) {
        return plain;
    }
    // Duration 4 at 12 divisions has no plain spelling, but as 3:2 it is an eighth.
    return spell_tuplet_value(duration, divisions);
}

}  // namespace score_core
