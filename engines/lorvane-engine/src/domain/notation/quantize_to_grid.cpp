/*
 * Snaps a tick to a grid that starts afresh in each measure, so a measure whose length is no
 * multiple of the step does not shift the grid of the next one. Past the last measure the grid
 * runs on from its end.
 */
#include "lorvane_engine/domain/notation/quantize_to_grid.hpp"

#include <algorithm>
#include <limits>

#include "pcm_core/precondition.hpp"

namespace lorvane_engine {

namespace {

// origin + (from + step / 2) rounded down to a multiple of step, in 128 bits
// and held at the largest tick.
std::uint64_t round_from(std::uint64_t origin, std::uint64_t tick, std::uint64_t step) {
    using u128 = unsigned __int128;
    const u128 from = tick > origin ? tick - origin : 0;
    const u128 rounded = static_cast<u128>(origin) + (from + step / 2) / step * step;
    constexpr std::uint64_t last_tick = std::numeric_limits<std::uint64_t>::max();
    return rounded > last_tick ? last_tick : static_cast<std::uint64_t>(rounded);
}

}  // namespace

std::uint64_t quantize_to_grid(std::span<const Measure> measures, std::uint64_t tick, std::uint64_t step) {
    pcm_core::require(step > 0, "grid step is at least one tick");
    // Needs measures sorted by end. A tick equal to a measure's end belongs to the next measure.
    const auto measure = std::upper_bound(measures.begin(), measures.end(), tick,
                                          [](std::uint64_t t, const Measure& m) { return t < m.end; });
    if (measure != measures.end()) {
        // A measure 0..10 with step 6 takes tick 9 to 12, which is cut to 10.
        return std::min(round_from(measure->start, tick, step), measure->end);
    }
    return round_from(measures.empty() ? 0 : measures.back().end, tick, step);
}

}  // namespace lorvane_engine
