// The timeline frame cursor. A timeline holds timed commands in five
// lists: two lead-in lists, the cycle list and two closing lists, each
// spanning one cycle length. The cursor walks them in that order (the
// cycle repeating while the timeline repeats) and emits, for each block,
// the commands that fall into it with their frame offsets, in time order;
// commands due at the same frame keep their list order.
//
// Faults are codes: 1 entries out of order, 3 a cursor of another
// timeline, 5 a block longer than the cursor allows, 6 more commands than
// the capacity, 7 more cycle wraps than the limit in one walk, 8 a
// truncated walk that did not finish its block, 9 a counter overflow.
// Nothing allocates: the caller provides the output list.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

namespace rhythm_core {

namespace cursor_fault {
inline constexpr std::uint8_t order = 1;
inline constexpr std::uint8_t identity = 3;
inline constexpr std::uint8_t block_length = 5;
inline constexpr std::uint8_t capacity = 6;
inline constexpr std::uint8_t cycle_limit = 7;
inline constexpr std::uint8_t truncated = 8;
inline constexpr std::uint8_t overflow = 9;
}  // namespace cursor_fault

// Phases: 0 and 1 the lead-in lists (one cycle length each), 2 the cycle
// (repeated while the timeline repeats), 3 the closing lists (list 0 over
// one cycle length, then list 1), 4 done; a phase without entries takes no
// time.
// A timeline without a cycle list that repeats keeps repeating lead-in
// list 0.
inline constexpr std::uint8_t phase_done = 4;

template <class Command>
struct TimedEntry {
    Command command{};
    std::uint64_t position = 0;  // frames from the start of its list's span
};

template <class Command>
struct TimedCommand {
    Command command{};
    std::uint32_t offset = 0;  // frames from the block start
};

template <class Command>
struct FrameTimeline {
    std::array<std::vector<TimedEntry<Command>>, 2> lead_in;
    std::vector<TimedEntry<Command>> cycle;  // sorted, positions within one cycle
    std::array<std::vector<TimedEntry<Command>>, 2> closing;
    std::uint64_t cycle_length = 1;  // not 0
    bool repeat = false;
    std::uint64_t identity = 0;
};

struct CursorState {
    std::uint64_t position = 0;  // within the current phase or cycle
    std::size_t index = 0;       // into the current list
    std::uint64_t cycle_index = 0;
    std::uint64_t search_position = 0;
    std::size_t cached_index = 0;
    std::uint8_t phase = 0;
    bool uses_cycle = true;  // the timeline has a cycle list
    std::uint64_t total_frames = 0;
};

struct FrameCursor {
    std::uint64_t timeline_identity = 0;
    std::uint32_t largest_block = 4096;
    std::size_t event_capacity = 256;
    CursorState saved_start{};
    CursorState current{};
    std::size_t first_block_count = 0;
};

// The state a walk starts from: lead-in list 0 at frame 0.
CursorState start_state(bool has_cycle);

namespace detail {

// An entry as the walk sees it: its command and its position in the phase.
template <class Command>
struct DueEntry {
    const Command* command = nullptr;
    std::uint64_t position = 0;
};

// Phase 3 plays closing list 0 over one cycle length, then closing list 1
// over the next.
template <class Command>
DueEntry<Command> entry_at(const FrameTimeline<Command>& timeline, const CursorState& state, std::uint64_t length) {
    if (state.phase == 3) {
        const auto& first = timeline.closing[0];
        const auto& second = timeline.closing[1];
        if (state.index < first.size()) {
            return {&first[state.index].command, first[state.index].position};
        }
        const std::size_t k = state.index - first.size();
        if (k < second.size()) {
            return {&second[k].command, second[k].position + length};
        }
        return {};
    }
    const auto& list = state.phase < 2 ? timeline.lead_in[state.phase] : timeline.cycle;
    return state.index < list.size() ? DueEntry<Command>{&list[state.index].command, list[state.index].position}
                                     : DueEntry<Command>{};
}

// The next phase after `phase` ends; wraps the cycle while it repeats.
inline bool enter_next_phase(CursorState& state, bool repeat, bool has_cycle, std::uint64_t& wraps,
                             std::uint64_t limit, std::uint8_t& fault) {
    state.position = 0;
    state.index = 0;
    state.search_position = 0;
    if (state.phase == 2 || (state.phase == 0 && !state.uses_cycle && repeat)) {
        if (++wraps > limit) {
            fault = cursor_fault::cycle_limit;
            return false;
        }
        if (state.cycle_index == std::numeric_limits<std::uint64_t>::max()) {
            fault = cursor_fault::overflow;
            return false;
        }
        ++state.cycle_index;
        if (repeat) {
            state.search_position = 0;
            state.cached_index = 0;
            return true;  // the same phase again
        }
    }
    ++state.phase;
    (void)has_cycle;
    return true;
}

// Phases without entries take no time (a repeating lead-in without a cycle
// keeps its phase).
template <class Command>
void skip_empty_phases(const FrameTimeline<Command>& timeline, CursorState& state) {
    while (state.phase != phase_done && state.position == 0 && state.index == 0) {
        const bool empty = state.phase < 2   ? timeline.lead_in[state.phase].empty() &&
                                                 !(state.phase == 0 && !state.uses_cycle && timeline.repeat)
                           : state.phase == 2 ? timeline.cycle.empty()
                                              : timeline.closing[0].empty() && timeline.closing[1].empty();
        if (!empty) {
            return;
        }
        ++state.phase;
    }
}

}  // namespace detail

// Walks n frames from `state`: the number of commands emitted, or a fault
// (the state is then left where the fault found it). With `out` given it
// receives the commands and must hold `capacity` entries.
template <class Command>
std::expected<std::size_t, std::uint8_t> walk_cursor(const FrameTimeline<Command>& timeline, CursorState& state,
                                                    std::uint32_t n, std::uint64_t cycle_limit, bool truncate,
                                                    std::size_t capacity, TimedCommand<Command>* out) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (state.total_frames > max - n) {
        return std::unexpected(cursor_fault::overflow);
    }
    const std::uint64_t length = std::max<std::uint64_t>(timeline.cycle_length, 1);
    if (!state.uses_cycle && timeline.repeat && state.phase == 0) {
        if (state.position > max - n) {
            return std::unexpected(cursor_fault::overflow);
        }
        if ((state.position + n) / length > cycle_limit) {
            return std::unexpected(cursor_fault::cycle_limit);
        }
    }
    const bool has_cycle = !timeline.cycle.empty();
    std::size_t emitted = 0;
    std::uint64_t wraps = 0;
    std::uint64_t p = 0;
    while (p < n) {
        detail::skip_empty_phases(timeline, state);
        if (state.phase == phase_done) {
            break;
        }
        if (state.phase == 2 && state.position == 0 && state.index == 0) {
            // The first cycle entry at or after the search position, cached.
            const auto& cycle = timeline.cycle;
            const std::uint64_t from = state.search_position;
            state.cached_index = static_cast<std::size_t>(
                std::partition_point(cycle.begin(), cycle.end(),
                                     [from](const TimedEntry<Command>& e) { return e.position < from; }) -
                cycle.begin());
            state.index = state.cached_index;
        }
        const std::uint64_t span = state.phase == 3 ? 2 * length : length;
        for (auto entry = detail::entry_at(timeline, state, length); entry.command != nullptr;
             entry = detail::entry_at(timeline, state, length)) {
            if (entry.position != state.position) {
                break;
            }
            if (emitted == capacity) {
                return std::unexpected(truncate ? cursor_fault::truncated : cursor_fault::capacity);
            }
            if (out != nullptr) {
                out[emitted] = TimedCommand<Command>{*entry.command, static_cast<std::uint32_t>(p)};
            }
            ++emitted;
            ++state.index;
        }
        const auto next = detail::entry_at(timeline, state, length);
        std::uint64_t due = span;
        if (next.command != nullptr && next.position < span) {
            if (next.position <= state.position) {
                return std::unexpected(cursor_fault::order);
            }
            due = next.position;
        }
        const std::uint64_t step = std::min<std::uint64_t>(due - state.position, n - p);
        state.position += step;
        state.search_position = state.position;
        p += step;
        if (state.position >= span) {
            std::uint8_t fault = 0;
            if (!detail::enter_next_phase(state, timeline.repeat, has_cycle, wraps, cycle_limit, fault)) {
                return std::unexpected(fault);
            }
        }
    }
    state.total_frames += n;
    return emitted;
}

// The cursor prepared for its first block of s frames: the walk counted,
// then repeated into `out` (which holds min(cursor capacity, capacity)
// entries at least).
template <class Command>
std::expected<FrameCursor, std::uint8_t> plan_cursor(const FrameCursor& saved, const FrameTimeline<Command>& timeline,
                                                     std::uint32_t first_block, std::uint64_t cycle_limit,
                                                     std::size_t capacity, TimedCommand<Command>* out) {
    if (saved.timeline_identity != timeline.identity) {
        return std::unexpected(cursor_fault::identity);
    }
    if (saved.largest_block < first_block) {
        return std::unexpected(cursor_fault::block_length);
    }
    const std::size_t limit = std::min(saved.event_capacity, capacity);
    CursorState counting = saved.saved_start;
    const auto counted = walk_cursor<Command>(timeline, counting, first_block, cycle_limit, false, limit, nullptr);
    if (!counted) {
        return std::unexpected(counted.error());
    }
    CursorState filled = saved.saved_start;
    const auto written = walk_cursor(timeline, filled, first_block, cycle_limit, false, limit, out);
    if (!written) {
        return std::unexpected(written.error());
    }
    FrameCursor prepared = saved;
    prepared.current = filled;
    prepared.first_block_count = *written;
    return prepared;
}

}  // namespace rhythm_core
