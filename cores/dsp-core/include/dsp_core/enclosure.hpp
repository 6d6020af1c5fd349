// Enclosures: closed intervals [lower, upper] of binary64 numbers that
// contain an exact real value, with arithmetic rounded outward.
//
// Every computed end is rounded to nearest by the processor and then moved
// one unit in the last place outward on its bit pattern (step_down /
// step_up), also when the operation happened to be exact; the rounding mode
// is never touched and no operation is contracted into a fused multiply-add,
// so results are the same bits on every machine. An operation that meets a
// NaN, an unordered result or a divisor containing zero gives the whole line
// [-inf, +inf] ("nothing known"); none reports an error.
//
// Pure functions, no allocation, any thread. The small operations are inline:
// the library passes -ffp-contract=off on to every unit that includes this.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace dsp_core {

// The next binary64 towards +inf; +inf stays, a zero of either sign becomes
// the smallest positive subnormal. Not for NaN.
inline double step_up(double x) {
    if (x == std::numeric_limits<double>::infinity()) {
        return x;
    }
    if (x == 0.0) {
        return std::numeric_limits<double>::denorm_min();
    }
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return std::bit_cast<double>(x > 0.0 ? bits + 1 : bits - 1);
}

// The next binary64 towards -inf: the mirror of step_up (the same bits as
// -step_up(-x)).
inline double step_down(double x) { return -step_up(-x); }

struct Enclosure {
    double lower = 0.0;
    double upper = 0.0;

    bool operator==(const Enclosure&) const = default;

    static constexpr Enclosure whole() {
        return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    }
    // [x, x]; a NaN gives the whole line.
    static Enclosure point(double x) { return std::isnan(x) ? whole() : Enclosure{x, x}; }
    // Both ends compare equal to c (either sign of zero for c = 0).
    bool is_exactly(double c) const { return lower == c && upper == c; }
    bool is_exact_zero() const { return is_exactly(0.0); }
    // Both ends finite and lower <= upper.
    bool is_finite_ordered() const { return std::isfinite(lower) && std::isfinite(upper) && lower <= upper; }

    // [a + c, b + d] and [a - d, b - c], stepped outward; unordered or NaN
    // sums give the whole line.
    static Enclosure add(Enclosure x, Enclosure y) { return outward_sum(x.lower + y.lower, x.upper + y.upper); }
    static Enclosure sub(Enclosure x, Enclosure y) { return outward_sum(x.lower - y.upper, x.upper - y.lower); }
    // The least and greatest of the four end products (quotients), stepped
    // outward; any NaN (0 times infinity) gives the whole line, and so does a
    // divisor with lower <= 0 <= upper.
    static Enclosure mul(Enclosure x, Enclosure y) {
        return outward_hull4(x.lower * y.lower, x.lower * y.upper, x.upper * y.lower, x.upper * y.upper);
    }
    static Enclosure div(Enclosure x, Enclosure y) {
        if (y.lower <= 0.0 && y.upper >= 0.0) {
            return whole();
        }
        return outward_hull4(x.lower / y.lower, x.upper / y.lower, x.lower / y.upper, x.upper / y.upper);
    }
    // Both ends clamped into [lo_bound, hi_bound] without rounding, the bound
    // compared first so that a NaN end passes through; bounds out of order
    // give the whole line.
    static Enclosure clamp_into(Enclosure x, double lo_bound, double hi_bound) {
        if (!(hi_bound >= lo_bound)) {
            return whole();
        }
        return {clamp_end(x.lower, lo_bound, hi_bound), clamp_end(x.upper, lo_bound, hi_bound)};
    }

    struct MidpointRadius {
        double midpoint = 0.0;
        double radius = 0.0;
    };
    // m = 0.5 b + 0.5 a (not rounded outward) and r = the larger of
    // step_up(m - a) and step_up(b - m), so a point has the radius of the
    // smallest subnormal; a NaN distance gives +inf.
    static MidpointRadius midpoint_radius(Enclosure x) {
        const double m = 0.5 * x.upper + 0.5 * x.lower;
        const double r1 = sub(point(m), point(x.lower)).upper;
        const double r2 = sub(point(x.upper), point(m)).upper;
        return {m, (std::isnan(r1) || r2 > r1) ? r2 : r1};
    }

    // The exact-zero family: a [0, 0] factor makes the product exactly
    // [+0, +0], and a [0, 0] addend leaves the other operand unchanged.
    static Enclosure mul_exact_zero(Enclosure x, Enclosure y) {
        if (x.is_exact_zero() || y.is_exact_zero()) {
            return {0.0, 0.0};
        }
        return mul(x, y);
    }
    static Enclosure add_exact_zero(Enclosure x, Enclosure y) {
        if (x.is_exact_zero()) {
            return y;
        }
        if (y.is_exact_zero()) {
            return x;
        }
        return add(x, y);
    }
    // x - y, leaving x unchanged when y is exactly [0, 0].
    static Enclosure sub_exact_zero(Enclosure x, Enclosure y) { return y.is_exact_zero() ? x : sub(x, y); }
    // x / y, exactly [+0, +0] for an exactly zero dividend.
    static Enclosure div_exact_zero(Enclosure x, Enclosure y) {
        return x.is_exact_zero() ? Enclosure{0.0, 0.0} : div(x, y);
    }
    // The range of |v| for v in x: x when lower >= 0, [-upper, -lower] when
    // upper <= 0, else [0, max(upper, -lower)]; a NaN end gives [0, +inf].
    static Enclosure magnitude(Enclosure x) {
        if (std::isnan(x.lower) || std::isnan(x.upper)) {
            return {0.0, std::numeric_limits<double>::infinity()};
        }
        if (x.lower >= 0.0) {
            return x;
        }
        if (x.upper <= 0.0) {
            return {-x.upper, -x.lower};
        }
        return {0.0, x.upper > -x.lower ? x.upper : -x.lower};
    }
    // [-b, -a] exactly. Precondition: x finite and ordered.
    static Enclosure neg_finite(Enclosure x);
    // [-b, -a] exactly for a finite ordered x; otherwise the negated ends
    // sorted and stepped outward, the whole line for a NaN end.
    static Enclosure neg(Enclosure x) {
        if (x.is_finite_ordered()) {
            return {-x.upper, -x.lower};
        }
        if (std::isnan(x.lower) || std::isnan(x.upper)) {
            return whole();
        }
        const double a = -x.upper;
        const double b = -x.lower;
        return {step_down(a < b ? a : b), step_up(a < b ? b : a)};
    }
    // x times the number s: [0, 0] when x is exactly [0, 0] or s = 0 (even
    // for infinite ends); otherwise the two products sorted and stepped
    // outward, the whole line for a NaN product.
    static Enclosure scale_by(Enclosure x, double s) {
        if (x.is_exact_zero() || s == 0.0) {
            return {0.0, 0.0};
        }
        const double p = x.lower * s;
        const double q = x.upper * s;
        if (std::isnan(p) || std::isnan(q)) {
            return whole();
        }
        return {step_down(p < q ? p : q), step_up(p < q ? q : p)};
    }

    // x times the number s without the exact-zero rule: both products
    // sorted and stepped outward (an end of 0 becomes the smallest subnormal
    // of its sign), the whole line for a NaN product.
    static Enclosure scale_outward(Enclosure x, double s) {
        const double p = x.lower * s;
        const double q = x.upper * s;
        if (std::isnan(p) || std::isnan(q)) {
            return whole();
        }
        return {step_down(p < q ? p : q), step_up(p < q ? q : p)};
    }

    struct CentreRadius {
        double centre = 0.0;
        double radius = 0.0;
    };
    // c = 0.5 b + 0.5 a clamped into [a, b], and the radius max(r1, r2) with
    // r1 = step_up(c - a) (0 when c = a) and r2 likewise towards b, so a
    // point has radius exactly 0. Precondition: a <= b.
    static CentreRadius centre_radius(Enclosure x);

private:
    static Enclosure outward_sum(double lo, double hi) {
        if (!(hi >= lo)) {
            return whole();
        }
        return {step_down(lo), step_up(hi)};
    }
    static Enclosure outward_hull4(double p0, double p1, double p2, double p3) {
        if (std::isnan(p0) || std::isnan(p1) || std::isnan(p2) || std::isnan(p3)) {
            return whole();
        }
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (const double p : {p0, p1, p2, p3}) {
            lo = p < lo ? p : lo;
            hi = p > hi ? p : hi;
        }
        return {step_down(lo), step_up(hi)};
    }
    static double clamp_end(double v, double lo_bound, double hi_bound) {
        const double raised = v < lo_bound ? lo_bound : v;
        return raised > hi_bound ? hi_bound : raised;
    }
};

// "Enclosure { lower: 1, upper: 2 }" (shortest round-trip digits).
std::string debug_string(const Enclosure& x);

// For k = start .. start + 3:
//     acc[k] = acc[k] (+) (s (x) (point(c[k]) (x) (A[k] (x) B[7 - k])))
// with the exact-zero product (x) and sum (+), innermost product first.
// Precondition: start <= 4 (every index below 8).
void accumulate_reversed_products(std::span<const Enclosure, 8> a, std::span<const Enclosure, 8> b,
                                  std::span<const double, 8> c, std::span<Enclosure, 8> acc, std::size_t start,
                                  Enclosure s);

// [3.141592653589793, 3.1415926535897936]: the binary64 nearest pi (below
// it) and the next one. Built once per process; always present.
std::optional<Enclosure> pi_enclosure();

}  // namespace dsp_core
