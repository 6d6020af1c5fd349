// Flushing of filter and line states, so that decaying signals reach exact
// zeros (silence tests compare with 0) and no subnormal arithmetic runs on
// the audio thread. A flushed value becomes +0; values at or above the
// threshold pass bit for bit, NaN included.
#pragma once

#include <cmath>
#include <limits>

namespace filter_core {

// The smallest normal single-precision magnitude, 2^-126. Double-precision
// states below it are flushed too: a recursion that has fallen this far
// carries nothing audible and would otherwise creep through the subnormals
// for ever.
inline constexpr double kStateFlushThreshold = 1.1754943508222875e-38;

inline double flush_state(double value) { return std::fabs(value) < kStateFlushThreshold ? 0.0 : value; }

// Single precision: exactly the subnormals (and -0) become +0.
inline float flush_state(float value) {
    return std::fabs(value) < std::numeric_limits<float>::min() ? 0.0f : value;
}

// Exactly the subnormals (and -0) become +0, in either precision: the rule
// for states and line values that keep their full range.
inline double flush_subnormal(double value) {
    return std::fabs(value) < std::numeric_limits<double>::min() ? 0.0 : value;
}
inline float flush_subnormal(float value) { return flush_state(value); }

// Flush below a stated tiny magnitude (1e-30, 1e-24, ...).
inline double flush_below(double value, double tiny) { return std::fabs(value) < tiny ? 0.0 : value; }
inline float flush_below(float value, float tiny) { return std::fabs(value) < tiny ? 0.0f : value; }

}  // namespace filter_core
