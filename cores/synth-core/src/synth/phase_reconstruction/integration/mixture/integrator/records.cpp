// The integrator's settings check, counter steps and debug forms.
#include "synth/phase_reconstruction/integration/mixture/integrator/records.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

namespace synth_core::phase_reconstruction {

namespace {

// Names pair with the values of work_counters by position alone, so a new counter must go to the
// same place in both lists. The compiler rejects too many entries, but a missing one would compile
// and leave an empty name at the end.
constexpr std::array<std::string_view, phase_mixture_work_counter_count> work_counter_names = {
    "candidate_panels",
    "stable_panels",
    "boundary_panels",
    "component_attempts",
    "taylor_preparation_failures",
    "taylor_preflight_refinements",
    "taylor_completion_attempts",
    "taylor_completion_failures",
    "reader_hull_calls",
    "boundary_admitted_panels",
    "zero_components",
    "affine_attempts",
    "affine_component_attempts",
    "affine_admitted_intervals",
    "affine_harmonics",
    "affine_series_terms",
    "reader_affine_attempts",
    "reader_cell_pieces",
    "reader_cell_boundaries",
    "reader_affine_admitted_intervals",
    "reader_polynomial_attempts",
    "reader_polynomial_component_evaluations",
    "reader_polynomial_radius_evaluations",
    "reader_polynomial_admitted_panels",
    "reader_polynomial_fallbacks",
    "derivative_anchor_builds",
    "derivative_anchor_shifts",
    "derivative_anchor_completion_attempts",
    "derivative_anchor_fallbacks",
    "reader_moment_blocks",
    "reader_moment_cells",
    "reader_moment_fallbacks",
};

// Adds only when the sum fits, and otherwise leaves the counter as it was so that the caller can
// report the failure.
template <typename Count>
bool checked_count_of(Count& counter, Count amount) {
    // Compares with the room left, because counter + amount could itself wrap and look small. With
    // 32 bits and a counter of 4294967290 the room is 5: an amount of 5 reaches the maximum and
    // answers true, while 6 answers false.
    if (amount > std::numeric_limits<Count>::max() - counter) {
        return false;
    }
    counter += amount;
    return true;
}

// Uses the same room test, but clamps: 4294967290 plus 10 becomes 4294967295. The caller gets no
// sign that the count stopped being exact.
template <typename Count>
void saturating_count_of(Count& counter, Count amount) {
    counter = amount > std::numeric_limits<Count>::max() - counter ? std::numeric_limits<Count>::max()
                                                                    : counter + amount;
}

template <std::size_t N>
std::string enclosure_list(const std::array<Enclosure, N>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        out += (i == 0 ? "" : ", ") + dsp_core::debug_string(values[i]);
    }
    return out + "]";
}

// fmt prints a double in the shortest form that reads back to the same value, so the debug text
// loses no precision.
template <std::size_t N>
std::string number_list(const std::array<double, N>& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

}  // namespace

// Only the depth can be refused: 52 is accepted and 53 is not. Tolerance, share and budgets are
// stored as given, so a result from here does not yet mean that the derived tolerances are above
// 0. The default constructor is private, which makes this the way to obtain settings from outside
// the class.
std::optional<MixtureIntegrator> MixtureIntegrator::make(double tolerance, double boundary_share,
                                                         std::uint32_t panel_budget, std::uint32_t component_budget,
                                                         std::uint32_t boundary_budget, std::uint8_t max_depth,
                                                         bool packed_kernels) {
    if (max_depth > mixture_max_depth_limit) {
        return std::nullopt;
    }
    MixtureIntegrator settings;
    settings.tolerance_ = tolerance;
    settings.boundary_share_ = boundary_share;
    settings.panel_budget_ = panel_budget;
    settings.component_budget_ = component_budget;
    settings.boundary_budget_ = boundary_budget;
    settings.max_depth_ = max_depth;
    settings.packed_kernels_ = packed_kernels;
    return settings;
}

// Splits the tolerance between stable and boundary panels. With tolerance 1, share 0.25 and a
// budget of 8 the results are 0.75, 0.25 and 0.03125, or just below where an operation rounds
// outward.
MixtureTolerances MixtureIntegrator::tolerances() const {
    const Enclosure tol = Enclosure::point(tolerance_);
    const Enclosure share = Enclosure::point(boundary_share_);
    // The subtraction is enclosed as well, so the lower ends of the two parts cannot add up to
    // more than the tolerance.
    const Enclosure stable_share = Enclosure::sub(Enclosure::point(1.0), share);
    // The per-panel share below is divided from this lowered value and not from the exact product,
    // so a full budget of panels at that share stays within the boundary tolerance.
    const double boundary = Enclosure::mul(tol, share).lower;
    return {
        Enclosure::mul(tol, stable_share).lower,
        boundary,
        Enclosure::div(Enclosure::point(boundary), Enclosure::point(static_cast<double>(boundary_budget_))).lower,
    };
}

// The order here must stay that of work_counter_names. Brace initialisation widens the 32-bit
// fields and makes the compiler refuse a signed field, which would be a narrowing conversion.
std::array<std::uint64_t, phase_mixture_work_counter_count> work_counters(const PhaseMixtureWork& w) {
    return {w.candidate_panels,
            w.stable_panels,
            w.boundary_panels,
            w.component_attempts,
            w.taylor_preparation_failures,
            w.taylor_preflight_refinements,
            w.taylor_completion_attempts,
            w.taylor_completion_failures,
            w.reader_hull_calls,
            w.boundary_admitted_panels,
            w.zero_components,
            w.affine_attempts,
            w.affine_component_attempts,
            w.affine_admitted_intervals,
            w.affine_harmonics,
            w.affine_series_terms,
            w.reader_affine_attempts,
            w.reader_cell_pieces,
            w.reader_cell_boundaries,
            w.reader_affine_admitted_intervals,
            w.reader_polynomial_attempts,
            w.reader_polynomial_component_evaluations,
            w.reader_polynomial_radius_evaluations,
            w.reader_polynomial_admitted_panels,
            w.reader_polynomial_fallbacks,
            w.derivative_anchor_builds,
            w.derivative_anchor_shifts,
            w.derivative_anchor_completion_attempts,
            w.derivative_anchor_fallbacks,
            w.reader_moment_blocks,
            w.reader_moment_cells,
            w.reader_moment_fallbacks};
}

// A non-const reference does not bind to an integer of another type, so each counter reaches the
// overload of its own width. The templates can then stay private to this source.
bool checked_count(std::uint32_t& counter, std::uint32_t amount) { return checked_count_of(counter, amount); }
bool checked_count(std::uint64_t& counter, std::uint64_t amount) { return checked_count_of(counter, amount); }
void saturating_count(std::uint32_t& counter, std::uint32_t amount) { saturating_count_of(counter, amount); }
void saturating_count(std::uint64_t& counter, std::uint64_t amount) { saturating_count_of(counter, amount); }

// Doubled braces print as single ones. fmt writes max_depth as a number although its type is a
// character type.
std::string debug_string(const MixtureIntegrator& s) {
    return fmt::format(
        "MixtureIntegrator {{ tolerance: {}, boundary_share: {}, panel_budget: {}, component_budget: {}, "
        "boundary_budget: {}, max_depth: {}, packed_kernels: {} }}",
        s.tolerance(), s.boundary_share(), s.panel_budget(), s.component_budget(), s.boundary_budget(),
        s.max_depth(), s.packed_kernels());
}

// Names and values are both sized by phase_mixture_work_counter_count, so one index covers the two
// arrays.
std::string debug_string(const PhaseMixtureWork& work) {
    const auto values = work_counters(work);
    std::string out = "PhaseMixtureWork { ";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += fmt::format("{}{}: {}", i == 0 ? "" : ", ", work_counter_names[i], values[i]);
    }
    return out + " }";
}

// The position in this list must equal the enumerator's value. A value past the end prints as its
// number, so 12 gives PhaseMixtureFailure(12).
std::string debug_string(PhaseMixtureFailure failure) {
    constexpr std::array<std::string_view, 9> names = {
        "InvalidInterval",      "InvalidTrajectory", "NonfiniteEnclosure", "WorkBudgetExceeded",
        "ComponentBudgetExceeded", "BoundaryBudgetExceeded", "DepthLimit", "PrecisionFloor",
        "AccuracyNotMet",
    };
    const auto index = static_cast<std::size_t>(failure);
    return index < names.size() ? std::string(names[index]) : fmt::format("PhaseMixtureFailure({})", index);
}

// The nested work record prints all its counters, so one line shows both where the integration
// stopped and what it had spent.
std::string debug_string(const PhaseMixtureIntegrationError& e) {
    return fmt::format(
        "PhaseMixtureIntegrationError {{ failure: {}, interval_index: {}, begin: {}, end: {}, work: {} }}",
        debug_string(e.failure), e.interval_index, e.begin, e.end, debug_string(e.work));
}

std::string debug_string(const SlotMoments& slot) {
    return fmt::format("SlotMoments {{ moments: {}, midpoints: {}, radii: {}, panels: {} }}",
                       enclosure_list(slot.moments), number_list(slot.midpoints), number_list(slot.radii),
                       slot.panels);
}

std::string debug_string(const IntervalMoments& moments) {
    // A plain literal, so its brace is single, whereas the tail passes through fmt and needs its
    // closing brace doubled.
    std::string out = "IntervalMoments { slots: [";
    for (std::size_t i = 0; i < moments.slots.size(); ++i) {
        out += (i == 0 ? "" : ", ") + debug_string(moments.slots[i]);
    }
    return out + fmt::format("], candidate_panels: {} }}", moments.candidate_panels);
}

}  // namespace synth_core::phase_reconstruction
