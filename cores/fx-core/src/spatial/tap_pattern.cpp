#include "fx_core/spatial/tap_pattern.hpp"

#include <cstdio>
#include <cstdlib>

namespace fx_core {

float TapPattern::read_tap(const SpatialBuffer& line, std::uint64_t index) const {
    if (index > 7) {
        std::fprintf(stderr, "tap index %llu is not one of the eight taps\n", static_cast<unsigned long long>(index));
        std::abort();
    }
    const CrossfadedDelay& tap = taps[index];
    if (tap.weight == 1.0f) {
        return line.read_linear(tap.to_delay);
    }
    const float from = line.read_linear(tap.from_delay);
    const float to = line.read_linear(tap.to_delay);
    return from + tap.weight * (to - from);
}

}  // namespace fx_core
