#include "lorvane_engine/domain/notation/build_notation.hpp"

#include <utility>

#include "domain/notation/notation_steps.hpp"

namespace lorvane_engine {

Notation build_notation(const Project& project) {
    const std::uint16_t ppq = project.clock.ppq();
    const std::uint64_t step = grid_step(ppq, project.grid);
    const std::vector<std::uint32_t> allowed = allowed_durations(ppq, project.grid, step);
    const std::vector<Measure> measures = project.measures();

    Notation notation;
    score_core::ScorePart part = score_core::ScorePart::create("P1", "Keyboard");
    part.measures = notation_build_measures(project, measures);

    const std::uint64_t score_end = measures.empty() ? project.end_tick : measures.back().end;
    constexpr NoteHand hands[] = {NoteHand::Right, NoteHand::Left};
    for (std::uint8_t s = 0; s < 2; ++s) {
        const auto staff = static_cast<std::uint8_t>(s + 1);
        const std::vector<StaffNote> notes = collect_staff_notes(project, hands[s], staff, measures, step, score_end);
        append_note_pieces(project, notes, staff, measures, allowed, notation.score, part.measures,
                           notation.note_of_event);
    }
    append_rests(measures, allowed, notation.score, part.measures);

    notation.score.parts.push_back(std::move(part));
    notation.timeline = score_core::score_timeline(notation.score, ppq);
    // The timeline counts from the first measure; slots carry project ticks.
    const std::uint64_t origin = measures.empty() ? 0 : measures.front().start;
    for (score_core::TimelineMeasure& slot : notation.timeline) {
        slot.start_tick += origin;
        slot.end_tick += origin;
    }
    return notation;
}

}  // namespace lorvane_engine
