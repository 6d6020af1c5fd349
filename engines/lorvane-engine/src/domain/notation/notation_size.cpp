/*
 * Works out how many note events and measures a notation will have before any event is made.
 * `NotationPlan::of` gathers the quantized notes, and `size` runs a counter over both staves. The
 * counter cuts with `for_each_allowed_piece`, as the real build does, so the two agree only while
 * both use the same measures and allowed durations.
 */
#include "lorvane_engine/domain/notation/notation_size.hpp"

#include <algorithm>
#include <vector>

#include "domain/notation/notation_steps.hpp"

namespace lorvane_engine {

namespace {

std::uint64_t pieces_of(std::span<const std::uint32_t> allowed, std::uint32_t from, std::uint32_t to) {
    std::uint64_t count = 0;
    for_each_allowed_piece(allowed, from, to, [&](std::uint32_t, std::uint32_t) { ++count; });
    return count;
}

}  // namespace

// `whole_before_` has one more entry than there are measures, so a difference of two entries gives
// the pieces of any run of whole measures. The counter keeps spans, so both inputs must outlive
// it.
NotePieceCounter::NotePieceCounter(std::span<const Measure> measures, std::span<const std::uint32_t> allowed)
    : measures_(measures), allowed_(allowed), whole_before_(measures.size() + 1, 0) {
    for (std::size_t i = 0; i < measures.size(); ++i) {
        const auto length = static_cast<std::uint32_t>(measures[i].end - measures[i].start);
        whole_before_[i + 1] = whole_before_[i] + pieces_of(allowed, 0, length);
    }
}

// With 1920-tick measures, a note 1440..4800 counts the pieces of 1440..1920, one whole measure
// and 0..960 of the third.
std::uint64_t NotePieceCounter::count(std::span<const StaffNote> notes) const {
    std::uint64_t total = 0;
    const auto ends_after = [](std::uint64_t t, const Measure& m) { return t < m.end; };
    for (const StaffNote& note : notes) {
        const auto first = std::upper_bound(measures_.begin(), measures_.end(), note.start, ends_after);
        // Skips a note that lies past the last measure or ends before the next one starts.
        if (first == measures_.end() || first->start >= note.end) continue;
        // The measure that holds the note's last tick.
        const auto last = std::upper_bound(first, measures_.end(), note.end - 1, ends_after);
        const auto from = static_cast<std::uint32_t>(note.start > first->start ? note.start - first->start : 0);
        if (first == last) {
            total += pieces_of(allowed_, from, static_cast<std::uint32_t>(std::min(first->end, note.end) - first->start));
            continue;
        }
        const auto a = static_cast<std::size_t>(first - measures_.begin());
        const auto b = static_cast<std::size_t>(last - measures_.begin());
        total += pieces_of(allowed_, from, static_cast<std::uint32_t>(first->end - first->start));
        // Covers the measures strictly between `a` and `b`; it is zero when they are neighbours.
        total += whole_before_[b] - whole_before_[a + 1];
        total += pieces_of(allowed_, 0, static_cast<std::uint32_t>(std::min(last->end, note.end) - last->start));
    }
    return total;
}

NotationPlan NotationPlan::of(const Project& project) {
    NotationPlan plan;
    const std::uint16_t ppq = project.clock.ppq();
    plan.step = grid_step(ppq, project.grid);
    plan.allowed = allowed_durations(ppq, project.grid, plan.step);
    plan.measures = project.measures();
    // Quantized notes are clamped to the last barline, which may lie past the project's end tick.
    const std::uint64_t score_end = plan.measures.empty() ? project.end_tick : plan.measures.back().end;
    plan.staves[0] = collect_staff_notes(project, NoteHand::Right, 1, plan.measures, plan.step, score_end);
    plan.staves[1] = collect_staff_notes(project, NoteHand::Left, 2, plan.measures, plan.step, score_end);
    return plan;
}

NotationSize NotationPlan::size() const {
    const NotePieceCounter counter(measures, allowed);
    return {counter.count(staves[0]) + counter.count(staves[1]), measures.size()};
}

NotationSize notation_size(const Project& project) { return NotationPlan::of(project).size(); }

}  // namespace lorvane_engine
