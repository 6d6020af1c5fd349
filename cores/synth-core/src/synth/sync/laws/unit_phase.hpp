// A phase wrapped into [0, 1): a non-finite or rounding-to-1 result reads as 0.
#pragma once

#include <cmath>

namespace synth_core::detail {

inline double wrap_unit_phase(double x) {
    const double r = x - std::floor(x);
    return r >= 1.0 || !(r >= 0.0) ? 0.0 : r;
}

}  // namespace synth_core::detail
