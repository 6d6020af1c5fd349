// Catmull-Rom cubic interpolation: the four-tap read of recordings and of
// delay lines.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace dsp_core {

// The cubic through b (t = 0) and c (t = 1) with a and d as outer taps.
inline float catmull_rom_cubic(float a, float b, float c, float d, float t) {
    return (((-0.5f * a + 1.5f * b - 1.5f * c + 0.5f * d) * t + (a - 2.5f * b + 2.0f * c - 0.5f * d)) * t +
            (0.5f * c - 0.5f * a)) *
               t +
           b;
}

// x must not be empty. i = floor(position) (saturating; NaN gives 0),
// t = position - i; the taps at i-1 .. i+2 are clamped to the array.
inline float catmull_rom_read(std::span<const float> x, double position) {
    const double f = std::floor(position);
    std::uint64_t i = 0;
    if (f >= 18446744073709551615.0) {
        i = std::numeric_limits<std::uint64_t>::max();
    } else if (f > 0.0) {
        i = static_cast<std::uint64_t>(f);
    }
    const float t = std::isnan(position) ? 0.0f : static_cast<float>(position - static_cast<double>(i));
    const std::uint64_t last = x.size() - 1;
    const auto at = [&](std::uint64_t k) { return x[k > last ? last : k]; };
    const float a = at(i == 0 ? 0 : i - 1);
    const float b = at(i);
    const float c = at(i == std::numeric_limits<std::uint64_t>::max() ? i : i + 1);
    const float d = at(i >= std::numeric_limits<std::uint64_t>::max() - 1 ? i : i + 2);
    return catmull_rom_cubic(a, b, c, d, t);
}

}  // namespace dsp_core
