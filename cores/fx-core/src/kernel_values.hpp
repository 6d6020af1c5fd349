// Small helpers of the kernels that take the effect graph's parameter
// values: the constants they share (the NaN that marks a value not yet set,
// 2 pi, the Butterworth Q), the sanitising of outside values (finite_or, clamped_or, at_least,
// finite_clamped from the filter library), the count check, the change test behind "derive only what
// changed", subnormal flushing, saturating conversions, and time constants
// and gains as the kernels derive them from their settings, and the test for
// a frame with input.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string_view>

#include "filter_core/finite_values.hpp"
#include "filter_core/state_flush.hpp"
#include "precondition.hpp"

namespace fx_core {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
// 2 pi rounded to the nearest 32-bit float.
inline constexpr float kTwoPiF = 2.0f * std::numbers::pi_v<float>;
// The Q of a second-order Butterworth section, 1 / sqrt(2).
inline constexpr double kButterworthQ = 0.7071067811865476;
// The frequency ratio of a semitone, 2^(1/12).
inline constexpr double kSemitone = 1.059463094359;

using filter_core::at_least;
using filter_core::clamped_or;
using filter_core::finite_clamped;
using filter_core::finite_or;

// The first `count` values; fewer stop the program with `message`.
inline std::span<const double> leading_values(std::span<const double> values, std::size_t count,
                                              std::string_view message) {
    if (values.size() < count) {
        fail_precondition(message);
    }
    return values.first(count);
}

// A node's parameter values, exactly `count` of them; an array of any other
// length stops the program with `message`.
inline std::span<const double> descriptor_values(std::span<const double> values, std::size_t count,
                                                 std::string_view message) {
    if (values.size() != count) {
        fail_precondition(message);
    }
    return values;
}

// A value has changed when it differs from the last one or either is NaN.
inline bool changed(double value, double last) { return !(value == last); }

using filter_core::flush_subnormal;  // exactly the subnormals (and -0) become +0

// The integer part of a non-negative value; negative and NaN give 0, values
// from 2^64 up the largest u64.
inline std::uint64_t saturate_to_u64(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    return value >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(value);
}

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

template <std::size_t N>
bool all_zero(const std::array<float, N>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

// A stereo frame with a sample that is not 0.
inline bool input_present(const float* frame) { return frame[0] != 0.0f || frame[1] != 0.0f; }

// Input samples that are not finite count as 0.
inline float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

}  // namespace fx_core
