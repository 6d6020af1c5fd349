// Tuplet grouping of a measure: the stretches of a voice that carry a tuplet
// bracket or number, from explicit start/stop marks and from runs of
// tuplet-valued durations of one ratio (up to the ratio's number of notes).
//
// Times are division units from the measure start. Allocates the returned
// list; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "score_core/event_notation.hpp"
#include "score_core/score_event.hpp"
#include "score_core/score_measure.hpp"

namespace score_core {

struct TupletSpan {
    std::optional<std::uint16_t> actual;
    std::optional<std::uint16_t> normal;
    std::uint32_t start = 0;  // start of the first event
    std::uint32_t end = 0;    // start of the last event (or of the stop mark's event)
    TupletMark mark;          // the start mark, or the standard mark of an inferred group
    std::uint16_t voice = 1;
    std::uint8_t staff = 1;

    friend bool operator==(const TupletSpan&, const TupletSpan&) = default;
};

// Explicit spans then inferred spans, sorted stably by staff, start, end
// and mark number.
std::vector<TupletSpan> collect_tuplet_spans(std::span<const ScoreEvent> events,
                                             const std::map<std::uint64_t, EventNotation>& notations,
                                             std::uint16_t divisions);

// collect_tuplet_spans over the measure's events, notations and divisions.
std::vector<TupletSpan> measure_group_events(const ScoreMeasure& measure);

}  // namespace score_core
