// The mixture integrator's entry and its general path.
#include "synth/phase_reconstruction/integration/mixture/integrator/integrator.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/driver.hpp"
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"

namespace synth_core::phase_reconstruction {

namespace {

// The general path's storage for one interval: the control caches and
// views, the interval-wide moment cell and the driver's slot state.
struct IntegrationWorkArea {
    // record keeps views over caches and a pointer to shared, so an area that was copied or moved
    // would still refer into the old one. It is therefore a plain local of integrate_slots and
    // stays in place until the last slot is done.
    IntervalControlCaches caches{};
    IntervalMomentCell shared{};
    MixtureControlRecord record{};
    DriverSlotState state{};
};

}  // namespace

// isfinite refuses NaN and both infinities, which leaves the comparison to refuse negative bounds.
// One bad bound makes integrate_interval_general decline.
bool component_bounds_valid(const wavetable::FrameSeries& frame) {
    return std::all_of(frame.bounds.begin(), frame.bounds.end(),
                       [](double b) { return std::isfinite(b) && b >= 0.0; });
}

ControlViews fill_slope_cells(IntervalControlCaches& caches, const MixtureControls& controls,
                              const ChannelValueCells& channel1_values) {
    return caches.bind(controls, &channel1_values);
}

std::expected<IntervalMoments, PhaseMixtureIntegrationError> integrate_slots(
    const MixtureControls& controls, const ChannelValueCells& channel1_values, const wavetable::FrameSeries&,
    bool packed_kernels, const IntegrationContext& context) {
    // The slots are filled directly inside the expected, and both returns name this one variable,
    // so the compiler may build the large record in the caller's storage without a copy.
    std::expected<IntervalMoments, PhaseMixtureIntegrationError> result{std::in_place};
    IntegrationWorkArea area;
    area.record.controls = fill_slope_cells(area.caches, controls, channel1_values);
    area.record.shared_cell = &area.shared;
    area.record.packed_kernels = packed_kernels;
    // The reference is taken once, at slot 16, the first of the upper half of the 32 slots, and
    // before the loop because the slots share this state. Only the lower end of the enclosure is
    // kept, as a plain point. When no value comes back, reference_value keeps its default.
    if (const auto middle = slot_values_ch01(area.record.controls, 16, 0.0, 0.0, 1.0)) {
        area.state.reference_value = Enclosure::point((*middle)[0].lower);
    }
    area.state.slot_cache.clear();
    PhaseMixtureWork& work = *context.work;
    // Read before the loop, since the driver is handed the same work record. The division drops
    // the remainder: with 70 earlier panels each slot gains 2, which accounts for 64 of them.
    const std::uint32_t earlier = work.candidate_panels / 32;
    const SlotDriverInputs inputs{context.settings, context.plan, &area.record, context.trajectory};
    for (std::uint64_t slot = 0; slot < mixture_slot_count; ++slot) {
        auto moments = integrate_slot(inputs, slot, work, area.state);
        // The first slot that fails ends the interval, and its error replaces the moments already
        // stored for lower slots.
        if (!moments) {
            result = std::unexpected(moments.error());
            return result;
        }
        moments->panels += earlier;
        result->slots[slot] = *moments;
    }
    result->candidate_panels = work.candidate_panels;
    return result;
}

StepOutcome<IntervalMoments> integrate_interval_general(const CardinalBounds& bounds,
                                                        const wavetable::FrameSeries& first_frame,
                                                        const IntegrationContext& context) {
    const auto controls = mixture_step(bounds);
    if (!controls || !component_bounds_valid(first_frame)) {
        return StepOutcome<IntervalMoments>::declined();
    }
    // These cells start empty and go first to the affine pass, then to integrate_slots, which
    // seeds its caches from whatever they hold by then. Swapping the two steps would change what
    // the general path starts with.
    ChannelValueCells channel1_values{};
    const AffineContext affine{context.plan, &*controls, &channel1_values, context.settings};
    auto pass = integrate_affine_interval(affine, *context.trajectory, 0, mixture_slot_count, *context.work);
    // Only a declined pass goes on to the slots. A failed one is returned at once, just like a
    // finished one.
    if (!pass.is_declined()) {
        return pass;
    }
    auto slots = integrate_slots(*controls, channel1_values, first_frame, context.settings->packed_kernels(),
                                 context);
    if (!slots) {
        return StepOutcome<IntervalMoments>::failed(slots.error());
    }
    return StepOutcome<IntervalMoments>::done(std::move(*slots));
}

std::expected<IntervalMoments, PhaseMixtureIntegrationError> MixtureIntegrator::integrate_interval(
    const MixtureIntegrator& settings, const CardinalPolynomial& trajectory,
    const wavetable::WavetableMixturePlan& plan, PhaseMixtureWork& work) {
    // Cleared ahead of the trajectory check, so a refused trajectory also leaves zero counts and
    // not those of an earlier call.
    work = PhaseMixtureWork{};
    const auto invalid = PhaseMixtureIntegrationError::whole_interval(PhaseMixtureFailure::InvalidTrajectory);
    const auto bounds = cardinal_bounds(trajectory);
    if (!bounds) {
        return std::unexpected(invalid);
    }
    const auto& levels = plan.bank()->reconstruction().levels;
    pcm_core::require(!levels.empty() && !levels.front().series.empty(),
                      "a mixture bank has a level with a frame");
    const IntegrationContext context{&plan, &settings, &trajectory, &work};
    auto outcome = integrate_interval_general(*bounds, levels.front().series.front(), context);
    // Both other outcomes must be dealt with before value(), because std::get throws when the
    // variant holds another alternative.
    if (outcome.is_declined()) {
        return std::unexpected(invalid);
    }
    if (outcome.is_failed()) {
        return std::unexpected(outcome.error());
    }
    return std::move(outcome.value());
}

}  // namespace synth_core::phase_reconstruction
