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

// The pieces of a note are those of append_note_pieces: its part in its
// first measure, a whole measure's pieces for each measure it covers, its
// part in its last measure. The whole measures are summed from a running
// total over the measures, so a long note costs two lookups.
NotationSize notation_size(const Project& project) {
    const std::uint16_t ppq = project.clock.ppq();
    const std::uint64_t step = grid_step(ppq, project.grid);
    const std::vector<std::uint32_t> allowed = allowed_durations(ppq, project.grid, step);
    const std::vector<Measure> measures = project.measures();

    // whole_before[i]: the pieces of whole measures 0 .. i-1.
    std::vector<std::uint64_t> whole_before(measures.size() + 1, 0);
    for (std::size_t i = 0; i < measures.size(); ++i) {
        const auto length = static_cast<std::uint32_t>(measures[i].end - measures[i].start);
        whole_before[i + 1] = whole_before[i] + pieces_of(allowed, 0, length);
    }

    NotationSize size{0, measures.size()};
    const std::uint64_t score_end = measures.empty() ? project.end_tick : measures.back().end;
    for (const NoteHand hand : {NoteHand::Right, NoteHand::Left}) {
        const auto staff = static_cast<std::uint8_t>(hand == NoteHand::Right ? 1 : 2);
        for (const StaffNote& note : collect_staff_notes(project, hand, staff, measures, step, score_end)) {
            const auto ends_after = [](std::uint64_t t, const Measure& m) { return t < m.end; };
            const auto first = std::upper_bound(measures.begin(), measures.end(), note.start, ends_after);
            if (first == measures.end() || first->start >= note.end) continue;
            // The measure that holds the note's last tick.
            const auto last = std::upper_bound(first, measures.end(), note.end - 1, ends_after);
            const auto from = static_cast<std::uint32_t>(note.start > first->start ? note.start - first->start : 0);
            if (first == last) {
                size.note_events +=
                    pieces_of(allowed, from, static_cast<std::uint32_t>(std::min(first->end, note.end) - first->start));
                continue;
            }
            const auto a = static_cast<std::size_t>(first - measures.begin());
            const auto b = static_cast<std::size_t>(last - measures.begin());
            size.note_events += pieces_of(allowed, from, static_cast<std::uint32_t>(first->end - first->start));
            size.note_events += whole_before[b] - whole_before[a + 1];
            size.note_events +=
                pieces_of(allowed, 0, static_cast<std::uint32_t>(std::min(last->end, note.end) - last->start));
        }
    }
    return size;
}

}  // namespace lorvane_engine
