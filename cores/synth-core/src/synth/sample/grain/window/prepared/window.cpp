// Grain window values and prepared window tables.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "synth_core/grain_window.hpp"

namespace synth_core {

GrainWindow make_grain_window(float width, float peak, GrainWindowShape shape, std::uint64_t length) {
    GrainWindow w;
    // At least two samples, because grain_window_value divides by length - 1.
    w.length = std::max<std::uint64_t>(length, 2);
    w.width = width;
    w.peak = peak;
    // The raw Gaussian at the window's edges, computed once here as it is the same for each age.
    w.gauss_floor = std::exp(-0.5 / (w.width * w.width));
    w.width_bits = std::bit_cast<std::uint32_t>(width);
    w.peak_bits = std::bit_cast<std::uint32_t>(peak);
    w.shape = shape;
    return w;
}

double grain_window_value(const GrainWindow& window, std::uint64_t age) {
    const std::uint64_t n = window.length;
    // Both ends are exactly zero, so a window of length 2 is silent throughout.
    if (age == 0 || age >= n - 1) {
        return 0.0;
    }
    const double x = static_cast<double>(age) / static_cast<double>(n - 1);
    const double p = window.peak;
    // Bends time so that the peak lands on y = 0.5. With p = 0.25, x = 0.25 gives 0.5 and x =
    // 0.625 gives 0.75.
    const double y = x <= p ? 0.5 * x / p : 0.5 + 0.5 * (x - p) / (1.0 - p);
    const double f = 2.0 * y - 1.0;
    switch (window.shape) {
        case GrainWindowShape::Triangle:
            return 1.0 - std::abs(f);
        case GrainWindowShape::Gaussian: {
            const double z = f / window.width;
            // Taking off the floor and rescaling brings the edges to 0 and keeps the peak at 1.
            return (std::exp(-0.5 * z * z) - window.gauss_floor) / (1.0 - window.gauss_floor);
        }
        case GrainWindowShape::Tukey: {
            // Distance to the nearer edge. With width 0.5 the top is flat from h = 0.25, and h =
            // 0.125 gives 0.5.
            const double h = std::min(y, 1.0 - y);
            return h >= 0.5 * window.width ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * h / window.width);
        }
        case GrainWindowShape::Hann:
            break;
    }
    const double s = std::sin(std::numbers::pi * y);
    return s * s;
}

PreparedGrainWindow prepare_grain_window(float width, float peak, GrainWindowShape shape, std::uint64_t length) {
    const GrainWindow w = make_grain_window(width, peak, shape, length);
    PreparedGrainWindow table{w.length, w.width_bits, w.peak_bits, shape, {}};
    table.values.resize(static_cast<std::size_t>(w.length));
    for (std::uint64_t age = 0; age < w.length; ++age) {
        // Filled by the same function as the direct path, so switching between table and
        // computation doesn't change a value.
        table.values[static_cast<std::size_t>(age)] = grain_window_value(w, age);
    }
    return table;
}

}  // namespace synth_core
