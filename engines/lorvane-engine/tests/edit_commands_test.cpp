/*
 * Applies edit commands to small projects through Session::apply_edit and checks the resulting
 * notes, chords, split and clock. The helpers build a Session from plain notes, wrap a NoteEdit in
 * a command and look notes up by id. Out-of-range input is mostly clamped and still reported as
 * success, while a label or meter that cannot be accepted returns an error text and leaves the
 * project as it was. Several tests also read revision(), which stays 0 when an edit changes
 * nothing or is refused. Expected ticks follow from the default project: 960 ticks per quarter,
 * 120 BPM, 4/4 and an end at tick 30720.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harmony_core/chord_name_parser.hpp"
#include "lorvane_engine/api/session/session.hpp"

namespace lorvane_engine {
namespace {

// Non-finite time deltas for the move cases: infinity has to be clamped to the room left in the
// piece, and NaN has to count as no time shift.
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double nan_position = std::numeric_limits<double>::quiet_NaN();

// The id is 0 because add_note hands out the real one. The hand follows pitch 60, the same
// boundary the default split uses, so the notes start out consistent with it.
Note edited_note(std::uint64_t start, std::uint64_t end, std::uint8_t pitch, std::optional<float> confidence = 0.9f,
          std::uint8_t velocity = 100) {
    return Note{0, start, end, pitch, velocity, pitch < 60 ? NoteHand::Left : NoteHand::Right, confidence};
}

// Notes get the ids 1, 2, 3 and so on in the order of the vector, and the tests address them by
// those numbers. The key is set before normalize() so that the session starts from a settled
// project.
Session session_of(std::vector<Note> notes, std::optional<TonalKey> key = std::nullopt) {
    Project p = Project::create("Untitled");
    for (const Note& n : notes) p.add_note(n);
    p.key = key;
    p.normalize();
    return Session(std::move(p), AudioTracks{});
}

EditCommand edit_notes(std::set<std::uint64_t> ids, NoteEdit edit) {
    return EditCommand{EditCommand::EditNotes{std::move(ids), edit}};
}

// Looks the note up by id, so a test does not depend on where the note sits in the project's list.
// The reference points into the session and must not outlive it.
const Note& note_with_id(const Session& s, std::uint64_t id) {
    const Note* n = s.project().note(id);
    EXPECT_NE(n, nullptr);
    return *n;
}

TEST(EditCommands, AddNoteClampsItsSpanAndTakesTheHandFromTheSplit) {
    Session s = session_of({});
    // An end at or before the start is raised to start + 1, so 0 to 0 becomes the span [0, 1). The
    // added note gets velocity 84 and no confidence, and pitch 60, being exactly on the split,
    // goes to the right hand.
    auto added = s.apply_edit(EditCommand{EditCommand::AddNote{60, 0, 0}});
    ASSERT_TRUE(added);
    EXPECT_EQ(added->selected_note, 1u);
    EXPECT_EQ(s.project().notes.at(0), (Note{1, 0, 1, 60, 84, NoteHand::Right, std::nullopt}));

    auto low = s.apply_edit(EditCommand{EditCommand::AddNote{59, 100, 200}});
    ASSERT_TRUE(low);
    EXPECT_EQ(note_with_id(s, 2).hand, NoteHand::Left);

    // A start past the end of the piece starts at it; the end then extends
    // the piece.
    auto late = s.apply_edit(EditCommand{EditCommand::AddNote{70, 40000, 0}});
    ASSERT_TRUE(late);
    EXPECT_EQ(note_with_id(s, 3).start, 30720u);
    EXPECT_EQ(note_with_id(s, 3).end, 30721u);
    EXPECT_EQ(s.project().end_tick, 30721u);
}

TEST(EditCommands, ReplaceNoteKeepsTheConfidenceOnlyWithTheSameTiming) {
    Session s = session_of({edited_note(0, 960, 60, 0.8f)});
    // This is a copy, so the changes below reach the session only through ReplaceNote, which finds
    // its target by the id inside the note.
    Note louder = s.project().notes.at(0);
    louder.velocity = 50;
    louder.confidence = 0.3f;
    ASSERT_EQ(s.apply_edit(EditCommand{EditCommand::ReplaceNote{louder}})->selected_note, 1u);
    EXPECT_EQ(note_with_id(s, 1).velocity, 50);
    EXPECT_EQ(note_with_id(s, 1).confidence, 0.3f);

    // Moving the start from 0 to 10 changes the timing, so the 0.3 carried by the replacement is
    // dropped instead of stored.
    Note later = s.project().notes.at(0);
    later.start = 10;
    ASSERT_TRUE(s.apply_edit(EditCommand{EditCommand::ReplaceNote{later}}));
    EXPECT_EQ(note_with_id(s, 1).start, 10u);
    EXPECT_FALSE(note_with_id(s, 1).confidence);
}

// The whole selection shares one clamped delta, so intervals and gaps survive. Raising 100 and 60
// by 12 leaves room for only 8 semitones below 108, giving 108 and 68; lowering by 50 stops at 39,
// where 60 reaches 21. In time, the earliest start limits a backward move and the latest end a
// forward one: from an end at 7680 there are 23040 ticks left, so the start at 3840 lands on
// 26880.
TEST(EditCommands, MoveClampsTheDeltasToTheSelection) {
    // At 120 BPM and 960 ticks per quarter a second is 1920 ticks; the piece
    // ends at 16 seconds.
    struct Case {
        const char* name;
        NoteEdit::Move move;
        std::uint8_t pitch_high, pitch_low;
        std::uint64_t start_high, end_low;
        // A pitch-only move keeps the confidence; a shift in time clears it.
        bool confidence_kept;
    };
    const std::vector<Case> cases{
        {"up by 12 stops at C8", {12, 0.0}, 108, 68, 3840, 7680, true},
        {"down by 50 stops at A0", {-50, 0.0}, 61, 21, 3840, 7680, true},
        {"back 10 s stops at time 0", {0, -10.0}, 100, 60, 0, 3840, false},
        {"forward forever meets the end", {0, infinity}, 100, 60, 30720 - 3840, 30720, false},
        {"forward 1 s", {0, 1.0}, 100, 60, 3840 + 1920, 7680 + 1920, false},
        {"NaN moves the pitches only", {1, nan_position}, 101, 61, 3840, 7680, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 100 over [2 s, 3 s), 60 over [3 s, 4 s).
        Session s = session_of({edited_note(3840, 5760, 100), edited_note(5760, 7680, 60)});
        ASSERT_TRUE(s.apply_edit(edit_notes({1, 2}, NoteEdit{c.move})));
        const Note& high = note_with_id(s, 1);
        const Note& low = note_with_id(s, 2);
        EXPECT_EQ(high.pitch, c.pitch_high);
        EXPECT_EQ(low.pitch, c.pitch_low);
        EXPECT_EQ(high.start, c.start_high);
        EXPECT_EQ(low.end, c.end_low);
        // The length must stay 1920 ticks in every case, which shows that clamping moves a note
        // and does not trim it.
        EXPECT_EQ(high.end - high.start, 1920u);
        EXPECT_EQ(high.confidence.has_value(), c.confidence_kept);
        // Hands stay, even across the split.
        EXPECT_EQ(low.hand, NoteHand::Right);
    }

    // A move by nothing succeeds but selects no note and leaves the revision at 0, so it does not
    // count as a change.
    Session still = session_of({edited_note(3840, 5760, 100)});
    auto none = still.apply_edit(edit_notes({1}, NoteEdit{NoteEdit::Move{0, 0.0}}));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->selected_note);
    EXPECT_EQ(still.revision(), 0u);
}

TEST(EditCommands, StartEndAndVelocityEditsClampEachNote) {
    // Each call works on a fresh session, so the edits do not add up, and returns a copy of the
    // notes because the session ends with the lambda. Id 99 does not exist; it must be skipped
    // without failing the edit.
    const auto run = [](NoteEdit edit) {
        Session s = session_of({edited_note(1920, 3840, 60), edited_note(3840, 9600, 64)});
        EXPECT_TRUE(s.apply_edit(edit_notes({1, 2, 99}, edit)));
        return s.project().notes;
    };
    // Unlike a move, each note is limited by its own span: the starts stop one tick before their
    // ends, at 3839 and 9599. Early ends likewise stop one tick after the start, and late ends
    // stop at the end of the piece.
    const auto late_starts = run(NoteEdit{NoteEdit::Start{100.0}});
    EXPECT_EQ(late_starts[0].start, 3839u);
    EXPECT_EQ(late_starts[1].start, 9599u);
    EXPECT_FALSE(late_starts[0].confidence);

    const auto early_ends = run(NoteEdit{NoteEdit::End{-100.0}});
    EXPECT_EQ(early_ends[0].end, 1921u);
    EXPECT_EQ(early_ends[1].end, 3841u);

    const auto late_ends = run(NoteEdit{NoteEdit::End{100.0}});
    EXPECT_EQ(late_ends[0].end, 30720u);
    EXPECT_EQ(late_ends[1].end, 30720u);

    // Velocity stays within 1 to 127, so a note is never edited down to 0. The timing is
    // untouched, so the confidence remains. The largest 16-bit value must end at 127 as well,
    // without wrapping.
    const auto louder = run(NoteEdit{NoteEdit::Velocity{200}});
    EXPECT_EQ(louder[0].velocity, 127);
    EXPECT_EQ(louder[0].confidence, 0.9f);
    const auto softer = run(NoteEdit{NoteEdit::Velocity{-300}});
    EXPECT_EQ(softer[1].velocity, 1);
    const auto saturated = run(NoteEdit{NoteEdit::Velocity{std::numeric_limits<std::int16_t>::max()}});
    EXPECT_EQ(saturated[1].velocity, 127);

    EXPECT_EQ(run(NoteEdit{NoteEdit::Delete{}}).size(), 0u);
    // Deleting ids that are not in the project succeeds without a new revision.
    Session s = session_of({edited_note(1920, 3840, 60)});
    ASSERT_TRUE(s.apply_edit(edit_notes({7, 8}, NoteEdit{NoteEdit::Delete{}})));
    EXPECT_EQ(s.revision(), 0u);
}

// A step moves the note's letter, and the new letter takes its accidental from the key signature.
// E up one is F, which is 65 with no key but 66 in D major; C sharp up two is the letter E, so 64.
// A target outside 21 to 108 leaves the pitch alone instead of clamping it, yet the command still
// succeeds and selects the note.
TEST(EditCommands, StepNoteDiatonicFollowsTheKeySignature) {
    struct Case {
        const char* name;
        std::uint8_t pitch;
        std::int8_t steps;
        std::optional<TonalKey> key;
        std::uint8_t expected;
    };
    // The last member counts the fifths of the signature: 2 means two sharps, -1 one flat.
    const TonalKey d_major{2, false, 2};
    const TonalKey f_major{5, false, -1};
    const std::vector<Case> cases{
        {"E4 up is F4", 64, 1, std::nullopt, 65},
        {"B4 up is C5", 71, 1, std::nullopt, 72},
        {"C4 down is B3", 60, -1, std::nullopt, 59},
        {"E4 up in D major is F sharp 4", 64, 1, d_major, 66},
        {"C sharp 4 up two drops the sharp", 61, 2, std::nullopt, 64},
        {"A4 up in F major is B flat 4", 69, 1, f_major, 70},
        {"C8 up stays", 108, 1, std::nullopt, 108},
        {"A0 down stays", 21, -1, std::nullopt, 21},
        {"far down stays", 60, -128, std::nullopt, 60},
        {"an octave up", 60, 7, std::nullopt, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = session_of({edited_note(0, 960, c.pitch)}, c.key);
        auto stepped = s.apply_edit(EditCommand{EditCommand::StepNoteDiatonic{1, c.steps}});
        ASSERT_TRUE(stepped);
        EXPECT_EQ(stepped->selected_note, 1u);
        EXPECT_EQ(note_with_id(s, 1).pitch, c.expected);
        EXPECT_EQ(note_with_id(s, 1).confidence, 0.9f);
    }
}

TEST(EditCommands, QuantizeSnapsToTheGridOfEachMeasure) {
    // The grid step is 240 ticks and both ends go to the nearest line. The start 130 goes to 240
    // and the end 300 also to 240, so the end is pushed one step on, to 480. 100 to 110 collapses
    // onto 0 and becomes [0, 240).
    Session s = session_of({edited_note(130, 300, 60), edited_note(100, 110, 64), edited_note(3830, 3850, 67)});
    ASSERT_TRUE(s.apply_edit(EditCommand{EditCommand::QuantizeNotes{}}));
    EXPECT_EQ(note_with_id(s, 1).start, 240u);
    EXPECT_EQ(note_with_id(s, 1).end, 480u);
    EXPECT_EQ(note_with_id(s, 2).start, 0u);
    EXPECT_EQ(note_with_id(s, 2).end, 240u);
    // Capped at the barline, then one step long.
    EXPECT_EQ(note_with_id(s, 3).start, 3840u);
    EXPECT_EQ(note_with_id(s, 3).end, 4080u);
    EXPECT_EQ(note_with_id(s, 1).confidence, 0.9f);
}

TEST(EditCommands, SetSplitClampsAndReassignsHands) {
    Session s = session_of({edited_note(0, 960, 40), edited_note(0, 960, 80)});
    // The split is kept within 21 to 108. At 21 both notes are at or above it and go right; at 108
    // both are below it and go left.
    ASSERT_TRUE(s.apply_edit(EditCommand{EditCommand::SetSplit{10}}));
    EXPECT_EQ(s.project().split, 21);
    for (const Note& n : s.project().notes) EXPECT_EQ(n.hand, NoteHand::Right);
    ASSERT_TRUE(s.apply_edit(EditCommand{EditCommand::SetSplit{120}}));
    EXPECT_EQ(s.project().split, 108);
    for (const Note& n : s.project().notes) EXPECT_EQ(n.hand, NoteHand::Left);
}

// Halving the tempo halves the ticks per second, from 1920 to 960, so each position is halved to
// stay at the same second: the note at [1920, 3840) becomes [960, 1920), and the end goes from
// 30720 to 15360.
TEST(EditCommands, SetTempoMeterKeepsTimesInSeconds) {
    Project p = Project::create("Untitled");
    p.add_note(edited_note(1920, 3840, 60));
    p.chords = {Chord{0, 1920, "C", 0.5f}, Chord{1921, 1922, "G", 0.5f}};
    p.score_origin = 960;
    Session s(std::move(p), AudioTracks{});
    ASSERT_TRUE(s.apply_edit(EditCommand{EditCommand::SetTempoMeter{3, 4, 60.0f}}));
    const Project& q = s.project();
    // The tempo is stored as microseconds per quarter, so 60 BPM is 1000000.
    EXPECT_EQ(q.clock.to_clock_data(), (ClockData{960, {{0, 1000000}}, {{0, 3, 4}}}));
    EXPECT_EQ(q.notes.at(0).start, 960u);
    EXPECT_EQ(q.notes.at(0).end, 1920u);
    EXPECT_EQ(q.end_tick, 15360u);
    EXPECT_EQ(q.score_origin, 480u);
    // The one-tick chord rounds to nothing and goes.
    ASSERT_EQ(q.chords.size(), 1u);
    EXPECT_EQ(q.chords[0].end, 960u);

    // 1/16 at 120 BPM lays 4096 measures in 512 seconds: a ten-minute piece
    // no longer fits, and the clock stays.
    Project long_piece = Project::create("Untitled");
    long_piece.end_tick = 600 * 1920;
    // Shows that the piece is valid before the edit, so the refusal below comes from the new
    // meter. A 1/16 measure lasts 0.125 s, and 600 s would need 4800 of them.
    ASSERT_TRUE(long_piece.validate());
    Session t(long_piece, AudioTracks{});
    auto refused = t.apply_edit(EditCommand{EditCommand::SetTempoMeter{1, 16, 120.0f}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The score exceeds the supported project limits.");
    EXPECT_EQ(t.project(), long_piece);
    EXPECT_EQ(t.revision(), 0u);
}

// A chord covers its start but not its end: tick 5999 still hits the G chord, while 960 is already
// the gap after C. A new chord runs to the next barline or the next chord, whichever comes first,
// so 4000 stops at 5000 and not at 7680. Typed labels get confidence 1, and the neighbours keep
// theirs.
TEST(EditCommands, SetChordAtTypesRenamesAndRemoves) {
    const auto with_chords = [] {
        Project p = Project::create("Untitled");
        p.chords = {Chord{0, 960, "C", 0.4f}, Chord{5000, 6000, "G", 0.4f}};
        return Session(std::move(p), AudioTracks{});
    };
    struct Case {
        const char* name;
        std::uint64_t tick;
        std::string label;
        std::vector<Chord> expected;
    };
    const std::vector<Case> cases{
        {"renames the chord there", 500, "Am", {{0, 960, "Am", 1.0f}, {5000, 6000, "G", 0.4f}}},
        {"keeps the label as typed, trimmed", 500, "  am7 \t", {{0, 960, "am7", 1.0f}, {5000, 6000, "G", 0.4f}}},
        {"removes with an empty label", 500, "", {{5000, 6000, "G", 0.4f}}},
        {"removes with spaces only", 5999, " \u3000 ", {{0, 960, "C", 0.4f}}},
        {"inserts up to the barline", 960, "Am", {{0, 960, "C", 0.4f}, {960, 3840, "Am", 1.0f}, {5000, 6000, "G", 0.4f}}},
        {"inserts up to the next chord", 4000, "F", {{0, 960, "C", 0.4f}, {4000, 5000, "F", 1.0f}, {5000, 6000, "G", 0.4f}}},
        {"nothing past the end", 30720, "F", {{0, 960, "C", 0.4f}, {5000, 6000, "G", 0.4f}}},
        {"empty label in a gap", 2000, "", {{0, 960, "C", 0.4f}, {5000, 6000, "G", 0.4f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = with_chords();
        auto result = s.apply_edit(EditCommand{EditCommand::SetChordAt{c.tick, c.label}});
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(result->selected_note);
        EXPECT_EQ(s.project().chords, c.expected);
    }

    // A label the parser refuses ends the edit with the parser's text.
    Session s = with_chords();
    const std::string bad = "Xm7";
    // The label is padded with spaces, but the error must match the one for the bare text, so
    // trimming happens before parsing.
    auto refused = s.apply_edit(EditCommand{EditCommand::SetChordAt{500, " " + bad + " "}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), harmony_core::to_string(harmony_core::parse_chord_name(bad).error()));
    EXPECT_EQ(refused.error(), "invalid root: Xm7");
    EXPECT_EQ(s.revision(), 0u);
    EXPECT_EQ(s.project().chords.at(0).label, "C");
}

TEST(EditCommands, DetectHarmonyReplacesKeyAndChords) {
    Project p = Project::create("Untitled");
    for (const std::uint8_t pitch : {60, 64, 67}) p.add_note(edited_note(0, 3840, pitch));
    p.chords = {Chord{10, 20, "Fm", 0.1f}};
    // The expected result comes from running detect_harmony() on a copy, taken before p is moved
    // into the session. The command must match that call, and the Fm chord set above must not
    // survive it.
    Project expected = p;
    expected.detect_harmony();
    Session s(std::move(p), AudioTracks{});
    ASSERT_TRUE(s.apply_edit(EditCommand{EditCommand::DetectHarmony{}}));
    EXPECT_EQ(s.project().chords, expected.chords);
    EXPECT_EQ(s.project().key, expected.key);
    ASSERT_FALSE(s.project().chords.empty());
    EXPECT_EQ(s.project().chords[0].label, "C");
}

}  // namespace
}  // namespace lorvane_engine
