// Panel lane weights and bounds.
#include "synth/phase_reconstruction/integration/mixture/partition/panel/lanes.hpp"

#include <cmath>
#include <limits>

namespace synth_core::phase_reconstruction {

namespace {

constexpr double lane_weight_limit = 0.125;
constexpr double lane_unit_roundoff = 0x1p-53;
constexpr double lane_infinity = std::numeric_limits<double>::infinity();

// The non-negative operands of the integrals skip on an upper end of 0.
Enclosure lane_product(Enclosure x, Enclosure y) {
    // With non-negative operands an upper end of 0 means the value is exactly zero. Returning [0,
    // 0] keeps it exact instead of passing it through outward rounding.
    if (x.upper == 0.0 || y.upper == 0.0) {
        return {0.0, 0.0};
    }
    return Enclosure::mul(x, y);
}

Enclosure lane_sum(Enclosure x, Enclosure y) {
    if (x.upper == 0.0) {
        return y;
    }
    if (y.upper == 0.0) {
        return x;
    }
    return Enclosure::add(x, y);
}

Enclosure unit_clamp(Enclosure x) { return Enclosure::clamp_into(x, 0.0, 1.0); }

// The larger of two numbers; a NaN yields to the other.
double larger_yielding(double x, double y) {
    // Without these tests a NaN in x would win, because y > x is then false. Two NaNs still give
    // NaN.
    if (std::isnan(x)) {
        return y;
    }
    if (std::isnan(y)) {
        return x;
    }
    return y > x ? y : x;
}

}  // namespace

// A degree-7 polynomial's integral over [a, b] is the width times the mean of its eight Bernstein
// coefficients on that panel. Pass j finds coefficient j of all lanes at once, using b for j of
// the seven arguments and a for the rest. For lane 0 on [0, 0.5] the passes give 0.5^j, summing to
// 1.9921875; times 0.5 / 8 this is 0.12451171875.
LaneEnclosures bernstein_panel_integrals(double a, double b) {
    LaneEnclosures zeros{};
    if (a == b) {
        return zeros;
    }
    if (a == 0.0 && b == 1.0) {
        LaneEnclosures whole;
        whole.fill({lane_weight_limit, lane_weight_limit});
        return whole;
    }
    const Enclosure lo = Enclosure::point(a);
    const Enclosure hi = Enclosure::point(b);
    LaneEnclosures sums{};
    for (int j = 0; j <= 7; ++j) {
        LaneEnclosures e{};
        e[0] = {1.0, 1.0};
        for (int i = 1; i <= 7; ++i) {
            const Enclosure x = i <= j ? hi : lo;
            const Enclosure y = unit_clamp(Enclosure::sub(Enclosure{1.0, 1.0}, x));
            // q runs downwards because e[q] needs e[q - 1] from the previous step. Running upwards
            // would apply the same x more than once.
            for (int q = i; q >= 1; --q) {
                e[q] = unit_clamp(lane_sum(lane_product(e[q], y), lane_product(e[q - 1], x)));
            }
            e[0] = unit_clamp(lane_product(e[0], y));
        }
        for (std::size_t k = 0; k < 8; ++k) {
            sums[k] = lane_sum(sums[k], e[k]);
        }
    }
    const Enclosure width = unit_clamp(Enclosure::sub(hi, lo));
    return clamp_scaled_integrals(sums, Enclosure::scale_outward(width, lane_weight_limit));
}

LaneEnclosures clamp_scaled_integrals(const LaneEnclosures& sums, Enclosure scale) {
    LaneEnclosures out{};
    for (std::size_t k = 0; k < 8; ++k) {
        const Enclosure p =
            (sums[k].upper == 0.0 || scale.upper == 0.0) ? Enclosure{0.0, 0.0} : Enclosure::mul(sums[k], scale);
        // A basis polynomial integrates to 1/8 over the whole slot, so cutting the rounded result
        // to that range loses no possible value.
        out[k] = Enclosure::clamp_into(p, 0.0, lane_weight_limit);
    }
    return out;
}

double scaled_interval_lower_bound(Enclosure weight, double factor) {
    const Enclosure eight = Enclosure::scale_outward(weight, 8.0);
    const double p = eight.lower * factor;
    const double q = eight.upper * factor;
    // Minus infinity is a tolerance that no finite radius can meet, so a NaN leads to refusal.
    if (std::isnan(p) || std::isnan(q)) {
        return -lane_infinity;
    }
    // The products are rounded to nearest, so one step down makes the smaller one a true lower
    // bound. Taking the minimum also covers a negative factor.
    return dsp_core::step_down(p < q ? p : q);
}

PanelErrorBound panel_error_bound(Enclosure v, Enclosure e, double m, double h) {
    const Enclosure size = Enclosure::magnitude(e);
    const Enclosure read = Enclosure::point(h);
    const Enclosure g = Enclosure::add(Enclosure::point(m), read);
    const Enclosure t = Enclosure::add(Enclosure::mul(v, g), Enclosure::mul(size, read));
    const Enclosure d = Enclosure::mul(Enclosure::add(size, v), g);
    // The smallest subnormal keeps the allowance above zero even when `d` is zero or its scaled
    // value underflows.
    const Enclosure allowance = Enclosure::add(Enclosure::scale_outward(d, lane_unit_roundoff),
                                               Enclosure::point(std::numeric_limits<double>::denorm_min()));
    const double beta = Enclosure::add(t, allowance).upper;
    return {beta, std::isfinite(beta) && beta >= 0.0};
}

LaneValues lane_upper_bounds(const LaneEnclosures& weights, double s) {
    LaneValues out{};
    for (std::size_t k = 0; k < 8; ++k) {
        const double p = weights[k].lower * s;
        const double q = weights[k].upper * s;
        // Plus infinity marks the bound as unusable; widen_lane_moments refuses such an error.
        out[k] = (std::isnan(p) || std::isnan(q)) ? lane_infinity : dsp_core::step_up(q > p ? q : p);
    }
    return out;
}

std::optional<LaneEnclosures> widen_lane_moments(const LaneEnclosures& moments, const LaneValues& errors) {
    LaneEnclosures out{};
    for (std::size_t k = 0; k < 8; ++k) {
        const double u = errors[k];
        if (!std::isfinite(u) || u < 0.0) {
            return std::nullopt;
        }
        out[k] = Enclosure::add(moments[k], Enclosure{-u, u});
    }
    // Finite errors are not enough: the moments may already be infinite, or the widening may
    // overflow.
    for (const Enclosure& x : out) {
        if (!std::isfinite(x.lower) || !std::isfinite(x.upper)) {
            return std::nullopt;
        }
    }
    return out;
}

LaneValues panel_midpoint_forms(const LaneEnclosures& moments) {
    LaneValues out{};
    for (std::size_t k = 0; k < 8; ++k) {
        const Enclosure x = moments[k];
        // The rounded midpoint need not be central, so both sides are measured and the larger is
        // kept. For [1, 3] the midpoint is 2 and each side is about 1, rounded up.
        const double m = x.upper * 0.5 + x.lower * 0.5;
        const Enclosure mid = Enclosure::point(m);
        const double below = Enclosure::sub(mid, Enclosure::point(x.lower)).upper;
        const double above = Enclosure::sub(Enclosure::point(x.upper), mid).upper;
        out[k] = larger_yielding(below, above);
    }
    return out;
}

LaneValues panel_midpoints(const LaneEnclosures& moments) {
    LaneValues out{};
    for (std::size_t k = 0; k < 8; ++k) {
        // Halving before adding avoids overflow when both ends are close to the largest double.
        out[k] = moments[k].lower * 0.5 + moments[k].upper * 0.5;
    }
    return out;
}

std::optional<FiniteCell4> FiniteCell4::from_enclosures(const LaneValues& values) {
    FiniteCell4 cell;
    for (std::size_t i = 0; i < 8; ++i) {
        if (!std::isfinite(values[i])) {
            return std::nullopt;
        }
        // Lane i goes to pair i / 2, place i % 2; lane 5 lands in pairs[2][1].
        cell.pairs[i / 2][i % 2] = values[i];
    }
    return cell;
}

}  // namespace synth_core::phase_reconstruction
