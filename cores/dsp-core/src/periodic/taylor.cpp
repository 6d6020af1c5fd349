// The periodic Taylor preparation: one validated unit rotor per harmonic,
// each coefficient times the rotor's rectangle, expanded into 25 Taylor
// terms by the two-term recurrence of the factor table.
#include "dsp_core/periodic/taylor.hpp"

#include <cmath>
#include <limits>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/turn_proof/trig.hpp"
#include "enclosure/packed_rules.hpp"
#include "pcm_core/precondition.hpp"

namespace dsp_core {

namespace {

// Two points with both coordinates in [-1, 1] are less than 2.83 apart, so a radius of 4 already
// says nothing about where the rotor lies. Capping there loses no information and keeps the radius
// finite, as to_rect requires.
constexpr double kRotorRadiusCap = 4.0;

// The largest absolute value in x. A NaN bound counts as infinity, which rotor_cap later turns
// into the widest radius.
double rotor_magnitude(Enclosure x) {
    const double a = std::fabs(x.lower);
    const double b = std::fabs(x.upper);
    if (std::isnan(a) || std::isnan(b)) {
        return std::numeric_limits<double>::infinity();
    }
    return a > b ? a : b;
}

// min(4, step_up(v)) with NaN counting as +inf.
double rotor_cap(double v) {
    if (std::isnan(v)) {
        return kRotorRadiusCap;
    }
    const double up = step_up(v);
    return up > kRotorRadiusCap ? kRotorRadiusCap : up;
}

// A NaN fails both comparisons and passes through; rect_clamped later widens such a centre to [-1,
// 1].
double rotor_clamp_unit(double v) { return v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v); }

// The point p times x.
Enclosure rotor_point_times(double p, Enclosure x) {
    // An exact zero on either side gives an exact zero, even against an infinite bound, where a
    // plain product would be NaN.
    if (p == 0.0 || x.is_exact_zero()) {
        return {0.0, 0.0};
    }
    if (std::isfinite(p)) {
        return Enclosure::scale_by(x, p);
    }
    return Enclosure::mul(Enclosure::point(p), x);
}

// u - v with the exact-zero rules.
Enclosure rotor_difference(Enclosure u, Enclosure v) {
    // Subtracting an exact zero, or subtracting from one, needs no rounding, so the other operand
    // is not widened.
    if (v.is_exact_zero()) {
        return u;
    }
    if (u.is_exact_zero()) {
        return Enclosure::neg(v);
    }
    return Enclosure::sub(u, v);
}

// |x - m| for the enclosure difference rounded outward.
double rotor_distance(Enclosure x, double m) { return rotor_magnitude(Enclosure::sub(x, Enclosure::point(m))); }

// Walks the harmonics once for all lanes, sharing one rotor and one factor table, and sums 25
// Taylor terms per lane. The rotor rate is read from the first oscillating series alone, so the
// oscillating series of a batch must agree on it.
template <std::size_t Lanes>
std::array<TaylorLane, Lanes> prepare_taylor_batch(std::span<const PeriodicSeries, Lanes> series, double lo,
                                                   double hi) {
    std::array<TaylorLane, Lanes> lanes{};
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        return lanes;
    }
    const PeriodicSeries* first_oscillating = nullptr;
    for (const PeriodicSeries& s : series) {
        if (!s.constant) {
            first_oscillating = &s;
            break;
        }
    }
    // With constant series alone there is nothing to expand: their oscillating part is exactly
    // zero, and no rotor is needed.
    if (first_oscillating == nullptr) {
        for (TaylorLane& lane : lanes) {
            lane.some = true;
            lane.coefficients.fill(Enclosure{0.0, 0.0});
        }
        return lanes;
    }
    const std::optional<UnitRotor::FromPhase> first = UnitRotor::from_phase(first_oscillating->rotor_rate, lo, hi);
    // Without a rotor, constant lanes still get their zero coefficients, while oscillating lanes
    // are marked as having no result.
    if (!first) {
        for (std::size_t j = 0; j < Lanes; ++j) {
            TaylorBatch::fill_lanes(lanes[j], Enclosure{0.0, 0.0}, series[j]);
        }
        return lanes;
    }
    std::size_t harmonics = 0;
    for (const PeriodicSeries& s : series) {
        if (!s.constant && s.coefficients.size() > harmonics) {
            harmonics = s.coefficients.size();
        }
    }
    // The table comes from a series with the most harmonics, so it can serve the shorter ones too;
    // its entries must therefore match across the batch.
    std::span<const PeriodicFactorEntry> table;
    for (const PeriodicSeries& s : series) {
        if (!s.constant && s.coefficients.size() == harmonics) {
            table = s.factors;
        }
    }
    std::array<TaylorAccumulator, Lanes> acc{};
    const bool wide = Lanes > 1 && simd_has_avx2();
    UnitRotor rotor = first->rotor;
    for (std::size_t i = 0; i < harmonics; ++i) {
        // Step the rotor before deciding whether the harmonic is used, since index i needs the
        // first rotor to the power i + 1. Skipping the step for an empty harmonic would shift
        // every later one.
        if (i > 0) {
            rotor = UnitRotor::mul(rotor, first->rotor);
        }
        std::array<bool, Lanes> takes_part{};
        bool any = false;
        for (std::size_t j = 0; j < Lanes; ++j) {
            const PeriodicSeries& s = series[j];
            // A lane sits out a harmonic beyond its own length or with a zero coefficient, so
            // shorter series can share the loop.
            takes_part[j] = !s.constant && i < s.coefficients.size() &&
                            !(s.coefficients[i].re == 0.0 && s.coefficients[i].im == 0.0);
            any = any || takes_part[j];
        }
        if (!any) {
            continue;
        }
        pcm_core::require(i < table.size(), "the factor table must cover every harmonic in use");
        const std::array<Enclosure, 24>& e = table[i].e;
        const ComplexRect rect = UnitRotor::to_rect(rotor);
        std::array<Enclosure, 4> even{};
        std::array<Enclosure, 4> odd{};
        unsigned lanes_in_use = 0;
        for (std::size_t j = 0; j < Lanes; ++j) {
            if (!takes_part[j]) {
                continue;
            }
            TaylorAccumulator& t = acc[j];
            const ComplexRect product = ComplexRect::mul_point(series[j].coefficients[i], rect);
            // Twice the real part is term 0; minus twice the imaginary part, times the first
            // factor, is term 1. These two start the even and odd chains, and both are added to
            // the sums here because the recurrence begins at term 2.
            even[j] = Enclosure::scale_by(product.x, 2.0);
            odd[j] = Enclosure::neg(Enclosure::mul_exact_zero(Enclosure::scale_by(product.y, 2.0), e[0]));
            t[0] = Enclosure::add_exact_zero(t[0], even[j]);
            t[1] = Enclosure::add_exact_zero(t[1], odd[j]);
            // Bit j marks lane j as taking part: lanes 0 and 2 alone give 5.
            lanes_in_use |= 1u << j;
        }
        // The lanes' recurrences side by side where the processor allows it
        // (the same bits); otherwise, or when a value leaves the finite
        // range, lane by lane.
        if (wide && detail::taylor_recurrence_avx2(even.data(), odd.data(), e.data(), acc[0].data(), lanes_in_use)) {
            // The loop below adds terms 2 to 24 itself, so a false return is usable only if the
            // sums and the two starting terms are still as they were before the call.
            continue;
        }
        for (std::size_t j = 0; j < Lanes; ++j) {
            if (!takes_part[j]) {
                continue;
            }
            TaylorAccumulator& t = acc[j];
            for (std::size_t n = 2; n < 25; ++n) {
                // Each term comes from the one two places back, negated and scaled: term 2 is
                // -even * e[1], term 3 is -odd * e[2], term 4 takes the new even term times -e[3].
                // The 24 factors thus serve terms 1 to 24.
                Enclosure& term = (n % 2 == 0) ? even[j] : odd[j];
                term = Enclosure::neg(Enclosure::mul_exact_zero(term, e[n - 1]));
                t[n] = Enclosure::add_exact_zero(t[n], term);
            }
        }
    }
    // The sums are complete only now; the evaluate step rejects lanes that left the finite range
    // and clamps the rest to their series' bounds.
    const TaylorBatchContext context{series, Enclosure{0.0, 0.0}, acc};
    for (std::size_t j = 0; j < Lanes; ++j) {
        if constexpr (Lanes == 1) {
            taylor_batch_evaluate_x1(lanes[j], context, j);
        } else if constexpr (Lanes == 2) {
            taylor_batch_evaluate_x2(lanes[j], context, j);
        } else if constexpr (Lanes == 3) {
            taylor_batch_evaluate_x3(lanes[j], context, j);
        } else {
            taylor_batch_evaluate_x4(lanes[j], context, j);
        }
    }
    return lanes;
}

}  // namespace

// Encloses the rotor over the whole phase interval: a disc around its value at the midpoint,
// widened by how far it can turn on the way to either end.
std::optional<UnitRotor::FromPhase> UnitRotor::from_phase(Enclosure rate, double lo, double hi) {
    // Halving before adding keeps the sum from overflowing when both ends are huge.
    const double m = 0.5 * lo + 0.5 * hi;
    if (!std::isfinite(m)) {
        return std::nullopt;
    }
    const double below = rotor_magnitude(Enclosure::sub(Enclosure::point(m), Enclosure::point(lo)));
    const double above = rotor_magnitude(Enclosure::sub(Enclosure::point(hi), Enclosure::point(m)));
    // The rounded midpoint may lie nearer one end, so the larger of the two distances is taken;
    // for 0.2 to 0.6 it is about 0.2.
    const double r = (std::isnan(below) || above > below) ? above : below;
    const std::optional<SineCosine> turn = sincos_turns_enclosure(Enclosure{m, m});
    if (!turn) {
        return std::nullopt;
    }
    const UnitRotor disc = from_rect(ComplexRect{turn->cosine, turn->sine});
    // The full cap stands unless the rate gives an ordered bound. With a rate of 6.3 and a
    // distance of 0.2, the deviation is just above 1.26.
    double deviation = kRotorRadiusCap;
    if (std::isfinite(r)) {
        const double p = rate.lower * r;
        const double q = rate.upper * r;
        if (!std::isnan(p) && !std::isnan(q)) {
            deviation = rotor_cap(p > q ? p : q);
        }
    }
    return FromPhase{UnitRotor{disc.re, disc.im, rotor_cap(disc.radius + deviation)}, deviation};
}

// Centres the disc on the rectangle's middle. The sum of the two half-widths bounds the distance
// to a corner without a square root: 0.03 and 0.04 give 0.07, where the true distance is 0.05.
UnitRotor UnitRotor::from_rect(ComplexRect rect) {
    const double mx = 0.5 * rect.x.lower + 0.5 * rect.x.upper;
    const double my = 0.5 * rect.y.lower + 0.5 * rect.y.upper;
    return UnitRotor{mx, my, rotor_cap(rotor_distance(rect.x, mx) + rotor_distance(rect.y, my))};
}

// Multiplies the centres in plain floating point and puts the rounding and clamping errors into
// the radius, so the disc still holds the exact product.
UnitRotor UnitRotor::mul(UnitRotor a, UnitRotor b) {
    const double re = rotor_clamp_unit(a.re * b.re - a.im * b.im);
    const double im = rotor_clamp_unit(a.re * b.im + a.im * b.re);
    const ComplexRect product =
        ComplexRect::mul_point(HarmonicCoefficient{a.re, a.im}, ComplexRect{Enclosure::point(b.re), Enclosure::point(b.im)});
    const Enclosure ra = Enclosure::point(a.radius);
    const Enclosure rb = Enclosure::point(b.radius);
    // For true factors of length 1, the product of the centres is off by at most ra + rb + ra *
    // rb: radii 0.1 and 0.2 give 0.32.
    const Enclosure s = Enclosure::add_exact_zero(Enclosure::add_exact_zero(ra, rb), Enclosure::mul_exact_zero(ra, rb));
    // How far the rounded, clamped centre may lie from the exact product of the two centres.
    const double e = step_up(rotor_distance(product.x, re) + rotor_distance(product.y, im));
    return UnitRotor{re, im, rotor_cap(s.upper + e)};
}

// Turns a disc into its bounding square, cut to [-1, 1] because a unit rotor's coordinates cannot
// leave that range: centre 0.9 with radius 0.2 gives 0.7 to 1. A NaN side becomes the full [-1,
// 1].
ComplexRect UnitRotor::rect_clamped(double re, double im, double radius) {
    const auto side = [radius](double centre) {
        const double low = centre - radius;
        const double high = centre + radius;
        Enclosure x = (std::isnan(low) || std::isnan(high)) ? Enclosure::whole()
                                                            : Enclosure{step_down(low), step_up(high)};
        x.lower = x.lower < -1.0 ? -1.0 : x.lower;
        x.upper = x.upper > 1.0 ? 1.0 : x.upper;
        return x;
    };
    return ComplexRect{side(re), side(im)};
}

ComplexRect UnitRotor::to_rect(UnitRotor rotor) {
    pcm_core::require(std::isfinite(rotor.radius) && rotor.radius >= 0.0,
                      "a rotor's radius must be finite and not negative");
    return rect_clamped(rotor.re, rotor.im, rotor.radius);
}

// Complex product of a point and a rectangle, one enclosure per part: 2 + 3i times the point 0.6 +
// 0.8i gives 1.2 - 2.4 = -1.2 and 1.6 + 1.8 = 3.4.
ComplexRect ComplexRect::mul_point(HarmonicCoefficient c, ComplexRect rect) {
    const Enclosure p = rotor_difference(rotor_point_times(c.re, rect.x), rotor_point_times(c.im, rect.y));
    const Enclosure q = Enclosure::add_exact_zero(rotor_point_times(c.re, rect.y), rotor_point_times(c.im, rect.x));
    return ComplexRect{p, q};
}

std::array<TaylorLane, 1> prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1> series, double lo, double hi) {
    return prepare_taylor_batch<1>(series, lo, hi);
}
std::array<TaylorLane, 2> prepare_taylor_batch_x2(std::span<const PeriodicSeries, 2> series, double lo, double hi) {
    return prepare_taylor_batch<2>(series, lo, hi);
}
std::array<TaylorLane, 3> prepare_taylor_batch_x3(std::span<const PeriodicSeries, 3> series, double lo, double hi) {
    return prepare_taylor_batch<3>(series, lo, hi);
}
std::array<TaylorLane, 4> prepare_taylor_batch_x4(std::span<const PeriodicSeries, 4> series, double lo, double hi) {
    return prepare_taylor_batch<4>(series, lo, hi);
}

}  // namespace dsp_core
