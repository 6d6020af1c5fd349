// Test support: banks from harmonic lists, their bounds derived in MPFR.
#include "support/wavetable_bank_builder.hpp"

#include <mpfr.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace synth_core::wavetable::testing {
namespace {

constexpr mpfr_prec_t builder_bits = 160;

struct BuilderReal {
    mpfr_t v;
    BuilderReal() { mpfr_init2(v, builder_bits); mpfr_set_zero(v, 1); }
    explicit BuilderReal(double x) : BuilderReal() { mpfr_set_d(v, x, MPFR_RNDN); }
    BuilderReal(const BuilderReal&) = delete;
    BuilderReal& operator=(const BuilderReal&) = delete;
    ~BuilderReal() { mpfr_clear(v); }
};

// 2 pi h.
void angular_rate(BuilderReal& out, std::uint64_t h) {
    mpfr_const_pi(out.v, MPFR_RNDN);
    mpfr_mul_ui(out.v, out.v, 2 * h, MPFR_RNDN);
}

// 2 |z_h|.
void twice_modulus(BuilderReal& out, const dsp_core::HarmonicCoefficient& z) {
    BuilderReal im(z.im);
    mpfr_set_d(out.v, z.re, MPFR_RNDN);
    mpfr_hypot(out.v, out.v, im.v, MPFR_RNDN);
    mpfr_mul_ui(out.v, out.v, 2, MPFR_RNDN);
}

// f^(k)(x) / k! into `out`: f^(k) = sum 2 (2 pi h)^k Re(z e^(i (2 pi h x + k pi / 2))).
void taylor_coefficient(BuilderReal& out, const HarmonicList& list, std::uint64_t limit, unsigned k, double x) {
    mpfr_set_zero(out.v, 1);
    BuilderReal w, angle, c, s, term, scale, quarter;
    mpfr_const_pi(quarter.v, MPFR_RNDN);
    mpfr_mul_ui(quarter.v, quarter.v, k, MPFR_RNDN);
    mpfr_div_ui(quarter.v, quarter.v, 2, MPFR_RNDN);
    const std::uint64_t count = std::min<std::uint64_t>(limit, list.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t h = i + 1;
        angular_rate(w, h);
        mpfr_mul_d(angle.v, w.v, x, MPFR_RNDN);
        mpfr_add(angle.v, angle.v, quarter.v, MPFR_RNDN);
        mpfr_sin_cos(s.v, c.v, angle.v, MPFR_RNDN);
        // Re((a + i b)(cos + i sin)) = a cos - b sin.
        mpfr_mul_d(term.v, c.v, list[i].re, MPFR_RNDN);
        mpfr_mul_d(s.v, s.v, list[i].im, MPFR_RNDN);
        mpfr_sub(term.v, term.v, s.v, MPFR_RNDN);
        mpfr_pow_ui(scale.v, w.v, k, MPFR_RNDN);
        mpfr_mul(term.v, term.v, scale.v, MPFR_RNDN);
        mpfr_mul_ui(term.v, term.v, 2, MPFR_RNDN);
        mpfr_add(out.v, out.v, term.v, MPFR_RNDN);
    }
    mpfr_fac_ui(scale.v, k, MPFR_RNDN);
    mpfr_div(out.v, out.v, scale.v, MPFR_RNDN);
}

// sum over h <= limit of 2 |z_h| (2 pi h)^k / k!, rounded up (the 160-bit
// sum's own error is far below one binary64 step).
double derivative_bound(const HarmonicList& list, std::uint64_t limit, unsigned k) {
    BuilderReal total, w, m, power, fact;
    const std::uint64_t count = std::min<std::uint64_t>(limit, list.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        angular_rate(w, i + 1);
        twice_modulus(m, list[i]);
        mpfr_pow_ui(power.v, w.v, k, MPFR_RNDU);
        mpfr_mul(m.v, m.v, power.v, MPFR_RNDU);
        mpfr_add(total.v, total.v, m.v, MPFR_RNDU);
    }
    mpfr_fac_ui(fact.v, k, MPFR_RNDD);
    mpfr_div(total.v, total.v, fact.v, MPFR_RNDU);
    return mpfr_get_d(total.v, MPFR_RNDU);
}

[[noreturn]] void builder_stop(const std::string& why) {
    std::fprintf(stderr, "test bank refused: %s\n", why.c_str());
    std::abort();
}

}  // namespace

double exact_taylor_coefficient(const HarmonicList& list, std::uint64_t limit, unsigned k, double x) {
    BuilderReal out;
    taylor_coefficient(out, list, limit, k, x);
    return mpfr_get_d(out.v, MPFR_RNDN);
}

BankParts build_test_bank_parts(const BankRecipe& recipe) {
    BankParts parts;
    const std::size_t level_count = recipe.harmonics.size();
    parts.gains = recipe.gains.empty() ? std::vector<double>(level_count, 1.0) : recipe.gains;
    WavetableReconstruction& data = parts.reconstruction;
    double magnitude = 0.0;
    double phase_coefficient = 0.0;
    double cell_error = 0.0;
    BuilderReal value;
    for (std::size_t l = 0; l < level_count; ++l) {
        const std::uint64_t limit = recipe.harmonics[l];
        const std::size_t n = recipe.lengths.at(l);
        WavetableLevel level;
        level.harmonics = limit;
        LevelReconstruction rows;
        rows.grid_harmonics = limit;
        for (const HarmonicList& list : recipe.frames) {
            const std::uint64_t kept = std::min<std::uint64_t>(limit, list.size());
            // Frames: f at x = i / n, rounded once to f32.
            std::vector<float> frame(n);
            for (std::size_t i = 0; i < n; ++i) {
                taylor_coefficient(value, list, kept, 0, static_cast<double>(i) / static_cast<double>(n));
                frame[i] = mpfr_get_flt(value.v, MPFR_RNDN);
            }
            level.frames.push_back(std::move(frame));
            FrameSeries series;
            series.coefficients.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept));
            for (unsigned k = 0; k < derivative_bound_count; ++k) {
                series.bounds[k] = derivative_bound(list, kept, k);
            }
            series.zero = series.bounds[0] == 0.0;
            // M and the phase coefficient: sum 2|z_h| and sum 2|z_h| 2 pi h
            // bound |f| and |f'| (= the read's change per turn).
            magnitude = std::max(magnitude, series.bounds[0]);
            phase_coefficient = std::max(phase_coefficient, series.bounds[1]);
            // Cell w: the degree-7 Taylor polynomial of f at w / n in
            // s = n x - w, c_k = f^(k)(w / n) / k! / n^k. Its error inside the
            // cell (s <= 1) is the Lagrange remainder, at most B_8 / n^8, plus
            // the rounding of each coefficient to binary64, at most 2^-53
            // |c_k| <= 2^-53 B_k / n^k; the sum is taken with a factor of two
            // on the rounding term and rounded up.
            std::vector<dsp_core::FrameCell> cells(n);
            for (std::size_t w = 0; w < n; ++w) {
                const double x = static_cast<double>(w) / static_cast<double>(n);
                for (unsigned k = 0; k < 8; ++k) {
                    taylor_coefficient(value, list, kept, k, x);
                    for (unsigned j = 0; j < k; ++j) {
                        mpfr_div_ui(value.v, value.v, n, MPFR_RNDN);
                    }
                    cells[w][k] = mpfr_get_d(value.v, MPFR_RNDN);
                }
            }
            BuilderReal bound, term, scale;
            mpfr_set_d(bound.v, series.bounds[8], MPFR_RNDU);
            mpfr_set_ui(scale.v, n, MPFR_RNDN);
            mpfr_pow_ui(scale.v, scale.v, 8, MPFR_RNDN);
            mpfr_div(bound.v, bound.v, scale.v, MPFR_RNDU);
            BuilderReal rounding;
            for (unsigned k = 0; k < 8; ++k) {
                mpfr_set_d(term.v, series.bounds[k], MPFR_RNDU);
                mpfr_set_ui(scale.v, n, MPFR_RNDN);
                mpfr_pow_ui(scale.v, scale.v, k, MPFR_RNDN);
                mpfr_div(term.v, term.v, scale.v, MPFR_RNDU);
                mpfr_add(rounding.v, rounding.v, term.v, MPFR_RNDU);
            }
            mpfr_mul_2si(rounding.v, rounding.v, -52, MPFR_RNDU);
            mpfr_add(bound.v, bound.v, rounding.v, MPFR_RNDU);
            cell_error = std::max(cell_error, mpfr_get_d(bound.v, MPFR_RNDU));
            rows.series.push_back(std::move(series));
            rows.grid.frames.push_back(cells);
            rows.cells.push_back(std::move(cells));
        }
        parts.levels.push_back(std::move(level));
        data.levels.push_back(std::move(rows));
    }
    // Fallbacks: every frame's values lie in [-M, M].
    for (LevelReconstruction& rows : data.levels) {
        rows.fallbacks.assign(rows.cells.size(), dsp_core::Enclosure{-magnitude, magnitude});
    }
    // Factor entries of the first level's harmonics: e_0 encloses 2 pi h,
    // e_n encloses (2 pi h)^2 / (n (n + 1)).
    const std::uint64_t first = level_count > 0 ? recipe.harmonics[0] : 0;
    data.factors.resize(first);
    BuilderReal lo, hi;
    for (std::uint64_t h = 1; h <= first; ++h) {
        for (unsigned e = 0; e < 24; ++e) {
            for (int side = 0; side < 2; ++side) {
                const mpfr_rnd_t mode = side == 0 ? MPFR_RNDD : MPFR_RNDU;
                BuilderReal& out = side == 0 ? lo : hi;
                mpfr_const_pi(out.v, mode);
                mpfr_mul_ui(out.v, out.v, 2 * h, mode);
                if (e > 0) {
                    mpfr_sqr(out.v, out.v, mode);
                    mpfr_div_ui(out.v, out.v, e * (e + 1), mode);
                }
            }
            data.factors[h - 1].e[e] = {mpfr_get_d(lo.v, MPFR_RNDD), mpfr_get_d(hi.v, MPFR_RNDU)};
        }
    }
    mpfr_const_pi(lo.v, MPFR_RNDD);
    mpfr_mul_ui(lo.v, lo.v, 2, MPFR_RNDD);
    mpfr_const_pi(hi.v, MPFR_RNDU);
    mpfr_mul_ui(hi.v, hi.v, 2, MPFR_RNDU);
    data.rotor_rate = {mpfr_get_d(lo.v, MPFR_RNDD), mpfr_get_d(hi.v, MPFR_RNDU)};
    // A read morphs between two frames (their difference is at most 2 M per
    // unit of morph) and is off by the cell error plus the f32 rounding of
    // the frames (at most 2^-24 M).
    data.errors.magnitude = magnitude;
    data.errors.phase = phase_coefficient;
    data.errors.position = std::nextafter(2.0 * magnitude, INFINITY);
    data.errors.cell = cell_error;
    data.errors.constant = std::nextafter(cell_error + std::ldexp(magnitude, -23), INFINITY);
    return parts;
}

std::shared_ptr<const WavetableBank> build_test_bank(const BankRecipe& recipe) {
    BankParts parts = build_test_bank_parts(recipe);
    auto bank = WavetableBank::create(std::move(parts.levels), std::move(parts.gains), std::move(parts.reconstruction));
    if (!bank) {
        builder_stop(bank.error().reason);
    }
    return *bank;
}

}  // namespace synth_core::wavetable::testing
