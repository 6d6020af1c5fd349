/*
 * Moves a value toward its target by an exponential glide, jumping n samples at once without
 * looping over them. The coefficient is the share of the remaining distance covered per sample,
 * and 1 means an immediate jump.
 */
#include "fx_core/graph/smoothed_parameter.hpp"

#include <algorithm>
#include <cmath>

#include "kernel_values.hpp"

namespace fx_core {

SmoothedParameter SmoothedParameter::create(double value, double smoothing_ms, double sample_rate_hz) {
    const double start = finite_or(value, 0.0);
    return {start, start, smoothing_coefficient(smoothing_ms, sample_rate_hz)};
}

double SmoothedParameter::smoothing_coefficient(double smoothing_ms, double sample_rate_hz) {
    if (!std::isfinite(smoothing_ms) || !std::isfinite(sample_rate_hz)) {
        return 1.0;
    }
    const double samples = std::max(sample_rate_hz, 1.0) * (std::max(smoothing_ms, 0.0) * 0.001);
    if (samples > 2.220446049250313e-16 && std::isfinite(samples)) {
        // 10 ms at 48 kHz is 480 samples, giving 1 - exp(-1/480), about 0.00208; expm1 keeps
        // digits that a plain subtraction would lose.
        return -std::expm1(-1.0 / samples);
    }
    return 1.0;
}

double SmoothedParameter::advance(std::uint64_t n) {
    if (n == 0 || current == target) {
        return current;
    }
    if (coefficient == 1.0) {
        current = target;
        return current;
    }
    // k = (1 - c)^n - 1.
    const double k = std::expm1(std::log1p(-coefficient) * static_cast<double>(n));
    if (k == -1.0) {
        current = target;
    } else if (const double distance = target - current; std::isfinite(distance)) {
        current -= distance * k;
    } else {
        // The distance overflowed, so the same blend is computed without it.
        current = current * (k + 1.0) - target * k;
    }
    return current;
}

float SmoothedParameterF32::advance(std::uint64_t n) {
    if (n == 0) {
        return current;
    }
    std::uint64_t m = std::min<std::uint64_t>(n, 2147483647u);
    float base = 1.0f - coefficient;
    float factor = 1.0f;
    // Raises base to the power m by squaring: m = 5 multiplies in base and base^4.
    while (m != 0) {
        if ((m & 1u) != 0) {
            factor *= base;
        }
        base *= base;
        m >>= 1u;
    }
    current = (current - target) * factor + target;
    return current;
}

}  // namespace fx_core
