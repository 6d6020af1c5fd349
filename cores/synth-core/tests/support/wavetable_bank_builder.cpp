// Test support: banks from harmonic lists, their bounds derived in MPFR.
#include "support/wavetable_bank_builder.hpp"

#include <mpfr.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "support/mpfr_turn.hpp"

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

// Every cell of a frame of n samples from the list truncated at `kept`
// harmonics: cell w holds the degree-7 Taylor coefficients of f at w / n in
// s = n x - w, c_k = f^(k)(w / n) / k! / n^k, each rounded to nearest from
// 160 bits, and `samples` f(w / n) rounded once to f32. With u_h = z_h e^(2
// pi i h w / n) (powers of e^(2 pi i w / n)), f^(k) / k! / n^k = sum over h
// of 2 (2 pi h / n)^k / k! Re(u_h i^k).
void taylor_cells(const HarmonicList& list, std::uint64_t kept, std::size_t n, std::vector<dsp_core::FrameCell>& cells,
                  std::vector<float>& samples) {
    std::vector<std::array<BuilderReal, 8>> scales(kept);
    for (std::uint64_t i = 0; i < kept; ++i) {
        BuilderReal w, power, fact;
        angular_rate(w, i + 1);
        mpfr_div_ui(w.v, w.v, n, MPFR_RNDN);
        for (unsigned k = 0; k < 8; ++k) {
            mpfr_pow_ui(power.v, w.v, k, MPFR_RNDN);
            mpfr_fac_ui(fact.v, k, MPFR_RNDN);
            mpfr_div(scales[i][k].v, power.v, fact.v, MPFR_RNDN);
            mpfr_mul_ui(scales[i][k].v, scales[i][k].v, 2, MPFR_RNDN);
        }
    }
    cells.assign(n, dsp_core::FrameCell{});
    samples.assign(n, 0.0f);
    std::array<BuilderReal, 8> sums;
    BuilderReal angle, c1, s1, c, s, next, re, im, part;
    for (std::size_t w = 0; w < n; ++w) {
        angular_rate(angle, 1);
        mpfr_mul_ui(angle.v, angle.v, w, MPFR_RNDN);
        mpfr_div_ui(angle.v, angle.v, n, MPFR_RNDN);
        mpfr_sin_cos(s1.v, c1.v, angle.v, MPFR_RNDN);
        mpfr_set(c.v, c1.v, MPFR_RNDN);
        mpfr_set(s.v, s1.v, MPFR_RNDN);
        for (auto& sum : sums) mpfr_set_zero(sum.v, 1);
        for (std::uint64_t i = 0; i < kept; ++i) {
            // u = (a + i b)(c + i s).
            mpfr_mul_d(re.v, c.v, list[i].re, MPFR_RNDN);
            mpfr_mul_d(part.v, s.v, list[i].im, MPFR_RNDN);
            mpfr_sub(re.v, re.v, part.v, MPFR_RNDN);
            mpfr_mul_d(im.v, s.v, list[i].re, MPFR_RNDN);
            mpfr_mul_d(part.v, c.v, list[i].im, MPFR_RNDN);
            mpfr_add(im.v, im.v, part.v, MPFR_RNDN);
            for (unsigned k = 0; k < 8; ++k) {
                // Re(u i^k): Re u, -Im u, -Re u, Im u.
                mpfr_mul(part.v, k % 2 == 0 ? re.v : im.v, scales[i][k].v, MPFR_RNDN);
                if (k % 4 == 1 || k % 4 == 2) {
                    mpfr_sub(sums[k].v, sums[k].v, part.v, MPFR_RNDN);
                } else {
                    mpfr_add(sums[k].v, sums[k].v, part.v, MPFR_RNDN);
                }
            }
            // The next harmonic's turn.
            synth_core::mpfr_test::mpfr_turn(c.v, s.v, c1.v, s1.v, next.v, part.v);
        }
        for (unsigned k = 0; k < 8; ++k) {
            cells[w][k] = mpfr_get_d(sums[k].v, MPFR_RNDN);
        }
        samples[w] = mpfr_get_flt(sums[0].v, MPFR_RNDN);
    }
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

// The moments of a block of `count` cells from `first`, per unit width of
// the block's coordinate u: m_i = integral over [0, 1] of g(u) B_i(u) du,
// B_i(u) = C(7, i) u^i (1 - u)^(7 - i), where g is cell first + w in
// s = count u - w. Cell w contributes (1 / count) x the integral over
// s in [0, 1] of P_w(s) B_i((w + s) / count): the product is a degree-14
// polynomial in s, integrated exactly at 160 bits; each end is then rounded
// outward and moved one more binary64 step out.
dsp_core::BernsteinMoments block_moments(const std::vector<dsp_core::FrameCell>& cells, std::size_t first,
                                         std::size_t count) {
    static constexpr unsigned binomial[8] = {1, 7, 21, 35, 35, 21, 7, 1};
    dsp_core::BernsteinMoments node;
    std::vector<BuilderReal> q(15), product(15);
    BuilderReal total, term, a, b, scratch;
    for (unsigned i = 0; i < 8; ++i) {
        mpfr_set_zero(total.v, 1);
        for (std::size_t w = 0; w < count; ++w) {
            // q(s) = C(7, i) ((w + s) / L)^i ((L - w - s) / L)^(7 - i), lowest first.
            for (auto& c : q) mpfr_set_zero(c.v, 1);
            mpfr_set_ui(q[0].v, binomial[i], MPFR_RNDN);
            std::size_t degree = 0;
            for (unsigned f = 0; f < 7; ++f) {
                // factor = a + b s.
                if (f < i) {
                    mpfr_set_ui(a.v, w, MPFR_RNDN);
                    mpfr_set_ui(b.v, 1, MPFR_RNDN);
                } else {
                    mpfr_set_ui(a.v, count - w, MPFR_RNDN);
                    mpfr_set_si(b.v, -1, MPFR_RNDN);
                }
                mpfr_div_ui(a.v, a.v, count, MPFR_RNDN);
                mpfr_div_ui(b.v, b.v, count, MPFR_RNDN);
                for (std::size_t d = degree + 1; d-- > 0;) {
                    mpfr_mul(scratch.v, q[d].v, b.v, MPFR_RNDN);
                    mpfr_add(q[d + 1].v, q[d + 1].v, scratch.v, MPFR_RNDN);
                    mpfr_mul(q[d].v, q[d].v, a.v, MPFR_RNDN);
                }
                ++degree;
            }
            for (auto& c : product) mpfr_set_zero(c.v, 1);
            const dsp_core::FrameCell& cell = cells[first + w];
            for (std::size_t j = 0; j < 8; ++j) {
                for (std::size_t d = 0; d <= 7; ++d) {
                    mpfr_mul_d(scratch.v, q[d].v, cell[j], MPFR_RNDN);
                    mpfr_add(product[j + d].v, product[j + d].v, scratch.v, MPFR_RNDN);
                }
            }
            for (std::size_t n = 0; n < product.size(); ++n) {
                mpfr_div_ui(term.v, product[n].v, n + 1, MPFR_RNDN);
                mpfr_add(total.v, total.v, term.v, MPFR_RNDN);
            }
        }
        mpfr_div_ui(total.v, total.v, count, MPFR_RNDN);
        node.entries[i] = {dsp_core::step_down(mpfr_get_d(total.v, MPFR_RNDD)),
                           dsp_core::step_up(mpfr_get_d(total.v, MPFR_RNDU))};
    }
    return node;
}

// The frame's tree in heap order (root 0) and its two bounds: the largest
// cell sums of |c_j| (bounds the cell's value on [0, 1]) and of j |c_j|
// (bounds its slope), rounded up.
FrameReader frame_reader(const std::vector<dsp_core::FrameCell>& cells) {
    FrameReader reader;
    reader.cells = cells.size();
    reader.nodes.resize(2 * (cells.size() / 8) - 1);
    for (std::size_t block = 8; block <= cells.size(); block *= 2) {
        const std::size_t blocks = cells.size() / block;
        for (std::size_t k = 0; k < blocks; ++k) {
            reader.nodes[blocks - 1 + k] = block_moments(cells, k * block, block);
        }
    }
    BuilderReal value, slope, v, s, term;
    for (const dsp_core::FrameCell& cell : cells) {
        mpfr_set_zero(v.v, 1);
        mpfr_set_zero(s.v, 1);
        for (std::size_t j = 0; j < 8; ++j) {
            mpfr_set_d(term.v, std::abs(cell[j]), MPFR_RNDU);
            mpfr_add(v.v, v.v, term.v, MPFR_RNDU);
            mpfr_mul_ui(term.v, term.v, j, MPFR_RNDU);
            mpfr_add(s.v, s.v, term.v, MPFR_RNDU);
        }
        mpfr_max(value.v, value.v, v.v, MPFR_RNDU);
        mpfr_max(slope.v, slope.v, s.v, MPFR_RNDU);
    }
    reader.quadrature = {mpfr_get_d(value.v, MPFR_RNDU), mpfr_get_d(slope.v, MPFR_RNDU)};
    return reader;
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
    for (std::size_t l = 0; l < level_count; ++l) {
        const std::uint64_t limit = recipe.harmonics[l];
        const std::size_t n = recipe.lengths.at(l);
        WavetableLevel level;
        level.harmonics = limit;
        LevelReconstruction rows;
        rows.grid_harmonics = limit;
        for (const HarmonicList& list : recipe.frames) {
            const std::uint64_t kept = std::min<std::uint64_t>(limit, list.size());
            // Frames: f at x = i / n, rounded once to f32; the cells below.
            std::vector<float> frame;
            std::vector<dsp_core::FrameCell> cells;
            taylor_cells(list, kept, n, cells, frame);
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
    if (recipe.moment_trees && !data.levels.empty()) {
        LevelReconstruction& first_level = data.levels.front();
        for (const auto& cells : first_level.cells) {
            first_level.readers.push_back(frame_reader(cells));
        }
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
