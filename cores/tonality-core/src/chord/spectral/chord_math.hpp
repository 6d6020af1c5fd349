// Small float helpers shared by the chord analyzer: the floor of sums and
// norms, IEEE total order (so that sorts and medians stay well defined when
// a NaN slips in), rounding with halves away from zero, and the pitch class
// of a rounded semitone number.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tonality_core::detail {

// 2^-23: sums, squared norms and spans at or below it count as zero.
inline constexpr float kTiny = 1.1920929e-7F;

// Flips the low 31 bits of a negative pattern; its own inverse.
inline std::int32_t flip_negative(std::int32_t bits) {
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// A key whose signed integer order is the IEEE 754 total order of floats:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int32_t total_order_key(float x) { return flip_negative(std::bit_cast<std::int32_t>(x)); }

inline float from_total_order_key(std::int32_t key) { return std::bit_cast<float>(flip_negative(key)); }

inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// Order for a stable sort by descending value: numeric, so -0 and +0 tie
// like other equal values; a NaN goes by total order (+NaN first, -NaN
// last) so that the order stays strict and weak.
inline bool descending_before(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) {
        return total_less(b, a);
    }
    return a > b;
}

inline float clampf(float x, float lo, float hi) {
    if (x < lo) {
        x = lo;
    }
    if (x > hi) {
        x = hi;
    }
    return x;
}

// Float to a count: negative and NaN give 0, too large saturates.
inline std::size_t to_count(float x) {
    if (!(x > 0.0F)) {
        return 0;
    }
    if (x >= 18446744073709551616.0F) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(x);
}

// Float to a 32-bit integer, saturating at the ends and 0 for NaN.
inline std::int32_t saturate_i32(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= 2147483648.0F) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (x <= -2147483648.0F) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(x);
}

// round(x) (halves away from zero) as a pitch class 0..11.
inline std::uint8_t pitch_class_of(float x) {
    const std::int32_t n = saturate_i32(std::round(x));
    return static_cast<std::uint8_t>(((n % 12) + 12) % 12);
}

}  // namespace tonality_core::detail
