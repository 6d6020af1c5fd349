// The note index, the selection queries and the viewports, without a UI.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/events.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "test_support/allocation_counter.hpp"

namespace tessix_studio_kit {
namespace {

// Checks an indexed note container against a plain note sequence, and the view calculations built
// on them. Helpers build notes, a container and a seeded random piece, and the tests query both
// forms through one source type and compare ids, bounds and ranges. Later tests pass a roll state
// through the time and pitch viewport functions and compare the resulting window, zoom, scroll,
// row height or offset. Each test builds its own data, so no mutable state passes between them,
// but within a test the order of calls matters where a content is moved, a state is reused or
// allocations are counted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaves the bends of the note as RollNote sets them by default, so a test that needs bends
// assigns them afterwards.
RollNote model_note(std::uint64_t id, double start, double end, std::uint8_t pitch, std::uint8_t velocity = 80) {
  RollNote n;
  n.id = id;
  n.start = start;
  n.end = end;
  n.pitch = pitch;
  n.velocity = velocity;
  return n;
}

// Inserts in the given order and does not sort, so a test controls which entry comes first and
// which notes share a block.
RollContent model_content(const std::vector<RollNote>& notes) {
  RollContent c;
  for (const RollNote& n : notes) c.insert(n);
  return c;
}

// Keeps the order and the duplicates of the iteration, so comparing two results also compares
// their order.
std::vector<std::uint64_t> model_ids_in(const NoteSource& source, const NoteWindow& window) {
  std::vector<std::uint64_t> out;
  for (const RollNote& n : source.notes_in(window)) out.push_back(n.id);
  return out;
}

// A piece in project order: sorted by start, pitch and id, as the workspace
// inserts notes.
std::vector<RollNote> model_piece(std::size_t count, double seconds, std::uint32_t seed) {
  // A fixed seed repeats the piece from run to run, but the standard does not fix the output of
  // the distributions. Another standard library may give other notes, so tests should not rely on
  // exact ones.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> at(0.0, seconds);
  std::uniform_real_distribution<double> len(0.05, 2.0);
  std::uniform_int_distribution<int> pitch(21, 108);
  std::vector<RollNote> notes;
  notes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double s = at(rng);
    // Ids are given before the sort. They run from 1 to count without gaps, but do not follow the
    // time order afterwards.
    notes.push_back(model_note(i + 1, s, s + len(rng), static_cast<std::uint8_t>(pitch(rng))));
  }
  // The id is the last tie-break and is unique here, so the order is total and does not depend on
  // std::sort, which is not stable.
  std::sort(notes.begin(), notes.end(), [](const RollNote& a, const RollNote& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.pitch != b.pitch) return a.pitch < b.pitch;
    return a.id < b.id;
  });
  return notes;
}

TEST(RollContent, SixtyFourEntriesMakeOneBlockAndTheNextOpensItsOwn) {
  RollContent c;
  // Pitches cycle through 40 to 59, because i % 20 is at most 19. The last note ends at 0.5 * 63 +
  // 0.25 = 31.75. These values are exact in binary, so the bounds can be compared with EXPECT_EQ.
  for (std::uint64_t i = 0; i < 64; ++i) c.insert(model_note(i, 0.5 * i, 0.5 * i + 0.25, 40 + i % 20));
  ASSERT_EQ(c.blocks().size(), 1u);
  EXPECT_EQ(c.blocks()[0].earliest_start, 0.0);
  EXPECT_EQ(c.blocks()[0].latest_end, 0.5 * 63 + 0.25);
  EXPECT_EQ(c.blocks()[0].lowest_pitch, 40);
  EXPECT_EQ(c.blocks()[0].highest_pitch, 59);
  // The 65th entry lies far from the others in time and pitch, so any value leaking from the first
  // block into the bounds of the second would show.
  c.insert(model_note(64, 100.0, 101.0, 90));
  ASSERT_EQ(c.blocks().size(), 2u);
  EXPECT_EQ(c.blocks()[1].earliest_start, 100.0);
  EXPECT_EQ(c.blocks()[1].latest_end, 101.0);
  EXPECT_EQ(c.blocks()[1].lowest_pitch, 90);
  EXPECT_EQ(c.blocks()[1].highest_pitch, 90);
}

TEST(RollContent, ADuplicateIdIsIteratedTwiceAndFoundAsTheFirst) {
  const std::vector<RollNote> notes{model_note(7, 0.0, 1.0, 60), model_note(7, 2.0, 3.0, 62)};
  const RollContent content = model_content(notes);
  // Runs the same checks on the indexed form and on the plain one. The notes vector must outlive
  // the loop, as the plain source is built on a span over it.
  for (const NoteSource& source : {NoteSource(content), NoteSource(std::span<const RollNote>(notes))}) {
    SCOPED_TRACE(source.content() ? "content" : "plain");
    EXPECT_EQ(model_ids_in(source, NoteWindow::all()), (std::vector<std::uint64_t>{7, 7}));
    ASSERT_TRUE(source.find(7));
    EXPECT_EQ(source.find(7)->pitch, 60);
    EXPECT_FALSE(source.find(8));
  }
}

// The id map over many ids of several shapes, built with and without room
// reserved: each id finds its first entry, an id never inserted finds
// nothing, and a copy and a move keep what was found.
TEST(RollContent, EveryIdFindsItsFirstEntryOverManyIdsOfEveryShape) {
  // The id is a plain function pointer, so the lambdas in the table must not capture anything. A
  // new shape must give distinct ids, or repeat an id only within a pair (2k, 2k + 1), because the
  // check of the first entry below looks no further than that pair.
  struct Shape {
    const char* name;
    std::uint64_t (*id)(std::uint64_t i);
  };
  const Shape shapes[] = {
      {"consecutive from 0", [](std::uint64_t i) { return i; }},
      {"multiples of 2^32", [](std::uint64_t i) { return i << 32; }},
      {"the top of the range", [](std::uint64_t i) { return std::numeric_limits<std::uint64_t>::max() - i; }},
      {"each twice", [](std::uint64_t i) { return i / 2 * 977; }},
      // Multiples of the inverse of the golden-ratio multiplier: one home
      // slot for all under plain Fibonacci hashing (what a crafted project
      // file could hold).
      {"one Fibonacci home",
       [](std::uint64_t i) { return static_cast<std::uint64_t>((i + 1) * 0xF1DE83E19937733Dull); }},
  };
  constexpr std::uint64_t count = 20000;
  for (const Shape& shape : shapes) {
    for (const bool reserved : {false, true}) {
      SCOPED_TRACE(::testing::Message() << shape.name << (reserved ? ", reserved" : ""));
      RollContent content;
      if (reserved) content.reserve(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        // The start time is the insertion index, so a note that is found tells which entry it came
        // from.
        content.insert(model_note(shape.id(i), static_cast<double>(i), static_cast<double>(i) + 0.5, 60));
      }
      RollContent copy = content;
      for (const RollContent* c : {&content, &copy}) {
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::optional<RollNote> n = c->note(shape.id(i));
          ASSERT_TRUE(n.has_value()) << i;
          // The first entry of the id: duplicates were inserted in order.
          const std::uint64_t first = shape.id(i) == shape.id(i & ~std::uint64_t{1}) ? (i & ~std::uint64_t{1}) : i;
          // Clearing the lowest bit gives the even partner of i. For "each twice", i = 5 has the
          // same id as 4 (2 * 977), so the start must be 4. In the other shapes the ids of 4 and 5
          // differ, and 5 must find itself.
          ASSERT_EQ(n->start, static_cast<double>(first)) << i;
        }
      }
      // The probe ids below are computed, not known to be absent. This set filters out those that
      // happen to have been inserted.
      std::set<std::uint64_t> inserted;
      for (std::uint64_t i = 0; i < count; ++i) inserted.insert(shape.id(i));
      std::vector<std::uint64_t> missing;
      for (std::uint64_t probe = 1; probe < 4000; probe += 7) {
        // Unsigned arithmetic wraps around here, which is well defined and spreads the probes over
        // the whole 64-bit range.
        const std::uint64_t id = shape.id(count) + probe * 0x9E3779B97F4A7C15ull;
        if (!inserted.contains(id)) {
          missing.push_back(id);
          EXPECT_FALSE(content.note(id).has_value()) << id;
        }
      }
      // missing[0] and missing[1] are read below, so the test must stop here if there are fewer
      // than two.
      ASSERT_GE(missing.size(), 2u);
      RollContent assigned;
      // Gives the target an entry of its own before the assignment. The id must be gone
      // afterwards, which shows that copy assignment replaces the old map and does not merge into
      // it.
      assigned.insert(model_note(missing[0], 0.0, 1.0, 60));
      assigned = content;
      EXPECT_EQ(assigned.note(shape.id(count - 1))->start, content.note(shape.id(count - 1))->start);
      EXPECT_FALSE(assigned.note(missing[0]).has_value());
      // Takes from the copy, so content keeps its notes for comparison.
      const RollContent moved = std::move(copy);
      EXPECT_TRUE(moved.note(shape.id(count - 1)).has_value());
      EXPECT_FALSE(copy.note(shape.id(count - 1)).has_value());  // NOLINT(bugprone-use-after-move)
      // A moved-from content maps what it is given afterwards.
      copy.insert(model_note(shape.id(0), 5.0, 6.0, 61));  // NOLINT(bugprone-use-after-move)
      // Reusing a moved-from content must not bring back old entries. The new start of 5.0 tells
      // the new note from the old one with the same id, which started at 0.0, and the last id
      // inserted before the move must stay unknown.
      ASSERT_TRUE(copy.note(shape.id(0)).has_value());
      EXPECT_EQ(copy.note(shape.id(0))->start, 5.0);
      EXPECT_FALSE(copy.note(missing[1]).has_value());
      EXPECT_FALSE(copy.note(shape.id(count - 1)).has_value());
    }
  }
  // Both 0 and the largest 64-bit value are valid ids, as the shapes above insert them. A content
  // without notes must therefore report neither as present, with or without reserved room.
  RollContent empty;
  EXPECT_FALSE(empty.note(0).has_value());
  empty.reserve(1000);
  EXPECT_FALSE(empty.note(0).has_value());
  EXPECT_FALSE(empty.note(std::numeric_limits<std::uint64_t>::max()).has_value());
}

TEST(RollContent, BendsShareOneStorageAndComeBackPerNote) {
  const BendPoint a[] = {{0.0, 0.5f}, {0.1, 1.0f}};
  const BendPoint b[] = {{0.2, -2.0f}};
  RollNote first = model_note(1, 0, 1, 60);
  first.bends = a;
  RollNote second = model_note(2, 1, 2, 61);
  second.bends = b;
  RollContent c;
  c.insert(first);
  // A note without bends goes in between the two that have them. It must come back with none, and
  // must not shift the points that belong to the second.
  c.insert(model_note(3, 0, 1, 50));
  c.insert(second);
  ASSERT_EQ(c.note(1)->bends.size(), 2u);
  EXPECT_EQ(c.note(1)->bends[1], (BendPoint{0.1, 1.0f}));
  EXPECT_TRUE(c.note(3)->bends.empty());
  ASSERT_EQ(c.note(2)->bends.size(), 1u);
  EXPECT_EQ(c.note(2)->bends[0].value, -2.0f);
}

// What the roll keeps between frames is told apart by a content's address
// and generation: those must change with the notes and never come back.
TEST(RollContent, TheGenerationChangesWithEveryInsertAndAMovedFromContentIsEmpty) {
  RollContent a;
  // Zero stands for a content without inserts, so an insert must never leave the generation at 0.
  EXPECT_EQ(a.generation(), 0u);
  a.insert(model_note(1, 0.0, 1.0, 60));
  const std::uint64_t first = a.generation();
  EXPECT_NE(first, 0u);
  a.insert(model_note(2, 1.0, 2.0, 62));
  EXPECT_NE(a.generation(), first);
  RollContent other;
  other.insert(model_note(1, 0.0, 1.0, 60));
  // Both contents had exactly one insert when these values were taken. A counter kept per content
  // would give the same number twice, so the values have to differ across contents as well.
  EXPECT_NE(other.generation(), first);  // the same notes, another content
  const RollContent copy = a;
  // A copy holds the same notes, so it may share the generation. The next insert into either one
  // gives that one a new value.
  EXPECT_EQ(copy.generation(), a.generation());
  RollContent moved = std::move(a);
  EXPECT_EQ(moved.generation(), copy.generation());
  EXPECT_EQ(moved.len(), 2u);
  EXPECT_EQ(a.generation(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is specified here
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.note(1).has_value());
  EXPECT_TRUE(a.blocks().empty());
  // Move assignment has to do the same as the move constructor: the target takes over the notes
  // and the generation, and the source goes back to the empty state, its blocks and groups
  // included.
  a = std::move(moved);
  EXPECT_EQ(a.generation(), copy.generation());
  EXPECT_EQ(moved.generation(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(moved.block_groups().empty());
  // Inserting after the round trip must go on from the two notes already held: the new one gets
  // index 2, and the three still fit in one block.
  a.insert(model_note(3, 2.0, 3.0, 64));
  EXPECT_EQ(a.entry(2).id, 3u);
  EXPECT_EQ(a.blocks().size(), 1u);
}

// Time and pitch limits are both inclusive. A comparison with NaN is false, so a note with a NaN
// time is not matched even by the window that covers everything.
TEST(NoteWindow, TouchingEdgesOverlapAndNaNTimesNever) {
  struct Row {
    const char* name;
    RollNote note;
    NoteWindow window;
    bool overlaps;
  };
  const Row rows[] = {
      {"window starts at the note's end", model_note(1, 1.0, 2.0, 60), {2.0, 3.0, 0, 127}, true},
      {"window ends at the note's start", model_note(1, 1.0, 2.0, 60), {0.0, 1.0, 0, 127}, true},
      {"window after the note", model_note(1, 1.0, 2.0, 60), {2.0001, 3.0, 0, 127}, false},
      {"pitch at the low edge", model_note(1, 1.0, 2.0, 60), {0.0, 5.0, 60, 61}, true},
      {"pitch below", model_note(1, 1.0, 2.0, 59), {0.0, 5.0, 60, 61}, false},
      {"NaN start", model_note(1, kNaN, 2.0, 60), NoteWindow::all(), false},
      {"NaN end", model_note(1, 1.0, kNaN, 60), NoteWindow::all(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs through both forms, so the edge rules cannot drift apart between the index and
    // the plain sequence.
    const std::vector<RollNote> plain{row.note};
    const RollContent content = model_content(plain);
    EXPECT_EQ(model_ids_in(NoteSource(content), row.window).size(), row.overlaps ? 1u : 0u);
    EXPECT_EQ(model_ids_in(NoteSource(std::span<const RollNote>(plain)), row.window).size(), row.overlaps ? 1u : 0u);
  }
}

TEST(RollContent, ABlockRecoversFromANaNBound) {
  // The block opens with a NaN note; its bounds take the next note's values
  // instead of staying NaN (which would hide the whole block).
  const RollContent c = model_content({model_note(1, kNaN, kNaN, 60), model_note(2, 5.0, 6.0, 70)});
  EXPECT_EQ(c.blocks()[0].earliest_start, 5.0);
  EXPECT_EQ(c.blocks()[0].latest_end, 6.0);
  // The window lies inside the second note. It is found only if the block bounds recovered, and
  // the NaN note in the same block must still be left out.
  EXPECT_EQ(model_ids_in(NoteSource(c), {5.5, 5.6, 0, 127}), (std::vector<std::uint64_t>{2}));
}

TEST(NoteSource, WindowQueriesOfBothFormsAgree) {
  // At 64 entries per block, 9000 notes fill 141 blocks, so the index has many blocks to skip or
  // to search.
  const std::vector<RollNote> piece = model_piece(9000, 600.0, 11);
  const RollContent content = model_content(piece);
  const NoteSource indexed(content);
  const NoteSource plain{std::span<const RollNote>(piece)};
  std::mt19937 rng(3);
  // Starts reach 5 s beyond both ends of the 600 s range, and the width can be close to 0, so
  // windows with few or no notes are covered too.
  std::uniform_real_distribution<double> at(-5.0, 605.0);
  std::uniform_real_distribution<double> width(0.0, 30.0);
  std::uniform_int_distribution<int> pitch(0, 127);
  for (int i = 0; i < 200; ++i) {
    const double s = at(rng);
    const int a = pitch(rng);
    const int b = pitch(rng);
    // The two pitches are drawn independently, so they are put in order to give a valid low and
    // high limit.
    const NoteWindow w{s, s + width(rng), static_cast<std::uint8_t>(std::min(a, b)),
                       static_cast<std::uint8_t>(std::max(a, b))};
    SCOPED_TRACE(i);
    ASSERT_EQ(model_ids_in(indexed, w), model_ids_in(plain, w));
    EXPECT_EQ(pitch_range(indexed, w), pitch_range(plain, w));
  }
}

// A window is dense when more than 3 * n notes overlap it. With 300 notes, n = 100 gives a limit
// of exactly 300 and is not dense, while n = 99 gives 297 and is.
TEST(NoteSource, IsDenseOverExactlyThreeNNotesIsFalse) {
  std::vector<RollNote> notes;
  for (std::uint64_t i = 0; i < 300; ++i) notes.push_back(model_note(i, 0.0, 1.0, 60));
  const NoteWindow w{0.0, 1.0, 0, 127};
  {
    const RollContent c = model_content(notes);
    EXPECT_FALSE(NoteSource(c).is_dense(w, 100));
    EXPECT_TRUE(NoteSource(c).is_dense(w, 99));
    EXPECT_FALSE(NoteSource(c).is_dense({2.0, 3.0, 0, 127}, 10));
    // Three times this value does not fit in std::size_t. The answer must still be false.
    EXPECT_FALSE(NoteSource(c).is_dense(w, std::numeric_limits<std::size_t>::max()));
  }
  const NoteSource plain{std::span<const RollNote>(notes)};
  EXPECT_FALSE(plain.is_dense(w, 100));
  EXPECT_TRUE(plain.is_dense(w, 99));
}

TEST(Selection, ManyOverAContentIsInIdOrderAndOverASequenceInItsOwn) {
  const std::vector<RollNote> notes{model_note(30, 0, 1, 60), model_note(10, 1, 2, 61), model_note(20, 2, 3, 62)};
  const RollContent content = model_content(notes);
  // Id 99 is in the set but belongs to no note. Both iterations below must skip it without
  // stopping.
  const NoteIdSet set{20, 30, 10, 99};
  const RollSelection sel = RollSelection::many(set);
  std::vector<std::uint64_t> from_content;
  for (const RollNote& n : selected_notes(NoteSource(content), sel)) from_content.push_back(n.id);
  EXPECT_EQ(from_content, (std::vector<std::uint64_t>{10, 20, 30}));
  std::vector<std::uint64_t> from_plain;
  for (const RollNote& n : selected_notes(NoteSource(std::span<const RollNote>(notes)), sel)) {
    from_plain.push_back(n.id);
  }
  EXPECT_EQ(from_plain, (std::vector<std::uint64_t>{30, 10, 20}));

  // The bounds join all selected notes: the start comes from id 30, the end from id 20. A
  // selection that matches no note has no bounds, instead of a range of zeros.
  const std::optional<NoteBounds> b = selection_bounds(NoteSource(content), sel);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->earliest_start, 0.0);
  EXPECT_EQ(b->latest_end, 3.0);
  EXPECT_EQ(b->lowest_pitch, 60);
  EXPECT_EQ(b->highest_pitch, 62);
  EXPECT_FALSE(selection_bounds(NoteSource(content), RollSelection::one(99)));
}

TEST(Selection, VelocitiesAreLimitedAndAManyOfOneIsASingleNote) {
  const std::vector<RollNote> notes{model_note(1, 0, 1, 60, 0), model_note(2, 0, 1, 60, 200)};
  const RollContent content = model_content(notes);
  const NoteIdSet both{1, 2};
  // The stored velocities 0 and 200 lie outside 1 to 127 and are limited when the range is taken.
  EXPECT_EQ(selection_velocity_range(NoteSource(content), RollSelection::many(both)), (VelocityRange{1, 127}));
  EXPECT_FALSE(selection_velocity_range(NoteSource(content), RollSelection::none()));

  // Code that handles one selected note need not care how the selection was made. A set of one id
  // answers single_selected, and multi_containing gives null even for the id it holds.
  const NoteIdSet one{2};
  const RollSelection single = RollSelection::many(one);
  EXPECT_EQ(single.count(), 1u);
  EXPECT_EQ(single.single_selected(), 2u);
  EXPECT_EQ(single.multi_containing(2), nullptr);
  // The pointer is that of the caller's own set, so the selection refers to the set and does not
  // copy it. The set has to outlive the selection.
  EXPECT_EQ(RollSelection::many(both).multi_containing(2), &both);
  EXPECT_EQ(RollSelection::many(both).multi_containing(3), nullptr);
  EXPECT_FALSE(RollSelection::many(both).single_selected());
  EXPECT_EQ(RollSelection::one(5).single_selected(), 5u);
}

TEST(NoteIdSet, KeepsIdsOrderedAndUnique) {
  // The repeated 5 is dropped, which leaves 3, 5 and 9. insert and remove return whether the set
  // changed.
  NoteIdSet s{5, 3, 5, 9};
  EXPECT_EQ(s.len(), 3u);
  EXPECT_EQ(s.first(), 3u);
  EXPECT_FALSE(s.insert(9));
  EXPECT_TRUE(s.insert(1));
  EXPECT_TRUE(s.remove(5));
  EXPECT_FALSE(s.remove(5));
  EXPECT_EQ(std::vector<std::uint64_t>(s.begin(), s.end()), (std::vector<std::uint64_t>{1, 3, 9}));
  EXPECT_EQ(s.clone(), s);
}

TEST(RollEvent, KindsKeepTheirNumbers) {
  EXPECT_EQ(roll_event_kind(roll_event::SelectOnly{1}), RollEventKind::SelectOnly);
  // These numbers are fixed values. An enumerator added in the middle or moved would shift them
  // and fail here.
  EXPECT_EQ(static_cast<int>(roll_event_kind(roll_event::AddNote{})), 10);
  EXPECT_EQ(static_cast<int>(roll_event_kind(roll_event::DeleteNote{})), 17);
  EXPECT_EQ(static_cast<int>(roll_event_kind(roll_event::ChangeVelocity{})), 21);
}

TEST(NoteSource, QueriesOverTheProjectLimitAllocateNothing) {
  const std::vector<RollNote> piece = model_piece(120000, 1800.0, 5);
  const RollContent content = model_content(piece);
  const NoteSource source(content);
  NoteIdSet selected;
  // Ids in the piece run from 1 to 120000, so all 200 exist and the count of chosen notes below
  // must be exactly 200.
  for (std::uint64_t id = 1000; id < 1200; ++id) selected.insert(id);
  const RollSelection sel = RollSelection::many(selected);
  const NoteWindow window{1780.0, 1790.0, 48, 72};

  // Everything that may allocate, such as the piece, the index and the id set, is built before
  // this point. From here until the count is read, only the queries under test should run.
  test_support::AllocationScope scope;
  std::size_t found = 0;
  // Reading a field makes the loop use each note. Pitches are at least 21, so every note found
  // adds 1.
  for (const RollNote& n : source.notes_in(window)) found += n.pitch > 0;
  // Dense would take more than 1200 overlapping notes. About 67 notes start per second and 25 of
  // the 88 pitches fit, so some 210 are expected in this 10 s window.
  const bool dense = source.is_dense(window, 400);
  const bool known = source.find(4242).has_value() && content.note(4243).has_value();
  std::size_t chosen = 0;
  for (const RollNote& n : selected_notes(source, sel)) chosen += n.id > 0;
  const std::optional<NoteBounds> bounds = selection_bounds(source, sel);
  // The count is read before any other assertion. The results wait in local variables, because the
  // assertions could allocate memory themselves.
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_GT(found, 0u);
  EXPECT_FALSE(dense);
  EXPECT_TRUE(known);
  EXPECT_EQ(chosen, 200u);
  EXPECT_TRUE(bounds);
}

// ---- time and pitch viewports ----

TEST(TimeViewport, AZeroDurationShowsATenthOfASecond) {
  PianoRollState s;
  // The zoom and scroll are deliberately not the neutral ones. With a total of only 0.1 s, neither
  // may narrow the window or move its start away from 0.
  s.zoom = 50.0f;
  s.scroll = 0.7f;
  for (double d : {0.0, -3.0, kNaN}) {
    SCOPED_TRACE(d);
    const TimeWindow w = TimeViewport::visible_window(s, d);
    EXPECT_EQ(w.start, 0.0);
    EXPECT_DOUBLE_EQ(w.width, 0.1);
    EXPECT_DOUBLE_EQ(w.total, 0.1);
  }
}

TEST(TimeViewport, FollowPutsTheTimeFifteenPercentIn) {
  PianoRollState s;
  s.zoom = 10.0f;  // 10 s of a 100 s roll
  TimeViewport::follow(s, 100.0, 5.0);  // in view: nothing moves
  EXPECT_EQ(s.scroll, 0.0f);
  // The visible 10 s end before 50, so the view moves. The window should start near 48.5, which
  // puts 50 at 1.5 of its 10 s. The tolerance allows for the scroll being stored as a float.
  TimeViewport::follow(s, 100.0, 50.0);
  const TimeWindow w = TimeViewport::visible_window(s, 100.0);
  EXPECT_NEAR((50.0 - w.start) / w.width, 0.15, 1e-5);
}

TEST(TimeViewport, ZoomKeepsTheAnchoredTimeAndStopsAtTheLimit) {
  PianoRollState s;
  s.zoom = 4.0f;
  s.scroll = 0.5f;
  // The anchor is a fraction of the visible width, so 0.8 is a point four fifths across the view.
  // The time under it has to stay the same while the width shrinks from 50 s to about 33 s.
  const double anchor = 0.8;
  const double before = TimeViewport::visible_window(s, 200.0).time_at(anchor);
  TimeViewport::scroll_for_zoom(s, 200.0, 6.0, anchor);
  EXPECT_NEAR(TimeViewport::visible_window(s, 200.0).time_at(anchor), before, 1e-4);
  EXPECT_NEAR(s.zoom, 6.0f, 1e-5);

  PianoRollState deep;
  TimeViewport::scroll_for_zoom(deep, 10000.0, 65536.0, 1.0);
  // A request beyond the limit must leave the scroll alone as well as the zoom. If only the zoom
  // stopped, the view would slide with each further zoom step.
  const PianoRollState at_limit = deep;
  TimeViewport::scroll_for_zoom(deep, 10000.0, 65536.0 * 2.5, 1.0);
  EXPECT_EQ(deep.zoom, at_limit.zoom);
  EXPECT_EQ(deep.scroll, at_limit.scroll);
}

TEST(FrameSelection, AShortNoteShowsABarAndAWideSpanShrinksRowsToTheMinimum) {
  const std::vector<RollNote> notes{model_note(1, 30.0, 30.1, 60), model_note(2, 40.0, 41.0, 40),
                                    model_note(3, 40.0, 41.0, 80)};
  const RollContent content = model_content(notes);
  PianoRollState s;
  const std::optional<float> centre = frame_selection(NoteSource(content), RollSelection::one(1), s, 120.0, 300.0f);
  ASSERT_TRUE(centre);
  EXPECT_EQ(*centre, 60.0f);
  const TimeWindow w = TimeViewport::visible_window(s, 120.0);
  // The note lasts only 0.1 s, but the window must be at least 2 s wide and still contain all of
  // it.
  EXPECT_GE(w.width, 2.0 - 1e-6);
  EXPECT_TRUE(w.start <= 30.0 && 30.1 <= w.end());
  EXPECT_EQ(s.row_height, 16.0f);  // one pitch: rows never grow

  const NoteIdSet wide{2, 3};
  // The centre is the middle of the pitches, (40 + 80) / 2 = 60. The span has 41 rows and 300 / 41
  // is about 7.3, below the minimum, so the row height stops at 10.
  EXPECT_EQ(frame_selection(NoteSource(content), RollSelection::many(wide), s, 120.0, 300.0f), 60.0f);
  EXPECT_EQ(s.row_height, 10.0f);
  EXPECT_FALSE(frame_selection(NoteSource(content), RollSelection::one(42), s, 120.0, 300.0f));
}

TEST(PitchViewport, CentresOnMiddleCThenOnTheFirstNotesAndKeepsTheCentreOnResize) {
  const RollContent none;
  // There is no previous viewport on the first call, so the function has to choose an offset
  // itself. Row 0 is pitch 127, which puts the centre of pitch p at 127.5 - p rows: 67.5 for pitch
  // 60, and so an offset of 575.
  const PitchViewport first{0.0f, 200.0f, 10.0f, 0};
  const std::optional<float> empty = pitch_viewport_offset(first, std::nullopt, false, NoteSource(none),
                                                           CentreRequest::None, 0.0f);
  ASSERT_TRUE(empty);
  EXPECT_FLOAT_EQ((*empty + 100.0f) / 10.0f, 67.5f);  // row centre at the view centre

  PitchViewport prev{*empty, 200.0f, 10.0f, 0};
  const RollContent some = model_content({model_note(1, 0, 1, 90), model_note(2, 0, 1, 100)});
  const std::optional<float> with_notes =
      pitch_viewport_offset({0.0f, 200.0f, 10.0f, 1}, prev, true, NoteSource(some), CentreRequest::None, 0.0f);
  ASSERT_TRUE(with_notes);
  // The centre moves to the middle of the two notes, (90 + 100) / 2 = 95, which is 32.5 rows down,
  // so the offset is 225.
  EXPECT_FLOAT_EQ((*with_notes + 100.0f) / 10.0f, 127.5f - 95.0f);

  prev = {*with_notes, 200.0f, 10.0f, 1};
  // An empty result means that the offset stays as it is, which is the case when neither the size
  // nor the row height changed.
  EXPECT_FALSE(pitch_viewport_offset({0.0f, 200.0f, 10.0f, 1}, prev, true, NoteSource(some), CentreRequest::None, 0));
  const std::optional<float> taller =
      pitch_viewport_offset({0.0f, 300.0f, 12.0f, 1}, prev, true, NoteSource(some), CentreRequest::None, 0.0f);
  ASSERT_TRUE(taller);
  // The centre in rows is kept, not the offset in pixels: 32.5 * 12 - 150 = 240, where it was 225
  // before.
  EXPECT_FLOAT_EQ((*taller + 150.0f) / 12.0f, 127.5f - 95.0f);

  // Following a note already in view keeps the offset; one out of view centres it.
  EXPECT_FALSE(pitch_viewport_offset({0.0f, 200.0f, 10.0f, 1}, prev, true, NoteSource(some),
                                     CentreRequest::Following, 95.0f));
  // The view from 225 to 425 shows rows 22.5 to 42.5. Pitch 30 has its centre at row 97.5, outside
  // that, so the new offset is 875.
  const std::optional<float> away = pitch_viewport_offset({0.0f, 200.0f, 10.0f, 1}, prev, true, NoteSource(some),
                                                          CentreRequest::Following, 30.0f);
  ASSERT_TRUE(away);
  EXPECT_FLOAT_EQ((*away + 100.0f) / 10.0f, 127.5f - 30.0f);
}

TEST(SnapDivision, StepsFollowTheTempo) {
  // A quarter lasts 60 / tempo seconds. At 120 that is 0.5 s, and a sixteenth is a quarter of it.
  // An eighth triplet is a third: 0.6667 / 3 at tempo 90.
  EXPECT_DOUBLE_EQ(*snap_division_step(SnapDivision::Sixteenth, 120.0), 0.125);
  EXPECT_NEAR(*snap_division_step(SnapDivision::EighthTriplet, 90.0), 0.2222, 1e-4);
  // A tempo of 1000 would give 0.06 s. The expected 0.2 s is a quarter at 300, so the tempo is
  // limited before the step is computed.
  EXPECT_DOUBLE_EQ(*snap_division_step(SnapDivision::Quarter, 1000.0), 0.2);
  EXPECT_FALSE(snap_division_step(SnapDivision::Off, 120.0));
  EXPECT_FALSE(PianoRollState{}.is_interacting());
}

}  // namespace
}  // namespace tessix_studio_kit
