// The interval numerics the mixture integrator calls, under the names the
// integrator uses for them. Every name here is the numerics library's own
// function or record (nothing is computed a second time); the few wrappers
// only adapt argument forms:
//   periodic_cell_refinement          bernstein7_fourier_moments
//   periodic_cell_moments(_anchored)  periodic_cell_remainder(_anchored)
//   moment_tree_sum_range             node_moments_on_span
//   affine_moment_cell_wrapper        AffineMomentCell::evaluate_fast
//   AffineReaderContext               PhasePlanCache
// A PeriodicSeries' derivative bounds B_0..B_24 are its coefficient_bounds
// and its "zero" flag is `constant`; the Taylor batches take the phase
// enclosure's two ends.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "dsp_core/cauchy/bounds.hpp"
#include "dsp_core/cpu_features.hpp"
#include "dsp_core/enclosure.hpp"
#include "dsp_core/enclosure/packed.hpp"
#include "dsp_core/once_cell.hpp"
#include "dsp_core/periodic/affine_moments.hpp"
#include "dsp_core/periodic/cell_taylor.hpp"
#include "dsp_core/periodic/moment_tree.hpp"
#include "dsp_core/periodic/taylor.hpp"
#include "dsp_core/turn_proof/trig.hpp"

namespace synth_core::phase_reconstruction {

using dsp_core::Enclosure;
using dsp_core::OnceCell;
using dsp_core::packed_scale_accumulate;
using dsp_core::PeriodicSeries;
using dsp_core::simd_has_avx2;
using dsp_core::TaylorLane;

// The per-panel Cauchy context over the panel's phase series.
using AffineReaderContext = dsp_core::PhasePlanCache;

inline dsp_core::BernsteinFourierMoments periodic_cell_refinement(Enclosure omega, double tau) {
    return dsp_core::bernstein7_fourier_moments(omega, tau);
}

inline dsp_core::CellRemainder periodic_cell_moments(std::span<const Enclosure, 8> q,
                                                     std::span<const Enclosure, 20> increment,
                                                     std::span<const Enclosure> factors, std::size_t count,
                                                     double r) {
    return dsp_core::periodic_cell_remainder(q, increment, factors, count, r);
}

// The whole-slot results a slot's state carries: the Cauchy ratio powers and
// the cell remainder's ratio powers, always cleared together.
struct MixtureSlotCache {
    dsp_core::CauchyAnchor anchor{};
    dsp_core::RatioPowerCache ratio_powers{};

    void clear() {
        anchor = dsp_core::CauchyAnchor{};
        ratio_powers.clear();
    }
};

inline dsp_core::CellRemainder periodic_cell_moments_anchored(std::span<const Enclosure, 8> q,
                                                              std::span<const Enclosure, 20> increment,
                                                              std::span<const Enclosure> factors,
                                                              std::size_t count, double r, MixtureSlotCache& cache) {
    return dsp_core::periodic_cell_remainder_anchored(q, increment, factors, count, r, cache.ratio_powers);
}

inline std::optional<dsp_core::BernsteinMoments> moment_tree_sum_range(const dsp_core::BernsteinMoments& node,
                                                                       bool reversed, Enclosure t0, Enclosure t1) {
    return dsp_core::node_moments_on_span(node, reversed, t0, t1);
}

inline std::optional<dsp_core::BernsteinMoments> affine_moment_cell_wrapper(std::span<const double, 8> cell,
                                                                            double value_bound, double slope_bound,
                                                                            Enclosure u0, Enclosure u1,
                                                                            Enclosure t0, Enclosure t1) {
    return dsp_core::AffineMomentCell::evaluate_fast(cell, value_bound, slope_bound, {u0, u1, t0, t1});
}

// The Taylor batches about the phase enclosure (its two ends).
inline std::array<TaylorLane, 1> prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1> series, Enclosure phase) {
    return dsp_core::prepare_taylor_batch_x1(series, phase.lower, phase.upper);
}
inline std::array<TaylorLane, 2> prepare_taylor_batch_x2(std::span<const PeriodicSeries, 2> series, Enclosure phase) {
    return dsp_core::prepare_taylor_batch_x2(series, phase.lower, phase.upper);
}
inline std::array<TaylorLane, 3> prepare_taylor_batch_x3(std::span<const PeriodicSeries, 3> series, Enclosure phase) {
    return dsp_core::prepare_taylor_batch_x3(series, phase.lower, phase.upper);
}
inline std::array<TaylorLane, 4> prepare_taylor_batch_x4(std::span<const PeriodicSeries, 4> series, Enclosure phase) {
    return dsp_core::prepare_taylor_batch_x4(series, phase.lower, phase.upper);
}

}  // namespace synth_core::phase_reconstruction
