// Sine and cosine in turns (quadrant reduction, a Taylor kernel with a
// remainder bound, a Lipschitz widening for intervals) and the Bernstein
// Fourier moments (their power series, summed until a geometric tail bound
// meets the tolerance).
#include "dsp_core/turn_proof/trig.hpp"

#include "pcm_core/precondition.hpp"
#include "dsp_core/saturating_cast.hpp"

namespace dsp_core {

namespace {

// Computes intervals that are meant to contain the true sine and cosine of an angle in turns, and
// eight Fourier moments of the degree-7 Bernstein polynomials. sincos_turns_enclosure strips whole
// and quarter turns, passes the rest in radians to reduced_sincos, permutes the results by
// quadrant and widens them by the interval's width. bernstein7_fourier_moments advances eight
// series in step and asks fourier_tail_passes after each round whether the omitted terms fit the
// tolerance. Rounded steps go outward to keep containment, and a result that cannot be bounded is
// reported as absent. trig_magnitude, the larger absolute end, turns intervals into error bounds
// for both halves.
double trig_magnitude(Enclosure x) {
    const double a = std::fabs(x.lower);
    const double b = std::fabs(x.upper);
    return b > a ? b : a;
}

Enclosure trig_clamp_unit(Enclosure x) { return Enclosure::clamp_into(x, -1.0, 1.0); }

// Sine and cosine of theta, |theta| at most slightly above pi / 4: the
// alternating Taylor series to theta^31 / 31! and theta^30 / 30! with the
// next term as the remainder bound.
SineCosine reduced_sincos(Enclosure theta) {
    // The interval of |theta|. An interval across zero gets the lower end 0, so that its square
    // does not lose the small values.
    Enclosure magnitude;
    if (theta.lower >= 0.0) {
        magnitude = theta;
    } else if (theta.upper <= 0.0) {
        magnitude = {-theta.upper, -theta.lower};
    } else {
        const double m = -theta.lower;
        magnitude = {0.0, (std::isnan(m) || theta.upper > m) ? theta.upper : m};
    }
    // The square by three products (lo lo, hi lo, hi hi) of the non-negative
    // magnitude.
    Enclosure square;
    {
        const double p0 = magnitude.lower * magnitude.lower;
        const double p1 = magnitude.upper * magnitude.lower;
        const double p2 = magnitude.upper * magnitude.upper;
        if (std::isnan(p0) || std::isnan(p1) || std::isnan(p2)) {
            square = Enclosure::whole();
        } else {
            double lo = p0 < p1 ? p0 : p1;
            lo = p2 < lo ? p2 : lo;
            double hi = p0 > p1 ? p0 : p1;
            hi = p2 > hi ? p2 : hi;
            square = {step_down(lo), step_up(hi)};
        }
        // (pi / 4)^2 is about 0.617, so the upper limit cuts off no possible value, and the lower
        // one removes the negative subnormal that step_down makes of 0.
        square = Enclosure::clamp_into(square, 0.0, 1.0);
    }
    Enclosure sine_sum = theta;
    Enclosure sine_term = theta;
    Enclosure cosine_sum{1.0, 1.0};
    Enclosure cosine_term{1.0, 1.0};
    // The first round divides by 3 * 2 for the sine and 2 * 1 for the cosine, the last by 31 * 30
    // and 30 * 29.
    for (int i = 3; i <= 31; i += 2) {
        sine_term = Enclosure::div(Enclosure::mul(sine_term, square), Enclosure::point(double(i * (i - 1))));
        cosine_term = Enclosure::div(Enclosure::mul(cosine_term, square), Enclosure::point(double((i - 1) * (i - 2))));
        pcm_core::require(sine_term.is_finite_ordered() && cosine_term.is_finite_ordered(),
                          "sine kernel terms must stay finite and ordered");
        sine_sum = Enclosure::sub(sine_sum, sine_term);
        cosine_sum = Enclosure::sub(cosine_sum, cosine_term);
        // Negating the term makes the next subtraction an addition, which gives the alternating
        // signs. The ends swap so that the interval stays ordered.
        sine_term = {-sine_term.upper, -sine_term.lower};
        cosine_term = {-cosine_term.upper, -cosine_term.lower};
    }
    // 1056 = 33 * 32 and 992 = 32 * 31 produce the first omitted terms. In an alternating series
    // with shrinking terms these bound the whole remainder, whatever its sign.
    const Enclosure sine_rest = Enclosure::div(Enclosure::mul(sine_term, square), Enclosure::point(1056.0));
    const Enclosure cosine_rest = Enclosure::div(Enclosure::mul(cosine_term, square), Enclosure::point(992.0));
    pcm_core::require(sine_rest.is_finite_ordered() && cosine_rest.is_finite_ordered(),
                      "sine kernel remainders must be finite and ordered");
    const double es = trig_magnitude(sine_rest);
    const double ec = trig_magnitude(cosine_rest);
    return {trig_clamp_unit(Enclosure::add(sine_sum, {-es, es})),
            trig_clamp_unit(Enclosure::add(cosine_sum, {-ec, ec}))};
}

}  // namespace

std::optional<SineCosine> sincos_turns_enclosure(Enclosure x) {
    const double a = x.lower;
    const double b = x.upper;
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return std::nullopt;
    }
    const std::optional<Enclosure> pi = pi_enclosure();
    if (!pi) {
        return std::nullopt;
    }
    Enclosure tau{step_down(2.0 * pi->lower), step_up(2.0 * pi->upper)};
    if (!(tau.upper >= tau.lower)) {
        tau = Enclosure::whole();
    }
    // Removing the whole turns is exact in floating point and keeps the sign. For a = -0.3, f =
    // -0.3, q = -1 and the remainder r is -0.05 turns.
    const double f = a - std::trunc(a);
    const std::int32_t q = detail::saturating_cast<std::int32_t>(std::round(4.0 * f));
    // The unsigned mask maps negative quadrants onto 0 to 3: q = -1 gives k = 3, the same angle
    // one turn later.
    const unsigned k = static_cast<unsigned>(q) & 3u;
    SineCosine start;
    // Exact quarter turns return points without width, which the series could not do because its
    // sums are stepped outward.
    if (f == q * 0.25) {
        static constexpr double sines[4] = {0.0, 1.0, 0.0, -1.0};
        static constexpr double cosines[4] = {1.0, 0.0, -1.0, 0.0};
        start = {Enclosure::point(sines[k]), Enclosure::point(cosines[k])};
    } else {
        const double r = f - q * 0.25;
        const Enclosure reduced = std::isnan(r) ? Enclosure::whole() : Enclosure{step_down(r), step_up(r)};
        const SineCosine sc = reduced_sincos(Enclosure::mul(reduced, tau));
        // Adding k quarter turns to the reduced angle swaps or negates the pair, for example sin(r
        // + 1/4) = cos(r) and cos(r + 1/4) = -sin(r) for k = 1.
        switch (k) {
            case 0: start = sc; break;
            case 1: start = {sc.cosine, Enclosure::neg_finite(sc.sine)}; break;
            case 2: start = {Enclosure::neg_finite(sc.sine), Enclosure::neg_finite(sc.cosine)}; break;
            default: start = {Enclosure::neg_finite(sc.cosine), sc.sine}; break;
        }
    }
    if (a == b) {
        return start;
    }
    const double w = step_up(b - a);
    // From a quarter turn upward the widening below would exceed 1.57 on each side, so the full
    // range is returned instead.
    if (!std::isfinite(w) || w >= 0.25) {
        return SineCosine{{-1.0, 1.0}, {-1.0, 1.0}};
    }
    // Sine and cosine change by at most 2 pi per turn, so over the interval they stay within tau *
    // w of their values at a. A width of 0.01 turns gives d of about 0.063.
    const double p = tau.lower * w;
    const double pq = tau.upper * w;
    const double largest = std::isnan(p) ? pq : (pq > p ? pq : p);
    const double d = std::isnan(largest) ? std::numeric_limits<double>::infinity() : step_up(largest);
    // An inverted interval such as [0.2, 0.1] has a negative width and therefore a negative d, and
    // is refused here.
    if (std::isnan(d) || std::isinf(d) || d < 0.0) {
        return std::nullopt;
    }
    return SineCosine{trig_clamp_unit(Enclosure::add(start.sine, {-d, d})),
                      trig_clamp_unit(Enclosure::add(start.cosine, {-d, d}))};
}

namespace {

// The geometric tail bound after round k: every later term shrinks by at
// least q = m / (k + 1) < 1, so the tail of a series whose last term has the
// magnitude A is at most A q / (1 - q). Passes when every widened sum is
// within the tolerance; the widened sums go to `out`.
bool fourier_tail_passes(const std::array<ComplexEnclosure, 8>& terms, const std::array<ComplexEnclosure, 8>& sums,
                         double m, unsigned k, double tolerance, std::array<ComplexEnclosure, 8>& out) {
    const double q = step_up(m / static_cast<double>(k + 1));
    // The bound needs k + 1 > m. For m = 6 it cannot pass before k = 6, where q is 6/7 and the
    // tail is at most about 6 times the last term.
    if (!std::isfinite(q) || !(q >= 0.0) || !(q < 1.0)) {
        return false;
    }
    const Enclosure one_minus_q = Enclosure::sub({1.0, 1.0}, Enclosure::point(q));
    if (!(one_minus_q.lower > 0.0)) {
        return false;
    }
    const auto widened_fits = [tolerance](Enclosure sum, double bound, Enclosure& widened) {
        widened = Enclosure::add(sum, {-bound, bound});
        if (!std::isfinite(widened.lower) || !std::isfinite(widened.upper)) {
            return false;
        }
        const double radius = std::fabs(Enclosure::midpoint_radius(widened).radius);
        return std::isfinite(radius) && radius <= tolerance;
    };
    for (std::size_t i = 0; i < 8; ++i) {
        // Each round multiplies by j, so terms starting from a real 1/8 are alternately real and
        // imaginary, and an exactly zero part adds nothing to the magnitude. If neither part is
        // zero, their sum bounds the modulus.
        const bool real_zero = terms[i].real.is_exact_zero();
        const bool imag_zero = terms[i].imag.is_exact_zero();
        double a = 0.0;
        if (!real_zero && !imag_zero) {
            a = step_up(trig_magnitude(terms[i].real) + trig_magnitude(terms[i].imag));
        } else if (!real_zero) {
            a = trig_magnitude(terms[i].real);
        } else if (!imag_zero) {
            a = trig_magnitude(terms[i].imag);
        }
        const double bound =
            Enclosure::div(Enclosure::mul(Enclosure::point(a), Enclosure::point(q)), one_minus_q).upper;
        if (!std::isfinite(bound) || !(bound >= 0.0)) {
            return false;
        }
        // A failure leaves `out` partly written, so it may be used only after a true result.
        if (!widened_fits(sums[i].real, bound, out[i].real) || !widened_fits(sums[i].imag, bound, out[i].imag)) {
            return false;
        }
    }
    return true;
}

}  // namespace

BernsteinFourierMoments bernstein7_fourier_moments(Enclosure theta, double tolerance) {
    BernsteinFourierMoments result;
    if (!std::isfinite(theta.lower) || !std::isfinite(theta.upper) || !(tolerance > 0.0) || !std::isfinite(tolerance)) {
        return result;
    }
    const ComplexEnclosure eighth{{0.125, 0.125}, {0.0, 0.0}};
    // At theta = 0 each moment is the plain integral of a degree-7 basis polynomial, exactly 1/8,
    // so no widening is needed.
    if (theta.is_exact_zero()) {
        result.present = true;
        result.moments.fill(eighth);
        return result;
    }
    const double m = trig_magnitude(theta);
    std::array<ComplexEnclosure, 8> terms;
    std::array<ComplexEnclosure, 8> sums;
    terms.fill(eighth);
    sums.fill(eighth);
    std::array<ComplexEnclosure, 8> widened;
    // For a very small theta the constant term alone can meet the tolerance.
    if (fourier_tail_passes(terms, sums, m, 0, tolerance, widened)) {
        result.present = true;
        result.moments = widened;
        result.terms = 1;
        return result;
    }
    for (unsigned k = 1;; ++k) {
        // Rounds 1 to 127 are tried. The cap ends the loop when theta is too large or the
        // tolerance too tight, and `present` is then not set.
        if (k == 128) {
            result.terms = 128;
            return result;
        }
        for (unsigned i = 0; i < 8; ++i) {
            // Since i is at most 7, (i + k) / (k + 8) is below 1 and rho below 1 / k. This is what
            // justifies the ratio m / (k + 1) for later terms in fourier_tail_passes.
            const double rho = static_cast<double>(i + k) / static_cast<double>(k * (k + 8));
            const Enclosure w = Enclosure::mul_exact_zero(theta, {step_down(rho), step_up(rho)});
            // Both products need the old term, so they are computed before terms[i] is
            // overwritten.
            const Enclosure p = Enclosure::mul_exact_zero(w, terms[i].real);
            const Enclosure q = Enclosure::mul_exact_zero(w, terms[i].imag);
            if (!std::isfinite(p.lower) || !std::isfinite(p.upper) || !std::isfinite(q.lower) ||
                !std::isfinite(q.upper) || !(q.lower <= q.upper)) {
                result.terms = k;
                return result;
            }
            // The new term is j W T: real -Q, imaginary P.
            terms[i] = {{-q.upper, -q.lower}, p};
            sums[i].real = Enclosure::add_exact_zero(sums[i].real, terms[i].real);
            sums[i].imag = Enclosure::add_exact_zero(sums[i].imag, terms[i].imag);
            if (!std::isfinite(sums[i].real.lower) || !std::isfinite(sums[i].real.upper) ||
                !std::isfinite(sums[i].imag.lower) || !std::isfinite(sums[i].imag.upper)) {
                result.terms = k;
                return result;
            }
        }
        if (fourier_tail_passes(terms, sums, m, k, tolerance, widened)) {
            result.present = true;
            result.moments = widened;
            // The count includes the constant term, hence k + 1.
            result.terms = k + 1;
            return result;
        }
    }
}

}  // namespace dsp_core
