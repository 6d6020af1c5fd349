// The stages of the mixture integrator's entry
// (MixtureIntegrator::integrate_interval): the trajectory checks, the
// affine pass and the general path that runs the driver over the 32 slots.
// Exposed for the tests; the entry is the only caller elsewhere.
#pragma once

#include <cstdint>
#include <expected>

#include "synth/phase_reconstruction/integration/controls/validated/steps.hpp"
#include "synth/phase_reconstruction/integration/mixture/outcome.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"
#include "synth/wavetable/bank.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::phase_reconstruction {

struct IntegrationContext {
    const wavetable::WavetableMixturePlan* plan = nullptr;
    const MixtureIntegrator* settings = nullptr;
    const CardinalPolynomial* trajectory = nullptr;
    PhaseMixtureWork* work = nullptr;
};

// Declined when the controls cannot be built or the frame's bounds are
// refused (the entry then reports InvalidTrajectory).
StepOutcome<IntervalMoments> integrate_interval_general(const CardinalBounds& bounds,
                                                        const wavetable::FrameSeries& first_frame,
                                                        const IntegrationContext& context);

// Every one of the 25 derivative bounds finite and not negative (-0.0 passes).
bool component_bounds_valid(const wavetable::FrameSeries& frame);

// The driver over slots 0..31 in order; each slot's `panels` gains the
// panels spent before this call over 32.
[[nodiscard]] std::expected<IntervalMoments, PhaseMixtureIntegrationError> integrate_slots(
    const MixtureControls& controls, const ChannelValueCells& channel1_values,
    const wavetable::FrameSeries& first_frame, bool packed_kernels, const IntegrationContext& context);

// Seeds the four empty caches: each channel's order-1 cells from its stored
// slopes and channel 1's order-0 cells from `channel1_values`; returns the
// views over them. A cell seeded twice stops the program.
ControlViews fill_slope_cells(IntervalControlCaches& caches, const MixtureControls& controls,
                              const ChannelValueCells& channel1_values);

}  // namespace synth_core::phase_reconstruction
