/*
 * Checks project validation by table: each row edits a fresh copy of one valid project and names
 * the error expected, or none. Validation reports a single error, looking at the score limits
 * first, then the notes, then the chords and key, so a row aimed at a later group must leave the
 * earlier ones intact. The last two tests tie limit_end_tick and recording_end_tick to the same
 * rules, so that the end ticks they compute are ones validation accepts.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine {
namespace {

using E = ProjectValidationError;

// A valid project with two notes and two touching chords.
Project sample() {
    Project p = Project::create("Sample");
    // Both notes are passed with id 0, which validation refuses, so the sample is valid only
    // because add_note assigns the ids itself.
    p.add_note(Note{0, 0, 960, 60, 90, NoteHand::Right, 0.9f});
    p.add_note(Note{0, 960, 1920, 48, 70, NoteHand::Left, std::nullopt});
    // The first chord ends on the tick where the second starts. An end is exclusive, so this is
    // not an overlap.
    p.chords = {{0, 960, "C", 0.8f}, {960, 1920, "Am7", 1.0f}};
    p.key = TonalKey{0, false, 0};
    return p;
}

struct Row {
    const char* name;
    // Edits the sample in place; an empty body tests the sample as it is.
    std::function<void(Project&)> change;
    std::optional<E> expected;  // none: passes
};

void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so no edit carries over to the next.
        Project p = sample();
        row.change(p);
        const auto result = p.validate();
        if (row.expected) {
            // A fatal failure returns from run, so the rows after it are not tried; this also
            // keeps error() from being read on a success.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *row.expected);
        } else {
            EXPECT_TRUE(result) << to_string(result.error());
        }
    }
}

TEST(ProjectValidation, MessagesAreTheUserTexts) {
    EXPECT_EQ(to_string(E::ExceedsLimits), "The score exceeds the supported project limits.");
    EXPECT_EQ(to_string(E::InvalidNote), "The project contains an invalid piano note.");
    EXPECT_EQ(to_string(E::InvalidChordOrKey), "The project contains an invalid chord or key.");
}

TEST(ProjectValidation, ScoreSizeLimits) {
    const auto notes_up_to = [](std::size_t count) {
        // The count is captured by value because the returned function runs after notes_up_to has
        // returned.
        return [count](Project& p) {
            p.notes.clear();
            // With the list emptied, ids can start again at 1; the added notes then hold unique
            // ids below next_id.
            p.next_id = 1;
            // The modulo keeps every note inside ticks 0 to 30720 however many are added, so only
            // the count can break a rule. Note 30720 lands on the same tick and pitch as note 0,
            // which validation allows.
            for (std::size_t i = 0; i < count; ++i) p.add_note_with(i % 30720, i % 30720 + 1, 60, NoteHand::Right, 64);
        };
    };
    // Edges are tested on both sides where a limit has a number: split is accepted from 21 to 108,
    // and next_id up to 2^64 - 3.
    run({
        {"sample passes", [](Project&) {}, std::nullopt},
        {"new project passes", [](Project& p) { p = Project::create("New"); }, std::nullopt},
        {"empty title", [](Project& p) { p.title.clear(); }, E::ExceedsLimits},
        {"title of 1024 bytes", [](Project& p) { p.title.assign(1024, 'a'); }, std::nullopt},
        {"title of 1025 bytes", [](Project& p) { p.title.assign(1025, 'a'); }, E::ExceedsLimits},
        {"title of 400 three-byte characters",
         [](Project& p) {
             // The title limit counts bytes, not characters: 400 * 3 = 1200 bytes is over 1024.
             p.title.clear();
             for (int i = 0; i < 400; ++i) p.title += "\u266A";
         },
         E::ExceedsLimits},
        {"origin equal to the end", [](Project& p) { p.score_origin = p.end_tick; }, E::ExceedsLimits},
        {"end tick 0", [](Project& p) {
             p = Project::create("Zero");
             p.end_tick = 0;
         }, E::ExceedsLimits},
        {"120000 notes", notes_up_to(120000), std::nullopt},
        {"120001 notes", notes_up_to(120001), E::ExceedsLimits},
        // 1800 s at 120 BPM and 960 ticks per quarter.
        {"end tick 3456000", [](Project& p) { p.end_tick = 3456000; }, std::nullopt},
        {"end tick 3456001", [](Project& p) { p.end_tick = 3456001; }, E::ExceedsLimits},
        {"next id 2^64 - 3", [](Project& p) { p.next_id = std::numeric_limits<std::uint64_t>::max() - 2; }, std::nullopt},
        {"next id 2^64 - 2", [](Project& p) { p.next_id = std::numeric_limits<std::uint64_t>::max() - 1; },
         E::ExceedsLimits},
        {"split 20", [](Project& p) { p.split = 20; }, E::ExceedsLimits},
        {"split 21", [](Project& p) { p.split = 21; }, std::nullopt},
        {"split 108", [](Project& p) { p.split = 108; }, std::nullopt},
        {"split 109", [](Project& p) { p.split = 109; }, E::ExceedsLimits},
        // 1/16 at 960 ticks per quarter: 240-tick bars, 4096 of them end at
        // 983040 (512 s), well inside the length limit.
        {"4096 sixteenth bars",
         [](Project& p) {
             p.clock = TempoClock::single_tempo(1, 16, 120.0f);
             p.end_tick = 983040;
         },
         std::nullopt},
        {"one tick past 4096 sixteenth bars",
         [](Project& p) {
             p.clock = TempoClock::single_tempo(1, 16, 120.0f);
             // The extra tick would need a 4097th bar, so the project is refused although it lasts
             // only about 512 s.
             p.end_tick = 983041;
         },
         E::ExceedsLimits},
        {"score limit wins over a bad note",
         [](Project& p) {
             // Both edits break a rule; the score limit is the one reported.
             p.split = 10;
             p.notes[0].pitch = 5;
         },
         E::ExceedsLimits},
    });
}

TEST(ProjectValidation, NoteRules) {
    // A note's id must be unique, above 0 and below next_id, and its end may equal the project's
    // end tick. Confidence may be absent, but a present value must lie in 0 to 1. NaN needs its
    // own row because each ordered comparison with it is false, so a test for "below 0 or above 1"
    // would let it pass.
    run({
        {"id 0", [](Project& p) { p.notes[0].id = 0; }, E::InvalidNote},
        {"id equal to next id", [](Project& p) { p.notes[1].id = p.next_id; }, E::InvalidNote},
        {"duplicate ids", [](Project& p) { p.notes[1].id = p.notes[0].id; }, E::InvalidNote},
        {"start equal to end", [](Project& p) { p.notes[0].end = p.notes[0].start; }, E::InvalidNote},
        {"end past the end tick", [](Project& p) { p.notes[0].end = p.end_tick + 1; }, E::InvalidNote},
        {"end on the end tick", [](Project& p) { p.notes[0].end = p.end_tick; }, std::nullopt},
        {"pitch 20", [](Project& p) { p.notes[0].pitch = 20; }, E::InvalidNote},
        {"pitch 21", [](Project& p) { p.notes[0].pitch = 21; }, std::nullopt},
        {"pitch 108", [](Project& p) { p.notes[0].pitch = 108; }, std::nullopt},
        {"pitch 109", [](Project& p) { p.notes[0].pitch = 109; }, E::InvalidNote},
        {"velocity 0", [](Project& p) { p.notes[0].velocity = 0; }, E::InvalidNote},
        {"velocity 127", [](Project& p) { p.notes[0].velocity = 127; }, std::nullopt},
        {"velocity 128", [](Project& p) { p.notes[0].velocity = 128; }, E::InvalidNote},
        {"confidence 1.5", [](Project& p) { p.notes[0].confidence = 1.5f; }, E::InvalidNote},
        {"confidence -0.1", [](Project& p) { p.notes[0].confidence = -0.1f; }, E::InvalidNote},
        {"confidence NaN", [](Project& p) { p.notes[0].confidence = std::numeric_limits<float>::quiet_NaN(); },
         E::InvalidNote},
        {"confidence 0 and 1", [](Project& p) { p.notes[0].confidence = 0.0f, p.notes[1].confidence = 1.0f; },
         std::nullopt},
        {"no confidence", [](Project& p) { p.notes[0].confidence.reset(); }, std::nullopt},
        {"note rule wins over a chord rule",
         [](Project& p) {
             p.notes[0].velocity = 0;
             p.chords[0].label = "";
         },
         E::InvalidNote},
    });
}

TEST(ProjectValidation, ChordAndKeyRules) {
    // A label needs some visible text, at most 64 bytes, valid UTF-8 and no control characters;
    // U+0085 counts as one, and a lone 0xC3 is a lead byte with nothing after it. Chords may leave
    // gaps but not overlap: the first ends at 960, so a start of 959 is refused. Fifths are
    // checked for range only, not against the tonic: tonic 4 in minor passes with 0 fifths,
    // although E minor has one sharp.
    run({
        {"three spaces", [](Project& p) { p.chords[0].label = "   "; }, E::InvalidChordOrKey},
        {"empty label", [](Project& p) { p.chords[0].label = ""; }, E::InvalidChordOrKey},
        {"only Unicode white space", [](Project& p) { p.chords[0].label = "\u3000\u2003"; }, E::InvalidChordOrKey},
        {"64 bytes", [](Project& p) { p.chords[0].label.assign(64, 'C'); }, std::nullopt},
        {"65 bytes", [](Project& p) { p.chords[0].label.assign(65, 'C'); }, E::InvalidChordOrKey},
        {"tab inside", [](Project& p) { p.chords[0].label = "C\tm"; }, E::InvalidChordOrKey},
        {"DEL inside", [](Project& p) { p.chords[0].label = "C\x7F"; }, E::InvalidChordOrKey},
        {"U+0085 inside", [](Project& p) { p.chords[0].label = "C\u0085"; }, E::InvalidChordOrKey},
        {"malformed UTF-8", [](Project& p) { p.chords[0].label = "C\xC3"; }, E::InvalidChordOrKey},
        {"spaces around the name", [](Project& p) { p.chords[0].label = " Am7 "; }, std::nullopt},
        {"sharp sign", [](Project& p) { p.chords[0].label = "C\u266F"; }, std::nullopt},
        {"confidence NaN", [](Project& p) { p.chords[0].confidence = std::numeric_limits<float>::quiet_NaN(); },
         E::InvalidChordOrKey},
        {"confidence 1.5", [](Project& p) { p.chords[0].confidence = 1.5f; }, E::InvalidChordOrKey},
        {"start equal to end", [](Project& p) { p.chords[0].end = p.chords[0].start; }, E::InvalidChordOrKey},
        {"end past the end tick", [](Project& p) { p.chords[1].end = p.end_tick + 1; }, E::InvalidChordOrKey},
        {"overlap by one tick", [](Project& p) { p.chords[1].start = 959; }, E::InvalidChordOrKey},
        {"gap between chords", [](Project& p) { p.chords[1].start = 1000; }, std::nullopt},
        {"120001 chords",
         [](Project& p) {
             p.chords.clear();
             // One-tick chords placed end to end, with the end tick moved to match, leave the
             // count as the only fault. Too many chords is reported as a chord error, whereas too
             // many notes is a score limit.
             for (std::uint64_t i = 0; i < 120001; ++i) p.chords.push_back({i, i + 1, "C", 1.0f});
             p.end_tick = 120001;
         },
         E::InvalidChordOrKey},
        {"tonic 12", [](Project& p) { p.key = TonalKey{12, false, 0}; }, E::InvalidChordOrKey},
        {"fifths 8", [](Project& p) { p.key = TonalKey{0, false, 8}; }, E::InvalidChordOrKey},
        {"fifths -8", [](Project& p) { p.key = TonalKey{0, false, -8}; }, E::InvalidChordOrKey},
        {"fifths -7 and tonic 11", [](Project& p) { p.key = TonalKey{11, false, -7}; }, std::nullopt},
        {"minor key with 0 fifths", [](Project& p) { p.key = TonalKey{4, true, 0}; }, std::nullopt},
        {"no key", [](Project& p) { p.key.reset(); }, std::nullopt},
    });
}

TEST(ProjectValidation, LimitEndTickIsTheLastTickValidationAccepts) {
    // Hides the outer Row inside this test: these rows carry a clock and need no expected error.
    struct Row {
        const char* name;
        TempoClock clock;
    };
    // The length limit decides in three rows and the measure limit in the 1/16 one. At 3/4 and 300
    // BPM, 1800 s is 8640000 ticks, or 3000 bars, still below 4096. At 7/8 and 90 BPM the stored
    // tempo is rounded to 666667, so about 2591998.7 ticks fit instead of 2592000.
    const std::vector<Row> rows = {
        {"4/4 at 120", TempoClock::single_tempo(4, 4, 120.0f)},
        {"7/8 at 90", TempoClock::single_tempo(7, 8, 90.0f)},
        {"1/16 at 120 (measure limit)", TempoClock::single_tempo(1, 16, 120.0f)},
        {"3/4 at 300", TempoClock::single_tempo(3, 4, 300.0f)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project p = Project::create("Limit");
        p.clock = row.clock;
        p.end_tick = limit_end_tick(p.clock);
        EXPECT_TRUE(p.validate());
        // A single tick more must fail, which proves the limit is the largest accepted value and
        // not merely an accepted one.
        p.end_tick += 1;
        EXPECT_FALSE(p.validate());
    }
    // Fixed values guard against the function and validation drifting together, which the loop
    // above would not notice.
    EXPECT_EQ(limit_end_tick(TempoClock::single_tempo(4, 4, 120.0f)), 3456000u);
    EXPECT_EQ(limit_end_tick(TempoClock::single_tempo(1, 16, 120.0f)), 983040u);
}

// A recording ends on its nearest tick, except that one of at most 30
// minutes never ends past the length limit: at most tempi the nearest tick
// to 30:00 lies a fraction of a tick beyond it.
TEST(ProjectValidation, RecordingEndTickKeepsTheLongestRecordingWithinTheLimit) {
    const float tempi[] = {120.0f, 117.3f, 97.1f, 100.94f, 141.5f, 24.0f, 300.0f, 61.7f};
    int nearest_past_the_limit = 0;
    for (const float bpm : tempi) {
        SCOPED_TRACE(bpm);
        Project p = Project::create("Take");
        p.clock = TempoClock::single_tempo(4, 4, bpm);
        const std::uint64_t nearest = p.clock.seconds_to_tick(1800.0);
        // Counts the tempi where rounding to the nearest tick overshoots. At 117.3 BPM a quarter
        // is 511509 microseconds and 1800 s is about 3378239.7 ticks; the nearest, 3378240, lies
        // some 0.17 ms past the limit.
        nearest_past_the_limit += p.clock.tick_to_seconds(nearest) > ProjectLimits::max_seconds ? 1 : 0;

        p.end_tick = recording_end_tick(p.clock, 1800.0);
        EXPECT_TRUE(p.validate());
        // The result is the nearest tick or the one just before it, so keeping within the limit
        // costs at most one tick: 3378239 at 117.3 BPM.
        EXPECT_TRUE(p.end_tick == nearest || p.end_tick + 1 == nearest) << p.end_tick << " vs " << nearest;
        // Shorter and longer recordings end on their nearest tick.
        EXPECT_EQ(recording_end_tick(p.clock, 600.25), p.clock.seconds_to_tick(600.25));
        // A recording over 30 minutes is not shortened to fit; its end stays past the limit.
        EXPECT_EQ(recording_end_tick(p.clock, 1800.5), p.clock.seconds_to_tick(1800.5));
        // An empty recording still gets one tick, because validation refuses an end tick of 0.
        EXPECT_EQ(recording_end_tick(p.clock, 0.0), 1u);
    }
    // Without a tempo that overshoots, the checks above would pass even if recording_end_tick
    // simply returned the nearest tick. Keep at least one such tempo when changing the table.
    EXPECT_GT(nearest_past_the_limit, 0) << "no tempo of the table shows the rounding past the limit";
}

}  // namespace
}  // namespace lorvane_engine
