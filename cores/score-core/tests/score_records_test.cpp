/*
 * Checks the plain records of a score against hand-worked values: default measure attributes and
 * what is computed from them, event ids, event end times, stored notation entries and tempo
 * directions. Tests build their records in memory and many change fields step by step, so later
 * expectations rest on assignments made earlier in the same test. Edge cases sit beside the
 * ordinary ones: zero divisors, numbers at the top of their type, empty lists and text that is not
 * a number.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "score_core/measure_attributes.hpp"
#include "score_core/score_measure.hpp"
#include "score_core/score_model.hpp"
#include "score_core/tempo_direction.hpp"

namespace score_core {
namespace {

// Other tests lean on these defaults. A measure made from untouched attributes has two clefs and
// so two staves, and its single division per quarter must be overridden before durations such as
// 480 make sense.
TEST(MeasureAttributes, DefaultIsGrandStaffInCMajorFourFour) {
    const MeasureAttributes attributes;
    ASSERT_EQ(attributes.clefs.size(), 2u);
    EXPECT_EQ(attributes.clefs[0], (Clef{ClefSign::G, 2, 0}));
    EXPECT_EQ(attributes.clefs[1], (Clef{ClefSign::F, 4, 0}));
    EXPECT_EQ(attributes.divisions, 1);
    EXPECT_EQ(attributes.beats, 4);
    EXPECT_EQ(attributes.beat_type, 4);
    EXPECT_EQ(attributes.key_fifths, 0);
    EXPECT_EQ(attributes.key_mode, 0);
    MeasureAttributes other;
    other.clefs[1].octave_change = -1;
    EXPECT_NE(attributes, other);  // every clef byte counts
}

// The length is divisions x beats x 4 / beat_type, kept as a whole quotient and its remainder: 480
// x 6 x 4 = 11520, and 11520 / 8 gives 1440 with 0 left over.
TEST(MeasureAttributes, LengthLaneCountAndClefLookup) {
    MeasureAttributes attributes;
    attributes.divisions = 480;
    attributes.beats = 6;
    attributes.beat_type = 8;
    EXPECT_EQ(measure_length(attributes), (MeasureLength{1440, 0}));
    attributes.beat_type = 0;  // read as 1
    EXPECT_EQ(measure_length(attributes), (MeasureLength{11520, 0}));
    // One division per quarter is too coarse for 3/8, so the second member carries the remainder 4
    // instead of losing it.
    attributes.divisions = 1;
    attributes.beats = 3;
    attributes.beat_type = 8;
    EXPECT_EQ(measure_length(attributes), (MeasureLength{1, 4}));  // 12 / 8

    // Staff n reads clefs[n - 1]. Staff 0 is treated as staff 1, and a staff past the end of the
    // list gets the default clef.
    EXPECT_EQ(clef_for_staff(attributes, 0), attributes.clefs[0]);
    EXPECT_EQ(clef_for_staff(attributes, 1), attributes.clefs[0]);
    EXPECT_EQ(clef_for_staff(attributes, 2), attributes.clefs[1]);
    EXPECT_EQ(clef_for_staff(attributes, 3), default_clef());
    EXPECT_EQ(score_lane_count(attributes), 2);
    // The lane count follows the number of clefs but is held between 1 and 8, so an empty list
    // still gives one lane and twelve clefs give eight.
    attributes.clefs.clear();
    EXPECT_EQ(score_lane_count(attributes), 1);
    attributes.clefs.assign(12, default_clef());
    EXPECT_EQ(score_lane_count(attributes), 8);
}

TEST(ScoreModel, EventIdsStartAtOneAndSaturate) {
    ScoreModel score;
    EXPECT_EQ(score.next_event_id(), 1u);
    EXPECT_EQ(score.next_event_id(), 2u);
    // At the top of the range the counter stays put instead of wrapping to 0, so from here on the
    // same id is handed out again and ids are no longer unique.
    score.next_id = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(score.next_event_id(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(score.next_event_id(), std::numeric_limits<std::uint64_t>::max());
    const ScorePart part = ScorePart::create("P1", "Keyboard");
    EXPECT_EQ(part.id, "P1");
    EXPECT_EQ(part.midi_program, 0);
    EXPECT_TRUE(part.measures.empty());
}

TEST(ScoreEvent, EndsSaturateAndEventsEndTimeTakesTheLatest) {
    ScoreMeasure measure = ScoreMeasure::create("1", MeasureAttributes{});
    EXPECT_EQ(events_end_time(measure), 0u);
    NoteEvent note;
    note.start = 100;
    note.duration = 380;
    measure.events.emplace_back(note);
    RestEvent rest;
    rest.start = 0;
    rest.duration = 960;
    measure.events.emplace_back(rest);
    EXPECT_EQ(events_end_time(measure), 960u);
    // The list holds a copy of the note, so this change leaves the first event at 100 to 480. The
    // new start plus 380 would pass the 32-bit limit and is held at the maximum, which then
    // becomes the latest end in the measure.
    note.start = std::numeric_limits<std::uint32_t>::max() - 5;
    EXPECT_EQ(note_event_end(note), std::numeric_limits<std::uint32_t>::max());
    measure.events.emplace_back(note);
    EXPECT_EQ(events_end_time(measure), std::numeric_limits<std::uint32_t>::max());
}

// Entries are kept by event id and apply while their duration equals the one asked for. For id 7
// the stored name wins over the length: 480 at 480 divisions would otherwise spell a plain
// quarter, not a dotted eighth.
TEST(ScoreMeasure, NoteValueOfAnEventFollowsAnApplyingEntry) {
    MeasureAttributes attributes;
    attributes.divisions = 480;
    ScoreMeasure measure = ScoreMeasure::create("1", attributes);
    EventNotation named;
    named.duration = 480;
    named.type_name = "eighth";
    named.dots = 1;
    measure.event_notations[7] = named;
    EventNotation ratio;
    ratio.duration = 320;
    ratio.actual = 3;
    ratio.normal = 2;
    ratio.tuplet_marks.push_back(TupletMark{});
    measure.event_notations[8] = ratio;

    EXPECT_EQ(measure_event_note_value(measure, 7, 480), (NoteValue{"eighth", 1, 0, 0}));
    // After a duration change the entry no longer applies.
    EXPECT_EQ(measure_event_note_value(measure, 7, 960), (NoteValue{"half", 0, 0, 0}));
    // A stored 3:2 writes 320 as the plain value of 320 x 3 / 2 = 480.
    EXPECT_EQ(measure_event_note_value(measure, 8, 320), (NoteValue{"quarter", 0, 0, 0}));
    // Without an entry: plain first, then tuplet.
    EXPECT_EQ(measure_event_note_value(measure, 9, 160), (NoteValue{"eighth", 0, 3, 2}));
    // At 480 divisions 100 fits neither a plain nor a tuplet spelling, so there is no value to
    // return.
    EXPECT_EQ(measure_event_note_value(measure, 9, 100), std::nullopt);

    // The lookup hands back the entry's tuplet marks under the same duration rule: 320 matches,
    // 321 is off by one and fails, and id 1 has no entry at all.
    EXPECT_EQ(measure_lookup_entry(measure, 8, 320), std::optional(ratio.tuplet_marks));
    EXPECT_EQ(measure_lookup_entry(measure, 8, 321), std::nullopt);
    EXPECT_EQ(measure_lookup_entry(measure, 1, 320), std::nullopt);
}

// The tempo in quarters per minute is the number x the unit's length in quarters, x 1.5 for one
// dot or x 1.75 for two. A breve at 20 gives 8 x 20 = 160. Results out of range give nothing: a
// half at 1000 would be 2000, and a 16th at 2 would be 0.5.
TEST(TempoDirection, MetronomeTempoFromUnitNumberAndDots) {
    struct Row {
        const char* name;
        std::optional<std::string> unit;
        std::string per_minute;
        std::uint8_t dots;
        std::optional<float> tempo;
    };
    const std::vector<Row> rows = {
        {"quarter", "quarter", "120", 0, 120.0f},
        {"dotted quarter", "quarter", "60", 1, 90.0f},
        {"double-dotted half", "half", "40", 2, 140.0f},  // 2 x 40 x 1.75
        {"eighth", "eighth", "96.5", 0, 48.25f},
        {"half above 1000", "half", "1000", 0, std::nullopt},
        {"below 1", "16th", "2", 0, std::nullopt},
        {"not a number", "quarter", "abc", 0, std::nullopt},
        {"trailing text", "quarter", "120 bpm", 0, std::nullopt},
        {"empty text", "quarter", "", 0, std::nullopt},
        {"plus sign", "quarter", "+72", 0, 72.0f},
        {"infinite", "quarter", "inf", 0, std::nullopt},
        {"unknown unit", "crotchet", "120", 0, std::nullopt},
        {"no metronome", std::nullopt, "120", 0, std::nullopt},
        {"breve", "breve", "20", 0, 160.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempoDirection direction;
        direction.beat_unit = row.unit;
        direction.per_minute = row.per_minute;
        direction.beat_unit_dots = row.dots;
        // Exact comparison works because the expected tempos, such as 48.25, have exact binary
        // float forms.
        EXPECT_EQ(metronome_tempo(direction), row.tempo);
    }
}

TEST(TempoDirection, TempoChangePrefersSoundTempoAndShiftsByTheRightOffset) {
    TempoDirection direction;
    direction.beat_unit = "quarter";
    direction.per_minute = "100";
    direction.position = 480;
    EXPECT_EQ(direction_tempo_change(direction), (TempoChange{480, 100.0f}));
    direction.sound_tempo = 90.0f;
    direction.offset = -100;
    EXPECT_EQ(direction_tempo_change(direction), (TempoChange{480, 90.0f}));  // offset not for sound
    // With this flag the general offset moves the sound tempo too: 480 - 100 = 380. The sound's
    // own offset, set next, replaces it, and 480 - 1000 stops at 0.
    direction.offset_sound = true;
    EXPECT_EQ(direction_tempo_change(direction), (TempoChange{380, 90.0f}));
    direction.sound_offset = -1000;  // wins over the offset, clamped at 0
    EXPECT_EQ(direction_tempo_change(direction), (TempoChange{0, 90.0f}));
    direction.sound_tempo.reset();
    // per_minute still holds 100, but a number without a beat unit is no tempo, so with the sound
    // tempo gone nothing is left to report.
    direction.beat_unit.reset();
    EXPECT_EQ(direction_tempo_change(direction), std::nullopt);
}

}  // namespace
}  // namespace score_core
