/*
 * Feeds small projects to `build_notation` and checks the measures, tied note pieces, rests,
 * voices, spelling and tempo marks that come out, plus the lookups between project notes and score
 * events. A typical test fills a Project, calls `normalize`, builds the notation and filters a
 * measure through `notes_of` or `rests_of`. Most numbers are ticks: at 960 per quarter a 4/4
 * measure lasts 3840, and event positions count from the start of their measure, while the
 * timeline keeps project ticks. The last test compares `notation_size`, which counts without
 * building, with the built result.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "domain/notation/notation_steps.hpp"
#include "long_score_fixtures.hpp"
#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/domain/notation/notation_size.hpp"
#include "score_core/tie_links.hpp"

namespace lorvane_engine {
namespace {

using score_core::NoteEvent;
using score_core::RestEvent;
using score_core::ScoreEvent;
using score_core::ScoreMeasure;

// Returns copies, not pointers, so a caller may pass a measure of a temporary Notation, as in
// `notes_of(measures_of(build_notation(project))[0])`, and keep the result after that notation is
// gone.
std::vector<NoteEvent> notes_of(const ScoreMeasure& measure) {
    std::vector<NoteEvent> notes;
    for (const ScoreEvent& event : measure.events) {
        if (const NoteEvent* note = score_core::as_note(event)) {
            notes.push_back(*note);
        }
    }
    return notes;
}

std::vector<RestEvent> rests_of(const ScoreMeasure& measure) {
    std::vector<RestEvent> rests;
    for (const ScoreEvent& event : measure.events) {
        if (const auto* rest = std::get_if<RestEvent>(&event)) {
            rests.push_back(*rest);
        }
    }
    return rests;
}

// The reference points into `notation`, which must outlive it. A notation without parts makes
// `at(0)` throw instead of reading out of range.
const std::vector<ScoreMeasure>& measures_of(const Notation& notation) { return notation.score.parts.at(0).measures; }

Project project_with_meter(std::uint8_t beats, std::uint8_t unit, std::uint64_t end_tick) {
    Project project = Project::create("Test");
    project.clock = TempoClock::single_tempo(beats, unit, 120.0f);
    project.end_tick = end_tick;
    return project;
}

// The confidence value is what marks a note as transcribed; a note without one counts as entered
// by hand, and the chord test below relies on that difference.
void add_transcribed(Project& project, std::uint64_t start, std::uint64_t end, std::uint8_t pitch) {
    Note note;
    note.start = start;
    note.end = end;
    note.pitch = pitch;
    note.confidence = 0.9f;
    project.add_note(note);
}

TEST(BuildNotation, EmptyProjectHasTwoWholeMeasureRestsPerMeasure) {
    const Project project = Project::create("Empty");
    const Notation notation = build_notation(project);
    ASSERT_EQ(notation.score.parts.size(), 1u);
    const score_core::ScorePart& part = notation.score.parts[0];
    EXPECT_EQ(part.id, "P1");
    EXPECT_EQ(part.name, "Keyboard");
    ASSERT_EQ(part.measures.size(), 8u);  // 32 quarters of 4/4
    for (std::size_t i = 0; i < part.measures.size(); ++i) {
        SCOPED_TRACE(i);
        const ScoreMeasure& measure = part.measures[i];
        EXPECT_EQ(measure.number, std::to_string(i + 1));
        EXPECT_EQ(measure.attributes.divisions, 960);
        EXPECT_EQ(measure.attributes.clefs, score_core::MeasureAttributes{}.clefs);
        EXPECT_EQ(measure.new_system, i == 4 ? std::optional(true) : std::nullopt);
        EXPECT_FALSE(measure.implicit);
        // Ids run through the whole part, two per empty measure: index 3 holds rests 7 and 8. The
        // last two numbers put one rest on staff 1 in voice 1 and the other on staff 2 in voice 2.
        const std::vector<RestEvent> expected = {{2 * i + 1, 0, 3840, 1, 1}, {2 * i + 2, 0, 3840, 2, 2}};
        EXPECT_EQ(rests_of(measure), expected);
        EXPECT_EQ(measure.events.size(), 2u);
        EXPECT_EQ(notation.timeline[i].start_tick, 3840 * i);
        EXPECT_EQ(notation.timeline[i].end_tick, 3840 * (i + 1));
    }
    ASSERT_EQ(part.measures[0].directions.size(), 1u);
    const score_core::TempoDirection& tempo = part.measures[0].directions[0];
    EXPECT_EQ(tempo.beat_unit, "quarter");
    EXPECT_EQ(tempo.per_minute, "120.0");
    EXPECT_EQ(tempo.sound_tempo, 120.0f);
    EXPECT_EQ(tempo.position, 0u);
    EXPECT_TRUE(part.measures[1].directions.empty());
    // Event 1 exists here but is a rest, and the lookup takes a note id, so nothing is found.
    EXPECT_EQ(notation.find_note_item(1), std::nullopt);
    EXPECT_EQ(build_notation(project), notation);  // deterministic
}

TEST(BuildNotation, UnnotatableMeasureLengthsKeepOneRest) {
    // 5/8 at 960 ticks per quarter: 2400 ticks, no single note value.
    const Notation notation = build_notation(project_with_meter(5, 8, 4800));
    // 4800 ticks hold two measures of 2400. Each staff keeps a single rest for the full length,
    // although a note of that length would have to be cut into tied values.
    ASSERT_EQ(measures_of(notation).size(), 2u);
    EXPECT_EQ(rests_of(measures_of(notation)[0]),
              (std::vector<RestEvent>{{1, 0, 2400, 1, 1}, {2, 0, 2400, 2, 2}}));
    EXPECT_EQ(measures_of(notation)[0].attributes.beats, 5);
    EXPECT_EQ(measures_of(notation)[0].attributes.beat_type, 8);
}

TEST(BuildNotation, NotesAcrossABarlineBecomeTiedPiecesAndGapsRests) {
    Project project = Project::create("Tie");
    // The barline at 3840 cuts the 1440 ticks into 480 before it and 960 after it. The returned id
    // is what the lookups below must lead back to.
    const std::uint64_t id = project.add_note_with(3360, 4800, 64, NoteHand::Right, 90);
    project.normalize();
    const Notation notation = build_notation(project);
    const auto first = notes_of(measures_of(notation)[0]);
    const auto second = notes_of(measures_of(notation)[1]);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].start, 3360u);
    EXPECT_EQ(first[0].duration, 480u);
    EXPECT_TRUE(first[0].tie_start);
    EXPECT_FALSE(first[0].tie_stop);
    EXPECT_EQ(second[0].start, 0u);
    EXPECT_EQ(second[0].duration, 960u);
    EXPECT_TRUE(second[0].tie_stop);
    EXPECT_FALSE(second[0].tie_start);
    EXPECT_EQ(first[0].velocity, 90);
    EXPECT_EQ(first[0].pitch, (score_core::SpelledPitch{score_core::step_e, 0, 4}));
    // The first of the two pieces is where the note stands.
    EXPECT_EQ(notation.find_note_item(id), first[0].id);
    EXPECT_EQ(notation_entry_at(notation, first[0].id), id);
    EXPECT_EQ(notation_entry_at(notation, second[0].id), id);
    // The staff view's tie matching joins the two pieces across the barline.
    EXPECT_EQ(score_core::collect_tie_links(notation.score.parts[0], notation.timeline),
              (std::vector<score_core::TieLink>{{0, first[0].id, 1, second[0].id}}));

    // Staff 1 voice 1 before the note: one double-dotted half (3360);
    // after the tied quarter the rest of bar 2 is a dotted half. Staff 2 is
    // empty.
    const auto rests = rests_of(measures_of(notation)[0]);
    // Rest ids start at 3 and continue into the next measure, which leaves 1 and 2 to the two note
    // pieces: notes are numbered before rests, over the whole part.
    EXPECT_EQ(rests, (std::vector<RestEvent>{{3, 0, 3360, 1, 1}, {4, 0, 3840, 2, 2}}));
    EXPECT_EQ(rests_of(measures_of(notation)[1]),
              (std::vector<RestEvent>{{5, 960, 2880, 1, 1}, {6, 0, 3840, 2, 2}}));
    EXPECT_EQ(notation_entry_at(notation, rests[0].id), std::nullopt);
    EXPECT_EQ(notation_entry_at(notation, 999), std::nullopt);
    EXPECT_EQ(notation.find_note_item(id + 1), std::nullopt);  // a note the notation does not show
}

// The table keeps runs of consecutive event ids: an id between runs, before
// the first or after the last shows no note, and a note met again after
// another note starts a new run.
TEST(NoteOfEvent, RunsOfConsecutiveIds) {
    NoteOfEvent table;
    // Events are added in ascending order. The five entries form three runs: 3 to 4 for note 10, 6
    // for note 11, and 7 to 8 for note 10 again. Event 5 is the gap.
    for (const auto& [event, note] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {3, 10}, {4, 10}, {6, 11}, {7, 10}, {8, 10}}) {
        table.add(event, note);
    }
    const std::pair<std::uint64_t, std::optional<std::uint64_t>> expected[] = {
        {0, std::nullopt}, {2, std::nullopt}, {3, 10}, {4, 10}, {5, std::nullopt},
        {6, 11},           {7, 10},           {8, 10}, {9, std::nullopt}};
    for (const auto& [event, note] : expected) {
        SCOPED_TRACE(event);
        EXPECT_EQ(table.at(event), note);
    }
    // Note 10 owns two runs, starting at 3 and 7; the answer must be the start of the earlier one.
    EXPECT_EQ(table.first_event_of(10), 3u);
    EXPECT_EQ(table.first_event_of(11), 6u);
    EXPECT_EQ(table.first_event_of(12), std::nullopt);
    EXPECT_EQ(NoteOfEvent().at(1), std::nullopt);
}

// Every note event maps back to a note of its pitch and staff, rests and
// ids past the events to none, and each note's first event is the lowest
// id that shows it, in a score whose notes are cut into many tied pieces.
TEST(BuildNotation, EveryEventMapsBackToItsNote) {
    Project project = Project::create("Map");
    project.end_tick = 6 * 3840;
    project.add_note_with(0, 6 * 3840, 72, NoteHand::Right, 80);  // held through every measure
    // Crosses the barlines at 3840 and 7680, so it appears in three measures while the right-hand
    // note above is also being cut.
    project.add_note_with(1000, 9000, 40, NoteHand::Left, 70);
    project.add_note_with(100, 2000, 76, NoteHand::Right, 60);  // pieces of odd lengths in one measure
    project.add_note_with(7680, 7920, 43, NoteHand::Left, 90);
    // Only 40 ticks lie before the barline at 3840 and 160 after it, so short pieces occur on both
    // sides.
    project.add_note_with(3800, 4000, 79, NoteHand::Right, 100);
    project.normalize();
    const Notation notation = build_notation(project);
    std::uint64_t largest_id = 0;
    // Indexed like `project.notes`, so it has to be sized and filled after `normalize`, when the
    // order of the notes is settled.
    std::vector<std::optional<std::uint64_t>> first_event(project.notes.size());
    for (const ScoreMeasure& measure : measures_of(notation)) {
        for (const ScoreEvent& event : measure.events) {
            const std::uint64_t id = score_core::event_id(event);
            largest_id = std::max(largest_id, id);
            const NoteEvent* piece = score_core::as_note(event);
            const std::optional<std::uint64_t> note_id = notation_entry_at(notation, id);
            if (piece == nullptr) {
                EXPECT_EQ(note_id, std::nullopt) << "rest " << id;
                continue;
            }
            // ASSERT rather than EXPECT: the search below dereferences `note_id`, and the checks
            // after it dereference the iterator that the search returns.
            ASSERT_TRUE(note_id) << "note event " << id;
            const auto note = std::find_if(project.notes.begin(), project.notes.end(),
                                           [&](const Note& n) { return n.id == *note_id; });
            ASSERT_NE(note, project.notes.end());
            EXPECT_EQ(score_core::spelled_midi_key(piece->pitch), note->pitch) << "event " << id;
            EXPECT_EQ(piece->staff, note->hand == NoteHand::Right ? 1 : 2) << "event " << id;
            auto& first = first_event[static_cast<std::size_t>(note - project.notes.begin())];
            // Keeps the lowest id seen for the note; `value_or(id)` lets the first piece set the
            // value. The minimum is taken here so that the expected answer does not depend on the
            // order of events within a measure.
            first = std::min(first.value_or(id), id);
        }
    }
    // Ids are tracked over notes and rests alike, so one past the largest is certain to belong to
    // no event.
    EXPECT_EQ(notation_entry_at(notation, largest_id + 1), std::nullopt);
    for (std::size_t i = 0; i < project.notes.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(first_event[i]);
        EXPECT_EQ(notation.find_note_item(project.notes[i].id), first_event[i]);
    }
}

TEST(BuildNotation, FiveQuartersInSixFourAreAWholeTiedToAQuarter) {
    Project project = project_with_meter(6, 4, 5760);
    // 4800 ticks fit inside the 5760 of the measure, so the cut comes from the note value and not
    // from a barline: 3840 + 960, longest piece first.
    project.add_note_with(0, 4800, 60, NoteHand::Right, 100);
    const Notation notation = build_notation(project);
    const auto notes = notes_of(measures_of(notation)[0]);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].duration, 3840u);
    EXPECT_TRUE(notes[0].tie_start);
    EXPECT_EQ(notes[1].start, 3840u);
    EXPECT_EQ(notes[1].duration, 960u);
    EXPECT_TRUE(notes[1].tie_stop);
}

TEST(BuildNotation, TranscribedChordsEndTogetherHandEnteredOnesKeepTheirEnds) {
    struct Row {
        const char* name;
        bool hand_entered_member;
        std::optional<std::uint64_t> next_chord;
        std::vector<std::uint32_t> durations;  // in pitch order 60, 64, 67
        std::vector<std::uint16_t> voices;
    };
    // The members start together and end at 960, 1440 and 1200. Transcribed, they share the end
    // 1200, or 960 when the next chord starts there. With one member entered by hand the ends stay
    // apart, so the notes need separate voices: the longest gets 1, the next 3, the shortest 5.
    const std::vector<Row> rows = {
        {"transcribed", false, std::nullopt, {1200, 1200, 1200}, {1, 1, 1}},
        {"transcribed, next chord earlier", false, 960, {960, 960, 960}, {1, 1, 1}},
        {"one note by hand", true, std::nullopt, {960, 1440, 1200}, {5, 1, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project project = Project::create("Chord");
        add_transcribed(project, 0, 960, 60);
        add_transcribed(project, 0, 1440, 64);
        add_transcribed(project, 0, 1200, 67);
        if (row.hand_entered_member) {
            // Dropping the confidence of one member is enough to switch off the common end for the
            // whole chord, including the two that stay transcribed.
            project.notes[0].confidence.reset();
        }
        if (row.next_chord) {
            // Pitch 72 is not among the keys summed below, so this note affects the result solely
            // through its start.
            add_transcribed(project, *row.next_chord, *row.next_chord + 480, 72);
        }
        project.normalize();
        const auto notes = notes_of(measures_of(build_notation(project))[0]);
        for (std::size_t i = 0; i < 3; ++i) {
            // A note's end is the sum of its tied pieces (1200 ticks is a
            // quarter tied to a sixteenth); every piece keeps the voice.
            const int key = std::vector<int>{60, 64, 67}[i];
            // The chord starts at 0, so the running total is also the start that the next tied
            // piece must have. For 1200 the pieces are 960 at 0 and 240 at 960; a gap or an
            // overlap fails the start check.
            std::uint32_t total = 0;
            for (const NoteEvent& n : notes) {
                if (score_core::spelled_midi_key(n.pitch) == key) {
                    EXPECT_EQ(n.start, total) << "pitch index " << i;
                    EXPECT_EQ(n.voice, row.voices[i]) << "pitch index " << i;
                    total += n.duration;
                }
            }
            EXPECT_EQ(total, row.durations[i]) << "pitch index " << i;
        }
    }
}

TEST(BuildNotation, OverlappingMelodiesTakeVoicesPerStaff) {
    Project project = Project::create("Voices");
    // Staff 1 numbers its voices 1, 3, 5 and staff 2 starts with 2. The second note begins at 960
    // while the first sounds until 1920, so it moves to voice 3; the third starts exactly at 1920
    // and may reuse voice 1, because an end does not overlap a start at the same tick.
    project.add_note_with(0, 1920, 72, NoteHand::Right, 100);
    project.add_note_with(960, 2880, 76, NoteHand::Right, 100);
    project.add_note_with(1920, 2880, 74, NoteHand::Right, 100);  // lane 0 is free again at 1920
    project.add_note_with(0, 960, 48, NoteHand::Left, 100);
    project.normalize();
    const auto notes = notes_of(measures_of(build_notation(project))[0]);
    ASSERT_EQ(notes.size(), 4u);
    // Staff 1 first, in sorted note order, then staff 2.
    EXPECT_EQ(notes[0].voice, 1);
    EXPECT_EQ(notes[1].voice, 3);
    EXPECT_EQ(notes[2].voice, 1);
    EXPECT_EQ(notes[3].voice, 2);
    EXPECT_EQ(notes[3].staff, 2);
    // Voice 3 gets rests around its note; voice 4 does not exist.
    const auto rests = rests_of(measures_of(build_notation(project))[0]);
    EXPECT_TRUE(std::any_of(rests.begin(), rests.end(), [](const RestEvent& r) { return r.voice == 3 && r.start == 0; }));
    // Voice 4 would be the second voice of staff 2, which has just one note, so no rests may be
    // written for it.
    EXPECT_TRUE(std::none_of(rests.begin(), rests.end(), [](const RestEvent& r) { return r.voice == 4; }));
}

TEST(BuildNotation, AllowedDurationsFollowTheGrid) {
    // The triplet step is 960 / 6 = 160, and a duration is kept when it is a multiple of it: 480
    // is three steps, 720 is four and a half. On the sixteenth grid the step is 240, so 720 fits
    // and 320 does not.
    const auto triplet = allowed_durations(960, GridResolution::Triplet, grid_step(960, GridResolution::Triplet));
    const auto has = [](const std::vector<std::uint32_t>& list, std::uint32_t d) {
        return std::find(list.begin(), list.end(), d) != list.end();
    };
    EXPECT_EQ(grid_step(960, GridResolution::Triplet), 160u);
    EXPECT_TRUE(has(triplet, 320));   // eighth under 3:2
    EXPECT_TRUE(has(triplet, 480));   // eighth
    EXPECT_FALSE(has(triplet, 720));  // dotted eighth: off the grid
    EXPECT_TRUE(has(triplet, 160));   // sixteenth under 3:2
    // Sorted when read backwards means longest first, the order in which the tied pieces of a long
    // note are seen to come out.
    EXPECT_TRUE(std::is_sorted(triplet.rbegin(), triplet.rend()));
    const auto sixteenth = allowed_durations(960, GridResolution::Sixteenth, 240);
    EXPECT_FALSE(has(sixteenth, 320));  // tuplets only on the triplet grid
    EXPECT_TRUE(has(sixteenth, 720));
    EXPECT_EQ(sixteenth.front(), 3840u);
    EXPECT_EQ(sixteenth.back(), 240u);
}

TEST(BuildNotation, ANoteAtTheScoreEndBecomesOneTickLong) {
    Project project = Project::create("End");
    Note note;
    note.id = 1;
    note.start = 30720;  // the end tick itself
    note.end = 31200;
    // Pushed straight into the list, without `add_note` or `normalize`, so that the start beyond
    // the last measure reaches `build_notation` unchanged. It is pulled back to tick 30719, which
    // is 3839 in the eighth measure, and keeps a length of one tick.
    project.notes.push_back(note);
    const Notation notation = build_notation(project);
    const auto notes = notes_of(measures_of(notation).back());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].start, 3839u);
    EXPECT_EQ(notes[0].duration, 1u);
}

TEST(BuildNotation, KeySpellingAndAttributes) {
    Project project = Project::create("Key");
    project.add_note_with(0, 960, 63, NoteHand::Right, 100);
    project.normalize();
    // Without a key, pitch 63 is spelled as a raised D.
    EXPECT_EQ(notes_of(measures_of(build_notation(project))[0])[0].pitch,
              (score_core::SpelledPitch{score_core::step_d, 1, 4}));
    // Three flats turn the same pitch 63 into a lowered E. The project is not changed otherwise,
    // so the difference comes from the key alone.
    project.key = TonalKey{3, true, -3};
    const Notation flats = build_notation(project);
    EXPECT_EQ(notes_of(measures_of(flats)[0])[0].pitch, (score_core::SpelledPitch{score_core::step_e, -1, 4}));
    EXPECT_EQ(measures_of(flats)[0].attributes.key_fifths, -3);
    EXPECT_EQ(measures_of(flats)[0].attributes.key_mode, 1);
}

TEST(BuildNotation, SystemBreaksEveryFourMeasures) {
    Project project = Project::create("Long");
    project.end_tick = 16 * 3840;
    const Notation notation = build_notation(project);
    const auto& measures = measures_of(notation);
    ASSERT_EQ(measures.size(), 16u);
    for (std::size_t i = 0; i < measures.size(); ++i) {
        SCOPED_TRACE(i);
        // The first measure carries no break, since a system starts there anyway; indexes 4, 8 and
        // 12 do.
        EXPECT_EQ(measures[i].new_system.has_value(), i == 4 || i == 8 || i == 12);
    }
}

TEST(BuildNotation, TempoMarksAndTimelineFollowTheScoreOrigin) {
    Project project = Project::create("Origin");
    project.score_origin = 7680;
    // The second tempo lies at 12480, which is 4800 after the origin: one measure of 3840 and 960
    // more. 400000 microseconds per quarter are 60000000 / 400000 = 150 per minute.
    const std::vector<Tempo> tempos = {{0, 500000}, {7680 + 3840 + 960, 400000}};
    const std::vector<Meter> meters = {{0, 4, 4}};
    project.clock = *TempoClock::create(960, tempos, meters);
    const Notation notation = build_notation(project);
    const auto& measures = measures_of(notation);
    // The end stays at 30720, so the score covers 30720 - 7680 = 23040 ticks, or six measures.
    ASSERT_EQ(measures.size(), 6u);
    ASSERT_EQ(measures[0].directions.size(), 1u);
    // The first tempo was set at tick 0, before the origin, yet it is in force when the score
    // begins and therefore stands at position 0.
    EXPECT_EQ(measures[0].directions[0].position, 0u);
    ASSERT_EQ(measures[1].directions.size(), 1u);
    EXPECT_EQ(measures[1].directions[0].position, 960u);
    EXPECT_EQ(measures[1].directions[0].per_minute, "150.0");
    EXPECT_EQ(measures[1].directions[0].sound_tempo, 150.0f);
    EXPECT_EQ(notation.timeline[0].start_tick, 7680u);
    EXPECT_EQ(notation.timeline[0].end_tick, 7680u + 3840u);

    // Slots include their start and exclude their end. A tick before the first slot is moved to
    // its start, while the end of the last slot and an empty timeline give no location.
    EXPECT_EQ(notation_locate_tick(notation.timeline, 0), (TickLocation{0, 0}));  // before the first slot
    EXPECT_EQ(notation_locate_tick(notation.timeline, 7680 + 100), (TickLocation{0, 100}));
    EXPECT_EQ(notation_locate_tick(notation.timeline, 7680 + 3840), (TickLocation{1, 0}));  // a slot's end
    EXPECT_EQ(notation_locate_tick(notation.timeline, 30720), std::nullopt);
    EXPECT_EQ(notation_locate_tick({}, 5), std::nullopt);
}

// The size counted without building is the built notation's: projects
// with long and short notes on every grid, meter changes, an origin after
// the first notes, and the held and random projects of the export tests.
TEST(NotationSize, CountsTheNoteEventsAndMeasuresBuildNotationMakes) {
    struct Row {
        const char* name;
        Project project;
    };
    std::vector<Row> rows;
    {
        Project p = project_with_meter(4, 4, 30720);
        p.add_note_with(0, 30720, 60, NoteHand::Right, 80);  // held over every measure
        p.add_note_with(100, 5000, 48, NoteHand::Left, 80);
        add_transcribed(p, 3000, 3200, 64);
        add_transcribed(p, 3000, 9000, 67);
        rows.push_back({"held and transcribed", std::move(p)});
    }
    for (const GridResolution grid :
         {GridResolution::Eighth, GridResolution::Sixteenth, GridResolution::Triplet, GridResolution::ThirtySecond}) {
        Project p = fixtures::random_notes_project(300, static_cast<std::uint32_t>(grid));
        p.end_tick = 200000;
        for (Note& note : p.notes) {
            note.start %= 190000;
            // Starts are below 190000 and the end is 200000, so clamping leaves a length of at
            // least one tick; without the + 1 a note could come out empty.
            note.end = std::min<std::uint64_t>(note.start + 1 + note.end % 40000, p.end_tick);
        }
        p.grid = grid;
        p.normalize();
        rows.push_back({"random notes", std::move(p)});
    }
    {
        Project p = Project::create("Meters");
        const std::vector<Tempo> tempos = {{0, 500000}};
        // At 480 ticks per quarter a 5/8 measure has 1200 ticks, 7/4 has 3360 and 3/16 has 360.
        // The factors 4 and 3 put both changes on barlines. The end at 40000 falls inside a 3/16
        // measure, since (40000 - 14880) / 360 is about 69.8.
        const std::vector<Meter> meters = {{0, 5, 8}, {1200 * 4, 7, 4}, {1200 * 4 + 3360 * 3, 3, 16}};
        p.clock = *TempoClock::create(480, tempos, meters);
        p.end_tick = 40000;
        p.add_note_with(0, 40000, 72, NoteHand::Right, 80);
        p.add_note_with(1111, 23456, 40, NoteHand::Left, 80);
        rows.push_back({"meter changes", std::move(p)});
    }
    {
        Project p = Project::create("Origin");
        p.score_origin = 7680;
        p.add_note_with(100, 20000, 60, NoteHand::Right, 80);  // starts before the origin
        rows.push_back({"origin", std::move(p)});
    }
    rows.push_back({"held notes", fixtures::held_notes_project(30, 60.0)});
    rows.push_back({"empty", Project::create("Empty")});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows change fields directly, so this confirms that the comparison runs on valid
        // projects.
        ASSERT_TRUE(row.project.validate()) << row.name;
        const Notation notation = build_notation(row.project);
        std::uint64_t note_events = 0;
        for (const ScoreMeasure& measure : measures_of(notation)) note_events += notes_of(measure).size();
        EXPECT_EQ(notation_size(row.project), (NotationSize{note_events, measures_of(notation).size()}));
        // Even a project without notes has measures.
        EXPECT_GT(notation_size(row.project).measures, 0u);
    }
    EXPECT_EQ(notation_size(fixtures::held_notes_project(30, 60.0)).note_events, 30u * 30u);  // a whole note a measure
}

}  // namespace
}  // namespace lorvane_engine
