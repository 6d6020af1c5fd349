// GridResolution: the quantize grid of a score and its step in ticks.
// Pure functions; any thread.
#pragma once

#include <cstdint>

namespace lorvane_engine {

// Stored in the project document by position: do not reorder.
enum class GridResolution : std::uint8_t { Eighth, Sixteenth, ThirtySecond, Triplet };

// Grid divisions per quarter note: 2, 4, 8 and 6.
std::uint64_t grid_divisions(GridResolution grid);

// ppq / divisions rounded half up, at least one tick: 240 ticks for a
// sixteenth grid at 960 ticks per quarter, 160 for the triplet grid.
std::uint64_t grid_step(std::uint16_t ppq, GridResolution grid);

}  // namespace lorvane_engine
