// TapPattern: the eight crossfaded taps (A .. H) of the pattern delay for
// one frame, and the crossfaded linear read of one tap from a line. Reads
// only; no allocation.
#pragma once

#include <array>
#include <cstdint>

#include "fx_core/spatial/delay_crossfade.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

struct TapPattern {
    std::array<CrossfadedDelay, 8> taps{};

    // Tap `index` (0 .. 7; anything else stops the program): the linear read
    // at its `to` delay when its weight is 1, else the linear reads at both
    // delays mixed by the weight.
    float read_tap(const SpatialBuffer& line, std::uint64_t index) const {
        if (index > 7) {
            fail_tap_index(index);
        }
        const CrossfadedDelay& tap = taps[index];
        if (tap.weight == 1.0f) {
            return line.read_linear(tap.to_delay);
        }
        const float from = line.read_linear(tap.from_delay);
        const float to = line.read_linear(tap.to_delay);
        return from + tap.weight * (to - from);
    }

    [[noreturn]] static void fail_tap_index(std::uint64_t index);
};

}  // namespace fx_core
