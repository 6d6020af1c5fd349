/*
 * Turns a cutoff into a one-pole low-pass coefficient; a quarter of the rate gives sqrt(3) - 1 =
 * 0.732.
 */
#include "fx_core/spatial/one_pole.hpp"

#include <cmath>
#include <numbers>

namespace fx_core {

double one_pole_coefficient(double cutoff_hz, double sample_rate_hz) {
    const double s = std::sin(std::numbers::pi * cutoff_hz / sample_rate_hz);
    const double b = 2.0 * s * s;
    return std::sqrt(b * (b + 2.0)) - b;
}

}  // namespace fx_core
