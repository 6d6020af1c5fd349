// The mixture integration driver.
#include "synth/phase_reconstruction/integration/mixture/partition/panel/driver.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/integration/mixture/completion/candidates/completion.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/admission.hpp"
#include "synth/wavetable/reconstruction/reads/enclosure.hpp"

namespace synth_core::phase_reconstruction {

// Each bisection overwrites the top and pushes one panel, so a stack whose top is at depth d holds
// at most d + 1 entries. The check comes before the write, so an overfull stack stops here and not
// past the end of the array.
void PanelStack::push(const CandidatePanel& panel) {
    pcm_core::require(length_ < entries_.size(), "the panel stack holds at most 53 panels");
    entries_[length_++] = panel;
}

bool bisect_top(PanelStack& stack) {
    CandidatePanel& panel = stack.top();
    const double b = panel.begin;
    const double e = panel.end;
    // Halving each end before adding keeps the sum in range. For [0, 1] at depth 0, m is 0.5, the
    // top becomes [0.5, 1] at depth 1, and [0, 0.5] at depth 1 goes above it.
    const double m = e * 0.5 + b * 0.5;
    // When b and e are equal or adjacent doubles, no double lies strictly between them. Returning
    // before any write leaves the panel whole for the caller's error report.
    if (m <= b || m >= e) {
        return false;
    }
    const auto depth = static_cast<std::uint8_t>(panel.depth + 1);
    // The right half takes the old place and the left half goes on top, so the slot is worked from
    // left to right. `panel` refers into the stack, which is why b and e were copied first.
    panel = {m, e, depth};
    stack.push({b, m, depth});
    return true;
}

namespace {

bool both_ends_finite(Enclosure x) { return std::isfinite(x.lower) && std::isfinite(x.upper); }

// A slot fraction the hull can read: finite, not negative (-0.0 passes),
// at most 1.
bool fraction_readable(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

// Degree 0 and a point coefficient.
bool exact_constant(const ChannelProducts& channel) {
    const Enclosure c0 = (*channel.controls)[0];
    return channel.degree == 0 && c0.lower == c0.upper;
}

// Works through one slot. The top of `stack_` is the panel in hand, `sums_` holds the moments of
// the panels already accepted, and `ledger_` holds what the hull route has spent. Accepted panels
// and those still on the stack together cover the slot without overlap.
class SlotDriver {
public:
    SlotDriver(const SlotDriverInputs& inputs, std::uint64_t slot, PhaseMixtureWork& work, DriverSlotState& state)
        : in_(inputs), slot_(slot), work_(work), state_(state) {}

    std::expected<SlotMoments, PhaseMixtureIntegrationError> run();

private:
    enum class Next : std::uint8_t { Accepted, Bisect, Failed };

    PhaseMixtureIntegrationError failure(PhaseMixtureFailure kind, double b, double e) const {
        return {kind, slot_, b, e, work_};
    }
    Next boundary_route(const CandidatePanel& panel, const LaneEnclosures& weights);
    Next unreadable(const CandidatePanel& panel);
    Next bisect(const CandidatePanel& panel);
    // Adds the panel's moments and removes it in one step, so no panel is counted twice. After the
    // pop a caller's reference no longer names a live panel.
    void accept(const LaneEnclosures& moments) {
        for (std::size_t k = 0; k < mixture_lane_count; ++k) {
            sums_[k] = Enclosure::add(sums_[k], moments[k]);
        }
        stack_.pop();
    }

    const SlotDriverInputs& in_;
    std::uint64_t slot_;
    PhaseMixtureWork& work_;
    DriverSlotState& state_;
    PanelStack stack_{};
    LaneEnclosures sums_{};
    PartitionPanel ledger_{};
    PhaseMixtureIntegrationError error_{};
};

// A shorter panel may give a hull that can be read, so the answer is to bisect until the depth
// limit turns it into an error. Bisect is only a request here; run() does the cutting.
SlotDriver::Next SlotDriver::unreadable(const CandidatePanel& panel) {
    if (panel.depth >= in_.settings->max_depth()) {
        error_ = failure(PhaseMixtureFailure::NonfiniteEnclosure, panel.begin, panel.end);
        return Next::Failed;
    }
    return Next::Bisect;
}

SlotDriver::Next SlotDriver::boundary_route(const CandidatePanel& panel, const LaneEnclosures& weights) {
    const MixtureIntegrator& settings = *in_.settings;
    // Component attempts and hull calls draw on one shared budget. The cast makes the addition 64
    // bits wide.
    const std::uint64_t spent = static_cast<std::uint64_t>(work_.component_attempts) + work_.reader_hull_calls;
    if (spent >= settings.component_budget()) {
        error_ = failure(PhaseMixtureFailure::ComponentBudgetExceeded, panel.begin, panel.end);
        return Next::Failed;
    }
    // Counted before the input checks, so a panel that proves unreadable still uses up budget.
    work_.reader_hull_calls += 1;
    const double b = panel.begin;
    const double e = panel.end;
    if (slot_ > 31 || !fraction_readable(b) || !fraction_readable(e) || e < b) {
        return unreadable(panel);
    }
    // Maps the slot fractions to interval time, (slot + [b, e]) / 32. For slot 5 and [0.5, 1] this
    // is [5.5, 6] / 32, about [0.171875, 0.1875]. The clamp removes any outward rounding past the
    // ends, as at slot 31 with e = 1.
    const Enclosure time = Enclosure::clamp_into(
        Enclosure::div(Enclosure::add(Enclosure::point(static_cast<double>(slot_)), Enclosure{b, e}),
                       Enclosure{32.0, 32.0}),
        0.0, 1.0);
    const TrajectoryPoint point = evaluate_point(*in_.trajectory, time);
    const Enclosure phase = point[4];
    const Enclosure frequency = point[5];
    const Enclosure amplitude = point[6];
    const Enclosure position = point[7];
    const wavetable::WavetableMixturePlan& plan = *in_.plan;
    const auto hull = wavetable::mixture_read_enclosure(wavetable::MixtureReaderContext::of(*plan.bank()), phase,
                                                        position, frequency, plan.rate());
    if (!hull) {
        return unreadable(panel);
    }
    // `g` bounds the read times the amplitude over the whole panel, so g times the integral of a
    // lane's weight bounds that lane's moment. Non-finite lanes leave before the ledger sees them.
    const Enclosure g = Enclosure::mul(*hull, amplitude);
    LaneEnclosures contributions{};
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        contributions[k] = Enclosure::mul(g, weights[k]);
        if (!both_ends_finite(contributions[k])) {
            return unreadable(panel);
        }
    }
    // A true answer has already charged the ledger, so the panel must be accepted at once. A
    // refusal costs nothing, and the halves can be offered later with smaller weights.
    if (admit_mixture_component(ledger_, contributions)) {
        work_.boundary_admitted_panels += 1;
        accept(contributions);
        return Next::Accepted;
    }
    // At full depth the refusal becomes an error. Its kind tells whether the slot had used up its
    // number of hull panels or still had places but the contributions did not fit.
    if (panel.depth >= settings.max_depth()) {
        const auto kind = ledger_.admitted >= ledger_.limit ? PhaseMixtureFailure::BoundaryBudgetExceeded
                                                            : PhaseMixtureFailure::DepthLimit;
        error_ = failure(kind, b, e);
        return Next::Failed;
    }
    return Next::Bisect;
}

SlotDriver::Next SlotDriver::bisect(const CandidatePanel& panel) {
    // A failed bisection changes nothing, so `panel`, a reference to the top, still holds the ends
    // to report. After a successful one it names the right half.
    if (!bisect_top(stack_)) {
        error_ = failure(PhaseMixtureFailure::PrecisionFloor, panel.begin, panel.end);
        return Next::Failed;
    }
    return Next::Bisect;
}

// Each turn takes the top panel, tries the stable route when the panel can be classified, falls
// back to the hull route, and bisects if neither accepts it. The loop ends when the stack is empty
// or at the first failure.
std::expected<SlotMoments, PhaseMixtureIntegrationError> SlotDriver::run() {
    const MixtureIntegrator& settings = *in_.settings;
    const ControlViews& views = in_.record->controls;
    const std::uint32_t first = work_.candidate_panels;
    const MixtureTolerances tol = settings.tolerances();
    // Written as a negated comparison so that a NaN tolerance is refused along with zero and
    // negative ones.
    if (!(tol.panel > 0.0) || !(tol.boundary > 0.0) || !(tol.per_boundary_panel > 0.0)) {
        return std::unexpected(failure(PhaseMixtureFailure::AccuracyNotMet, 0.0, 1.0));
    }
    const double frequency_radius = views.value_bounds[2].upper;
    // With an unusable radius no panel is classified, and the whole slot goes through the hull
    // route.
    const bool frequency_radius_valid = std::isfinite(frequency_radius) && frequency_radius >= 0.0;
    ledger_.boundary = tol.boundary;
    ledger_.per_panel = tol.per_boundary_panel;
    ledger_.limit = settings.boundary_budget();

    const ChannelProducts& frequency_channel = views.channels[2];
    const ChannelProducts& position_channel = views.channels[3];
    const bool position_is_point = exact_constant(position_channel);
    const bool frequency_is_point = exact_constant(frequency_channel);
    // The lower end of control 0 is the channel's constant value only when the matching point flag
    // is true, so value and flag must be passed on together.
    const double position_value = (*position_channel.controls)[0].lower;
    const double frequency_value = (*frequency_channel.controls)[0].lower;

    while (!stack_.empty()) {
        CandidatePanel& panel = stack_.top();
        const double b = panel.begin;
        const double e = panel.end;
        // Tested before counting, so the panel that would exceed the budget is never evaluated.
        if (work_.candidate_panels >= settings.panel_budget()) {
            return std::unexpected(failure(PhaseMixtureFailure::WorkBudgetExceeded, b, e));
        }
        work_.candidate_panels += 1;
        const LaneEnclosures weights = bernstein_panel_integrals(b, e);
        LaneValues tolerances{};
        for (std::size_t k = 0; k < mixture_lane_count; ++k) {
            // Gives each lane a share of the panel tolerance in proportion to its weight. The
            // whole slot has weight 1/8 and gets just under tol.panel; as the weights of disjoint
            // panels add up to 1/8, their shares add up to no more than about tol.panel.
            tolerances[k] = scaled_interval_lower_bound(weights[k], tol.panel);
        }

        bool stable_tried = false;
        std::optional<LaneEnclosures> completed;
        const auto values = slot_values_ch23(views, slot_, b, e);
        if (values && frequency_radius_valid) {
            const Enclosure frequency = (*values)[0];
            const Enclosure widened = Enclosure::add(frequency, Enclosure{-frequency_radius, frequency_radius});
            const auto classification =
                wavetable::classify_mixture(*in_.plan, position_is_point, frequency_is_point, (*values)[1],
                                            frequency, widened, position_value, frequency_value);
            if (classification) {
                stable_tried = true;
                work_.stable_panels += 1;
                // Holds the address of the local `classification`, so it must not be kept beyond
                // this block.
                const StablePanel stable{&settings, in_.plan, in_.record, slot_, b,
                                         e,         weights,  tolerances, &*classification};
                auto outcome = complete_stable_panel(stable, state_, work_);
                if (outcome.is_failed()) {
                    return std::unexpected(outcome.error());
                }
                // An outcome that is neither failed nor done leaves `completed` empty, and the
                // panel goes on to the hull route.
                if (outcome.is_done()) {
                    completed = outcome.value();
                }
            }
        }
        // Counts panels that could not be classified, not panels paid by the hull. One that was
        // tried as stable and then admitted by the hull raises stable_panels and
        // boundary_admitted_panels instead.
        if (!stable_tried) {
            work_.boundary_panels += 1;
        }
        if (completed) {
            const LaneValues radii = panel_midpoint_forms(*completed);
            bool fits = true;
            for (std::size_t k = 0; k < mixture_lane_count && fits; ++k) {
                // A NaN radius fails the comparison, so it counts as not fitting.
                fits = both_ends_finite((*completed)[k]) && radii[k] <= tolerances[k];
            }
            if (fits) {
                accept(*completed);
                continue;
            }
        }
        Next next = boundary_route(panel, weights);
        if (next == Next::Bisect) {
            next = bisect(panel);
        }
        if (next == Next::Failed) {
            return std::unexpected(error_);
        }
    }

    SlotMoments out;
    out.moments = sums_;
    out.radii = panel_midpoint_forms(sums_);
    // The panel tests bound each part; this one tests the accumulated sums, rounding included,
    // against the overall tolerance. A failure concerns the whole slot, hence the range 0 to 1.
    if (!std::all_of(out.radii.begin(), out.radii.end(),
                     [&](double r) { return std::isfinite(r) && r <= settings.tolerance(); })) {
        return std::unexpected(failure(PhaseMixtureFailure::AccuracyNotMet, 0.0, 1.0));
    }
    out.midpoints = panel_midpoints(sums_);
    if (!FiniteCell4::from_enclosures(out.midpoints)) {
        return std::unexpected(failure(PhaseMixtureFailure::NonfiniteEnclosure, 0.0, 1.0));
    }
    // The counter runs on across calls that share `work`, so the value at entry is subtracted.
    out.panels = work_.candidate_panels - first;
    return out;
}

}  // namespace

// Stack, sums and ledger are new for each call, while `work` and `state` carry over to the next
// slot.
std::expected<SlotMoments, PhaseMixtureIntegrationError> integrate_slot(const SlotDriverInputs& inputs,
                                                                       std::uint64_t slot, PhaseMixtureWork& work,
                                                                       DriverSlotState& state) {
    SlotDriver driver(inputs, slot, work, state);
    return driver.run();
}

}  // namespace synth_core::phase_reconstruction
