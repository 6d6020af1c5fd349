// Bernstein moments of one wavetable cell read along an affine path: over
// the span [tau_s, tau_e] of the output interval the cell coordinate runs
// from x_s to x_e, and
//     m_k = integral from tau_s to tau_e of p(x(tau)) B_k(tau) dtau.
// Three routes: the enclosed 8-point Gauss rule (exact for the degree-14
// integrand), the closed form with the stored moment matrix for the whole
// interval, and a plain binary64 fast path widened by an a-priori bound.
// Absent results only, never errors. No allocation; the tables are built
// once per process and are read-only afterwards (any thread).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"
#include "dsp_core/periodic/moment_tree.hpp"

namespace dsp_core {

struct AffineMomentTables {
    // Row r (basis index), column j (power): integral of B_r(x) x^j on [0, 1].
    std::array<Enclosure, 64> monomial_moments{};
    std::array<Enclosure, 8> gauss8_nodes{};    // ascending, on [0, 1]
    std::array<Enclosure, 8> gauss8_weights{};  // halved, summing to 1

    static AffineMomentTables build();
    // The process's tables, built on first use (thread-safe).
    static const AffineMomentTables& shared();
};

// Row r of the monomial moments. r must be at most 7.
std::array<Enclosure, 8> monomial_moment_row(std::size_t r);

// One node's contribution to the eight sums:
//     acc[k] = acc[k] (+) (v (x) (point(C(7, k)) (x) (a[k] (x) b[7 - k]))).
// `packed` takes the four-wide form (the same bits; only where AVX2 exists).
void accumulate_bernstein_rows(bool packed, std::span<const Enclosure, 8> a, std::span<const Enclosure, 8> b,
                               std::span<Enclosure, 8> acc, Enclosure v);

struct AffineSpan {
    Enclosure x_start{};
    Enclosure x_end{};
    Enclosure t_start{};
    Enclosure t_end{};
};

struct AffineMomentCell {
    // `packed` selects the vector forms; pass simd_has_avx2().
    static std::optional<BernsteinMoments> evaluate(const AffineMomentTables& tables, std::span<const double, 8> c,
                                                    bool packed, const AffineSpan& span);
    // The Gauss route for all eight nodes through the packed kernels.
    static std::optional<BernsteinMoments> gauss8_packed(const AffineMomentTables& tables,
                                                         std::span<const double, 8> c, Enclosure x_start,
                                                         Enclosure dx, Enclosure t_start, Enclosure width);
    // Plain binary64 at the centres, widened by the bound built from
    // value_bound (V) and slope_bound (S) of the table's moment tree.
    static std::optional<BernsteinMoments> evaluate_fast(std::span<const double, 8> c, double value_bound,
                                                         double slope_bound, const AffineSpan& span);
};

// The allowances of the fast path for the four span enclosures.
struct FastMomentAllowances {
    double tx = 0.0;        // position tolerance of the cell coordinate
    double tt = 0.0;        // position tolerance of time
    double et = 0.0;        // error of the span's width
    double interval = 0.0;  // e - s, plain
};
std::array<Enclosure::CentreRadius, 4> centre_radius4(const AffineSpan& span);
double position_tolerance(double r);
FastMomentAllowances fast_moment_allowances(const std::array<Enclosure::CentreRadius, 4>& centres);
double fast_moments_error_bound(double v, double s, double tx, double tt, double et, double interval);

}  // namespace dsp_core
