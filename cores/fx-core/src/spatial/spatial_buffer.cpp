/*
 * Bounds, shifts or splits fractional delays before handing them to the delay-line reads.
 */
#include "fx_core/spatial/spatial_buffer.hpp"

#include <algorithm>

namespace fx_core {

ModulatedRead SpatialBuffer::read_modulated(double offset, double base) const {
    // The swing is symmetric and never takes a base of 2 or more below 2: base 5 with offset -10
    // reads at 2.
    const double reach = std::max(base - 2.0, 0.0);
    const double delay = base + std::clamp(offset, -reach, reach);
    return {read_delayed(delay), read_linear(delay)};
}

filter_core::StereoFrameF64 SpatialBuffer::read_frame(const SpatialBuffer& cos_line, const SpatialBuffer& sin_line,
                                                      double delay) {
    return {cos_line.read_linear(delay + 1.0), sin_line.read_linear(delay + 1.0)};
}

float SpatialBuffer::read_interpolated(float current, double delay) const {
    // Here the newer neighbour is the current sample, not yet stored: delay 0.25 gives 0.75
    // current + 0.25 newest.
    if (delay < 1.0) {
        const float newest = line_.at_delay(write_index_, 1);
        return current + static_cast<float>(delay) * (newest - current);
    }
    return read_linear(delay);
}

}  // namespace fx_core
