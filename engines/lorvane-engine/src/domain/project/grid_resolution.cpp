/*
 * Turns a grid choice into divisions of a quarter note and then into ticks.
 */
#include "lorvane_engine/domain/project/grid_resolution.hpp"

#include <algorithm>

namespace lorvane_engine {

std::uint64_t grid_divisions(GridResolution grid) {
    switch (grid) {
    case GridResolution::Eighth: return 2;
    case GridResolution::Sixteenth: return 4;
    case GridResolution::ThirtySecond: return 8;
    case GridResolution::Triplet: return 6;
    }
    return 4;
}

std::uint64_t grid_step(std::uint16_t ppq, GridResolution grid) {
    const std::uint64_t divisions = grid_divisions(grid);
    // Rounds to the nearest tick: 480 / 6 gives 80. The floor of 1 keeps quantize_to_grid's step
    // precondition.
    return std::max<std::uint64_t>(1, (ppq + divisions / 2) / divisions);
}

}  // namespace lorvane_engine
