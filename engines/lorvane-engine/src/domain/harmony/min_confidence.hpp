// The smaller of two confidences, where a NaN gives way to the other value.
#pragma once

#include <cmath>

namespace lorvane_engine::detail {

inline float min_confidence(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

}  // namespace lorvane_engine::detail
