// Double-double values (hi, lo): an unevaluated sum of two binary64 numbers
// with |lo| at most half an ulp of hi, and the error-free steps they are made
// of. two_sum and two_product give the exact sum and product of two doubles
// as such a pair: two_sum for all finite operands whose sum does not
// overflow, two_product wherever the product does not overflow and its
// rounding error does not underflow. Pure and inline; any thread.
#pragma once

#include <cmath>

namespace synth_core::modular {

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;

    double value() const { return hi + lo; }
};

// a + b = hi + lo exactly (Knuth's branch-free form).
inline DoubleDouble two_sum(double a, double b) {
    const double s = a + b;
    const double b_part = s - a;
    const double a_part = s - b_part;
    return {s, (a - a_part) + (b - b_part)};
}

// a + b = hi + lo exactly, for |a| >= |b| (or a = 0).
inline DoubleDouble fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a x b = hi + lo exactly: the rounded product and its fused-multiply-add
// error.
inline DoubleDouble two_product(double a, double b) {
    const double p = a * b;
    return {p, std::fma(a, b, -p)};
}

// x + y, renormalised.
inline DoubleDouble add(DoubleDouble x, DoubleDouble y) {
    const DoubleDouble s = two_sum(x.hi, y.hi);
    const DoubleDouble t = two_sum(x.lo, y.lo);
    DoubleDouble r = fast_two_sum(s.hi, s.lo + t.hi);
    return fast_two_sum(r.hi, r.lo + t.lo);
}

inline DoubleDouble add(DoubleDouble x, double y) {
    const DoubleDouble s = two_sum(x.hi, y);
    return fast_two_sum(s.hi, s.lo + x.lo);
}

// x / d for a double divisor: the quotient of hi refined once with the
// exact remainder.
inline double quotient(DoubleDouble x, double d) {
    const double q = x.hi / d;
    const double remainder = std::fma(-q, d, x.hi) + x.lo;
    return q + remainder / d;
}

}  // namespace synth_core::modular
