/*
 * Pins down the order and filter rules for lists of notes, staff items, assets, chords and tempo
 * or meter points. Each test feeds a small unsorted or mixed list through one or two rules and
 * compares the whole result, so order, ties and boundary values are all checked at once. Several
 * sorts and one filter are given structs defined inside the test, so these rules depend on member
 * names and not on a project type. Broken preconditions are expected to end the process with a
 * message.
 */
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/service/lists/list_filters.hpp"
#include "lorvane_engine/service/lists/list_orders.hpp"

namespace lorvane_engine {
namespace {

// Every note lasts 10 ticks at velocity 90, so listed_note(1, 30, 70) runs from tick 30 to 40.
// Tests that compare whole notes rely on these values.
Note listed_note(std::uint64_t id, std::uint64_t start, std::uint8_t pitch, NoteHand hand = NoteHand::Right) {
    return Note{id, start, start + 10, pitch, 90, hand, std::nullopt};
}

// Reduces notes to their ids in list order, so one comparison checks both which notes are left and
// how they are ordered.
std::vector<std::uint64_t> ids(const std::vector<Note>& notes) {
    std::vector<std::uint64_t> out;
    for (const Note& n : notes) out.push_back(n.id);
    return out;
}

// Start decides first, then pitch, then id. Of the four notes at tick 0, pitch 60 leads, the two
// at 64 go by id (2 before 5) and 67 follows. Note 4 has the lowest pitch, 21, but comes last
// because it starts at tick 10.
TEST(ListOrders, ProjectNotesByStartPitchAndId) {
    std::vector<Note> notes = {listed_note(5, 0, 64), listed_note(2, 0, 64), listed_note(1, 0, 67), listed_note(3, 0, 60), listed_note(4, 10, 21)};
    sort_project_notes(notes);
    EXPECT_EQ(ids(notes), (std::vector<std::uint64_t>{3, 2, 5, 1, 4}));
}

// The first tick sorts upwards, the second downwards and the key upwards. Item 2 leads with first
// tick 0. Of those at tick 10, the ones reaching 30 come before the one ending at 20, with key 65
// ahead of 70. Items 3 and 4 are equal in all three fields and keep their input order.
TEST(ListOrders, StaffItemsLaterSecondTickFirst) {
    struct Item {
        int tag;
        std::uint64_t first_tick;
        std::uint64_t second_tick;
        std::uint8_t key;
    };
    std::vector<Item> items = {{0, 10, 20, 60}, {1, 10, 30, 70}, {2, 0, 5, 80}, {3, 10, 30, 65}, {4, 10, 30, 65}};
    sort_staff_items(std::span<Item>(items));
    std::vector<int> tags;
    for (const Item& i : items) tags.push_back(i.tag);
    EXPECT_EQ(tags, (std::vector<int>{2, 3, 4, 1, 0}));
}

TEST(ListOrders, AssetNamesByteByByteShorterPrefixFirst) {
    struct Asset {
        std::string name;
    };
    std::vector<Asset> assets = {{"b"}, {"ab"}, {"a"}, {"\xC3\xA9"}, {"B"}, {"a"}};
    sort_asset_records(std::span<Asset>(assets));
    std::vector<std::string> names;
    for (const Asset& a : assets) names.push_back(a.name);
    // Bytes compare unsigned: 0xC3 sorts after every ASCII byte.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "ab", "b", "\xC3\xA9"}));
}

// Both sorts keep equal elements in input order, which the tags make visible: notes 2 and 3 share
// start 0.5 and key 62, and marks 1 and 3 share measure 1 and offset 480.
TEST(ListOrders, StartKeyAndChordMarkOrders) {
    struct Transcribed {
        double start;
        int key;
        int tag;
    };
    std::vector<Transcribed> notes = {{1.5, 60, 0}, {0.5, 70, 1}, {0.5, 62, 2}, {0.5, 62, 3}};
    sort_by_start_then_key(std::span<Transcribed>(notes));
    EXPECT_EQ((std::vector<int>{notes[0].tag, notes[1].tag, notes[2].tag, notes[3].tag}), (std::vector<int>{2, 3, 1, 0}));

    struct Mark {
        std::uint64_t measure_index;
        std::uint32_t offset;
        int tag;
    };
    std::vector<Mark> marks = {{2, 0, 0}, {1, 480, 1}, {1, 0, 2}, {1, 480, 3}};
    sort_chord_marks(std::span<Mark>(marks));
    EXPECT_EQ((std::vector<int>{marks[0].tag, marks[1].tag, marks[2].tag, marks[3].tag}), (std::vector<int>{2, 1, 3, 0}));
}

// The end tick itself is included: a point at 960 stays and one at 961 goes. The tempo result also
// drops the third field of each segment and keeps just tick and tempo.
TEST(ListFilters, PointsUpToTheEndTick) {
    const std::vector<midi_core::TempoSegment> tempos = {{0, 500000, 0}, {960, 400000, 1}, {961, 300000, 2}};
    EXPECT_EQ(tempo_points_up_to(tempos, 960), (std::vector<Tempo>{{0, 500000}, {960, 400000}}));
    const std::vector<midi_core::MeterSegment> meters = {{0, 4, 4}, {3840, 3, 4}, {3841, 2, 4}};
    EXPECT_EQ(meter_points_up_to(meters, 3840), (std::vector<Meter>{{0, 4, 4}, {3840, 3, 4}}));
}

// Filters without sorting: the right-hand notes come back with start 30 before start 0, as in the
// input. Ids and hands are dropped on the way to MidiNote.
TEST(ListFilters, NotesOfOneHandInOrder) {
    const std::vector<Note> notes = {listed_note(1, 30, 70), listed_note(2, 0, 40, NoteHand::Left), listed_note(3, 0, 72), listed_note(4, 5, 50, NoteHand::Left)};
    EXPECT_EQ(notes_of_hand(notes, NoteHand::Right),
              (std::vector<midi_core::MidiNote>{{30, 40, 70, 90}, {0, 10, 72, 90}}));
    EXPECT_EQ(notes_of_hand(notes, NoteHand::Left), (std::vector<midi_core::MidiNote>{{0, 10, 40, 90}, {5, 15, 50, 90}}));
}

// A span is at least one step long, is cut at the score end and keeps at least one tick where the
// score has any. A start and end of 240 with step 240 gives 240 to 480. A start of 3840 in a score
// ending there moves to 3839, so the span does not become empty. The 7 is passed through
// unchanged.
TEST(ListFilters, StaffSpans) {
    struct Row {
        const char* name;
        std::uint64_t start, end, step, score_end;
        StaffSpan span;
    };
    const std::vector<Row> rows = {
        {"inside the score", 240, 480, 240, 3840, {7, 240, 480}},
        {"shorter than a step grows", 240, 240, 240, 3840, {7, 240, 480}},
        {"at the score end moves one tick before it", 3840, 3840, 240, 3840, {7, 3839, 3840}},
        {"past the end is cut at the end", 3600, 4000, 240, 3840, {7, 3600, 3840}},
        {"score end 0", 100, 200, 240, 0, {7, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(staff_span(7, row.start, row.end, row.step, row.score_end), row.span);
    }
}

// Both windows leave out their end. The frame at 0.5 is inside and the one at 1.5 is not. Segments
// that merely touch the window, ending at 1.0 or starting at 2.0, do not overlap it, while the one
// from 0.5 to 3.0 does.
TEST(ListFilters, WindowsOfFramesAndSegments) {
    const std::vector<double> times = {0.0, 0.5, 1.0, 1.5, 2.0};
    EXPECT_EQ(frames_in_window(times, 0.5, 1.5), (std::vector<std::size_t>{1, 2}));
    struct Segment {
        double start;
        double end;
    };
    const std::vector<Segment> segments = {{0.0, 1.0}, {1.0, 2.0}, {0.5, 3.0}, {2.0, 2.5}};
    EXPECT_EQ(segments_overlapping(std::span<const Segment>(segments), 1.0, 2.0), (std::vector<std::size_t>{1, 2}));
}

// Subtracts the second list from the first over a range without its end: indices 1 to 3 give 2 -
// 0.5, 3 - 1 and 4 - 5. An empty range gives an empty list. The range must fit both lists, so an
// end of 3 against a list of two samples aborts.
TEST(ListFilters, SampleDifferenceOverARange) {
    const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<float> y = {0.5f, 0.5f, 1.0f, 5.0f};
    EXPECT_EQ(sample_difference(x, y, 1, 4), (std::vector<float>{1.5f, 2.0f, -1.0f}));
    EXPECT_TRUE(sample_difference(x, y, 2, 2).empty());
    EXPECT_DEATH((void)sample_difference(x, std::span<const float>(y).first(2), 0, 3), "range must lie inside");
}

// Ids that match no note, such as 9, are ignored by both filters and remove nothing.
TEST(ListFilters, NoteSelectionAndRemoval) {
    const std::vector<Note> notes = {listed_note(1, 0, 60), listed_note(2, 0, 62), listed_note(3, 0, 64)};
    EXPECT_EQ(ids(notes_outside_selection(notes, std::set<std::uint64_t>{1, 3, 9})), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(ids(notes_without_id(notes, 2)), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(ids(notes_without_id(notes, 9)), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Chords of zero length (480 to 480) or ending before their start (960 to 900) are dropped. The
// rest is then edited by index, each step building on the list the step before left.
TEST(ListFilters, ChordListRules) {
    const std::vector<Chord> chords = {{0, 480, "C", 1.0f}, {480, 480, "F", 1.0f}, {960, 900, "G", 1.0f}, {960, 1440, "Am", 0.5f}};
    const std::vector<Chord> valid = valid_chords(chords);
    ASSERT_EQ(valid.size(), 2u);
    EXPECT_EQ(valid[1].label, "Am");

    std::vector<Chord> list = valid;
    insert_chord_at(list, 1, Chord{480, 960, "F", 1.0f});
    // The list holds three chords here, so index 3 equals its size and appends.
    insert_chord_at(list, 3, Chord{1440, 1920, "G", 1.0f});
    EXPECT_EQ(list[1].label, "F");
    EXPECT_EQ(list[3].label, "G");
    EXPECT_EQ(remove_chord_at(list, 0).label, "C");
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].label, "F");
    // Three chords are left, so inserting accepts indices 0 to 3 while removing accepts 0 to 2.
    // Each call goes one past its own limit.
    EXPECT_DEATH(insert_chord_at(list, 4, Chord{}), "index past the end");
    EXPECT_DEATH((void)remove_chord_at(list, 3), "no chord at that index");
}

// Lists are equal only if their lengths and all fields agree. The elapsed time counts too, so a
// difference of 1 there is enough to make them differ.
TEST(ListFilters, TempoListEquality) {
    const std::vector<midi_core::TempoSegment> a = {{0, 500000, 0}, {960, 400000, 480000000}};
    std::vector<midi_core::TempoSegment> b = a;
    EXPECT_TRUE(same_tempo_list(a, b));
    b[1].elapsed += 1;
    EXPECT_FALSE(same_tempo_list(a, b));
    EXPECT_FALSE(same_tempo_list(a, std::span(a).first(1)));
}

}  // namespace
}  // namespace lorvane_engine
