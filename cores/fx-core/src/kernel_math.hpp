// Small conversions that the effect kernels share: time constants and gains
// as the kernels derive them from their settings, and the change test of
// their settings records.
#pragma once

#include <cmath>

namespace fx_core {

// The one-pole coefficient 1 - e^(-1 / (t rate)) of a time constant of
// `ms` milliseconds, formed as -expm1(-1000 / (ms x rate)).
inline double time_coefficient(double ms, double sample_rate_hz) {
    return -std::expm1(-1000.0 / (ms * sample_rate_hz));
}

// The same, rounded to single precision (kept in a double).
inline double time_coefficient_f32(double ms, double sample_rate_hz) {
    return static_cast<float>(time_coefficient(ms, sample_rate_hz));
}

inline double decibels_to_gain(double db) { return std::pow(10.0, db / 20.0); }

// A setting counts as changed unless it equals its last value; NaN (the
// value before the first application) never does.
inline bool changed(double value, double last) { return !(value == last); }

inline float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

}  // namespace fx_core
