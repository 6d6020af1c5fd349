#include "lorvane_engine/domain/notation/build_notation.hpp"

#include <optional>
#include <utility>

#include "domain/notation/notation_steps.hpp"

namespace lorvane_engine {

namespace {

// Without a bound every notation is built; with one, a notation above it is
// not, and its size is the result.
std::expected<Notation, NotationSize> build(const Project& project, std::optional<std::uint64_t> max_note_events) {
    const NotationPlan plan = NotationPlan::of(project);
    if (max_note_events) {
        if (const NotationSize size = plan.size(); size.note_events > *max_note_events) {
            return std::unexpected(size);
        }
    }
    const std::vector<Measure>& measures = plan.measures;

    Notation notation;
    score_core::ScorePart part = score_core::ScorePart::create("P1", "Keyboard");
    part.measures = notation_build_measures(project, measures);
    notation.note_of_event.reserve(plan.staves[0].size() + plan.staves[1].size());
    for (std::uint8_t s = 0; s < 2; ++s) {
        append_note_pieces(project, plan.staves[s], static_cast<std::uint8_t>(s + 1), measures, plan.allowed,
                           notation.score, part.measures, notation.note_of_event);
    }
    append_rests(measures, plan.allowed, notation.score, part.measures);
    // The event lists grew by doubling; a long score would keep up to half
    // again its events' size as spare room while it is engraved.
    for (score_core::ScoreMeasure& measure : part.measures) {
        measure.events.shrink_to_fit();
    }

    notation.score.parts.push_back(std::move(part));
    notation.timeline = score_core::score_timeline(notation.score, project.clock.ppq());
    // The timeline counts from the first measure; slots carry project ticks.
    const std::uint64_t origin = measures.empty() ? 0 : measures.front().start;
    for (score_core::TimelineMeasure& slot : notation.timeline) {
        slot.start_tick += origin;
        slot.end_tick += origin;
    }
    return notation;
}

}  // namespace

Notation build_notation(const Project& project) { return *build(project, std::nullopt); }

std::expected<Notation, NotationSize> build_notation_within(const Project& project, std::uint64_t max_note_events) {
    return build(project, max_note_events);
}

}  // namespace lorvane_engine
