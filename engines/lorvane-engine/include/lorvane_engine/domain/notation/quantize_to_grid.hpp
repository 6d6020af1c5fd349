// quantize_to_grid: snaps a tick to a grid that restarts at every barline.
// Pure, no allocation; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "lorvane_engine/domain/clock/measure.hpp"

namespace lorvane_engine {

// In the first measure that ends after the tick, rounds the tick to the
// nearest multiple of `step` counted from the measure's start (a tick before
// the start counts as the start; halves round up) and caps it at the
// measure's end. Past the last measure (or with none) the rounding counts
// from the last measure's end (0 without measures), uncapped. `measures` is
// sorted by start; `step` must be at least 1.
std::uint64_t quantize_to_grid(std::span<const Measure> measures, std::uint64_t tick, std::uint64_t step);

}  // namespace lorvane_engine
