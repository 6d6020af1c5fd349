// Sanitising of values that come from outside a filter or kernel (settings,
// parameters, rates): a value that is not finite takes a stated fallback,
// then the value is held to its range. NaN never slips through a clamp or a
// floor here, unlike std::clamp and std::max, which pass a NaN first
// argument on unchanged.
#pragma once

#include <algorithm>
#include <cmath>

namespace filter_core {

template <typename T>
T finite_or(T value, T fallback) {
    return std::isfinite(value) ? value : fallback;
}

// finite_or(value, fallback), then held to low .. high.
template <typename T>
T clamped_or(T value, T fallback, T low, T high) {
    return std::clamp(finite_or(value, fallback), low, high);
}

// max(value, floor) where a NaN value gives the floor (fmax's rule).
template <typename T>
T at_least(T value, T floor) {
    return value > floor ? value : floor;
}

// Finite values held to -limit .. limit; anything else becomes 0.
template <typename T>
T finite_clamped(T value, T limit) {
    return std::isfinite(value) ? std::clamp(value, -limit, limit) : T(0);
}

}  // namespace filter_core
