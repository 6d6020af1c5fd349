/*
 * Finds the tuplet groups among a run of events, both those marked outright and those implied by
 * ratios or durations. Marked spans are collected first; events outside them that have a tuplet
 * ratio then become candidates, sorted into lanes by staff and voice, and each lane is cut into
 * consecutive groups. Both kinds end up in one sorted list. A span's end is the onset of its last
 * event, not the time that event stops sounding, and the containment test relies on this.
 */
#include "score_core/tuplet_spans.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "score_core/note_value.hpp"

namespace score_core {

namespace {

// Equality also compares absent values, so two ratios match when the same sides are missing.
struct Ratio {
    std::optional<std::uint16_t> actual;
    std::optional<std::uint16_t> normal;

    friend bool operator==(const Ratio&, const Ratio&) = default;
};

struct Candidate {
    std::uint32_t start;
    std::uint32_t duration;
    Ratio ratio;
};

using OpenKey = std::tuple<std::uint16_t, std::uint8_t, std::uint8_t>;  // voice, staff, tuplet number
using LaneKey = std::tuple<std::uint8_t, std::uint16_t>;               // staff, voice

// Builds the start mark for a group that was inferred, carrying the group's own ratio.
TupletMark standard_mark(const Ratio& ratio) {
    return TupletMark{ratio.actual, ratio.normal, tuplet_start, true, 0, tuplet_show_actual, 1};
}

// Pass 1: spans between start and stop marks of one (voice, staff, number).
std::vector<TupletSpan> explicit_spans(std::span<const ScoreEvent> events,
                                       const std::map<std::uint64_t, EventNotation>& notations) {
    std::map<OpenKey, TupletSpan> open;
    std::vector<TupletSpan> spans;
    for (const ScoreEvent& event : events) {
        const auto entry = notations.find(event_id(event));
        if (entry == notations.end()) {
            continue;
        }
        for (const TupletMark& mark : entry->second.tuplet_marks) {
            const OpenKey key{event_voice(event), event_staff(event), mark.number};
            if (mark.type == tuplet_start) {
                TupletSpan span;
                // The mark's own ratio wins, and the event's notation fills in whichever side the
                // mark leaves out.
                span.actual = mark.actual ? mark.actual : entry->second.actual;
                span.normal = mark.normal ? mark.normal : entry->second.normal;
                span.start = event_start(event);
                span.end = event_start(event);
                span.mark = mark;
                span.voice = event_voice(event);
                span.staff = event_staff(event);
                // A second start with the same key replaces one still open, and the earlier one
                // yields no span.
                open.insert_or_assign(key, span);
            } else if (mark.type == tuplet_stop) {
                const auto started = open.find(key);
                if (started == open.end()) {
                    continue;
                }
                // A stop that lies before its start yields no span, but still closes the entry.
                // One on the same onset gives a span whose start and end are equal.
                if (event_start(event) >= started->second.start) {
                    started->second.end = event_start(event);
                    spans.push_back(started->second);
                }
                open.erase(started);
            }
        }
    }
    // Starts still open here have met no stop and are left out.
    return spans;
}

// Pass 2: the ratio an event would be grouped under, if any.
std::optional<Ratio> candidate_ratio(const ScoreEvent& event, const std::map<std::uint64_t, EventNotation>& notations,
                                     std::uint16_t divisions) {
    const auto entry = notations.find(event_id(event));
    // Notation counts only while its duration equals the event's; otherwise the ratio is worked
    // out from the duration alone, as if there were no notation.
    if (entry != notations.end() && entry->second.duration == event_duration(event)) {
        const EventNotation& notation = entry->second;
        // An event with marks of its own is left to the first pass, even if its marks formed no
        // span.
        if (notation.keep_out_of_tuplets || !notation.tuplet_marks.empty()) {
            return std::nullopt;
        }
        if (notation.actual.value_or(0) != 0 && notation.normal.value_or(0) != 0) {
            return Ratio{notation.actual, notation.normal};
        }
        // A named note type without a usable ratio is a plain value, so its duration is not tried
        // as a tuplet.
        if (notation.type_name) {
            return std::nullopt;
        }
    }
    if (const auto value = spell_tuplet_value(event_duration(event), divisions)) {
        return Ratio{value->actual, value->normal};
    }
    return std::nullopt;
}

// Both ends are inclusive, because the end is the onset of the last member: a span from 0 to 8
// holds the note that starts at 8.
bool inside_explicit(const std::vector<TupletSpan>& spans, const ScoreEvent& event) {
    return std::any_of(spans.begin(), spans.end(), [&](const TupletSpan& span) {
        return span.staff == event_staff(event) && span.voice == event_voice(event) &&
               span.start <= event_start(event) && span.end >= event_start(event);
    });
}

// Pass 3: runs of candidates of one ratio, each starting where the previous
// one ends, up to the ratio's number of notes; groups of one are dropped.
void group_lane(LaneKey lane, std::vector<Candidate>& candidates, std::vector<TupletSpan>& spans) {
    // The stable sort keeps chord notes in event order, so the first of them stands for the chord;
    // its ratio and duration decide, and the others are skipped.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
    std::optional<TupletSpan> group;
    std::uint32_t count = 0;
    std::uint32_t next_due = 0;
    const auto close = [&] {
        if (group && count >= 2) {
            spans.push_back(*group);
        }
        group.reset();
        count = 0;
    };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& candidate = candidates[i];
        if (i > 0 && candidates[i - 1].start == candidate.start) {
            continue;  // a further note of a chord
        }
        // A change of ratio, a gap or an overlap ends the run. With 3:2 notes of duration 4 at 0,
        // 4 and 8, next_due goes 4, 8, 12 and the span runs from 0 to 8.
        if (group && Ratio{group->actual, group->normal} == candidate.ratio && candidate.start == next_due) {
            ++count;
            group->end = candidate.start;
        } else {
            close();
            TupletSpan span;
            span.actual = candidate.ratio.actual;
            span.normal = candidate.ratio.normal;
            span.start = candidate.start;
            span.end = candidate.start;
            span.mark = standard_mark(candidate.ratio);
            span.staff = std::get<0>(lane);
            span.voice = std::get<1>(lane);
            group = span;
            count = 1;
        }
        constexpr std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
        // The sum stops at the maximum, since a wrapped value could match an early onset.
        next_due = candidate.duration > last - candidate.start ? last : candidate.start + candidate.duration;
        // A full group closes at once, so six even triplet notes make two groups of three. A run
        // that breaks off after two of three is still kept.
        if (group->actual && count >= *group->actual) {
            close();
        }
    }
    // The last run may be short of its full count and has not been closed inside the loop.
    close();
}

}  // namespace

std::vector<TupletSpan> collect_tuplet_spans(std::span<const ScoreEvent> events,
                                             const std::map<std::uint64_t, EventNotation>& notations,
                                             std::uint16_t divisions) {
    std::vector<TupletSpan> spans = explicit_spans(events, notations);
    const std::vector<TupletSpan> explicit_only = spans;

    std::map<LaneKey, std::vector<Candidate>> lanes;
    for (const ScoreEvent& event : events) {
        const auto ratio = candidate_ratio(event, notations, divisions);
        // Events inside a marked span are left out, so they don't get a second, inferred group.
        // The hole they leave also breaks a run that would otherwise pass over them.
        if (!ratio || inside_explicit(explicit_only, event)) {
            continue;
        }
        lanes[LaneKey{event_staff(event), event_voice(event)}].push_back(
            Candidate{event_start(event), event_duration(event), *ratio});
    }
    for (auto& [lane, candidates] : lanes) {
        group_lane(lane, candidates, spans);
    }

    // Spans equal in all four fields keep their earlier order: marked ones before inferred ones,
    // and inferred ones by voice.
    std::stable_sort(spans.begin(), spans.end(), [](const TupletSpan& a, const TupletSpan& b) {
        return std::tie(a.staff, a.start, a.end, a.mark.number) < std::tie(b.staff, b.start, b.end, b.mark.number);
    });
    return spans;
}

std::vector<TupletSpan> measure_group_events(const ScoreMeasure& measure) {
    return collect_tuplet_spans(measure.events, measure.event_notations, measure.attributes.divisions);
}

}  // namespace score_core
