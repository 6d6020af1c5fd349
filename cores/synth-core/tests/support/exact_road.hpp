// Test support: exact references of the Moment20 road, for the tests that
// check its enclosures. The moments of one output interval in MPFR (the
// exact trajectory interpolant over the bank's series, 16-point
// Gauss-Legendre on the pieces between the mixture's kinks, 128 bits), the
// moment prefilter with its exact weights and the decimator cascade with
// its stored taps in exact rationals. Linked by the tests only.
#pragma once

#include <gmpxx.h>
#include <mpfr.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/decimator/laws/decimator.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::phase_reconstruction::testing {

inline constexpr mpfr_prec_t reference_bits = 128;

struct Real {
    mpfr_t v;
    Real() {
        mpfr_init2(v, reference_bits);
        mpfr_set_zero(v, 1);
    }
    explicit Real(double x) : Real() { mpfr_set_d(v, x, MPFR_RNDN); }
    ~Real() { mpfr_clear(v); }
    Real(const Real& other) : Real() { mpfr_set(v, other.v, MPFR_RNDN); }
    Real& operator=(const Real& other) {
        mpfr_set(v, other.v, MPFR_RNDN);
        return *this;
    }
};

// The exact moments of one interval: the Lagrange interpolant of the
// trajectory's samples (the phase the line through node 9 when `linear`;
// a component whose 20 samples are equal is that value), the total phase
// phase + modulation / 6.283185307179586, the mixture of the classified
// frames and levels of the bank's series, integrated against each slot's
// Bernstein lanes by 16-point Gauss-Legendre on every piece between the
// kinks of the mixture weights (times in (0, 1) of the interval).
class ExactInterval {
public:
    ExactInterval(const wavetable::testing::BankRecipe& recipe, const wavetable::WavetableMixturePlan& plan,
                  const CardinalPolynomial& polynomial, std::vector<double> kinks);

    // The moments at 128 bits, as exact rationals.
    std::array<std::array<mpq_class, 8>, 32> exact_moments();
    // The same, rounded to nearest.
    std::array<std::array<double, 8>, 32> moments();

private:
    void moment_sums(std::array<std::array<Real, 8>, 32>& sums);
    void component(std::size_t k, const Real& tau, Real& out);
    void wave(std::size_t level, std::size_t frame, const Real& c1, const Real& s1, Real& out);
    void mixture_at(std::size_t slot, const Real& s, Real& out);

    const wavetable::testing::BankRecipe& recipe_;
    const wavetable::WavetableMixturePlan& plan_;
    CardinalPolynomial polynomial_;
    std::vector<double> kinks_;
    std::array<Real, 20> weights_{};
    Real product_, diff_, term_, term2_, ch_, sh_;
};

// The cascade in exact rationals with the stored taps, fed one block at a
// time: half-band output n = 0.5 x[2n - 31] + sum over k of c_k (x[2n - 62
// + 2k] + x[2n - 2k]); final output after the block whose last final-stage
// input is f[m] = l_c f[m - 64] + sum over i of l_i (f[m - 128 + i] + f[m -
// i]); samples before the stream's start are 0.
class ExactCascade {
public:
    explicit ExactCascade(const DecimatorKernels& kernels) : kernels_(kernels) {}

    mpq_class push(const std::array<double, 32>& block);
    // The same for exact inputs.
    mpq_class push_exact(const std::array<mpq_class, 32>& block);

private:
    static mpq_class at(const std::vector<mpq_class>& x, std::int64_t t);
    const DecimatorKernels& kernels_;
    std::array<std::vector<mpq_class>, 4> stages_;
    std::vector<mpq_class> final_;
};

// n / d exactly.
mpq_class exact_ratio(std::int64_t n, std::int64_t d);

// The road after the moments, exactly: the prefilter's sub-sample t is the
// sum over ages i = 0..7 and lanes j of numerator(i, j) / 5040 x moment j of
// slot t - i of the whole stream (zero before it), the decimator reads the
// sub-samples 28 later (the dense alignment's zeros first), and the cascade
// gives one output per interval.
class ExactRoad {
public:
    explicit ExactRoad(const DecimatorKernels& kernels);

    // The next interval's 32 x 8 moments; the output sample's exact value.
    mpq_class push(const std::array<std::array<mpq_class, 8>, 32>& moments);

private:
    std::array<std::array<mpq_class, 8>, 8> weights_;
    std::vector<std::array<mpq_class, 8>> slots_;  // the whole moment stream
    std::vector<mpq_class> subsamples_;         // the whole prefiltered stream
    ExactCascade cascade_;
};

}  // namespace synth_core::phase_reconstruction::testing
