/*
 * Tests the editing session and the bounded undo history beneath it. An edit that changes the
 * project stores the previous snapshot on the undo side, raises the revision and clears the redo
 * side; undo and redo swap the current project with a stored one and raise the revision as well.
 * Edits that fail or change nothing must leave all of that untouched. The history is limited by
 * entry count and by bytes, and the last test drives it directly with invented costs.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/api/session/session.hpp"
#include "lorvane_engine/domain/notation/build_notation.hpp"

namespace lorvane_engine {
namespace {

EditCommand add(std::uint8_t pitch, std::uint64_t start, std::uint64_t end) {
    return EditCommand{EditCommand::AddNote{pitch, start, end}};
}

AudioTracks tracks_with_original() {
    pcm_core::AudioBuffer buffer;
    buffer.layout = pcm_core::PcmLayout::stereo();
    // Samples are counted across both channels, so 882 stereo values are 441 frames, or 10 ms at
    // 44.1 kHz.
    buffer.samples.assign(882, 0.25f);
    buffer.sample_rate = 44100;
    AudioTracks tracks;
    tracks.set(TrackKind::Original, build_track_buffer(std::move(buffer)));
    return tracks;
}

TEST(Session, StartsEmptyAtRevisionZero) {
    Session s(Project::create("Untitled"), AudioTracks{});
    EXPECT_EQ(s.revision(), 0u);
    EXPECT_FALSE(s.can_undo());
    EXPECT_FALSE(s.can_redo());
    // With nothing to step to, undo and redo report false and must not raise the revision.
    EXPECT_FALSE(s.undo());
    EXPECT_FALSE(s.redo());
    EXPECT_EQ(s.revision(), 0u);
    EXPECT_EQ(s.project(), Project::create("Untitled"));
    EXPECT_EQ(s.notation(), build_notation(Project::create("Untitled")));
    EXPECT_EQ(s.history().used_bytes(), 0u);
}

TEST(Session, UndoAndRedoWalkTheSnapshots) {
    Session s(Project::create("Untitled"), AudioTracks{});
    const Project first = s.project();
    ASSERT_TRUE(s.apply_edit(add(60, 0, 960)));
    ASSERT_TRUE(s.apply_edit(add(64, 960, 1920)));
    const Project latest = s.project();
    EXPECT_EQ(s.revision(), 2u);
    // The empty project and the one with a note: 40 bytes per note.
    EXPECT_EQ(s.history().used_bytes(), 2 * snapshot_cost(first) + 40);

    EXPECT_TRUE(s.undo());
    EXPECT_TRUE(s.undo());
    EXPECT_FALSE(s.undo());
    EXPECT_EQ(s.project(), first);
    // The revision counts changes and is no position in the history: two edits and two undos give
    // 4, and the refused third undo adds nothing.
    EXPECT_EQ(s.revision(), 4u);
    EXPECT_TRUE(s.can_redo());
    EXPECT_FALSE(s.can_undo());
    EXPECT_EQ(s.notation(), build_notation(first));

    EXPECT_TRUE(s.redo());
    EXPECT_TRUE(s.redo());
    EXPECT_FALSE(s.redo());
    EXPECT_EQ(s.project(), latest);
    EXPECT_EQ(s.revision(), 6u);
    EXPECT_EQ(s.notation(), build_notation(latest));

    // An edit after an undo drops what was undone.
    EXPECT_TRUE(s.undo());
    EXPECT_TRUE(s.can_redo());
    ASSERT_TRUE(s.apply_edit(add(67, 0, 480)));
    EXPECT_FALSE(s.can_redo());
    EXPECT_EQ(s.history().redo_count(), 0u);
}

TEST(Session, AHeldSnapshotOutlivesLaterEdits) {
    Session s(Project::create("Untitled"), AudioTracks{});
    // Edits must replace the shared project rather than modify it, so a reader holding this
    // pointer keeps a consistent state. The last check compares pointers, not contents.
    const ProjectSnapshot held = s.project_arc();
    ASSERT_TRUE(s.apply_edit(add(60, 0, 960)));
    EXPECT_TRUE(held->notes.empty());
    EXPECT_EQ(s.project().notes.size(), 1u);
    EXPECT_NE(held, s.project_arc());
}

TEST(Session, EditsThatChangeNothingOrFailLeaveTheSessionAlone) {
    Session s(Project::create("Untitled"), AudioTracks{});
    ASSERT_TRUE(s.apply_edit(add(60, 0, 960)));
    // The second edit clears this redo entry and the undo after it leaves a new one. The session
    // then has an empty undo side and a filled redo side, so a case that wrongly pushed or cleared
    // history would show below.
    ASSERT_TRUE(s.undo());  // leaves one entry on the redo side
    ASSERT_TRUE(s.apply_edit(add(62, 0, 960)));
    ASSERT_TRUE(s.undo());
    const Project before = s.project();
    const std::uint64_t revision = s.revision();

    struct Case {
        const char* name;
        EditCommand command;
        std::string error;  // empty: the edit succeeds without a change
        std::optional<std::uint64_t> selected;
    };
    // The first three cases succeed without a change, the others return an error. Valid pitches
    // run from 21 to 108, so 10 and 109 fall outside at either end.
    const std::vector<Case> cases{
        {"same grid", {EditCommand::SetGrid{GridResolution::Sixteenth}}, "", std::nullopt},
        {"unknown note replaced", {EditCommand::ReplaceNote{Note{77, 0, 10, 60, 80, NoteHand::Right, {}}}}, "",
         std::nullopt},
        {"unknown note stepped", {EditCommand::StepNoteDiatonic{77, 1}}, "", std::nullopt},
        {"pitch below the piano", add(10, 0, 960), "The project contains an invalid piano note.", std::nullopt},
        {"label that does not parse", {EditCommand::SetChordAt{0, "H7"}}, "invalid root: H7", std::nullopt},
        {"pitch above the piano", add(109, 0, 960), "The project contains an invalid piano note.", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = s.apply_edit(c.command);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->selected_note, c.selected);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_EQ(s.revision(), revision);
        EXPECT_EQ(s.project(), before);
        EXPECT_FALSE(s.can_undo());
        EXPECT_TRUE(s.can_redo());
    }
}

TEST(Session, HistoryKeepsAtMost96Snapshots) {
    Session s(Project::create("Untitled"), AudioTracks{});
    // Starts run from 0 to 990 with a common end at 10000, so each edit adds a distinct, non-empty
    // note and pushes one snapshot.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.apply_edit(add(60, static_cast<std::uint64_t>(i) * 10, 10000)));
    EXPECT_EQ(s.history().undo_count(), 96u);
    // The oldest four went first: undoing everything ends at four notes.
    while (s.undo()) {
    }
    EXPECT_EQ(s.project().notes.size(), 4u);
    EXPECT_EQ(s.history().redo_count(), 96u);

    Session t(Project::create("Untitled"), AudioTracks{});
    for (int i = 0; i < 96; ++i) ASSERT_TRUE(t.apply_edit(add(60, static_cast<std::uint64_t>(i) * 10, 10000)));
    // An undo moves an entry from one side to the other, so the limit of 96 covers both together:
    // 86 remain to undo and 10 to redo.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.undo());
    EXPECT_EQ(t.history().undo_count() + t.history().redo_count(), 96u);
    EXPECT_EQ(t.history().redo_count(), 10u);
}

// The largest project that passes validation: a 1024-byte title, 120000
// notes and 120000 chords with 64-byte labels. The notes stand in grid-long
// blocks of all 88 keys, so that the notation stays quick to build.
Project largest_valid_project() {
    Project p = Project::create(std::string(1024, 't'));
    p.notes.reserve(120000);
    p.chords.reserve(120000);
    for (std::uint64_t i = 0; i < 120000; ++i) {
        // Note 88 begins block 1 at tick 240 with pitch 21 again, so no key overlaps itself.
        const std::uint64_t block = i / 88;
        p.add_note_with(block * 240, block * 240 + 240, static_cast<std::uint8_t>(21 + i % 88), NoteHand::Right, 80);
        p.chords.push_back(Chord{i * 20, i * 20 + 20, std::string(64, 'X'), 0.5f});
    }
    // The last chord starts at 119999 * 20 and is 20 ticks long, so it ends exactly here. The
    // notes end much earlier, at 327360.
    p.end_tick = 120000 * 20;
    return p;
}

TEST(Session, ByteBoundKeepsTwoLargestSnapshots) {
    // Every edit validates the project, so the edits below succeed only on
    // a valid one.
    Project big = largest_valid_project();
    // The notes account for 4800000 of these bytes, at 40 each.
    EXPECT_EQ(snapshot_cost(big), 18241184u);
    Session s(std::move(big), AudioTracks{});
    const GridResolution grids[] = {GridResolution::Eighth, GridResolution::Triplet, GridResolution::ThirtySecond};
    // Each grid differs from the one before, as an edit that sets the same grid would push
    // nothing.
    for (const GridResolution grid : grids) ASSERT_TRUE(s.apply_edit(EditCommand{EditCommand::SetGrid{grid}}));
    // Three pushes of 18241184 bytes pass 48 MiB: the oldest went.
    EXPECT_EQ(s.history().undo_count(), 2u);
    // Two snapshots take 36482368 bytes and fit within 50331648; a third would bring the sum to
    // 54723552. Dropping the oldest does not lower the revision.
    EXPECT_EQ(s.history().used_bytes(), 2u * 18241184u);
    EXPECT_EQ(s.revision(), 3u);
}

TEST(Session, ContentAndAudioFollowTheOriginalTrack) {
    Session empty(Project::create("Untitled"), AudioTracks{});
    EXPECT_FALSE(empty.has_content());
    EXPECT_FALSE(empty.has_audio());
    ASSERT_TRUE(empty.apply_edit(add(60, 0, 960)));
    EXPECT_TRUE(empty.has_content());
    EXPECT_FALSE(empty.has_audio());

    Session with_audio(Project::create("Untitled"), tracks_with_original());
    EXPECT_TRUE(with_audio.has_content());
    EXPECT_TRUE(with_audio.has_audio());
    ASSERT_TRUE(with_audio.apply_edit(add(60, 0, 960)));
    ASSERT_NE(with_audio.tracks().get(TrackKind::Original), nullptr);

    // A Backing track alone counts neither as audio nor as content; that takes the Original track,
    // or a note for content.
    pcm_core::AudioBuffer backing;
    backing.samples.assign(100, 0.0f);
    backing.sample_rate = 44100;
    AudioTracks only_backing;
    only_backing.set(TrackKind::Backing, build_track_buffer(std::move(backing)));
    Session backing_only(Project::create("Untitled"), std::move(only_backing));
    EXPECT_FALSE(backing_only.has_audio());
    EXPECT_FALSE(backing_only.has_content());
}

TEST(UndoHistory, BoundsAndOverflowEmptyTheHistory) {
    const auto snapshot = std::make_shared<const Project>(Project::create("x"));
    // At most 3 entries and 100 bytes. Costs are supplied by the caller, so one snapshot can stand
    // in for every entry.
    UndoHistory h(3, 100);
    h.push_edit(snapshot, 40);
    h.push_edit(snapshot, 40);
    EXPECT_EQ(h.used_bytes(), 80u);
    h.push_edit(snapshot, 40);  // 120 > 100: the oldest goes
    EXPECT_EQ(h.undo_count(), 2u);
    EXPECT_EQ(h.used_bytes(), 80u);
    // The undone entry gives back its 40 bytes and the current state goes to the redo side at 30:
    // 80 - 40 + 30 = 70.
    EXPECT_EQ(h.undo(snapshot, 30), snapshot);
    EXPECT_EQ(h.used_bytes(), 70u);
    EXPECT_EQ(h.redo_count(), 1u);
    // A cost beyond the byte bound empties both sides.
    EXPECT_EQ(h.undo(snapshot, 101), nullptr);
    // One entry was still left to undo, yet the call returned null, because the current state
    // could not be stored for redo.
    EXPECT_EQ(h.undo_count() + h.redo_count(), 0u);
    EXPECT_EQ(h.used_bytes(), 0u);
    h.push_edit(snapshot, 101);
    EXPECT_EQ(h.undo_count(), 0u);

    UndoHistory none(0, 100);
    // With a count limit of zero even an entry that fits the byte limit is not kept.
    none.push_edit(snapshot, 1);
    EXPECT_EQ(none.undo_count(), 0u);
    EXPECT_EQ(none.used_bytes(), 0u);

    // Costs that would overflow the sum restart it.
    UndoHistory wide(96, SIZE_MAX);
    wide.push_edit(snapshot, SIZE_MAX - 5);
    // Added plainly, the sum would wrap around to 4 and seem to fit, so the older entry is dropped
    // and the total starts again at 10.
    wide.push_edit(snapshot, 10);
    EXPECT_EQ(wide.undo_count(), 1u);
    EXPECT_EQ(wide.used_bytes(), 10u);
}

}  // namespace
}  // namespace lorvane_engine
