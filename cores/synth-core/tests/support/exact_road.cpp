// Exact references of the Moment20 road.
#include "support/exact_road.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "support/mpfr_turn.hpp"
#include "synth/phase_reconstruction/prefilter/filters/kernel.hpp"

namespace synth_core::phase_reconstruction::testing {

// Computes high-precision reference output for the road from wavetable mixture to decimated
// sample. An ExactInterval interpolates the trajectory between two output samples, evaluates the
// mixture in MPFR and integrates it into eight moments for each of 32 slots. ExactRoad turns those
// moments into subsamples with rational weights and passes blocks of 32 to ExactCascade, which
// halves the rate four times and returns one low-passed value. Rounding happens only up to the
// moments; the filtering after them is exact rational arithmetic. ExactRoad and ExactCascade carry
// history from push to push, so intervals must be pushed in time order, on a fresh object for each
// signal.
ExactInterval::ExactInterval(const wavetable::testing::BankRecipe& recipe, const wavetable::WavetableMixturePlan& plan,
                             const CardinalPolynomial& polynomial, std::vector<double> kinks)
    : recipe_(recipe), plan_(plan), polynomial_(polynomial), kinks_(std::move(kinks)) {
        for (std::size_t j = 0; j < 20; ++j) {
            // w_j = 1 / prod over m != j of (x_j - x_m), x = j - 9.
            mpfr_set_ui(weights_[j].v, 1, MPFR_RNDN);
            for (std::size_t m = 0; m < 20; ++m) {
                // The offset 9 cancels in x_j - x_m, so plain index differences do. For j = 19 the
                // divisors are 19, 18, ..., 1 and the weight is 1 / 19!.
                if (m != j) {
                    mpfr_div_si(weights_[j].v, weights_[j].v, static_cast<long>(j) - static_cast<long>(m),
                                MPFR_RNDN);
                }
            }
        }
    }

namespace {

// The 16-point Gauss-Legendre rule on [0, 1] at 128 bits: the nodes by
// Newton's method on P16 from the usual cosine guesses, the weights
// 1 / ((1 - x^2) P16'(x)^2) on [-1, 1] halved.
struct GaussRule {
    std::array<Real, 16> nodes;
    std::array<Real, 16> weights;
};

// Builds the rule on the first call and hands out the same object afterwards. The nodes come out
// in descending order, which is harmless because callers only sum over them.
const GaussRule& gauss_rule() {
    static const GaussRule rule = [] {
        GaussRule r;
        Real x, p0, p1, p2, dp, step, t;
        for (std::size_t i = 0; i < 16; ++i) {
            // For i = 0 the guess is cos(0.1428), about 0.9898, close to the largest root of P16.
            // Newton's method roughly doubles the correct digits per step, so eight steps from a
            // double guess are ample for 128 bits.
            mpfr_set_d(x.v, std::cos(std::numbers::pi * (static_cast<double>(i) + 0.75) / 16.5), MPFR_RNDN);
            for (int iteration = 0; iteration < 8; ++iteration) {
                // P_n by the three-term recurrence, then P16' = 16 (x P16 - P15) / (x^2 - 1).
                mpfr_set_ui(p0.v, 1, MPFR_RNDN);
                mpfr_set(p1.v, x.v, MPFR_RNDN);
                // Each pass leaves P_n in p1 and P_(n-1) in p0, so the loop ends with P16 and P15,
                // the two values the derivative needs. For n = 2 it forms (3 x x - 1) / 2.
                for (unsigned n = 2; n <= 16; ++n) {
                    mpfr_mul(p2.v, x.v, p1.v, MPFR_RNDN);
                    mpfr_mul_ui(p2.v, p2.v, 2 * n - 1, MPFR_RNDN);
                    mpfr_mul_ui(t.v, p0.v, n - 1, MPFR_RNDN);
                    mpfr_sub(p2.v, p2.v, t.v, MPFR_RNDN);
                    mpfr_div_ui(p2.v, p2.v, n, MPFR_RNDN);
                    mpfr_set(p0.v, p1.v, MPFR_RNDN);
                    mpfr_set(p1.v, p2.v, MPFR_RNDN);
                }
                mpfr_mul(dp.v, x.v, p1.v, MPFR_RNDN);
                mpfr_sub(dp.v, dp.v, p0.v, MPFR_RNDN);
                mpfr_mul_ui(dp.v, dp.v, 16, MPFR_RNDN);
                mpfr_sqr(t.v, x.v, MPFR_RNDN);
                mpfr_sub_ui(t.v, t.v, 1, MPFR_RNDN);
                mpfr_div(dp.v, dp.v, t.v, MPFR_RNDN);
                mpfr_div(step.v, p1.v, dp.v, MPFR_RNDN);
                mpfr_sub(x.v, x.v, step.v, MPFR_RNDN);
            }
            // Node (1 + x) / 2, weight 1 / ((1 - x^2) P16'(x)^2).
            mpfr_add_ui(r.nodes[i].v, x.v, 1, MPFR_RNDN);
            mpfr_div_2ui(r.nodes[i].v, r.nodes[i].v, 1, MPFR_RNDN);
            mpfr_sqr(t.v, x.v, MPFR_RNDN);
            mpfr_ui_sub(t.v, 1, t.v, MPFR_RNDN);
            // dp was taken at the point before the last Newton step. That step is negligible once
            // the iteration has converged, so the derivative need not be evaluated again.
            mpfr_sqr(dp.v, dp.v, MPFR_RNDN);
            mpfr_mul(t.v, t.v, dp.v, MPFR_RNDN);
            mpfr_ui_div(r.weights[i].v, 1, t.v, MPFR_RNDN);
        }
        // The rule integrates x^k exactly for k up to 31: 1 / (k + 1) to
        // within 2^-120.
        for (unsigned k = 0; k < 32; ++k) {
            Real sum, power;
            for (std::size_t i = 0; i < 16; ++i) {
                mpfr_pow_ui(power.v, r.nodes[i].v, k, MPFR_RNDN);
                mpfr_mul(power.v, power.v, r.weights[i].v, MPFR_RNDN);
                mpfr_add(sum.v, sum.v, power.v, MPFR_RNDN);
            }
            // Scaling by k + 1 before comparing with 1 makes the tolerance relative. For k = 31
            // the sum should be 1/32, so its absolute error may be at most 2^-125.
            mpfr_mul_ui(sum.v, sum.v, k + 1, MPFR_RNDN);
            mpfr_sub_ui(sum.v, sum.v, 1, MPFR_RNDN);
            mpfr_abs(sum.v, sum.v, MPFR_RNDN);
            if (mpfr_cmp_ui_2exp(sum.v, 1, -120) > 0) {
                std::fprintf(stderr, "exact road: the Gauss-Legendre rule misses x^%u\n", k);
                // A bad rule would distort the references built on it, so the program stops here
                // instead of returning it.
                std::abort();
            }
        }
        return r;
    }();
    return rule;
}

}  // namespace

// Integrates the mixture over each slot against the Bernstein polynomials binomial(7, k) s^k (1 -
// s)^(7 - k), with s running from 0 to 1 across the slot. These eight polynomials sum to 1, so the
// eight moments of a slot add up to the plain integral of the mixture there. The evaluation
// overwrites scratch members, so calls on one object must not overlap.
void ExactInterval::moment_sums(std::array<std::array<Real, 8>, 32>& sums) {
        const GaussRule& rule = gauss_rule();
        Real s, one_minus_s, w, value;
        for (std::size_t slot = 0; slot < 32; ++slot) {
            std::vector<double> cuts = {0.0};
            for (const double kink : kinks_) {
                // Kinks are given as fractions of the whole interval. A kink at 0.140625 gives 4.5
                // - slot, which cuts slot 4 at 0.5 and falls outside the other slots.
                // Gauss-Legendre converges fast only on smooth pieces, hence the cuts. A kink on a
                // slot boundary needs none, and a repeated kink makes a piece of zero width that
                // adds nothing.
                const double c = kink * 32.0 - static_cast<double>(slot);
                if (c > 0.0 && c < 1.0) {
                    cuts.push_back(c);
                }
            }
            cuts.push_back(1.0);
            std::sort(cuts.begin(), cuts.end());
            for (auto& sum : sums[slot]) {
                mpfr_set_zero(sum.v, 1);
            }
            for (std::size_t piece = 0; piece + 1 < cuts.size(); ++piece) {
                const double a = cuts[piece];
                for (std::size_t q = 0; q < 16; ++q) {
                    // s = a + (b - a) node, w = (b - a) weight.
                    mpfr_set_d(s.v, cuts[piece + 1], MPFR_RNDN);
                    mpfr_sub_d(s.v, s.v, a, MPFR_RNDN);
                    mpfr_mul(w.v, s.v, rule.weights[q].v, MPFR_RNDN);
                    mpfr_mul(s.v, s.v, rule.nodes[q].v, MPFR_RNDN);
                    mpfr_add_d(s.v, s.v, a, MPFR_RNDN);
                    mpfr_ui_sub(one_minus_s.v, 1, s.v, MPFR_RNDN);
                    mixture_at(slot, s, value);
                    mpfr_mul(value.v, value.v, w.v, MPFR_RNDN);
                    for (std::size_t k = 0; k < 8; ++k) {
                        static constexpr unsigned binomial7[8] = {1, 7, 21, 35, 35, 21, 7, 1};
                        mpfr_mul_ui(term_.v, value.v, binomial7[k], MPFR_RNDN);
                        for (std::size_t i = 0; i < 7; ++i) {
                            // Multiplies k factors of s and 7 - k factors of 1 - s. For k = 2 that
                            // is s twice, then 1 - s five times.
                            mpfr_mul(term_.v, term_.v, i < k ? s.v : one_minus_s.v, MPFR_RNDN);
                        }
                        mpfr_add(sums[slot][k].v, sums[slot][k].v, term_.v, MPFR_RNDN);
                    }
                }
            }
        }
    }

std::array<std::array<mpq_class, 8>, 32> ExactInterval::exact_moments() {
    std::array<std::array<Real, 8>, 32> sums;
    moment_sums(sums);
    std::array<std::array<mpq_class, 8>, 32> out;
    for (std::size_t slot = 0; slot < 32; ++slot) {
        for (std::size_t k = 0; k < 8; ++k) {
            // A finite MPFR number is a binary fraction, so this conversion adds no rounding to
            // that of the integration.
            mpfr_get_q(out[slot][k].get_mpq_t(), sums[slot][k].v);
        }
    }
    return out;
}

// Runs the same integration as exact_moments() and rounds only the finished sums to double.
// Calling both repeats the whole integration.
std::array<std::array<double, 8>, 32> ExactInterval::moments() {
    std::array<std::array<Real, 8>, 32> sums;
    moment_sums(sums);
    std::array<std::array<double, 8>, 32> out{};
    for (std::size_t slot = 0; slot < 32; ++slot) {
        for (std::size_t k = 0; k < 8; ++k) {
            out[slot][k] = mpfr_get_d(sums[slot][k].v, MPFR_RNDN);
        }
    }
    return out;
}

// The interpolant of component k at tau (output samples from node 9).
void ExactInterval::component(std::size_t k, const Real& tau, Real& out) {
        // The interpolant of equal samples is their value.
        bool equal = true;
        for (std::size_t j = 1; j < 20; ++j) {
            equal = equal && polynomial_.sample(j, k) == polynomial_.sample(0, k);
        }
        // Returning the sample itself keeps a constant component free of the rounding that the
        // weighted sum below would bring in.
        if (equal) {
            mpfr_set_d(out.v, polynomial_.sample(0, k), MPFR_RNDN);
            return;
        }
        mpfr_set_zero(out.v, 1);
        // l(tau) sum over j of w_j / (tau - x_j) y_j
        mpfr_set_ui(product_.v, 1, MPFR_RNDN);
        for (std::size_t j = 0; j < 20; ++j) {
            mpfr_sub_si(diff_.v, tau.v, static_cast<long>(j) - 9, MPFR_RNDN);
            mpfr_mul(product_.v, product_.v, diff_.v, MPFR_RNDN);
            // tau must not fall on a node, or this divides by zero. The integration keeps to that:
            // its points lie strictly inside the interval, while the nodes are the integers from
            // -9 to 10.
            mpfr_div(term2_.v, weights_[j].v, diff_.v, MPFR_RNDN);
            mpfr_mul_d(term2_.v, term2_.v, polynomial_.sample(j, k), MPFR_RNDN);
            mpfr_add(out.v, out.v, term2_.v, MPFR_RNDN);
        }
        // The product over all 20 differences is complete only after the loop, so it is applied
        // here rather than term by term.
        mpfr_mul(out.v, out.v, product_.v, MPFR_RNDN);
    }

// Sums 2 (re cos(h a) - im sin(h a)) over the harmonics the level keeps, where c1 and s1 are the
// cosine and sine of the phase angle a. The first list entry is harmonic 1, so there is no
// constant term. A level that allows more harmonics than the frame lists uses just those listed.
void ExactInterval::wave(std::size_t level, std::size_t frame, const Real& c1, const Real& s1, Real& out) {
        const auto& list = recipe_.frames[frame];
        const std::size_t kept = std::min<std::size_t>(recipe_.harmonics[level], list.size());
        mpfr_set_zero(out.v, 1);
        mpfr_set(ch_.v, c1.v, MPFR_RNDN);
        mpfr_set(sh_.v, s1.v, MPFR_RNDN);
        for (std::size_t h = 0; h < kept; ++h) {
            mpfr_mul_d(term2_.v, ch_.v, 2.0 * list[h].re, MPFR_RNDN);
            mpfr_add(out.v, out.v, term2_.v, MPFR_RNDN);
            mpfr_mul_d(term2_.v, sh_.v, 2.0 * list[h].im, MPFR_RNDN);
            mpfr_sub(out.v, out.v, term2_.v, MPFR_RNDN);
            // The next harmonic's turn.
            synth_core::mpfr_test::mpfr_turn(ch_.v, sh_.v, c1.v, s1.v, diff_.v, term2_.v);
        }
    }

// Evaluates the mixture at position s of a slot: slot 4 with s = 0.5 gives tau = 4.5 / 32 =
// 0.140625. The five trajectory components are taken at that tau and then select the phase, the
// levels and the frames.
void ExactInterval::mixture_at(std::size_t slot, const Real& s, Real& out) {
        Real tau;
        mpfr_add_ui(tau.v, s.v, slot, MPFR_RNDN);
        mpfr_div_ui(tau.v, tau.v, 32, MPFR_RNDN);
        const CardinalPolynomial& p = polynomial_;
        Real phase, modulation, amplitude, position, frequency;
        if (p.linear) {
            mpfr_mul_d(phase.v, tau.v, p.increment, MPFR_RNDN);
            mpfr_add_d(phase.v, phase.v, p.sample(9, 0), MPFR_RNDN);
        } else {
            component(0, tau, phase);
        }
        component(1, tau, modulation);
        component(2, tau, amplitude);
        component(3, tau, position);
        component(4, tau, frequency);
        mpfr_div_d(modulation.v, modulation.v, trajectory_two_pi, MPFR_RNDN);
        mpfr_add(phase.v, phase.v, modulation.v, MPFR_RNDN);
        // mpfr_frac keeps the sign, so a phase of -1.25 becomes -0.25. Sine and cosine have a
        // period of one turn, so this still lands on the right point of the wave.
        mpfr_frac(phase.v, phase.v, MPFR_RNDN);
        Real angle, c1, s1;
        mpfr_const_pi(angle.v, MPFR_RNDN);
        mpfr_mul_2ui(angle.v, angle.v, 1, MPFR_RNDN);
        mpfr_mul(angle.v, angle.v, phase.v, MPFR_RNDN);
        mpfr_sin_cos(s1.v, c1.v, angle.v, MPFR_RNDN);

        // Levels: the first row whose limit holds |f| times its harmonics,
        // crossfaded towards the next by (|f| - start) / width.
        const auto& rows = plan_.rows();
        Real magnitude;
        mpfr_abs(magnitude.v, frequency.v, MPFR_RNDN);
        const double af = mpfr_get_d(magnitude.v, MPFR_RNDN);
        // The last row is the fallback when no row fits under the limit. The plan must have at
        // least one row, since size() - 1 would wrap round on an empty one.
        std::size_t row = rows.size() - 1;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (plan_.limit() >= af * static_cast<double>(rows[i].harmonic_count)) {
                row = i;
                break;
            }
        }
        // Without a crossfade q keeps its initial value, so this depends on a fresh Real being
        // zero; the levels then weigh 1 and 0. With start 0.01, width 0.002 and |f| = 0.011, q is
        // 0.5.
        Real q;
        if (row + 1 < rows.size() && rows[row].range_width > 0.0) {
            mpfr_sub_d(q.v, magnitude.v, rows[row].range_start, MPFR_RNDN);
            mpfr_div_d(q.v, q.v, rows[row].range_width, MPFR_RNDN);
            if (mpfr_cmp_ui(q.v, 0) < 0) {
                mpfr_set_zero(q.v, 1);
            }
            if (mpfr_cmp_ui(q.v, 1) > 0) {
                mpfr_set_ui(q.v, 1, MPFR_RNDN);
            }
        }
        // Frames: x = clamp(p, 0, 1) (frames - 1), blended between floor(x)
        // and the next frame.
        const std::size_t frames = recipe_.frames.size();
        Real x, frac;
        std::size_t first_frame = 0;
        if (frames > 1) {
            mpfr_set(x.v, position.v, MPFR_RNDN);
            if (mpfr_cmp_ui(x.v, 0) < 0) {
                mpfr_set_zero(x.v, 1);
            }
            if (mpfr_cmp_ui(x.v, 1) > 0) {
                mpfr_set_ui(x.v, 1, MPFR_RNDN);
            }
            mpfr_mul_ui(x.v, x.v, frames - 1, MPFR_RNDN);
            // Rounding down matters: an x just below 3 could round to 3.0 and make frac negative.
            // The cap at frames - 2 keeps the next frame in range. With 5 frames, position 0.6
            // gives x = 2.4, frame 2 and frac 0.4, while position 1 gives x = 4, frame 3 and frac
            // 1, so only frame 4 sounds.
            first_frame = std::min<std::size_t>(static_cast<std::size_t>(mpfr_get_d(x.v, MPFR_RNDD)), frames - 2);
            mpfr_sub_ui(frac.v, x.v, first_frame, MPFR_RNDN);
        }
        mpfr_set_zero(out.v, 1);
        Real level_weight, frame_weight, value;
        for (std::size_t li = 0; li < 2; ++li) {
            // The plan's row number also indexes the recipe's harmonics in wave(), so the two must
            // list their levels in the same order.
            const std::size_t level = std::min(row + li, rows.size() - 1);
            if (li == 0) {
                mpfr_ui_sub(level_weight.v, 1, q.v, MPFR_RNDN);
            } else {
                mpfr_set(level_weight.v, q.v, MPFR_RNDN);
            }
            if (mpfr_zero_p(level_weight.v)) {
                continue;
            }
            for (std::size_t fi = 0; fi < (frames > 1 ? 2u : 1u); ++fi) {
                if (frames == 1) {
                    mpfr_set_ui(frame_weight.v, 1, MPFR_RNDN);
                } else if (fi == 0) {
                    mpfr_ui_sub(frame_weight.v, 1, frac.v, MPFR_RNDN);
                } else {
                    mpfr_set(frame_weight.v, frac.v, MPFR_RNDN);
                }
                if (mpfr_zero_p(frame_weight.v)) {
                    continue;
                }
                wave(level, first_frame + fi, c1, s1, value);
                mpfr_mul(value.v, value.v, level_weight.v, MPFR_RNDN);
                mpfr_mul(value.v, value.v, frame_weight.v, MPFR_RNDN);
                mpfr_add(out.v, out.v, value.v, MPFR_RNDN);
            }
        }
        mpfr_mul(out.v, out.v, amplitude.v, MPFR_RNDN);
    }

mpq_class exact_ratio(std::int64_t n, std::int64_t d) {
    mpq_class q{mpz_class(static_cast<long>(n)), mpz_class(static_cast<long>(d))};
    // GMP's rational arithmetic and comparisons expect lowest terms with a positive denominator,
    // which the constructor does not ensure: 6/4 must become 3/2. d must not be zero.
    q.canonicalize();
    return q;
}

mpq_class ExactCascade::push(const std::array<double, 32>& block) {
    std::array<mpq_class, 32> exact;
    // A finite double converts to a rational without rounding, so this path is as exact as
    // push_exact().
    std::copy(block.begin(), block.end(), exact.begin());
    return push_exact(exact);
}

// Each push takes the block through 32, 16, 8, 4 and 2 samples, then one output. The stages keep
// their full history, so memory and copying grow with the length of the run.
mpq_class ExactCascade::push_exact(const std::array<mpq_class, 32>& block) {
        std::vector<mpq_class> next(block.begin(), block.end());
        for (std::size_t s = 0; s < 4; ++s) {
            std::vector<mpq_class>& x = stages_[s];
            x.insert(x.end(), next.begin(), next.end());
            const std::size_t pairs = next.size() / 2;
            const std::int64_t last = static_cast<std::int64_t>(x.size() / 2) - 1;
            next.clear();
            // Only the outputs made possible by the new samples are computed. In the first stage
            // the first push covers n = 0 to 15 and the second n = 16 to 31.
            for (std::int64_t n = last - static_cast<std::int64_t>(pairs) + 1; n <= last; ++n) {
                mpq_class y = exact_ratio(1, 2) * at(x, 2 * n - 31);
                for (std::int64_t k = 0; k < 16; ++k) {
                    // Taps pair up around the centre 2n - 31 at odd distances: k = 0 reads 2n - 62
                    // and 2n, k = 15 reads 2n - 32 and 2n - 30. The other even distances have zero
                    // weight in a half-band filter and are left out.
                    y += mpq_class(kernels_.halfband[k]) * (at(x, 2 * n - 62 + 2 * k) + at(x, 2 * n - 2 * k));
                }
                next.push_back(y);
            }
        }
        std::vector<mpq_class>& f = final_;
        f.insert(f.end(), next.begin(), next.end());
        const std::int64_t m = static_cast<std::int64_t>(f.size()) - 1;
        // The centre tap stands outside the loop because the mirrored pairs would count it twice.
        // The last pair, i = 63, reads m - 65 and m - 63. Each push adds two samples to final_ but
        // yields one output, which is the last halving.
        mpq_class y = mpq_class(kernels_.lowpass_centre) * at(f, m - 64);
        for (std::int64_t i = 0; i < 64; ++i) {
            y += mpq_class(kernels_.lowpass[i]) * (at(f, m - 128 + i) + at(f, m - i));
        }
        return y;
    }

mpq_class ExactCascade::at(const std::vector<mpq_class>& x, std::int64_t t) {
    // Samples before the first push count as silence, so the filters start from zero history.
    return t < 0 ? mpq_class(0) : x[static_cast<std::size_t>(t)];
}

ExactRoad::ExactRoad(const DecimatorKernels& kernels) : cascade_(kernels) {
    const PrefilterNumerators table = prefilter_numerators();
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 8; ++j) {
            weights_[i][j] = exact_ratio(table[i][j], 5040);
        }
    }
    // These zeros delay the subsamples by 28 places. The first block sent to the cascade is
    // therefore 28 zeros followed by the first 4 computed subsamples.
    subsamples_.assign(28, mpq_class(0));
}

mpq_class ExactRoad::push(const std::array<std::array<mpq_class, 8>, 32>& moments) {
    for (const auto& slot : moments) {
        slots_.push_back(slot);
        const std::size_t t = slots_.size() - 1;
        mpq_class sum = 0;
        // A subsample combines the moments of the current slot and up to seven before it. The test
        // against t shortens the sum at the start, where fewer slots exist.
        for (std::size_t i = 0; i < 8 && i <= t; ++i) {
            for (std::size_t j = 0; j < 8; ++j) {
                if (sgn(slots_[t - i][j]) != 0) {
                    sum += weights_[i][j] * slots_[t - i][j];
                }
            }
        }
        subsamples_.push_back(sum);
    }
    // Picks the block that ends 28 places before the newest subsample. After the first push the
    // size is 60 and the block starts at 0; after the second it is 92 and starts at 32, so blocks
    // join without gap or overlap.
    const std::size_t first = subsamples_.size() - 28 - 32;
    std::array<mpq_class, 32> block;
    std::copy_n(subsamples_.begin() + static_cast<std::ptrdiff_t>(first), 32, block.begin());
    return cascade_.push_exact(block);
}

}  // namespace synth_core::phase_reconstruction::testing
