// The frame cursor: commands in time order with their block offsets,
// cycles, closing lists, and every fault code.
#include <gtest/gtest.h>

#include <vector>

#include "rhythm_core/frame_cursor.hpp"

namespace rhythm_core {
namespace {

using Timeline = FrameTimeline<int>;

// Lead-in list 1 and closing list 0 stay empty on purpose. The empty lead-in takes no time, while
// closing list 0 still holds its 8 frames because list 1 has an entry, which puts command 99 at 2
// + 8 = 10 within the closing phase.
Timeline cycle_timeline(bool repeat) {
    Timeline timeline;
    timeline.lead_in[0] = {{1, 0}, {2, 3}};
    timeline.cycle = {{10, 0}, {11, 4}};
    timeline.closing[1] = {{99, 2}};
    timeline.cycle_length = 8;
    timeline.repeat = repeat;
    timeline.identity = 7;
    return timeline;
}

// TimedCommand has no equality operator, so results are copied into this type to compare whole
// lists.
struct Emitted {
    int command;
    std::uint32_t offset;
    friend bool operator==(const Emitted&, const Emitted&) = default;
};

// The state is advanced in place, so consecutive calls walk consecutive blocks. A fault fails the
// expectation and yields an empty list, since the count falls back to 0.
std::vector<Emitted> walk_all(const Timeline& timeline, CursorState& state, std::uint32_t n, std::uint64_t limit = 8) {
    std::vector<TimedCommand<int>> out(64);
    const auto count = walk_cursor(timeline, state, n, limit, false, out.size(), out.data());
    EXPECT_TRUE(count.has_value());
    std::vector<Emitted> result;
    for (std::size_t i = 0; i < count.value_or(0); ++i) {
        result.push_back({out[i].command, out[i].offset});
    }
    return result;
}

TEST(FrameCursor, EmitsLeadInCycleAndClosingInTimeOrderWithBlockOffsets) {
    const Timeline once = cycle_timeline(false);
    CursorState state = start_state(true);
    // Lead-in over frames 0..7, the cycle over 8..15, closing list 1 at 16 + 8 + 2.
    EXPECT_EQ(walk_all(once, state, 10), (std::vector<Emitted>{{1, 0}, {2, 3}, {10, 8}}));
    // The first block stopped 2 frames into the cycle, so the entry at position 4 is due 2 frames
    // into this one.
    EXPECT_EQ(walk_all(once, state, 10), (std::vector<Emitted>{{11, 2}}));
    EXPECT_EQ(state.phase, 3);
    // The closing phase resumes at position 4, hence 10 - 4 = 6.
    EXPECT_EQ(walk_all(once, state, 16), (std::vector<Emitted>{{99, 6}}));
    EXPECT_EQ(state.phase, phase_done);
    // The closing phase ends 12 frames into the last block, yet the total grows by the full block
    // length: 10 + 10 + 16.
    EXPECT_EQ(state.total_frames, 36u);

    const Timeline repeating = cycle_timeline(true);
    CursorState looped = start_state(true);
    (void)walk_all(repeating, looped, 8);
    // Command 11 of the third pass falls on frame 20, the first frame after this block, so it is
    // left for the next walk.
    EXPECT_EQ(walk_all(repeating, looped, 20), (std::vector<Emitted>{{10, 0}, {11, 4}, {10, 8}, {11, 12}, {10, 16}}));
    EXPECT_EQ(looped.cycle_index, 2u);
}

TEST(FrameCursor, EntriesDueAtOneFrameKeepTheirListOrder) {
    Timeline timeline;
    timeline.lead_in[0] = {{5, 2}, {6, 2}, {7, 2}};
    timeline.cycle_length = 4;
    CursorState state = start_state(false);
    EXPECT_EQ(walk_all(timeline, state, 4), (std::vector<Emitted>{{5, 2}, {6, 2}, {7, 2}}));
}

TEST(FrameCursor, FaultsKeepTheirCodes) {
    std::vector<TimedCommand<int>> out(8);
    struct Case {
        const char* name;
        std::uint8_t fault;
    };
    {
        SCOPED_TRACE("1: entries out of order");
        Timeline timeline;
        timeline.lead_in[0] = {{1, 3}, {2, 1}};
        timeline.cycle_length = 8;
        CursorState state = start_state(false);
        // Command 1 is emitted at frame 3 before the fault, which arises when the next entry's
        // position, 1, is not past the current one.
        EXPECT_EQ(walk_cursor(timeline, state, 8, 1, false, 8, out.data()).error(), cursor_fault::order);
    }
    {
        SCOPED_TRACE("3 and 5: another timeline, then a block too long (identity first)");
        const Timeline timeline = cycle_timeline(true);
        FrameCursor cursor;
        cursor.timeline_identity = 8;
        cursor.largest_block = 4;
        // Both faults apply here, 8 against 7 and 16 against 4; the identity is compared first.
        EXPECT_EQ(plan_cursor(cursor, timeline, 16, 8, 8, out.data()).error(), cursor_fault::identity);
        cursor.timeline_identity = 7;
        EXPECT_EQ(plan_cursor(cursor, timeline, 16, 8, 8, out.data()).error(), cursor_fault::block_length);
        // A block equal to the largest allowed length is accepted.
        EXPECT_EQ(plan_cursor(cursor, timeline, 4, 8, 8, out.data())->first_block_count, 2u);
    }
    {
        SCOPED_TRACE("6 and 8: capacity, strict and truncated");
        const Timeline timeline = cycle_timeline(true);
        CursorState strict = start_state(true);
        EXPECT_EQ(walk_cursor(timeline, strict, 8, 8, false, 1, out.data()).error(), cursor_fault::capacity);
        CursorState truncated = start_state(true);
        EXPECT_EQ(walk_cursor(timeline, truncated, 8, 8, true, 1, out.data()).error(), cursor_fault::truncated);
        CursorState exact = start_state(true);
        // A full list is no fault by itself: the second command is due at frame 3, just outside
        // this block.
        EXPECT_EQ(walk_cursor(timeline, exact, 3, 8, true, 1, out.data()).value(), 1u);
    }
    {
        SCOPED_TRACE("7: more cycle wraps in one walk than the limit");
        const Timeline timeline = cycle_timeline(true);
        CursorState state = start_state(true);
        // The third wrap falls on the block's last frame and still counts. The walk emits 2 + 3 *
        // 2 = 8 commands, exactly the capacity, so the capacity fault cannot come first.
        EXPECT_EQ(walk_cursor(timeline, state, 8 + 3 * 8, 2, false, 8, out.data()).error(), cursor_fault::cycle_limit);
        Timeline lead_only;
        lead_only.lead_in[0] = {{1, 0}};
        lead_only.cycle_length = 4;
        lead_only.repeat = true;
        CursorState repeating = start_state(false);
        // A repeating lead-in is checked before walking: 12 / 4 = 3 exceeds 2.
        EXPECT_EQ(walk_cursor(lead_only, repeating, 12, 2, false, 8, out.data()).error(), cursor_fault::cycle_limit);
    }
    {
        SCOPED_TRACE("9: total frames overflow");
        const Timeline timeline = cycle_timeline(true);
        CursorState state = start_state(true);
        // Only 3 more frames fit in the counter, so a block of 8 is refused before anything is
        // emitted.
        state.total_frames = UINT64_MAX - 3;
        EXPECT_EQ(walk_cursor(timeline, state, 8, 8, false, 8, out.data()).error(), cursor_fault::overflow);
    }
}

}  // namespace
}  // namespace rhythm_core
