// Trajectory checks, midpoint polynomials, control channels and point
// evaluation.
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"

#include <cmath>
#include <limits>

#include "dsp_core/enclosure.hpp"
#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/midpoint/basis/tables.hpp"

namespace synth_core::phase_reconstruction {

namespace {

// Relative error bound of one round-to-nearest binary64 operation. It fails near zero, where
// results are subnormal, so the running bounds below also add trajectory_eta, the smallest
// positive double, for each rounding.
constexpr double trajectory_unit_roundoff = 0x1p-53;
constexpr double trajectory_eta = std::numeric_limits<double>::denorm_min();
constexpr double trajectory_inf = std::numeric_limits<double>::infinity();

// The upper ends of outward operations on points: the running error terms.
double err_add(double a, double b) { return Enclosure::add(Enclosure::point(a), Enclosure::point(b)).upper; }
double err_mul(double a, double b) { return Enclosure::mul(Enclosure::point(a), Enclosure::point(b)).upper; }
double err_div(double a, double b) { return Enclosure::div(Enclosure::point(a), Enclosure::point(b)).upper; }

// |X| as one number: NaN counts as +inf.
double trajectory_magnitude(Enclosure x) {
    // Without this test a NaN end makes the comparisons below false and the other end could pass
    // for a bound: [-2, NaN] would answer 2.
    if (std::isnan(x.lower) || std::isnan(x.upper)) {
        return trajectory_inf;
    }
    if (x.lower >= 0.0) {
        return x.upper;
    }
    if (x.upper <= 0.0) {
        return -x.lower;
    }
    // Reached only when the interval straddles zero, so the farther end counts: [-3, 2] gives 3.
    return x.upper > -x.lower ? x.upper : -x.lower;
}

// A + u (|X| + A) + eta: a rounding of a result of magnitude |X| on top of
// the error A.
double with_rounding(double a, Enclosure x) {
    // The computed value may itself be off by A, so its magnitude is bounded by |X| + A, and the
    // relative rounding is taken of that sum rather than of |X| alone.
    return err_add(err_add(a, err_mul(trajectory_unit_roundoff, err_add(trajectory_magnitude(x), a))),
                   trajectory_eta);
}

bool nonnegative_finite(double v) { return std::isfinite(v) && v >= 0.0; }

// True when no component has to be interpolated through the basis: components 1 to 4 are constant
// and the phase is either constant or the straight line. Only then may cardinal_bounds skip the
// weights.
bool all_constant_but_phase_line(const CardinalPolynomial& p, const std::array<bool, 5>& constant) {
    for (std::size_t k = 1; k < trajectory_component_count; ++k) {
        if (!constant[k]) {
            return false;
        }
    }
    return p.linear || constant[0];
}

// Ranges of the basis polynomials over tau in [0, 1] and bounds of the
// error of their running-product evaluation in binary64.
struct BasisWeights {
    std::array<Enclosure, trajectory_node_count> range{};
    std::array<double, trajectory_node_count> error{};
};

// Computed on the first call and kept for the life of the program. The language makes the
// initialisation of a function-local static thread-safe, so concurrent first calls need no lock
// here.
const BasisWeights& basis_weights() {
    static const BasisWeights weights = [] {
        BasisWeights out;
        constexpr double u = trajectory_unit_roundoff;
        constexpr double eta = trajectory_eta;
        for (std::size_t i = 0; i < trajectory_node_count; ++i) {
            // Running enclosure of the product of (tau - x_m) / (x_i - x_m) over m other than i,
            // with e bounding how far the binary64 product can stray from it. Starting from
            // exactly 1, the error starts at 0.
            Enclosure product{1.0, 1.0};
            double e = 0.0;
            for (std::size_t m = 0; m < trajectory_node_count; ++m) {
                // The factor of the node itself is left out of a Lagrange weight; here d would be
                // 0 and the division undefined.
                if (m == i) {
                    continue;
                }
                const double d = static_cast<double>(i) - static_cast<double>(m);
                // Nodes are numbered 0 to 19 but sit at offsets -9 to 10, so node 9 is at time 0.
                // For i = 9, m = 10: xm = 1, s is about [-1, 0], d = -1 and q is about [0, 1].
                const double xm = static_cast<double>(m) - 9.0;
                const Enclosure s = Enclosure::sub(Enclosure{0.0, 1.0}, Enclosure::point(xm));
                const Enclosure q = Enclosure::div(s, Enclosure::point(d));
                const double ms = trajectory_magnitude(s);
                const double md = std::fabs(d);
                // Error of one computed factor, in three steps: delta is the rounding of the
                // subtraction carried through the division, big_e bounds the size of the quotient
                // actually computed, and f adds the rounding of the division itself.
                const double delta = err_div(err_add(err_mul(u, ms), eta), md);
                const double big_e = err_div(err_add(err_add(ms, err_mul(u, ms)), eta), md);
                const double f = err_add(err_add(delta, err_mul(u, big_e)), eta);
                const double mp = trajectory_magnitude(product);
                const double mq = trajectory_magnitude(q);
                // With P and Q the exact product and factor, (P + e)(Q + f) - PQ = Pf + eQ + ef;
                // the fourth term is the rounding of the multiplication, relative to (P + e)(Q +
                // f). Here mp must be the magnitude before this factor, which is why product is
                // multiplied last.
                double next = err_mul(mp, f);
                next = err_add(next, err_mul(e, mq));
                next = err_add(next, err_mul(e, f));
                next = err_add(next, err_mul(err_mul(u, err_add(mp, e)), err_add(mq, f)));
                e = err_add(next, eta);
                product = Enclosure::mul(product, q);
            }
            out.range[i] = product;
            out.error[i] = e;
        }
        return out;
    }();
    return weights;
}

}  // namespace

std::optional<double> CardinalPolynomial::constant_value(std::size_t component) const {
    pcm_core::require(component < trajectory_component_count, "trajectory component below 5");
    const double first = sample(0, component);
    if (std::isnan(first)) {
        return std::nullopt;
    }
    for (std::size_t j = 1; j < trajectory_node_count; ++j) {
        // Written as a negated equality so that a NaN at a later node also ends the search. Zeros
        // of either sign compare equal, and node 0's sign is the one returned.
        if (!(sample(j, component) == first)) {
            return std::nullopt;
        }
    }
    return first;
}

// Each component gets a range over the interval and a bound on its evaluation error; the phase and
// its modulation are then merged into one total phase. Any non-finite input or resulting allowance
// answers nullopt.
std::optional<CardinalBounds> cardinal_bounds(const CardinalPolynomial& p) {
    for (const double v : p.samples) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    if (p.linear && !std::isfinite(p.increment)) {
        return std::nullopt;
    }
    CardinalBounds out;
    // Only the address is kept. The polynomial must outlive the bounds and stay unchanged, because
    // midpoint_polynomial reads its samples again through this pointer.
    out.trajectory = &p;
    for (std::size_t k = 0; k < trajectory_component_count; ++k) {
        out.constant[k] = p.constant_value(k).has_value();
    }

    // The basis ranges and errors depend on the node geometry alone: they
    // are the same for every trajectory and computed once.
    const bool needs_weights = !all_constant_but_phase_line(p, out.constant);
    // The null pointer is never followed: the loop below reads the weights only for a component
    // that is neither constant nor the phase line, and one such component makes needs_weights
    // true.
    const BasisWeights* weights = needs_weights ? &basis_weights() : nullptr;
    std::array<Enclosure, trajectory_component_count> range{};
    std::array<double, trajectory_component_count> error{};
    for (std::size_t k = 0; k < trajectory_component_count; ++k) {
        // Tested before the constant case, because a linear phase may have 20 equal samples and
        // still move by its increment.
        if (k == 0 && p.linear) {
            // The line covers everything between 0 and the increment, whichever its sign. An
            // increment of -0.25 gives lo = -0.25 and hi = 0, each then stepped one double
            // outward.
            const double lo = p.increment < 0.0 ? p.increment : 0.0;
            const double hi = p.increment > 0.0 ? p.increment : 0.0;
            const Enclosure ramp{dsp_core::step_down(lo), dsp_core::step_up(hi)};
            range[0] = Enclosure::add(Enclosure::point(p.sample(9, 0)), ramp);
            // The line costs two roundings: this one for increment times time, the next for adding
            // the product to node 9's sample.
            const double a = err_add(err_mul(trajectory_unit_roundoff, trajectory_magnitude(ramp)), trajectory_eta);
            error[0] = with_rounding(a, range[0]);
            continue;
        }
        if (out.constant[k]) {
            range[k] = Enclosure::point(p.sample(0, k));
            error[k] = 0.0;
            continue;
        }
        Enclosure r{0.0, 0.0};
        double rerr = 0.0;
        for (std::size_t j = 0; j < trajectory_node_count; ++j) {
            const double y = p.sample(j, k);
            // A node's error is its weight error scaled by |y| plus the rounding of the product.
            // The rounding of the sum is charged against the partial sum after the term is added,
            // so r is updated before rerr, in node order.
            const Enclosure term = Enclosure::scale_outward(weights->range[j], y);
            const double a = err_mul(std::fabs(y), weights->error[j]);
            const double g = with_rounding(a, term);
            r = Enclosure::add(r, term);
            rerr = with_rounding(err_add(rerr, g), r);
        }
        range[k] = r;
        error[k] = rerr;
    }

    const Enclosure two_pi = Enclosure::point(trajectory_two_pi);
    const Enclosure total = Enclosure::add(range[0], Enclosure::div(range[1], two_pi));
    // The modulation's error reaches the total phase divided by 2 pi (v), and the division adds a
    // rounding of its own (x). with_rounding below covers the final addition.
    const double v = err_div(error[1], trajectory_two_pi);
    const double x = err_add(
        err_mul(trajectory_unit_roundoff, err_div(err_add(trajectory_magnitude(range[1]), error[1]), trajectory_two_pi)),
        trajectory_eta);
    const double z = err_add(error[0], err_add(v, x));
    // Column order, not component order: total phase, then components 4, 2 and 3.
    // midpoint_polynomial fills its rows in the same order, and channel_midpoint_column indexes
    // both, so the three must change together.
    out.allowances = {with_rounding(z, total), error[4], error[2], error[3]};
    for (const double a : out.allowances) {
        if (!nonnegative_finite(a)) {
            return std::nullopt;
        }
    }
    return out;
}

MidpointBasis MidpointBasis::make(const std::array<Enclosure, trajectory_node_count>& row) {
    for (const Enclosure& c : row) {
        pcm_core::require(c.is_finite_ordered(), "fixed midpoint basis has finite ordered endpoints");
    }
    return {row};
}

const std::array<MidpointBasis, trajectory_node_count>& fixed_midpoint_basis() {
    static const std::array<MidpointBasis, trajectory_node_count> basis = [] {
        std::array<MidpointBasis, trajectory_node_count> rows{};
        for (std::size_t j = 0; j < trajectory_node_count; ++j) {
            std::array<Enclosure, trajectory_node_count> row{};
            for (std::size_t n = 0; n < trajectory_node_count; ++n) {
                // First index: the node whose basis polynomial this is. Second: the power of t.
                // Third: 0 for the lower end, 1 for the upper.
                row[n] = {tables::midpoint_basis_table[j][n][0], tables::midpoint_basis_table[j][n][1]};
            }
            rows[j] = MidpointBasis::make(row);
        }
        return rows;
    }();
    return basis;
}

// Works on differences from node 9. Since the Lagrange basis sums to 1, the interpolant equals
// sample 9 plus the sum of (sample j - sample 9) times basis j. The widths of the basis enclosures
// are thus multiplied by small differences rather than by a large unwrapped phase: 1000.25 against
// 1000 contributes 0.25.
std::optional<MidpointMatrix> midpoint_polynomial(const CardinalBounds& bounds) {
    const CardinalPolynomial& p = *bounds.trajectory;
    std::array<std::array<Enclosure, trajectory_node_count>, trajectory_component_count> column{};
    std::array<bool, trajectory_component_count> settled{};
    if (p.linear) {
        // The line re-centred on the midpoint: s + inc (t + 1/2) = (s + inc/2) + inc t. With s = 3
        // and inc = 0.25 the coefficients are 3.125 and 0.25.
        column[0][0] = Enclosure::add(Enclosure::point(p.sample(9, 0)), Enclosure::point(0.5 * p.increment));
        column[0][1] = Enclosure::point(p.increment);
        settled[0] = true;
    }
    for (std::size_t k = 0; k < trajectory_component_count; ++k) {
        // The settled test keeps a linear phase whose samples are all equal from being overwritten
        // by a constant.
        if (!settled[k] && bounds.constant[k]) {
            column[k][0] = Enclosure::point(p.sample(0, k));
            settled[k] = true;
        }
    }
    const auto& basis = fixed_midpoint_basis();
    for (std::size_t j = 0; j < trajectory_node_count; ++j) {
        const MidpointBasis& row = basis[j];
        for (std::size_t k = 0; k < trajectory_component_count; ++k) {
            if (settled[k]) {
                continue;
            }
            const Enclosure d = Enclosure::sub(Enclosure::point(p.sample(j, k)), Enclosure::point(p.sample(9, k)));
            for (std::size_t n = 0; n < trajectory_node_count; ++n) {
                column[k][n] = Enclosure::add(column[k][n], Enclosure::mul(row.coefficients[n], d));
            }
        }
    }
    for (std::size_t k = 0; k < trajectory_component_count; ++k) {
        if (!settled[k]) {
            // Puts back the node 9 sample taken out of every difference. It belongs to the
            // constant term alone, and settled columns already contain it.
            column[k][0] = Enclosure::add(column[k][0], Enclosure::point(p.sample(9, k)));
        }
    }
    MidpointMatrix out{};
    const Enclosure two_pi = Enclosure::point(trajectory_two_pi);
    for (std::size_t n = 0; n < trajectory_node_count; ++n) {
        out[n] = {Enclosure::add(column[0][n], Enclosure::div(column[1][n], two_pi)), column[4][n], column[2][n],
                  column[3][n]};
        for (const Enclosure& c : out[n]) {
            if (!std::isfinite(c.lower) || !std::isfinite(c.upper)) {
                return std::nullopt;
            }
        }
    }
    return out;
}

ChannelCoefficients gather_column(const MidpointMatrix& matrix, std::size_t column) {
    pcm_core::require(column < control_channel_count, "midpoint column below 4");
    ChannelCoefficients out{};
    for (std::size_t n = 0; n < trajectory_node_count; ++n) {
        out[n] = matrix[n][column];
    }
    return out;
}

std::uint64_t polynomial_degree(const ChannelCoefficients& coefficients) {
    for (std::size_t n = trajectory_node_count - 1; n >= 1; --n) {
        // A coefficient that merely encloses zero still counts, since its true value may be
        // nonzero; only an exact [0, 0] may be dropped. Stopping at 1 also keeps the unsigned
        // index from wrapping.
        if (!coefficients[n].is_exact_zero()) {
            return n;
        }
    }
    return 0;
}

std::array<Enclosure, control_channel_count> control_value_bounds(
    const std::array<double, control_channel_count>& allowances,
    const std::array<ChannelProducts, control_channel_count>& slope_views) {
    std::array<Enclosure, control_channel_count> out{};
    const Enclosure whole_interval{-0.5, 0.5};
    for (std::size_t c = 0; c < control_channel_count; ++c) {
        // Allowances are stored by midpoint column, so the channel index is translated first:
        // channel 1, the amplitude, reads allowances[2], and channel 2, the frequency, reads
        // allowances[1].
        const Enclosure a = Enclosure::point(allowances[channel_midpoint_column[c]]);
        // The largest slope magnitude over the whole interval, t from -1/2 to 1/2. Multiplied by
        // the unit roundoff it bounds how much the value can change when the time is off by that
        // much.
        const Enclosure slope = Enclosure::magnitude(slope_views[c].evaluate_derivative_into(1, whole_interval));
        if (c < 2) {
            out[c] = Enclosure::add(a, Enclosure::scale_outward(slope, trajectory_unit_roundoff));
        } else {
            // For the last two channels an exactly zero slope contributes an exact [0, 0] without
            // going through a multiplication.
            const Enclosure product = slope.is_exact_zero()
                                          ? Enclosure{0.0, 0.0}
                                          : Enclosure::mul(slope, Enclosure::point(trajectory_unit_roundoff));
            out[c] = Enclosure::add_exact_zero(a, product);
        }
    }
    return out;
}

std::optional<MixtureControls> mixture_step(const CardinalBounds& bounds) {
    const auto matrix = midpoint_polynomial(bounds);
    if (!matrix) {
        return std::nullopt;
    }
    MixtureControls out;
    std::array<SlopeProductCache, control_channel_count> caches{};
    std::array<ChannelProducts, control_channel_count> views{};
    for (std::size_t c = 0; c < control_channel_count; ++c) {
        ControlChannel& channel = out.channels[c];
        channel.coefficients = gather_column(*matrix, channel_midpoint_column[c]);
        channel.degree = polynomial_degree(channel.coefficients);
        // The coefficients and degree must be in place before the view is made over them. The
        // cache is still empty here and is filled through the view when control_value_bounds
        // evaluates the derivative.
        views[c] = ChannelProducts::over(channel.coefficients, caches[c], channel.degree);
    }
    out.value_bounds = control_value_bounds(bounds.allowances, views);
    for (std::size_t c = 0; c < control_channel_count; ++c) {
        for (std::size_t n = 0; n + 1 < trajectory_node_count; ++n) {
            // Read only after control_value_bounds has run. Cell n belongs to power n + 1, so
            // slopes[0] is 1 x c_1 and slopes[18] is 19 x c_19; a cell left empty is stored as [0,
            // 0].
            const ProductCell& cell = caches[c].cells[n];
            out.channels[c].slopes[n] = cell ? *cell : Enclosure{0.0, 0.0};
        }
    }
    for (const Enclosure& v : out.value_bounds) {
        if (!std::isfinite(v.lower) || !std::isfinite(v.upper)) {
            return std::nullopt;
        }
    }
    return out;
}

// Builds value and slope side by side from the same basis products, without using the midpoint
// table. Nothing is checked for finiteness here, so the caller has to look at the ends it
// receives.
TrajectoryPoint evaluate_point(const CardinalPolynomial& p, Enclosure x) {
    std::array<bool, trajectory_component_count> constant{};
    for (std::size_t k = 0; k < trajectory_component_count; ++k) {
        constant[k] = p.constant_value(k).has_value();
    }
    bool needs_basis = !p.linear && !constant[0];
    for (std::size_t k = 1; k < trajectory_component_count; ++k) {
        needs_basis = needs_basis || !constant[k];
    }
    std::array<Enclosure, trajectory_node_count> basis{};
    std::array<Enclosure, trajectory_node_count> slope{};
    if (needs_basis) {
        for (std::size_t j = 0; j < trajectory_node_count; ++j) {
            const double offset = static_cast<double>(j) - 9.0;
            Enclosure l{1.0, 1.0};
            Enclosure dl{0.0, 0.0};
            for (int i = -9; i <= 10; ++i) {
                const double node = static_cast<double>(i);
                // Exact comparison is sound here: both sides are small integers, which doubles
                // represent exactly.
                if (node == offset) {
                    continue;
                }
                const Enclosure d = Enclosure::point(offset - node);
                const Enclosure t = Enclosure::div(Enclosure::sub(x, Enclosure::point(node)), d);
                // Product rule: the derivative of l t is l' t + l / d, because t has slope 1/d. It
                // needs l from before this factor, so dl must be updated first. For offset 0 and
                // node 1 alone at x = 0.5: d = -1, t = 0.5, slope -1.
                dl = Enclosure::add(Enclosure::mul(dl, t), Enclosure::div(l, d));
                l = Enclosure::mul(l, t);
            }
            basis[j] = l;
            slope[j] = dl;
        }
    }
    std::array<Enclosure, trajectory_component_count> value{};
    std::array<Enclosure, trajectory_component_count> rate{};
    for (std::size_t k = 0; k < trajectory_component_count; ++k) {
        if (k == 0 && p.linear) {
            // Here x counts from node 9, not from the midpoint: a sample of 3 and an increment of
            // 0.25 give 3.125 at x = 0.5, the value the midpoint form has at t = 0.
            value[0] = Enclosure::add(Enclosure::point(p.sample(9, 0)), Enclosure::scale_outward(x, p.increment));
            rate[0] = Enclosure::point(p.increment);
        } else if (constant[k]) {
            value[k] = Enclosure::point(p.sample(0, k));
            rate[k] = {0.0, 0.0};
        } else {
            Enclosure v{0.0, 0.0};
            Enclosure d{0.0, 0.0};
            for (std::size_t j = 0; j < trajectory_node_count; ++j) {
                v = Enclosure::add(v, Enclosure::scale_outward(basis[j], p.sample(j, k)));
                d = Enclosure::add(d, Enclosure::scale_outward(slope[j], p.sample(j, k)));
            }
            value[k] = v;
            rate[k] = d;
        }
    }
    const Enclosure two_pi = Enclosure::point(trajectory_two_pi);
    // The modulation is in radians and the phase in turns, so both the value and the slope of the
    // modulation are divided by 2 pi before they are added.
    const Enclosure phase = Enclosure::add(value[0], Enclosure::div(value[1], two_pi));
    const Enclosure phase_slope = Enclosure::add(rate[0], Enclosure::div(rate[1], two_pi));
    return {phase_slope, rate[4], rate[2], rate[3], phase, value[4], value[2], value[3]};
}

}  // namespace synth_core::phase_reconstruction
