// The affine pass: an output interval whose phase moves at a constant rate
// while every other control stays constant is integrated in one sweep,
// through the table's reader cells or the components' harmonic series,
// instead of panel by panel.
#pragma once

#include <cstdint>

#include "synth/phase_reconstruction/integration/controls/validated/steps.hpp"
#include "synth/phase_reconstruction/integration/mixture/outcome.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::phase_reconstruction {

// What the integrator's entry hands the pass. The pass may fill channel 1's
// value cells; the general path then reuses them.
struct AffineContext {
    const wavetable::WavetableMixturePlan* plan = nullptr;
    const MixtureControls* controls = nullptr;
    ChannelValueCells* channel1_values = nullptr;
    const MixtureIntegrator* settings = nullptr;
};

// Slots [a, b) of the interval; declined when the interval is not affine
// or the pass cannot prove its moments.
StepOutcome<IntervalMoments> integrate_affine_interval(const AffineContext& context,
                                                       const CardinalPolynomial& trajectory, std::uint64_t a,
                                                       std::uint64_t b, PhaseMixtureWork& work);

}  // namespace synth_core::phase_reconstruction
