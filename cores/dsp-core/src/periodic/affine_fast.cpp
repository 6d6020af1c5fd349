// The affine moment cells' fast path: plain binary64 at the centres of the
// span, widened by one a-priori bound.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp_core/periodic/affine_moments.hpp"

namespace dsp_core {

namespace {

// The plain Gauss-8 nodes on [0, 1] and halved weights (the lower halves of
// the bit sums of the enclosures in the tables).
constexpr std::array<std::uint64_t, 8> kFastGaussNodeBits{0x3F9454E34F533998, 0x3FBA06D536D82F86, 0x3FCE5DAD4F9AF699,
                                                          0x3FDA214DAC30E32E, 0x3FE2EF5929E78E68, 0x3FE86894AC194259,
                                                          0x3FECBF255924FA0F, 0x3FEF5D58E5856633};
constexpr std::array<std::uint64_t, 8> kFastGaussWeightBits{0x3FA9EA1D04CA0374, 0x3FBC76FB531D2B94,
                                                            0x3FC413C50A255616, 0x3FC736360B199343,
                                                            0x3FC736360B199343, 0x3FC413C50A255616,
                                                            0x3FBC76FB531D2B94, 0x3FA9EA1D04CA0374};

constexpr double kFastHalfEpsilon = 0x1p-53;
// The next double above 2^-53, used where the allowance must be strictly larger than half an
// epsilon.
constexpr double kFastAboveHalfEpsilon = std::bit_cast<double>(std::uint64_t{0x3CA0000000000001});
constexpr double kFastAbove2Epsilon = std::bit_cast<double>(std::uint64_t{0x3CC0000000000001});  // just above 2^-51
constexpr double kFastAbove8Epsilon = std::bit_cast<double>(std::uint64_t{0x3D00000000000001});  // just above 2^-47

// a (+^) b and a (x^) b: exact zeros pass through, otherwise one step up.
double fast_add_up(double a, double b) {
    if (a == 0.0) {
        return b;
    }
    if (b == 0.0) {
        return a;
    }
    return step_up(a + b);
}
double fast_mul_up(double a, double b) {
    if (a == 0.0 || b == 0.0) {
        return 0.0;
    }
    // A product of non-zero factors may underflow to zero; the step up keeps it a valid upper
    // bound.
    return step_up(a * b);
}

bool fast_in_unit(Enclosure e) {
    return std::isfinite(e.lower) && std::isfinite(e.upper) && e.lower >= 0.0 && e.upper <= 1.0;
}

// A NaN fails both comparisons and passes through, so it still reaches the finite check on the
// polynomial value.
double fast_clamp01(double v) {
    const double raised = v < 0.0 ? 0.0 : v;
    return raised > 1.0 ? 1.0 : raised;
}

// A NaN in one argument yields the other one; only two NaNs give NaN.
double fast_max(double a, double b) { return (std::isnan(a) || b > a) ? b : a; }

}  // namespace

// The order is x start, x end, t start, t end. fast_moment_allowances and evaluate_fast index the
// result by these positions.
std::array<Enclosure::CentreRadius, 4> centre_radius4(const AffineSpan& span) {
    return {Enclosure::centre_radius(span.x_start), Enclosure::centre_radius(span.x_end),
            Enclosure::centre_radius(span.t_start), Enclosure::centre_radius(span.t_end)};
}

double position_tolerance(double r) {
    if (r == 0.0) {
        return step_up(kFastHalfEpsilon + kFastAbove2Epsilon);
    }
    // Adds the rounding allowances to the radius and steps up after each addition, so the
    // tolerance does not fall below the exact sum.
    return step_up(step_up(r + kFastHalfEpsilon) + kFastAbove2Epsilon);
}

FastMomentAllowances fast_moment_allowances(const std::array<Enclosure::CentreRadius, 4>& centres) {
    FastMomentAllowances out;
    // A node position is a blend of the two ends, so the larger end radius covers it. The width is
    // a difference instead, so `et` takes the sum of both time radii.
    out.tx = position_tolerance(fast_max(centres[0].radius, centres[1].radius));
    out.tt = position_tolerance(fast_max(centres[2].radius, centres[3].radius));
    const double et = fast_add_up(centres[2].radius, centres[3].radius);
    out.et = et == 0.0 ? kFastAboveHalfEpsilon : step_up(et + kFastAboveHalfEpsilon);
    // Both centres lie in [0, 1], so rounding this difference costs at most 2^-53, which the extra
    // term in `et` covers.
    out.interval = centres[3].centre - centres[2].centre;
    return out;
}

// Builds one absolute error bound for all eight moments. The polynomial's own error and slope
// times position error give s1; the relative error g of basis and weights acts on v + s1; the
// interval scales both. The width error `et` times the value bound v comes on top. With v = 1 and
// s = 0, the width part is just et.
double fast_moments_error_bound(double v, double s, double tx, double tt, double et, double interval) {
    // These absolute allowances cover underflow, where an error relative to the value would itself
    // shrink to nothing.
    constexpr double kFastSmall = 32 * std::numeric_limits<double>::denorm_min();  // 1.6e-322
    constexpr double kFastFloor = 128 * std::numeric_limits<double>::denorm_min();  // 6.3e-322
    const double e1 = v == 0.0 ? kFastSmall : fast_add_up(step_up(0x1p-49 * v), kFastSmall);
    const double s1 = fast_add_up(e1, fast_mul_up(s, tx));
    const double u = tt == 0.0 ? kFastAbove8Epsilon : fast_add_up(fast_mul_up(14.0, tt), kFastAbove8Epsilon);
    const double g = fast_add_up(u, fast_mul_up(step_up(1.0 + u), 0x1p-47));
    const double p1 = fast_mul_up(et, v);
    const double q = fast_add_up(v, s1);
    const double r = fast_mul_up(g, q);
    const double s2 = fast_add_up(s1, r);
    const double z = fast_mul_up(interval, s2);
    const double total = fast_add_up(p1, z);
    return total == 0.0 ? kFastFloor : fast_add_up(total, kFastFloor);
}

// The result encloses the moments only if value_bound and slope_bound really bound the
// polynomial's magnitude and slope over the span; here they are only tested for being finite. A
// nullopt means this path gives no answer, not that the input has no moments.
std::optional<BernsteinMoments> AffineMomentCell::evaluate_fast(std::span<const double, 8> c, double value_bound,
                                                                double slope_bound, const AffineSpan& span) {
    if (!std::isfinite(value_bound) || !std::isfinite(slope_bound)) {
        return std::nullopt;
    }
    bool all_zero = true;
    for (const double v : c) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
        all_zero = all_zero && v == 0.0;
    }
    if (!fast_in_unit(span.x_start) || !fast_in_unit(span.x_end) || !fast_in_unit(span.t_start) ||
        !fast_in_unit(span.t_end) || !(span.t_start.lower <= span.t_end.upper)) {
        return std::nullopt;
    }
    const std::array<Enclosure::CentreRadius, 4> centres = centre_radius4(span);
    const double a = centres[0].centre;
    const double b = centres[1].centre;
    const double s = centres[2].centre;
    const double e = centres[3].centre;
    // Overlapping time enclosures pass the test above, yet their centres can still be reversed,
    // which would make the interval negative.
    if (s > e) {
        return std::nullopt;
    }
    BernsteinMoments out;
    // Returned without widening; going through the bound would add at least its floor to entries
    // that are exact.
    if (all_zero) {
        return out;
    }
    const FastMomentAllowances allowances = fast_moment_allowances(centres);
    const double w = fast_moments_error_bound(value_bound, slope_bound, allowances.tx, allowances.tt, allowances.et,
                                              allowances.interval);
    if (!std::isfinite(w)) {
        return std::nullopt;
    }
    const double interval = allowances.interval;
    const double d = b - a;
    std::array<double, 8> acc{};
    for (std::size_t i = 0; i < 8; ++i) {
        const double node = std::bit_cast<double>(kFastGaussNodeBits[i]);
        const double weight = std::bit_cast<double>(kFastGaussWeightBits[i]);
        // `d` is negative when the position falls over time. Rounding may push a node slightly
        // past the cell, and the clamp brings it back.
        const double x = fast_clamp01(d * node + a);
        double p = c[7];
        // Horner from c[6] down to c[0]. The index is unsigned, so the test comes before the
        // decrement to stop after 0.
        for (std::size_t j = 7; j-- > 0;) {
            p = p * x + c[j];
        }
        if (!std::isfinite(p)) {
            return std::nullopt;
        }
        const double t = fast_clamp01(node * interval + s);
        const double u = fast_clamp01(1.0 - t);
        const double t2 = t * t;
        const double t3 = t * t2;
        const double t4 = t * t3;
        const double t5 = t * t4;
        const double t6 = t * t5;
        const double u2 = u * u;
        const double u3 = u * u2;
        const double u4 = u * u3;
        const double u5 = u * u4;
        const double u6 = u * u5;
        // Entry k is C(7, k) t^k u^(7-k). At t = 0.5 entry 3 is 35/128, and at t = 0 only entry 0
        // is non-zero.
        const std::array<double, 8> basis{u6 * u,        (t * u6) * 7.0,  (u5 * t2) * 21.0, (u4 * t3) * 35.0,
                                          (t4 * u3) * 35.0, (t5 * u2) * 21.0, (t6 * u) * 7.0,   t6 * t};
        const double o = p * weight;
        for (std::size_t k = 0; k < 8; ++k) {
            acc[k] = acc[k] + basis[k] * o;
        }
    }
    for (std::size_t k = 0; k < 8; ++k) {
        // The halved weights give the mean over the interval, so its length is multiplied in once,
        // after the sum.
        const double m = interval * acc[k];
        // Subtracting and adding w rounds as well, so each end moves one further step outward.
        const double lower = step_down(m - w);
        const double upper = step_up(m + w);
        if (!std::isfinite(lower) || !std::isfinite(upper) || lower > upper) {
            return std::nullopt;
        }
        out.entries[k] = Enclosure{lower, upper};
    }
    return out;
}

}  // namespace dsp_core
