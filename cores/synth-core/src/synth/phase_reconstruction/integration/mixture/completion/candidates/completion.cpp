// Stable panel completion and the slot state's component views.
#include "synth/phase_reconstruction/integration/mixture/completion/candidates/completion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry.hpp"

namespace synth_core::phase_reconstruction {

// Lane j of the result belongs to components[j]; lanes from count on keep their default value. A
// count of 0 or above 4 gives only default lanes, while a null component inside the count stops
// the program.
std::array<TaylorLane, 4> prepare_candidate_batches(const std::array<const PeriodicSeries*, 4>& components,
                                                    std::size_t count, Enclosure phase) {
    std::array<TaylorLane, 4> lanes{};
    if (count == 0 || count > 4) {
        return lanes;
    }
    // The batch calls take adjacent series, but the components may lie anywhere, so they are
    // copied side by side. The copies end with this call, so anything keyed by address must use
    // the caller's pointers.
    std::array<PeriodicSeries, 4> series{};
    for (std::size_t j = 0; j < count; ++j) {
        pcm_core::require(components[j] != nullptr, "a prepared component is present");
        series[j] = *components[j];
    }
    const auto copy = [&lanes](const auto& batch) { std::copy(batch.begin(), batch.end(), lanes.begin()); };
    // The batch width is part of the span's type, so each count needs its own call.
    switch (count) {
        case 1:
            copy(prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1>(series.data(), 1), phase));
            break;
        case 2:
            copy(prepare_taylor_batch_x2(std::span<const PeriodicSeries, 2>(series.data(), 2), phase));
            break;
        case 3:
            copy(prepare_taylor_batch_x3(std::span<const PeriodicSeries, 3>(series.data(), 3), phase));
            break;
        default:
            copy(prepare_taylor_batch_x4(std::span<const PeriodicSeries, 4>(series.data(), 4), phase));
            break;
    }
    return lanes;
}

// Builds the reader context on the first call and returns the same one afterwards. Later calls
// ignore their panel argument, so a cell must serve one expansion only.
AffineReaderContext& phase_plan_get_or_init(PhasePlanCell& cell, const PanelExpansion& panel) {
    if (cell.value) {
        return *cell.value;
    }
    // Still set here only if creating the value led back to the same cell.
    if (cell.filling) {
        dsp_core::detail::once_cell_reentered();
    }
    cell.filling = true;
    cell.value.emplace(AffineReaderContext::create(panel.channels[0]));
    cell.filling = false;
    return *cell.value;
}

namespace {

constexpr std::uint32_t count_top = std::numeric_limits<std::uint32_t>::max();

// Pairs a component held in the slot state with its amplitude solution. The pointer also serves as
// the key into the derivative anchors.
struct SolvedComponent {
    const PeriodicSeries* component = nullptr;
    AmplitudeSolution solution{};
};

// One panel's completion: its inputs, its per-panel records and the
// failure record it would give.
class StableCompletion {
public:
    StableCompletion(const StablePanel& panel, DriverSlotState& state, PhaseMixtureWork& work)
        : panel_(panel), state_(state), work_(work) {}

    StepOutcome<LaneEnclosures> run();

private:
    StepOutcome<LaneEnclosures> fail(PhaseMixtureFailure failure) const {
        return StepOutcome<LaneEnclosures>::failed({failure, panel_.slot, panel_.begin, panel_.end, work_});
    }
    // A guarded step: at the top the counter stays there, the solved
    // components count as refinements and the integration fails.
    bool guarded(std::uint32_t& counter, std::uint32_t amount) {
        if (checked_count(counter, amount)) {
            return true;
        }
        counter = count_top;
        saturating_count(work_.taylor_preflight_refinements, solved_count());
        return false;
    }
    std::uint32_t solved_count() const { return static_cast<std::uint32_t>(n_); }

    // Declined and Failed have counted their refinements already.
    enum class Preflight : std::uint8_t { Passed, Declined, Failed };
    Preflight preflight();
    // With fell_back true the caller goes on to the candidates; with false the returned outcome is
    // final, whether done or failed.
    StepOutcome<LaneEnclosures> complete_by_anchors(const TaylorAccumulation& prep, bool& fell_back);
    StepOutcome<LaneEnclosures> complete_by_candidates(
        const std::expected<TaylorAccumulation, PhaseMixtureFailure>& prep);

    const StablePanel& panel_;
    DriverSlotState& state_;
    PhaseMixtureWork& work_;

    // u_ is the read error's share in each lane. a_ starts from it and gathers the solved
    // components' radii, while u_ stays unchanged for the final widening.
    LaneValues u_{};
    LaneEnclosures a_{};
    Enclosure amplitude_{};
    double beta_ = 0.0;
    MixtureSlotCache* slot_cache_ = nullptr;
    PanelCell expansion_{};
    // Stays null until preflight meets a component that is not zero; later steps dereference it
    // only when n_ > 0.
    const PanelExpansion* expansion_ptr_ = nullptr;
    PhasePlanCell phase_plan_{};
    std::array<SolvedComponent, 4> solved_{};
    std::size_t n_ = 0;
    PhaseMixtureFailure failure_ = PhaseMixtureFailure::ComponentBudgetExceeded;
};

// Solves the amplitude of each non-zero component, fills solved_ and adds up the error per lane.
// Declined means this panel cannot be completed as it stands; Failed means the component budget is
// spent, with the reason in failure_.
StableCompletion::Preflight StableCompletion::preflight() {
    const wavetable::MixtureClassification& classification = *panel_.classification;
    const wavetable::WavetableBank& bank = *panel_.plan->bank();
    const MixtureIntegrator& settings = *panel_.settings;
    pcm_core::require(classification.count <= 4, "at most four mixture components");
    // An upper bound on the new views needed, as a component listed twice is counted twice.
    std::size_t unseen = 0;
    for (std::uint64_t j = 0; j < classification.count; ++j) {
        const auto& c = classification.components[j];
        unseen += state_.components.find(c.level, c.frame) == nullptr ? 1 : 0;
    }
    // Done before the first view is taken, because solved_ keeps component addresses through the
    // rest of the completion. The anchors are passed along since their keys are the same
    // addresses.
    state_.components.reserve(unseen, state_.anchors);
    for (std::uint64_t j = 0; j < classification.count; ++j) {
        const wavetable::ClassifiedComponent& classified = classification.components[j];
        const PeriodicSeries& component = state_.components.view(bank, classified.level, classified.frame);
        // A component that is zero throughout adds nothing, so it uses no budget and needs no
        // expansion.
        if (component.coefficient_bounds[0] == 0.0) {
            saturating_count(work_.zero_components);
            continue;
        }
        const std::uint64_t spent =
            static_cast<std::uint64_t>(work_.component_attempts) + work_.reader_hull_calls;
        // Reaching the budget is enough to fail: with a budget of 10, 7 attempts and 3 hull calls
        // leave no room for another. The cast makes the sum a 64-bit one.
        if (spent >= settings.component_budget()) {
            saturating_count(work_.taylor_preflight_refinements, solved_count());
            failure_ = PhaseMixtureFailure::ComponentBudgetExceeded;
            return Preflight::Failed;
        }
        // Counted before the work, so an attempt that fails below still uses budget.
        work_.component_attempts += 1;
        // The frame factor comes first and the level factor second, each with its axis number
        // raised by one, so axis 0 is passed as 1.
        const std::array<AmplitudeFactor, 2> factors = {
            AmplitudeFactor{classified.frame_weight.slope, classified.frame_weight.intercept,
                            static_cast<std::uint8_t>(classified.frame_weight.axis + 1)},
            AmplitudeFactor{classified.level_weight.slope, classified.level_weight.intercept,
                            static_cast<std::uint8_t>(classified.level_weight.axis + 1)},
        };
        // Built once, at the first component that needs it, and shared by the later ones.
        if (expansion_.is_empty()) {
            expansion_ptr_ = panel_expansion(expansion_, *panel_.record, panel_.slot, panel_.begin, panel_.end,
                                             panel_.weights);
        }
        if (expansion_ptr_ == nullptr) {
            work_.taylor_preparation_failures += 1;
            saturating_count(work_.taylor_preflight_refinements, solved_count());
            return Preflight::Declined;
        }
        AffineReaderContext& reader = phase_plan_get_or_init(phase_plan_, *expansion_ptr_);
        auto solution = solve_amplitude(*panel_.record, *expansion_ptr_, component, factors, 2,
                                        slot_cache_ != nullptr ? &slot_cache_->anchor : nullptr, reader);
        if (!solution) {
            work_.taylor_preparation_failures += 1;
            saturating_count(work_.taylor_preflight_refinements, solved_count());
            return Preflight::Declined;
        }
        // The radii add up over the components, so the test after the loop sees their joint error
        // together with the read error.
        for (std::size_t k = 0; k < mixture_lane_count; ++k) {
            a_[k] = Enclosure::add(a_[k], Enclosure::point(solution->lane_radii[k]));
        }
        pcm_core::require(n_ < solved_.size(), "at most four solved components");
        solved_[n_++] = {&component, *solution};
    }
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        // Compares the lower end, so a panel is declined only when even the smallest possible
        // error is too large: 0.3 against a tolerance of 0.25 declines, while an equal value
        // passes.
        if (a_[k].lower > panel_.tolerances[k]) {
            saturating_count(work_.taylor_preflight_refinements, solved_count());
            return Preflight::Declined;
        }
    }
    return Preflight::Passed;
}

// Shifts anchors prepared at the slot's reference value to this panel instead of preparing each
// component anew. A missing lane, a failed shift or moment, or a result outside the tolerances
// falls back to the candidates. A full counter ends the integration instead.
StepOutcome<LaneEnclosures> StableCompletion::complete_by_anchors(const TaylorAccumulation& prep, bool& fell_back) {
    fell_back = true;
    DerivativeAnchors& anchors = state_.anchors;
    const auto holds = [&anchors](const PeriodicSeries* component) {
        return std::any_of(anchors.entries.begin(), anchors.entries.end(),
                           [component](const DerivativeAnchor& e) { return e.key == component; });
    };
    const auto fallback = [&]() {
        // If the fallback itself can no longer be counted, the outcome turns from a fallback into
        // a final failure.
        if (!guarded(work_.derivative_anchor_fallbacks, 1)) {
            fell_back = false;
            return fail(PhaseMixtureFailure::WorkBudgetExceeded);
        }
        return StepOutcome<LaneEnclosures>::declined();
    };
    std::array<const PeriodicSeries*, 4> components{};
    for (std::size_t j = 0; j < n_; ++j) {
        components[j] = solved_[j].component;
    }
    const auto held_end = components.begin() + static_cast<std::ptrdiff_t>(n_);
    // Anchors are reused only when every solved component has one; a single gap rebuilds them all.
    const bool all_held = std::all_of(components.begin(), held_end, holds);
    if (!all_held) {
        // Charges all n_ components, even those that already had an anchor.
        if (!guarded(work_.derivative_anchor_builds, solved_count())) {
            fell_back = false;
            return fail(PhaseMixtureFailure::WorkBudgetExceeded);
        }
        const Enclosure reference = *state_.reference_value;
        const auto lanes = prepare_candidate_batches(components, n_, reference);
        // Emptying first leaves four free entries for at most four components, so no store below
        // overwrites another one.
        anchors.clear();
        for (std::size_t j = 0; j < n_; ++j) {
            // Stored under the original component's address, since the batch preparation worked on
            // temporary copies.
            if (lanes[j].some) {
                (void)anchors.store(*components[j], lanes[j].coefficients, reference);
            }
        }
        // Tested again because a lane may be absent and store may refuse its coefficients.
        if (!std::all_of(components.begin(), held_end, holds)) {
            return fallback();
        }
    }
    // The first coefficient of channel 0 is the position the anchors are shifted to, the same one
    // the candidate route prepares at.
    const Enclosure x = expansion_ptr_->channels[0][0];
    LaneEnclosures sums{};
    for (std::size_t j = 0; j < n_; ++j) {
        if (!guarded(work_.derivative_anchor_shifts, 1)) {
            fell_back = false;
            return fail(PhaseMixtureFailure::WorkBudgetExceeded);
        }
        const auto shifted = anchors.shifted(*components[j], x);
        if (!shifted) {
            return fallback();
        }
        // Charged only after a successful shift, so the shift counter can run ahead of this one.
        if (!guarded(work_.derivative_anchor_completion_attempts, 1)) {
            fell_back = false;
            return fail(PhaseMixtureFailure::WorkBudgetExceeded);
        }
        const TaylorLane lane{true, *shifted};
        const auto moments = TaylorAccumulation::component_moments(*panel_.record, solved_[j].solution,
                                                                   *components[j], prep, &lane);
        if (!moments) {
            return fallback();
        }
        for (std::size_t k = 0; k < mixture_lane_count; ++k) {
            sums[k] = Enclosure::add(sums[k], moments->moments[k]);
        }
    }
    const auto widened = widen_lane_moments(sums, u_);
    // The tolerance test belongs to this route alone, as the candidate route accepts its widened
    // sums without one. A shifted result that is too wide therefore gets a second chance there.
    if (!widened || !wavetable::MixtureGeometry::within_midpoint_radius(*widened, panel_.tolerances)) {
        return fallback();
    }
    // Counted only on success; after a fallback the candidate route counts its own attempts.
    saturating_count(work_.taylor_completion_attempts, solved_count());
    fell_back = false;
    return StepOutcome<LaneEnclosures>::done(*widened);
}

// Prepares every solved component at the panel's own position and sums their moments, stopping at
// the first that fails. The attempts and the refinements together come to n_ on each failing path.
StepOutcome<LaneEnclosures> StableCompletion::complete_by_candidates(
    const std::expected<TaylorAccumulation, PhaseMixtureFailure>& prep) {
    if (!prep) {
        saturating_count(work_.taylor_completion_attempts);
        work_.taylor_completion_failures += 1;
        // n_ is at least 1 here because run returns earlier for none, so the subtraction cannot
        // wrap. With three components this path records one attempt, one failure and two
        // refinements.
        saturating_count(work_.taylor_preflight_refinements, solved_count() - 1);
        return StepOutcome<LaneEnclosures>::declined();
    }
    std::array<const PeriodicSeries*, 4> components{};
    for (std::size_t j = 0; j < n_; ++j) {
        components[j] = solved_[j].component;
    }
    const auto lanes = prepare_candidate_batches(components, n_, expansion_ptr_->channels[0][0]);
    LaneEnclosures sums{};
    for (std::size_t j = 0; j < n_; ++j) {
        saturating_count(work_.taylor_completion_attempts);
        const auto moments = TaylorAccumulation::component_moments(*panel_.record, solved_[j].solution,
                                                                   *components[j], *prep, &lanes[j]);
        if (!moments) {
            work_.taylor_completion_failures += 1;
            // Counts the components not reached: failing at j = 1 of four leaves 2.
            saturating_count(work_.taylor_preflight_refinements, static_cast<std::uint32_t>(n_ - (j + 1)));
            return StepOutcome<LaneEnclosures>::declined();
        }
        for (std::size_t k = 0; k < mixture_lane_count; ++k) {
            sums[k] = Enclosure::add(sums[k], moments->moments[k]);
        }
    }
    const auto widened = widen_lane_moments(sums, u_);
    return widened ? StepOutcome<LaneEnclosures>::done(*widened) : StepOutcome<LaneEnclosures>::declined();
}

// Bounds the read error, runs the preflight, then tries the reader polynomial, the anchors and the
// candidates in that order. Each later method runs only when the one before it did not complete
// and did not fail, so the order also decides which counters move.
StepOutcome<LaneEnclosures> StableCompletion::run() {
    const ControlViews& views = panel_.record->controls;
    // The upper ends of the value bounds serve as radii; channels 0, 3 and 2 are passed in that
    // order.
    const double phase_radius = views.value_bounds[0].upper;
    const double position_radius = views.value_bounds[3].upper;
    const double frequency_radius = views.value_bounds[2].upper;
    const auto read = wavetable::mixture_read_error_bound(*panel_.plan, *panel_.classification, phase_radius,
                                                          position_radius, frequency_radius);
    if (!read.ok) {
        return StepOutcome<LaneEnclosures>::declined();
    }
    const auto amplitude = slot_value_ch1(views, panel_.slot, panel_.begin, panel_.end);
    if (!amplitude) {
        return StepOutcome<LaneEnclosures>::declined();
    }
    amplitude_ = *amplitude;
    const double magnitude = panel_.plan->bank()->reconstruction().errors.magnitude;
    const PanelErrorBound error = panel_error_bound(views.value_bounds[1], amplitude_, magnitude, read.bound);
    if (!error.valid) {
        return StepOutcome<LaneEnclosures>::declined();
    }
    beta_ = error.beta;
    u_ = lane_upper_bounds(panel_.weights, beta_);
    // Starting from the read error lets preflight decline a panel whose total is already too
    // large.
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        a_[k] = Enclosure::point(u_[k]);
    }
    // The slot cache is used only by a panel covering the whole slot, from +0.0 to 1.0. The sign
    // test is needed because -0.0 == 0.0 holds. Other panels pass null and leave the cache alone.
    const bool whole_slot = panel_.begin == 0.0 && !std::signbit(panel_.begin) && panel_.end == 1.0;
    slot_cache_ = whole_slot ? &state_.slot_cache : nullptr;

    switch (preflight()) {
        case Preflight::Failed:
            return fail(failure_);
        case Preflight::Declined:
            return StepOutcome<LaneEnclosures>::declined();
        case Preflight::Passed:
            break;
    }
    // With no component left, the moments are zero widened by the read error. Returning here also
    // matters because the expansion pointer may still be null.
    if (n_ == 0) {
        const auto moments = widen_lane_moments(LaneEnclosures{}, u_);
        return moments ? StepOutcome<LaneEnclosures>::done(*moments) : StepOutcome<LaneEnclosures>::declined();
    }

    ReaderPolynomialRequest request;
    request.plan = panel_.plan;
    request.weights = panel_.weights;
    request.tolerances = panel_.tolerances;
    request.read_allowance = beta_;
    request.amplitude_range = {amplitude_.lower, amplitude_.upper};
    const ReaderPolynomialOutcome reader =
        complete_reader_polynomial_panel(request, *expansion_ptr_, *panel_.classification, work_, slot_cache_);
    switch (reader.status) {
        case ReaderPolynomialStatus::Completed:
            // The reader finished the panel, but a counter that cannot take the solved components
            // turns the success into a budget failure.
            if (!checked_count(work_.taylor_completion_attempts, solved_count())) {
                return fail(PhaseMixtureFailure::WorkBudgetExceeded);
            }
            return StepOutcome<LaneEnclosures>::done(reader.moments);
        case ReaderPolynomialStatus::Failed:
            // When the refinement counter overflows, the work budget failure replaces the reader's
            // own reason.
            if (!checked_count(work_.taylor_preflight_refinements, solved_count())) {
                work_.taylor_preflight_refinements = count_top;
                return fail(PhaseMixtureFailure::WorkBudgetExceeded);
            }
            return fail(reader.failure);
        case ReaderPolynomialStatus::NotCompleted:
            break;
    }
    if (!guarded(work_.reader_polynomial_fallbacks, 1)) {
        return fail(PhaseMixtureFailure::WorkBudgetExceeded);
    }

    const auto prep = TaylorAccumulation::prepare(*expansion_ptr_, state_.taylor_scratch());
    // Anchors need both a reference value and a usable preparation. A failed preparation goes
    // straight to the candidate route, which records it and declines.
    if (state_.reference_value && prep) {
        bool fell_back = false;
        auto anchored = complete_by_anchors(*prep, fell_back);
        if (!fell_back) {
            return anchored;
        }
    }
    return complete_by_candidates(prep);
}

}  // namespace

// Builds a fresh completion for each panel, so only state and work carry components, anchors,
// caches and counters on to the next.
StepOutcome<LaneEnclosures> complete_stable_panel(const StablePanel& panel, DriverSlotState& state,
                                                  PhaseMixtureWork& work) {
    StableCompletion completion(panel, state, work);
    return completion.run();
}

}  // namespace synth_core::phase_reconstruction
