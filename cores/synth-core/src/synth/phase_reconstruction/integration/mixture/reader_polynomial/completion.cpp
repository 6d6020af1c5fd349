/*
 * Tries to bound a panel's eight lane moments from the table cells that the mixture's components
 * read. Every component's phase must stay strictly inside one cell over the whole panel, so that a
 * single cell describes its read. All cells are located first; then one Taylor accumulation serves
 * every component, their moments are summed, and the sums are widened by the read error. Whatever
 * cannot be bounded or misses the tolerances gives the not-completed outcome, while a work counter
 * that runs out gives a failure.
 */
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth/wavetable/reconstruction/frames/views.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry.hpp"

namespace synth_core::phase_reconstruction {

namespace {

bool reader_finite(Enclosure e) { return std::isfinite(e.lower) && std::isfinite(e.upper); }

// Adds n, or leaves the counter at the maximum and answers false.
bool reader_count(std::uint32_t& counter, std::uint32_t n = 1) {
    constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    // Subtracting from the maximum avoids wrapping. From top - 1, adding 1 reaches the maximum and
    // succeeds, adding 2 stops there and fails, and every later call fails.
    if (counter == top || n > top - counter) {
        counter = top;
        return false;
    }
    counter += n;
    return true;
}

ReaderPolynomialOutcome reader_budget_exceeded() {
    return {ReaderPolynomialStatus::Failed, {}, PhaseMixtureFailure::WorkBudgetExceeded};
}

// `cell` is the unwrapped cell number and may be negative or beyond the table. `component` points
// into the caller's classification, so the slot must not outlive it.
struct ReaderComponentSlot {
    std::int64_t cell = 0;
    std::span<const dsp_core::FrameCell> table;
    const wavetable::ClassifiedComponent* component = nullptr;
};

}  // namespace

std::optional<std::array<Enclosure, 2>> slot_values_ch01(const ControlViews& views, std::uint64_t slot, double b,
                                                         double c, double d) {
    // `d` takes no part in the values; it is only required to be finite and positive, and the
    // negated test also refuses NaN.
    if (!std::isfinite(d) || !(d > 0.0) || !slot_position_valid(slot, b, c)) {
        return std::nullopt;
    }
    const Enclosure t = slot_time(slot, b, c);
    std::array<Enclosure, 2> out{};
    for (std::size_t k = 0; k < 2; ++k) {
        out[k] = views.channels[k].evaluate_derivative(0, t);
        // An exact zero is left alone so that it stays exact.
        if (!out[k].is_exact_zero()) {
            out[k] = Enclosure::mul(out[k], {1.0, 1.0});
        }
        if (!reader_finite(out[k])) {
            return std::nullopt;
        }
    }
    return out;
}

ReaderPolynomialOutcome complete_reader_polynomial_panel(const ReaderPolynomialRequest& request,
                                                         const PanelExpansion& panel,
                                                         const wavetable::MixtureClassification& classification,
                                                         PhaseMixtureWork& work, MixtureSlotCache* slot_cache) {
    const ReaderPolynomialOutcome not_completed{};
    if (!reader_count(work.reader_polynomial_attempts)) {
        return reader_budget_exceeded();
    }
    const auto values = slot_values_ch01(panel.record.controls, panel.slot, panel.begin, panel.end, panel.radius);
    if (!values || request.plan == nullptr) {
        return not_completed;
    }
    const Enclosure phase = (*values)[0];
    const std::uint64_t n = classification.count;
    // Guards the fixed array of four slots filled below.
    pcm_core::require(n <= 4, "more than four mixture components");
    const double a0 = request.amplitude_range[0];
    const double a1 = request.amplitude_range[1];
    const double beta = request.read_allowance;
    if (!std::isfinite(a0) || !std::isfinite(a1) || !std::isfinite(beta) || beta < 0.0) {
        return not_completed;
    }
    std::array<ReaderComponentSlot, 4> slots{};
    for (std::uint64_t j = 0; j < n; ++j) {
        const wavetable::ClassifiedComponent& component = classification.components[j];
        if (!reader_finite(phase)) {
            return not_completed;
        }
        const auto table = wavetable::WavetableView::frame_at(*request.plan, component.level, component.frame);
        if (!table) {
            return not_completed;
        }
        const std::uint64_t length = table->size();
        if (!wavetable::reader_table_length_valid(length)) {
            return not_completed;
        }
        const Enclosure k = Enclosure::mul(phase, Enclosure::point(static_cast<double>(length)));
        if (!reader_finite(k)) {
            return not_completed;
        }
        const double l = std::floor(k.lower);
        // Both ends must share a floor and lie strictly between l and l + 1. With length 8, phase
        // [0.30, 0.31] gives about [2.4, 2.48] and passes with cell 2, while [0.24, 0.26] gives
        // about [1.92, 2.08] and is refused. Touching a cell edge is refused too. The limit is
        // 2^52 - 1, so l + 1.0 is exact.
        if (std::fabs(l) > 4503599627370495.0 || std::floor(k.upper) != l || !(l < k.lower) || !(k.upper < l + 1.0)) {
            return not_completed;
        }
        slots[j] = {static_cast<std::int64_t>(l), *table, &component};
    }
    const double epsilon = request.plan->bank()->reconstruction().errors.cell;
    if (!std::isfinite(epsilon) || epsilon < 0.0) {
        return not_completed;
    }
    const Enclosure magnitude = Enclosure::magnitude({a0, a1});
    const Enclosure read = Enclosure::mul_exact_zero(magnitude, Enclosure::point(epsilon));
    // Total read error: the caller's allowance plus the bank's cell error scaled by the largest
    // amplitude in the range.
    const double allowance = Enclosure::add_exact_zero(Enclosure::point(beta), read).upper;
    if (!std::isfinite(allowance) || allowance < 0.0) {
        return not_completed;
    }
    TaylorScratch scratch;
    const auto accumulation = TaylorAccumulation::prepare_cell(panel, scratch);
    if (!accumulation) {
        return not_completed;
    }
    std::array<Enclosure, mixture_lane_count> sums{};
    for (std::uint64_t j = 0; j < n; ++j) {
        const ReaderComponentSlot& slot = slots[j];
        // Such a component adds nothing to the sums, yet its phase still had to fit a cell in the
        // loop above.
        if (slot.component->level_weight.axis == 2) {
            continue;
        }
        const auto length = static_cast<std::int64_t>(slot.table.size());
        // Only the table lookup uses the wrapped index. The reader cell is given the unwrapped
        // number, which matches the phase as it stands.
        const std::int64_t index = wavetable::wrap_cell_index(slot.cell, length);
        const auto cell =
            wavetable::ReaderCell::prepare(panel, slot.table[static_cast<std::size_t>(index)],
                                           static_cast<std::uint64_t>(length), slot.cell,
                                           slot.component->frame_weight, slot.component->level_weight);
        if (!cell) {
            return not_completed;
        }
        if (!reader_count(work.reader_polynomial_component_evaluations)) {
            return reader_budget_exceeded();
        }
        const CellMomentsOutcome moments = TaylorAccumulation::cell_moments(panel, *cell, *accumulation, slot_cache);
        // Radius evaluations are charged before the result is examined, so an attempt that yields
        // no moments still counts.
        if (!reader_count(work.reader_polynomial_radius_evaluations, moments.count)) {
            return reader_budget_exceeded();
        }
        if (!moments.moments || moments.moments->valid != 1) {
            return not_completed;
        }
        for (std::size_t k = 0; k < mixture_lane_count; ++k) {
            sums[k] = Enclosure::add(sums[k], moments.moments->moments[k]);
        }
    }
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        double m = 0.0;
        if (allowance == 0.0) {
            sums[k] = Enclosure::add(sums[k], {-0.0, 0.0});
            continue;
        }
        // An error of at most `allowance` at each point changes lane k by at most that times its
        // weight integral, so the lane widens by m on both sides. A weight of exactly zero leaves
        // m at 0.
        if (!request.weights[k].is_exact_zero()) {
            m = Enclosure::mul(request.weights[k], Enclosure::point(allowance)).upper;
        }
        if (!std::isfinite(m) || m < 0.0) {
            return not_completed;
        }
        sums[k] = Enclosure::add(sums[k], {-m, m});
    }
    if (!std::all_of(sums.begin(), sums.end(), reader_finite) ||
        !wavetable::MixtureGeometry::within_midpoint_radius(sums, request.tolerances)) {
        return not_completed;
    }
    // Counted only after all tests have passed, unlike the attempts counter raised on entry.
    if (!reader_count(work.reader_polynomial_admitted_panels)) {
        return reader_budget_exceeded();
    }
    return {ReaderPolynomialStatus::Completed, sums, PhaseMixtureFailure::WorkBudgetExceeded};
}

}  // namespace synth_core::phase_reconstruction
