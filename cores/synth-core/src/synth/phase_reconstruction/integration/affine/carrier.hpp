// The affine pass: an output interval whose phase moves at a constant rate
// while every other control stays constant is integrated in one sweep,
// through the table's reader cells or the components' harmonic series,
// instead of panel by panel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/controls/validated/steps.hpp"
#include "synth/phase_reconstruction/integration/mixture/outcome.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/lanes.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"
#include "synth/wavetable/reconstruction/mixture/classify.hpp"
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

// The three tolerances when all are above 0.
std::optional<MixtureTolerances> derived_tolerances(const MixtureIntegrator& settings);

// One mixture component of the plan's bank with its constant gain
// (amplitude x frame weight x level weight).
struct CarrierComponent {
    const wavetable::FrameSeries* component = nullptr;
    Enclosure gain{};
};

struct CarrierComponents {
    std::array<CarrierComponent, 4> entries{};
    std::uint64_t count = 0;
};

// The lanes of all 32 slots, slot-major; slots outside the range stay
// exactly zero.
using AffineSeriesLanes = std::array<LaneEnclosures, mixture_slot_count>;

// The affine phase and the constant controls of one interval.
struct AffineCarrier {
    Enclosure phase{};       // turns at the start of the interval, modulation included
    double increment = 0.0;  // turns per output sample
    double amplitude = 0.0;
    double position = 0.0;
    double frequency = 0.0;

    // The components' gains, counting the component budget; zero-B_0
    // components are skipped (and counted). Declined for a gain that is not
    // finite.
    static StepOutcome<CarrierComponents> component_gains(const wavetable::WavetableMixturePlan& plan,
                                                          std::uint32_t component_budget,
                                                          const wavetable::MixtureClassification& classification,
                                                          const AffineCarrier& carrier, std::uint64_t a,
                                                          PhaseMixtureWork& work);
    // The pointwise error allowance of reading the classified mixture with
    // the interval's amplitude.
    static std::optional<double> error_allowance(const AffineContext& context,
                                                 const wavetable::MixtureClassification& classification);
    // The lanes of slots [a, b) from the components' harmonic series in
    // closed form, each lane integral within a series tolerance derived
    // from `tolerance`.
    static StepOutcome<AffineSeriesLanes> integrate_series(const wavetable::WavetableMixturePlan& plan,
                                                           const AffineCarrier& carrier,
                                                           const CarrierComponents& components, std::uint64_t a,
                                                           std::uint64_t b, double tolerance,
                                                           PhaseMixtureWork& work);
    // Slots [a, b) widened by e and checked against `tolerance`.
    static StepOutcome<IntervalMoments> finish_slots(const AffineSeriesLanes& lanes, std::uint64_t a,
                                                     std::uint64_t b, double tolerance, Enclosure e,
                                                     PhaseMixtureWork& work);
};

// amplitude x frame weight x level weight (the weights' intercepts), with
// zero-skipping products.
Enclosure affine_component_gain(double amplitude, const wavetable::ClassifiedComponent& component);

// Channel 1 over slot a, fraction [b, c], on its value cells (filled on
// first use).
std::optional<Enclosure> slot_value_ch1_cells(const MixtureControls& controls, ChannelValueCells& cells,
                                              std::uint64_t slot, double b, double c);

struct ComplexPair {
    Enclosure re{};
    Enclosure im{};
};
// (a + ib)(c + id) with zero-skipping products, difference and sum.
ComplexPair complex_mul_enclosure(ComplexPair x, ComplexPair y);

// The zero-skipping sum of e with each lane.
LaneEnclosures widen_lanes(const LaneEnclosures& lanes, Enclosure e);

}  // namespace synth_core::phase_reconstruction
