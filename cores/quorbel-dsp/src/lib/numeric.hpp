// Numeric conventions of the analysis that C++ does not give directly:
// scores limited to 0..1, rounding with halves away from zero, saturating float-to-count
// conversions, maxima that ignore NaN, total-order comparison and medians,
// and stable best-first sorts. Header-only, pure.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quorbel::detail {

// The floor that guards every division and normalisation of the analysis.
inline constexpr float kFloor = 1e-10f;

// Limits to 0..1; NaN gives 0.
inline float clamp01(float x) { return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f); }

// Nearest integer, halves away from zero (std::round's rule), as a float.
inline float round_half_away(float x) { return std::round(x); }

// Truncation toward zero to an unsigned count: negative values and NaN give
// 0, values beyond the type's range give its largest value. (A plain cast
// of an out-of-range float is undefined behaviour.)
template <class Count = std::size_t>
Count saturating_count(float x) {
    if (!(x > 0.0f)) {
        return 0;
    }
    // 2^digits as a float is exact; anything at or above it saturates.
    constexpr float limit =
        static_cast<float>(std::numeric_limits<Count>::digits == 64 ? 18446744073709551616.0 : 4294967296.0);
    if (x >= limit) {
        return std::numeric_limits<Count>::max();
    }
    return static_cast<Count>(x);
}

inline std::uint32_t saturating_u32(float x) { return saturating_count<std::uint32_t>(x); }

// Truncation toward zero to a 32-bit signed integer: NaN gives 0, values
// beyond the range give its nearest end.
inline std::int32_t saturating_i32(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= 2147483648.0f) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (x <= -2147483648.0f) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(x);
}

// Nearest integer (halves away from zero) as a saturating i32.
inline std::int32_t nint_i32(float x) { return saturating_i32(std::round(x)); }

// Maximum of two values where a NaN operand never wins.
inline float max_ignoring_nan(float a, float b) { return std::fmax(a, b); }
inline float min_ignoring_nan(float a, float b) { return std::fmin(a, b); }

// Largest value of a list, folding from 0.0 and ignoring NaN.
inline float fold_max(std::span<const float> values) {
    float m = 0.0f;
    for (const float v : values) {
        m = std::fmax(m, v);
    }
    return m;
}

// x < lo gives lo, x > hi gives hi, NaN stays NaN; hi wins when lo > hi.
inline float clamp_to(float x, float lo, float hi) {
    if (x < lo) {
        x = lo;
    }
    if (x > hi) {
        x = hi;
    }
    return x;
}

// IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline bool total_less(float a, float b) {
    auto key = [](float v) {
        auto bits = std::bit_cast<std::int32_t>(v);
        bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
        return bits;
    };
    return key(a) < key(b);
}

inline void sort_total(std::span<float> values) { std::sort(values.begin(), values.end(), total_less); }

// Median in total order: the middle value of an odd count, the mean of the
// two middle values of an even count. Reorders `values`; 0 when empty.
inline float median_total(std::span<float> values) {
    const std::size_t n = values.size();
    if (n == 0) {
        return 0.0f;
    }
    if (n <= 20) {
        // Insertion sort: the windows of the median filters are short.
        for (std::size_t i = 1; i < n; ++i) {
            const float v = values[i];
            std::size_t j = i;
            while (j > 0 && total_less(v, values[j - 1])) {
                values[j] = values[j - 1];
                --j;
            }
            values[j] = v;
        }
    } else {
        sort_total(values);
    }
    if (n % 2 == 1) {
        return values[n / 2];
    }
    return (values[n / 2 - 1] + values[n / 2]) / 2.0f;
}

// "a comes before b" for a best-first order by value: larger first, NaN
// after every number (a strict weak order, so sorting stays well defined).
inline bool greater_first(float a, float b) {
    if (std::isnan(a)) {
        return false;
    }
    if (std::isnan(b)) {
        return true;
    }
    return a > b;
}

// Stable sort, best (largest key) first; equal keys keep their order.
template <class T, class Key>
void stable_sort_best_first(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return greater_first(key(a), key(b)); });
}

// Stable insertion sort under an arbitrary "comes before" relation: each
// element moves left past the elements it comes before. Well defined even
// when the relation is not transitive.
template <class T, class Before>
void insertion_sort_by(std::vector<T>& items, Before before) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        std::size_t j = i;
        while (j > 0 && before(items[j], items[j - 1])) {
            std::swap(items[j], items[j - 1]);
            --j;
        }
    }
}

// 10^(db / 20) in f32.
inline float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace quorbel::detail
