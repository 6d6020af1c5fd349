// The exponent k of a radius that is exactly 2^k with 0 <= k <= 30: the
// radii the Taylor and Cauchy bounds cache their values under.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>

namespace dsp_core::detail {

inline std::optional<std::size_t> dyadic_exponent(double r) {
    if (!(r >= 1.0 && r <= 1073741824.0)) {
        return std::nullopt;
    }
    int exponent = 0;
    if (std::frexp(r, &exponent) != 0.5) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(exponent - 1);
}

}  // namespace dsp_core::detail
