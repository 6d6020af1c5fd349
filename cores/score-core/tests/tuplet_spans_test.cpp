/*
 * Checks how events are gathered into tuplet spans, either from explicit start and stop marks or
 * by grouping neighbouring events of one ratio. The builders below make the events and the
 * expected spans; the cases pass events, notation entries by event id and the divisions to the
 * collector, and the last test goes through a whole measure. A span's end is the start of its last
 * event, not the time that event stops sounding, and the expected numbers rely on this.
 */
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "score_core/tuplet_spans.hpp"

namespace score_core {
namespace {

// The NoteEvent converts to a ScoreEvent on return. Pitch stays at its default, since these cases
// turn on time, staff, voice and spelling.
ScoreEvent note(std::uint64_t id, std::uint32_t start, std::uint32_t duration, std::uint8_t staff = 1,
                std::uint16_t voice = 1) {
    NoteEvent event;
    event.id = id;
    event.start = start;
    event.duration = duration;
    event.staff = staff;
    event.voice = voice;
    return event;
}

TupletMark standard(std::uint16_t actual, std::uint16_t normal) {
    return TupletMark{actual, normal, tuplet_start, true, 0, tuplet_show_actual, 1};
}

// The span expected from a 3:2 run without marks. TupletSpan takes voice before staff, the other
// way round from the parameters here.
TupletSpan inferred(std::uint32_t start, std::uint32_t end, std::uint8_t staff = 1, std::uint16_t voice = 1) {
    return TupletSpan{3, 2, start, end, standard(3, 2), voice, staff};
}

const std::map<std::uint64_t, EventNotation> no_notations;

TEST(TupletSpans, RunsOfOneRatioGroupUpToTheRatiosNumber) {
    struct Row {
        const char* name;
        std::vector<ScoreEvent> events;
        std::vector<TupletSpan> spans;
    };
    // At 480 divisions 160 is a triplet eighth. Three fill a 3:2 group, so five events give one
    // span over the first three and another over the remaining two, while a lone event gives none.
    // In the gap row the second event ends at 320 and the next starts at 400, which ends the run.
    const std::vector<Row> rows = {
        {"three triplet eighths and a fourth",
         {note(1, 0, 160), note(2, 160, 160), note(3, 320, 160), note(4, 480, 160), note(5, 640, 160)},
         {inferred(0, 320), inferred(480, 640)}},
        {"two triplets then a plain eighth", {note(1, 0, 160), note(2, 160, 160), note(3, 320, 240)}, {inferred(0, 160)}},
        {"a single triplet eighth", {note(1, 0, 160)}, {}},
        {"a gap breaks the run", {note(1, 0, 160), note(2, 160, 160), note(3, 400, 160)}, {inferred(0, 160)}},
        {"chord notes count once", {note(1, 0, 160), note(2, 0, 160), note(3, 160, 160), note(4, 320, 160)},
         {inferred(0, 320)}},
        {"staff 1 before staff 2",
         {note(1, 480, 160, 2, 2), note(2, 640, 160, 2, 2), note(3, 480, 160), note(4, 640, 160)},
         {inferred(480, 640, 1, 1), inferred(480, 640, 2, 2)}},
        {"other voices do not join", {note(1, 0, 160, 1, 1), note(2, 160, 160, 1, 3)}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(collect_tuplet_spans(row.events, no_notations, 480), row.spans);
    }
}

// The start and stop share number 2. The resulting span carries the start mark itself, with its
// own show_number, and the group that these three triplet eighths would form unmarked does not
// appear beside it.
TEST(TupletSpans, ExplicitMarksPairAndHideInferredGroups) {
    std::map<std::uint64_t, EventNotation> notations;
    TupletMark start = standard(3, 2);
    start.number = 2;
    start.show_number = tuplet_show_both;
    TupletMark stop = start;
    stop.type = tuplet_stop;
    notations[1] = EventNotation{160, {start}, std::nullopt, std::nullopt, std::nullopt, false, false, 0};
    notations[3] = EventNotation{160, {stop}, std::nullopt, std::nullopt, std::nullopt, false, false, 0};
    const std::vector<ScoreEvent> events = {note(1, 0, 160), note(2, 160, 160), note(3, 320, 160)};
    EXPECT_EQ(collect_tuplet_spans(events, notations, 480),
              (std::vector<TupletSpan>{TupletSpan{3, 2, 0, 320, start, 1, 1}}));

    // A stop before its start gives nothing; two starts keep the later one.
    std::map<std::uint64_t, EventNotation> backwards;
    // The entries are swapped, so the stop sits on the earlier event.
    backwards[1] = notations[3];
    backwards[3] = notations[1];
    EXPECT_TRUE(collect_tuplet_spans(std::vector<ScoreEvent>{note(1, 0, 480), note(3, 320, 480)}, backwards, 480).empty());
    std::map<std::uint64_t, EventNotation> restarted = notations;
    restarted[2] = notations[1];
    restarted[2].duration = 480;
    // 480 at 480 divisions is a plain quarter, so no group can be inferred and a span must come
    // from the marks. Entry 3 was stored for 160 yet its stop still closes the span: marks count
    // even when the duration no longer matches.
    const std::vector<ScoreEvent> plain = {note(1, 0, 480), note(2, 160, 480), note(3, 320, 480)};
    const auto spans = collect_tuplet_spans(plain, restarted, 480);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, 160u);
    EXPECT_EQ(spans[0].end, 320u);
}

TEST(TupletSpans, EntriesDecideForTheirOwnDurationOnly) {
    std::map<std::uint64_t, EventNotation> notations;
    // A type name without a ratio declares the event not to be a tuplet, although its duration
    // alone would spell as one.
    EventNotation named;
    named.duration = 160;
    named.type_name = "eighth";
    notations[1] = named;
    const std::vector<ScoreEvent> events = {note(1, 0, 160), note(2, 160, 160), note(3, 320, 160)};
    // Event 1 is kept out by its type name, so the run starts at 160.
    EXPECT_EQ(collect_tuplet_spans(events, notations, 480), (std::vector<TupletSpan>{inferred(160, 320)}));
    // After its duration changes the entry no longer applies.
    const std::vector<ScoreEvent> changed = {note(1, 0, 320), note(2, 320, 320)};
    notations[1].duration = 160;
    // 320 at 960 divisions is again a triplet eighth. The entry was stored for 160, so event 1 is
    // spelled from its duration and joins the run.
    EXPECT_EQ(collect_tuplet_spans(changed, notations, 960), (std::vector<TupletSpan>{inferred(0, 320)}));

    // A stored ratio makes plain durations candidates.
    std::map<std::uint64_t, EventNotation> stored;
    for (std::uint64_t id : {1, 2}) {
        EventNotation ratio;
        ratio.duration = 240;
        ratio.actual = 3;
        ratio.normal = 2;
        stored[id] = ratio;
    }
    // Divisions of 0 rule out spelling from the duration, so this span can come from nothing but
    // the stored ratios.
    EXPECT_EQ(collect_tuplet_spans(std::vector<ScoreEvent>{note(1, 0, 240), note(2, 240, 240)}, stored, 0),
              (std::vector<TupletSpan>{inferred(0, 240)}));
    // With divisions 0 nothing is spelled.
    EXPECT_TRUE(collect_tuplet_spans(events, no_notations, 0).empty());
}

// With no notation entries in the measure, the result hangs on its own divisions being used: 160
// is a triplet eighth at 480.
TEST(TupletSpans, MeasureGroupEventsUsesTheMeasuresDivisions) {
    MeasureAttributes attributes;
    attributes.divisions = 480;
    ScoreMeasure measure = ScoreMeasure::create("1", attributes);
    measure.events = {note(1, 0, 160), note(2, 160, 160)};
    EXPECT_EQ(measure_group_events(measure), (std::vector<TupletSpan>{inferred(0, 160)}));
}

}  // namespace
}  // namespace score_core
