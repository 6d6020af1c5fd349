// ScoreMeasure: one measure of a part (attributes, events of every staff
// and voice, tempo marks, barline marks, per-event display details), and
// the lookups on it.
//
// Times are division units from the measure start. Plain value with deep
// copies; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "score_core/event_notation.hpp"
#include "score_core/measure_attributes.hpp"
#include "score_core/note_value.hpp"
#include "score_core/score_event.hpp"
#include "score_core/tempo_direction.hpp"

namespace score_core {

// Ending (volta) codes.
inline constexpr std::uint8_t ending_left = 0;
inline constexpr std::uint8_t ending_right = 1;
inline constexpr std::uint8_t ending_start = 0;
inline constexpr std::uint8_t ending_stop = 1;
inline constexpr std::uint8_t ending_discontinue = 2;

struct MeasureEnding {
    std::vector<std::uint8_t> numbers;  // empty means ending 1
    std::uint8_t location = ending_left;
    std::uint8_t kind = ending_start;

    friend bool operator==(const MeasureEnding&, const MeasureEnding&) = default;
};

// Right barline styles: 0 regular, 1 light-light, 2 light-heavy,
// 3 heavy-light, 4 heavy-heavy, 5 dashed, 6 dotted, 7 short, 8 none.
inline constexpr std::uint8_t bar_style_regular = 0;

struct ScoreMeasure {
    std::string number;  // as shown, such as "12"
    MeasureAttributes attributes;
    std::vector<ScoreEvent> events;
    std::vector<MeasureEnding> endings;
    std::optional<std::uint8_t> repeat_backward;  // times
    bool repeat_forward_left = false;
    bool repeat_forward_right = false;
    std::uint8_t end_bar_style = bar_style_regular;
    std::vector<TempoDirection> directions;  // in time order
    // Written only when there are no directions.
    std::optional<float> tempo;
    std::map<std::uint64_t, EventNotation> event_notations;  // by event id
    // Slur starts and stops at notes of the measure, by event id, in the
    // order they are written.
    std::map<std::uint64_t, std::vector<SlurMark>> event_slurs;
    std::optional<bool> new_system;  // true: break before; false: explicitly none
    std::optional<bool> new_page;
    bool implicit = false;  // a shortened bar that does not count as full

    static ScoreMeasure create(std::string number, MeasureAttributes attributes);

    friend bool operator==(const ScoreMeasure&, const ScoreMeasure&) = default;
};

// The largest start + duration over the events (saturating); 0 without.
std::uint32_t events_end_time(const ScoreMeasure& measure);

// The entry of the event id when it belongs to that duration.
const EventNotation* measure_entry_for(const ScoreMeasure& measure, std::uint64_t event_id,
                                       std::uint32_t duration);

// The tuplet marks of the entry that belongs to that duration.
std::optional<std::vector<TupletMark>> measure_lookup_entry(const ScoreMeasure& measure,
                                                            std::uint64_t event_id, std::uint32_t duration);

// An applying entry's type name and dots; else its ratio (both present and
// non-zero) through spell_note_value(duration x actual, normal x divisions);
// else the plain and then the tuplet spelling of the duration.
std::optional<NoteValue> measure_event_note_value(const ScoreMeasure& measure, std::uint64_t event_id,
                                                  std::uint32_t duration);

}  // namespace score_core
