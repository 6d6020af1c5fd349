// Float-to-integer conversion with saturation: the one rule every numeric
// routine of the library uses (NaN gives 0, values past either end of the
// target type give that end, others truncate towards zero).
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace dsp_core::detail {

template <std::integral Int>
Int saturating_cast(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // Both limits as binary64: the lowest is a power of two (exact), and the
    // upper limit + 1 is one too, so "value >= 2^bits" decides the top end.
    constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::lowest());
    constexpr double past_max = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
    if (value <= lowest) {
        return std::numeric_limits<Int>::lowest();
    }
    if (value >= past_max) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

}  // namespace dsp_core::detail
