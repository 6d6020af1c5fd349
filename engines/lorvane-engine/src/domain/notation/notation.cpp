#include "lorvane_engine/domain/notation/notation.hpp"

#include <algorithm>

namespace lorvane_engine {

std::optional<std::uint64_t> Notation::find_note_item(std::uint64_t note_id) const {
    const auto found = std::find(note_of_event.begin(), note_of_event.end(), std::optional<std::uint64_t>(note_id));
    if (found == note_of_event.end()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(found - note_of_event.begin());
}

std::optional<std::uint64_t> notation_entry_at(const Notation& notation, std::uint64_t event_id) {
    if (event_id >= notation.note_of_event.size()) {
        return std::nullopt;
    }
    return notation.note_of_event[event_id];
}

std::optional<TickLocation> notation_locate_tick(std::span<const score_core::TimelineMeasure> timeline,
                                                 std::uint64_t tick) {
    const auto slot = std::upper_bound(timeline.begin(), timeline.end(), tick,
                                       [](std::uint64_t t, const score_core::TimelineMeasure& m) {
                                           return t < m.end_tick;
                                       });
    if (slot == timeline.end()) {
        return std::nullopt;
    }
    const std::uint64_t offset = tick > slot->start_tick ? tick - slot->start_tick : 0;
    return TickLocation{static_cast<std::uint64_t>(slot - timeline.begin()), offset};
}

}  // namespace lorvane_engine
