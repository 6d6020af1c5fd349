// Completion of a stable panel: the panel's classified mixture of one to
// four components is integrated by Taylor expansion of each waveform in
// phase, after a preflight that checks the remainder bounds against the
// panel's lane tolerances. Routes, cheapest first: the reader polynomial,
// a shift of derivative anchors prepared at the interval midpoint, a fresh
// preparation at the panel. Fixed-size records on the caller's stack only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/mixture/outcome.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel/expansion.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/lanes.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/slot_state.hpp"
#include "synth/wavetable/reconstruction/mixture/classify.hpp"

namespace synth_core::phase_reconstruction {

// One panel [begin, end] of slot `slot` whose mixture classifies.
struct StablePanel {
    const MixtureIntegrator* settings = nullptr;
    const wavetable::WavetableMixturePlan* plan = nullptr;
    const MixtureControlRecord* record = nullptr;
    std::uint64_t slot = 0;
    double begin = 0.0;
    double end = 1.0;
    LaneEnclosures weights{};
    LaneValues tolerances{};
    const wavetable::MixtureClassification* classification = nullptr;
};

// Done with the panel's eight moments; declined when the driver must bound
// the panel on its boundary route; failed with the panel in the record.
StepOutcome<LaneEnclosures> complete_stable_panel(const StablePanel& panel, DriverSlotState& state,
                                                  PhaseMixtureWork& work);

// The periodic Taylor lanes of the first `count` components at the phase,
// in one batch; lanes from `count` on are absent (all four for a count of 0
// or above 4). A missing component among the first `count` stops.
std::array<TaylorLane, 4> prepare_candidate_batches(const std::array<const PeriodicSeries*, 4>& components,
                                                    std::size_t count, Enclosure phase);

// The Cauchy context over the panel's channel 0 series, built once per
// panel; re-entry stops the program ("reentrant init").
struct PhasePlanCell {
    std::optional<AffineReaderContext> value;
    bool filling = false;
};
AffineReaderContext& phase_plan_get_or_init(PhasePlanCell& cell, const PanelExpansion& panel);

}  // namespace synth_core::phase_reconstruction
