/*
 * Runs MIDI import and export against files built byte by byte in a scratch directory. Imports are
 * checked for the notes, hands, clock, key and title they yield and for the exact text of each
 * failure. Exports are imported again, read back by the SMF reader or listed by Python's mido, so
 * a mistake shared by both directions does not hide. One test carries imported tempos on to the
 * audio render, another carries an imported key on to the notation.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/service/midi/export_midi.hpp"
#include "lorvane_engine/service/midi/import_midi.hpp"
#include "lorvane_engine/service/midi/project_title_from_path.hpp"
#include "midi_core/midi_import.hpp"
#include "score_core/accidentals.hpp"
#include "smf_bytes.hpp"

namespace lorvane_engine {
namespace {

using midi_core::test::Bytes;
using midi_core::test::TrackBody;

// Gives each test a directory of its own, named by process id and test name, so tests running in
// parallel processes do not touch each other's files.
class MidiService : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               fmt::format("lorvane-midi-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // before the returned path is used. Writing the same name again replaces the file, which lets
    // the row loops reuse one name.
    std::filesystem::path write(const std::string& name, const Bytes& bytes) const {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::filesystem::path dir_;
};

// The parts of a note that a MIDI file can carry, plus the hand. Ids are left out, so an imported
// project can be compared with one built by hand.
struct Played {
    std::uint64_t start;
    std::uint64_t end;
    int pitch;
    int velocity;
    NoteHand hand;
    friend bool operator==(const Played&, const Played&) = default;
};

// Keeps the project's own note order, so the expected lists must follow it: by start, then by
// pitch.
std::vector<Played> played(const Project& p) {
    std::vector<Played> out;
    for (const Note& n : p.notes) out.push_back({n.start, n.end, n.pitch, n.velocity, n.hand});
    return out;
}

constexpr NoteHand R = NoteHand::Right;
constexpr NoteHand L = NoteHand::Left;

// Covers which tracks are used, which hand a note gets and which notes are dropped.
TEST_F(MidiService, ChoosesKeyboardTracksAndHands) {
    struct Row {
        const char* name;
        std::vector<TrackBody> tracks;
        std::vector<Played> notes;
    };
    // The first number of each event is its distance in ticks from the event before, not an
    // absolute time. In the last row off(5, 0, 20) moves on to tick 5 and the following offs with
    // 0 stay there, while note 64 starts and ends at tick 0 and is therefore empty.
    const std::vector<Row> rows = {
        {"piano and guitar: only the piano",
         {TrackBody().program(0, 0, 0).on(0, 0, 50, 90).off(480, 0, 50).end(0),
          TrackBody().program(0, 1, 25).on(0, 1, 70, 91).off(480, 1, 70).end(0)},
         {{0, 480, 50, 90, L}}},
        {"only a guitar: its notes",
         {TrackBody().program(0, 1, 25).on(0, 1, 70, 91).off(480, 1, 70).end(0)}, {{0, 480, 70, 91, R}}},
        {"synth pad counts as keyboard, drums never",
         {TrackBody().program(0, 2, 88).on(0, 2, 64, 10).off(10, 2, 64).end(0),
          TrackBody().on(0, 9, 36, 100).off(10, 9, 36).end(0),
          TrackBody().program(0, 3, 40).on(0, 3, 80, 20).off(10, 3, 80).end(0)},
         {{0, 10, 64, 10, R}}},
        {"named hands decide for every pitch",
         {TrackBody().name(0, "  Upper Staff \t").on(0, 0, 30, 1).off(5, 0, 30).end(0),
          TrackBody().name(0, "LH").on(0, 1, 100, 2).off(5, 1, 100).end(0),
          TrackBody().name(0, "\u5DE6\u624B\u3000").on(0, 2, 90, 3).off(5, 2, 90).end(0)},
         {{0, 5, 30, 1, R}, {0, 5, 90, 3, L}, {0, 5, 100, 2, L}}},
        {"other names split at 60",
         {TrackBody().name(0, "Melody").on(0, 0, 59, 4).on(0, 0, 60, 5).off(5, 0, 59).off(0, 0, 60).end(0)},
         {{0, 5, 59, 4, L}, {0, 5, 60, 5, R}}},
        {"out of range and empty notes are dropped",
         {TrackBody().on(0, 0, 20, 1).on(0, 0, 109, 1).on(0, 0, 21, 6).on(0, 0, 108, 7).on(0, 0, 64, 8).off(0, 0, 64)
              .off(5, 0, 20).off(0, 0, 109).off(0, 0, 21).off(0, 0, 108).end(0)},
         {{0, 5, 21, 6, L}, {0, 5, 108, 7, R}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto project = import_midi(write("song.mid", midi_core::test::smf_file(1, 480, row.tracks)));
        // Stops at a failed import and prints its text, since the next line reads the project.
        ASSERT_TRUE(project) << project.error();
        EXPECT_EQ(played(*project), row.notes);
    }
}

// Imports a 3/4 file that changes tempo and meter at tick 1440, and checks what is copied from the
// file and what is worked out from its notes.
TEST_F(MidiService, ImportTakesOverTheClockAndDerivesHarmony) {
    TrackBody conductor;
    // The last number of a time signature is a power of two, as the file format stores it: 2 means
    // quarters and 3 means eighths, so these are 3/4 and 6/8.
    conductor.tempo(0, 600000).time_signature(0, 3, 2).tempo(1440, 400000).time_signature(0, 6, 3).end(0);
    TrackBody piano;
    piano.name(0, "Piano");
    for (std::uint8_t key : {60, 64, 67}) piano.on(0, 0, key, 80);
    // The notes stop at tick 1440, but the track ends 480 ticks later. The expected end tick of
    // 1920 shows that the end of the track counts and not the last note.
    piano.off(1440, 0, 60).off(0, 0, 64).off(0, 0, 67).end(480);
    const auto project = import_midi(write("Slow Waltz.mid", midi_core::test::smf_file(1, 480, {conductor, piano})));
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(project->title, "Slow Waltz");
    const ClockData clock = project->clock.to_clock_data();
    EXPECT_EQ(clock.ppq, 480);
    EXPECT_EQ(clock.tempos, (std::vector<Tempo>{{0, 600000}, {1440, 400000}}));
    EXPECT_EQ(clock.meters, (std::vector<Meter>{{0, 3, 4}, {1440, 6, 8}}));
    EXPECT_EQ(project->end_tick, 1920u);
    EXPECT_EQ(project->split, 60);
    // Three notes were added, so the next free id is 4.
    EXPECT_EQ(project->next_id, 4u);
    // Notes read from a file carry no confidence value.
    EXPECT_FALSE(project->notes[0].confidence);
    ASSERT_TRUE(project->key);
    EXPECT_EQ(project->key->tonic, 0);
    EXPECT_FALSE(project->chords.empty());
}

// The tempo map is the file's as written, whatever 24-bit value it holds.
// The project's limits keep the render and the click bounded (the whole
// piece of the absurd file lasts 17.3 s), and beats closer together
// than a click never add up past the click's own peak of 0.38.
TEST_F(MidiService, TemposAreTheFilesAndTheRenderStaysBounded) {
    struct Row {
        const char* name;
        // Ticks here are absolute and are turned into distances when the track is built.
        std::vector<Tempo> tempos;  // one tempo event per 480 ticks
        std::uint64_t end_tick;
        std::uint8_t unit_power;  // the meter's beat unit is 2 to this power
        std::uint8_t beats = 4;
        std::uint16_t ppq = 480;
    };
    const std::vector<Row> rows = {
        {"400 BPM", {{0, 150'000}}, 1920, 2},
        {"absurd: 1 and 100 us, the slowest, then 120 BPM",
         {{0, 1}, {480, 100}, {960, 16'777'215}, {1440, 500'000}}, 1920, 7},
        // 4000 bars of 255 whole notes at 1 us a quarter, one tick each:
        // 1,020,000 clicks within 4.1 ms, almost all on the same frames.
        {"the most clicks the limits allow", {{0, 1}}, 4000 * 1020, 0, 255, 1},
    };
    // Lengths can be worked out from the rows. The first is 4 quarters of 0.15 s, so 0.6 s: the
    // piano track gets (0.6 + 1.35) x 44100 = 85,995 frames and the click track (0.6 + 0.1) x
    // 44100 = 30,870. In the last row a bar has 255 beats of 4 ticks, hence 1020 ticks.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrackBody conductor;
        conductor.time_signature(0, row.beats, row.unit_power);
        // The absolute tick of the last event written, needed to turn the next tick into a
        // distance.
        std::uint64_t at = 0;
        for (const Tempo& tempo : row.tempos) {
            conductor.tempo(static_cast<std::uint32_t>(tempo.tick - at), tempo.micros);
            at = tempo.tick;
        }
        conductor.end(static_cast<std::uint32_t>(row.end_tick - at));
        TrackBody piano;
        // One note held for the whole piece, so the file has a playable note and its length equals
        // the end tick.
        piano.on(0, 0, 60, 80).off(static_cast<std::uint32_t>(row.end_tick), 0, 60).end(0);
        const auto project = import_midi(write("tempo.mid", midi_core::test::smf_file(1, row.ppq, {conductor, piano})));
        ASSERT_TRUE(project) << project.error();
        // Even tempos of 1 us a quarter must come through unchanged instead of being clamped to a
        // usual range.
        EXPECT_EQ(project->clock.to_clock_data().tempos, row.tempos);
        const double seconds = project->end_seconds();
        const auto tracks = render_project_audio(*project, PianoPatch::Acoustic, CancelToken());
        ASSERT_TRUE(tracks) << tracks.error();
        ASSERT_EQ(tracks->size(), 2u);
        // The piano track runs 1.35 s past the end of the piece and the click track 0.1 s.
        EXPECT_EQ(tracks->front().track.buffer().frames(),
                  static_cast<std::size_t>(std::round((seconds + 1.35) * 44100.0)));
        const AudioTrack& click = tracks->back().track;
        ASSERT_EQ(tracks->back().kind, TrackKind::Click);
        EXPECT_EQ(click.frames(), static_cast<std::size_t>(std::round((seconds + 0.1) * 44100.0)));
        float peak = 0.0f;
        for (const float x : click.samples()) peak = std::max(peak, std::abs(x));
        // The lower bound keeps a silent click track from passing, the upper one catches clicks
        // that add up where they overlap.
        EXPECT_GT(peak, 0.3f);
        EXPECT_LE(peak, 0.38f);
    }
}

// A C major triad and a B flat over it: the estimate from the notes alone is
// not F major, so a key taken from the file shows.
Bytes triad_file(const std::function<void(TrackBody&)>& conductor_events) {
    // The caller's events go between the tempo and the end of the conductor track, with distances
    // counted from tick 0.
    TrackBody conductor;
    conductor.tempo(0, 500000);
    conductor_events(conductor);
    conductor.end(0);
    TrackBody piano;
    for (std::uint8_t key : {48, 60, 64, 67}) piano.on(0, 0, key, 80);
    // The chord sounds from tick 0 to 960 and the B flat (70) from 960 to 1920, so both lie in the
    // first 4/4 measure at 480 ticks a quarter.
    piano.off(960, 0, 48).off(0, 0, 60).off(0, 0, 64).off(0, 0, 67).on(0, 0, 70, 80).off(960, 0, 70).end(0);
    return midi_core::test::smf_file(1, 480, {conductor, piano});
}

// The first valid key signature of the file wins; without one the key estimated from the notes is
// used. Each row is compared with an import of the same notes that has no key event.
TEST_F(MidiService, TheFilesKeyBecomesTheProjectsKeyAndOtherwiseTheEstimate) {
    const auto estimated = import_midi(write("estimate.mid", triad_file([](TrackBody&) {})));
    ASSERT_TRUE(estimated) << estimated.error();
    ASSERT_TRUE(estimated->key);
    // If the estimate were F major already, the first row could not tell a key read from the file
    // from an estimated one.
    ASSERT_NE(estimated->key, (TonalKey{5, false, -1}));
    struct Row {
        const char* name;
        std::function<void(TrackBody&)> events;
        std::optional<TonalKey> key;  // none: the estimate
    };
    // A TonalKey holds the tonic as a pitch class, whether it is minor, and the fifths. The tonic
    // follows from the fifths: 7 x fifths modulo 12, plus 9 for minor. Three sharps in minor give
    // 21 + 9 = 30, hence 6 (F sharp), and -7 in major gives -49, hence 11. Fifths of -7 are
    // accepted while -8 and 9 are not, and a bad event is skipped without hiding a good one after
    // it.
    const std::vector<Row> rows = {
        {"F major at tick 0", [](TrackBody& t) { t.key_signature(0, -1, 0); }, TonalKey{5, false, -1}},
        {"D minor after a bad event", [](TrackBody& t) { t.key_signature(0, 9, 0).key_signature(0, -1, 1); },
         TonalKey{2, true, -1}},
        {"F sharp minor, later changes left out",
         [](TrackBody& t) { t.key_signature(0, 3, 1).key_signature(960, -1, 0); }, TonalKey{6, true, 3}},
        {"C flat major", [](TrackBody& t) { t.key_signature(0, -7, 0); }, TonalKey{11, false, -7}},
        {"fifths out of range", [](TrackBody& t) { t.key_signature(0, -8, 0); }, std::nullopt},
        {"mode out of range", [](TrackBody& t) { t.key_signature(0, -1, 3); }, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto project = import_midi(write("keyed.mid", triad_file(row.events)));
        ASSERT_TRUE(project) << project.error();
        EXPECT_EQ(project->key, row.key ? row.key : estimated->key);
        EXPECT_EQ(project->chords, estimated->chords);  // chords always come from the notes
    }
}

// Expects the exact text for each reason to refuse a file, from bytes that are not MIDI at all to
// scores past the project's limits.
TEST_F(MidiService, ImportFailuresGiveTheirTexts) {
    Bytes too_many;
    {
        TrackBody body;
        // Each note takes two ticks, so 120,000 of them span 240,000 ticks, or 250 quarters at 960
        // ticks each. At the default 120 BPM that is 125 s, well below the length limit, so it is
        // the note count that fails.
        for (int i = 0; i < 120000; ++i) body.on(1, 0, 60, 80).off(1, 0, 60);
        body.on(1, 0, 20, 80).off(1, 0, 20).end(0);  // the extra event would be dropped, yet the limit comes first
        too_many = midi_core::test::smf_file(0, 960, {body});
    }
    struct Row {
        const char* name;
        Bytes bytes;
        std::string text;
    };
    // With one tick a quarter and no tempo event a quarter lasts the default 0.5 s, so an end at
    // tick 3601 means 1800.5 s, just past the limit. A file without tracks and one with drums
    // alone end in the same text, because neither leaves a note to play.
    const std::vector<Row> rows = {
        {"not a MIDI file", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'},
         "midi parse failed: invalid SMF data: invalid midi: not a midi file"},
        {"format 2", midi_core::test::smf_file(2, 480, {TrackBody().end(0)}),
         "midi parse failed: SMF format 2 (sequential independent tracks) is not supported; re-export as format 0 or 1"},
        {"drums only", midi_core::test::smf_file(1, 480, {TrackBody().on(0, 9, 36, 1).off(1, 9, 36).end(0)}),
         "The MIDI file has no playable keyboard notes."},
        {"no tracks", midi_core::test::smf_file(1, 480, {}), "The MIDI file has no playable keyboard notes."},
        {"more than the project note limit", too_many, "The MIDI file exceeds the project note limit."},
        {"longer than 1800 s", midi_core::test::smf_file(0, 1, {TrackBody().on(0, 0, 60, 1).off(3601, 0, 60).end(0)}),
         "The score exceeds the supported project limits."},
        // 108 quarters of 16.777215 s each: 1812 s.
        {"the slowest tempo past 1800 s",
         midi_core::test::smf_file(0, 1, {TrackBody().tempo(0, 16'777'215).on(0, 0, 60, 1).off(108, 0, 60).end(0)}),
         "The score exceeds the supported project limits."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto project = import_midi(write("bad.mid", row.bytes));
        ASSERT_FALSE(project);
        EXPECT_EQ(project.error(), row.text);
    }
    // Reading failures name the path (special files: OpenJob.SpecialFilesFailAtOnce).
    const auto missing = import_midi(dir_ / "missing.mid");
    ASSERT_FALSE(missing);
    // The text ends with the system's own message for the failed open.
    EXPECT_EQ(missing.error(),
              "I/O error while reading the MIDI file at " + (dir_ / "missing.mid").string() + ": No such file or directory");
}

// A one-note file padded with an unknown chunk to the given size.
Bytes padded_file(std::size_t size) {
    // The note comes first and the padding last, so importing the file shows both that the size
    // was accepted and that the unknown chunk is skipped.
    Bytes bytes = midi_core::test::smf_file(0, 480, {TrackBody().on(0, 0, 60, 80).off(480, 0, 60).end(0)});
    // A chunk starts with 8 bytes, four for its type and four for its length, which count towards
    // the size. The size asked for must be at least that of the small file plus 8, or the unsigned
    // subtraction wraps around.
    const std::size_t pad = size - bytes.size() - 8;
    Bytes body(pad, 0);
    const Bytes chunk = midi_core::test::chunk("XPAD", body);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return bytes;
}

// The limit is inclusive: a file of exactly max_midi_file_bytes is imported with its one note, and
// one byte more is refused.
TEST_F(MidiService, SizeLimitHoldsForWhatIsRead) {
    const auto exact = import_midi(write("exact.mid", padded_file(max_midi_file_bytes)));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->notes.size(), 1u);

    const auto over = import_midi(write("over.mid", padded_file(max_midi_file_bytes + 1)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "The MIDI file is larger than 32 MiB.");
}

// Only the last extension is cut, so the dots inside a name stay. A stem of nothing but spaces, or
// one that is not valid UTF-8 such as the byte 0xFF, gives Untitled.
TEST(ProjectTitleFromPath, UsesTheStemWhenItIsText) {
    struct Row {
        std::string path;
        std::string title;
    };
    const std::vector<Row> rows = {
        {"/music/My Song.mid", "My Song"},
        {"étude.op.10.midi", "étude.op.10"},
        {"/music/   .mid", "Untitled"},
        {std::string("/music/bad\xFF.mid"), "Untitled"},
        {"noext", "noext"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(project_title_from_path(row.path), row.title);
    }
}

// A project with changes of tempo and meter, overlapping hands and the velocities 1 and 127 at the
// ends of the range.
Project two_hand_project() {
    Project p = Project::create("Round trip");
    // The points at 9000 lie past the end tick of 8640 on purpose, to see what an export does with
    // them. The meter change at 3840 falls on a bar line: one 4/4 bar at 960 ticks a quarter.
    const std::vector<Tempo> tempos{{0, 500000}, {1920, 375000}, {9000, 600000}};
    const std::vector<Meter> meters{{0, 4, 4}, {3840, 3, 4}, {9000, 2, 4}};
    p.clock = *TempoClock::create(960, tempos, meters);
    p.end_tick = 8640;
    p.add_note_with(0, 960, 72, R, 90);
    p.add_note_with(0, 1920, 48, L, 70);
    p.add_note_with(960, 3840, 76, R, 91);
    p.add_note_with(3840, 8640, 36, L, 127);
    // Pitch 50 lies below 60, so an import that split by pitch would put it in the left hand. It
    // comes back right only if the hand travels in the file.
    p.add_note_with(3840, 4800, 50, R, 1);  // a right-hand note below the split
    p.normalize();
    return p;
}

// The hands survive because the export names its tracks Upper staff and Lower staff, which the
// import recognises as hand names. The title survives only through the file name, so the file must
// be called Round trip.mid.
TEST_F(MidiService, ExportThenImportKeepsNotesHandsAndClock) {
    const Project p = two_hand_project();
    const auto bytes = export_midi(p, 0);
    ASSERT_TRUE(bytes) << bytes.error();
    const auto back = import_midi(write("Round trip.mid", *bytes));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(played(*back), played(p));
    EXPECT_EQ(back->end_tick, p.end_tick);
    EXPECT_EQ(back->title, p.title);
    // Points after the end tick are not written.
    const ClockData clock = back->clock.to_clock_data();
    EXPECT_EQ(clock.tempos, (std::vector<Tempo>{{0, 500000}, {1920, 375000}}));
    EXPECT_EQ(clock.meters, (std::vector<Meter>{{0, 4, 4}, {3840, 3, 4}}));
}

// A file in F major: imported, its score has one flat in the signature and
// its B flat written as B flat; exported, the file names F major again.
TEST_F(MidiService, TheKeyRoundTripsThroughImportNotationAndExport) {
    const auto project = import_midi(write("F major.mid", triad_file([](TrackBody& t) { t.key_signature(0, -1, 0); })));
    ASSERT_TRUE(project) << project.error();
    ASSERT_EQ(project->key, (TonalKey{5, false, -1}));

    const Notation notation = build_notation(*project);
    const auto& measures = notation.score.parts.at(0).measures;
    ASSERT_FALSE(measures.empty());
    EXPECT_EQ(measures[0].attributes.key_fifths, -1);
    EXPECT_EQ(measures[0].attributes.key_mode, 0);
    // Works out which notes of the measure need a printed accidental under its key signature.
    const score_core::AccidentalDecisions shown = score_core::decide_accidentals(measures[0]);
    bool found = false;
    for (const score_core::ScoreEvent& event : measures[0].events) {
        const auto* note = std::get_if<score_core::NoteEvent>(&event);
        // Other kinds of events, and notes other than MIDI key 70, are passed over.
        if (note == nullptr || score_core::pitch_midi_key(note->pitch).key != 70) continue;
        found = true;
        EXPECT_EQ(note->pitch, (score_core::SpelledPitch{score_core::step_b, -1, 4}));
        EXPECT_EQ(shown.find(note->id), nullptr);  // the signature's flat covers it
    }
    // Without this check the loop would pass even if the B flat were missing from the measure.
    EXPECT_TRUE(found);

    const auto bytes = export_midi(*project, 0);
    ASSERT_TRUE(bytes) << bytes.error();
    // Reads the exported bytes directly. A second import alone would fall back to an estimated key
    // if the event were missing and would not show where the key came from.
    const auto read = midi_core::read_smf(*bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->key, (midi_core::KeySignature{-1, false}));
    const auto back = import_midi(write("Round trip.mid", *bytes));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->key, project->key);
}

// Track facts of an exported file as Python's mido reads them.
std::vector<std::string> mido_tracks(const std::filesystem::path& file) {
    // Prints one line for each track: the name, then the messages with channel and number where
    // they have them. The path stands in single quotes for the shell, so it must not contain one
    // itself.
    const std::string command = fmt::format(
        "/usr/bin/python3 -c \"import sys, mido\n"
        "for t in mido.MidiFile(sys.argv[1]).tracks:\n"
        "    print(' '.join([m.name if m.type == 'track_name' else '%s/%d/%d' % (m.type, m.channel, m.program)"
        " if m.type == 'program_change' else '%s/%d/%d' % (m.type, m.channel, m.note) if m.type in ('note_on', 'note_off')"
        " else m.type for m in t]))\" '{}'",
        file.string());
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    // Returning no lines makes the caller's comparison fail, so a pipe that cannot be opened does
    // not go unnoticed.
    if (pipe == nullptr) return lines;
    char buffer[1024];
    // Reads at most 1023 characters at a time, so a longer line would arrive in pieces. The tracks
    // listed here stay far below that.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    // A script that fails, for instance because mido cannot be imported, exits with a non-zero
    // status and fails the test here.
    EXPECT_EQ(pclose(pipe), 0);
    return lines;
}

// The project has one right-hand note, yet both staff tracks are expected: the lower one holds
// just its name, program and end. The upper staff uses channel 0 and the lower one channel 1, with
// the same program.
TEST_F(MidiService, ExportWritesTwoStaffTracksWithTheProgram) {
    struct Row {
        const char* name;
        std::int32_t program;
        int written;
    };
    // Only the lowest byte of the program is written: 0x500400 ends in 00 and becomes program 0.
    const std::vector<Row> rows = {{"acoustic", 0, 0}, {"electric", 4, 4}, {"synth", 80, 80}, {"only the lowest byte", 0x500400, 0}};
    Project p = Project::create("Right only");
    p.add_note_with(0, 960, 64, R, 90);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto bytes = export_midi(p, row.program);
        ASSERT_TRUE(bytes) << bytes.error();
        const auto lines = mido_tracks(write("out.mid", *bytes));
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Tempo set_tempo time_signature end_of_track",
                             fmt::format("Upper staff program_change/0/{} note_on/0/64 note_off/0/64 end_of_track", row.written),
                             fmt::format("Lower staff program_change/1/{} end_of_track", row.written),
                         }));
    }
}

// 200 fits into one byte, so taking the lowest byte leaves it as it is, and it is then refused for
// lying above 127, the highest MIDI program.
TEST(ExportMidi, EncoderErrorsComeBackAsText) {
    Project p = Project::create("Bad");
    p.add_note_with(0, 960, 64, R, 90);
    const auto program = export_midi(p, 200);
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error(), "invalid SMF export: channel or program outside MIDI bounds");
    // This is 2 to the power of 32, one more than a 32-bit tick can hold. The program is valid
    // this time, so the size is the only thing left to refuse.
    p.end_tick = 0x100000000;
    const auto long_file = export_midi(p, 0);
    ASSERT_FALSE(long_file);
    EXPECT_EQ(long_file.error(), "SMF export exceeds its supported size bounds");
}

// Upper and lower case are treated alike and white space around the name is ignored, but the rest
// must match a known name in full. Two spaces inside "right  hand" are therefore enough to give no
// hand, and such a track is split by pitch instead.
TEST(HandFromTrackName, MatchesTheFixedNamesOnly) {
    struct Row {
        const char* name;
        std::optional<NoteHand> hand;
    };
    const std::vector<Row> rows = {
        {"rh", R}, {"Right", R}, {"TREBLE", R}, {" right hand ", R}, {"Keys Right", R}, {"upper staff", R},
        {"\u53F3\u624B", R}, {"lh", L}, {"left", L}, {"Left Hand", L}, {"keys left", L}, {"Bass Clef", L},
        {"\tLower Staff\n", L}, {"\u5DE6\u624B", L}, {"right  hand", std::nullopt}, {"piano", std::nullopt},
        {"", std::nullopt}, {"r h", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hand_from_track_name(row.name), row.hand);
    }
}

// A track without a program counts as keyboard. The loop goes through all 128 programs, so both
// ends of each range are checked: 23 and 95 are in, 24, 79 and 96 are out.
TEST(KeyboardProgram, CoversPianosOrgansAndSynths) {
    EXPECT_TRUE(is_keyboard_program(std::nullopt));
    for (int p = 0; p < 128; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(is_keyboard_program(static_cast<std::uint8_t>(p)), p <= 23 || (p >= 80 && p <= 95));
    }
}

}  // namespace
}  // namespace lorvane_engine
