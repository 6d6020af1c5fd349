/*
 * Lists the durations a note or rest may be written with, and picks the longest that fits a given
 * length.
 */
#include <algorithm>

#include "domain/notation/notation_steps.hpp"
#include "score_core/note_value.hpp"

namespace lorvane_engine {

std::vector<std::uint32_t> allowed_durations(std::uint16_t ppq, GridResolution grid, std::uint64_t step) {
    std::vector<std::uint32_t> allowed;
    const std::uint32_t whole = 4 * std::uint32_t{ppq};
    // Counting down leaves the list longest first, which `largest_allowed` relies on. `step` must
    // not be zero; a ppq of 0 gives an empty list.
    for (std::uint32_t d = whole; d >= 1; --d) {
        if (d % step != 0) {
            continue;
        }
        bool fits = score_core::spell_note_value(d, ppq).has_value();
        if (!fits && grid == GridResolution::Triplet) {
            const auto tuplet = score_core::spell_tuplet_value(d, ppq);
            fits = tuplet && tuplet->actual == 3 && tuplet->normal == 2;
        }
        if (fits) {
            allowed.push_back(d);
        }
    }
    return allowed;
}

std::optional<std::uint32_t> largest_allowed(std::span<const std::uint32_t> allowed, std::uint32_t length) {
    // In a descending list the first duration that fits is also the largest.
    const auto found = std::find_if(allowed.begin(), allowed.end(), [&](std::uint32_t d) { return d <= length; });
    if (found == allowed.end()) {
        return std::nullopt;
    }
    return *found;
}

}  // namespace lorvane_engine
