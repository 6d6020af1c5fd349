// The Taylor accumulation of a panel: a waveform known as a Taylor series in
// phase composed with the panel's phase series, weighted by the component's
// amplitude series and projected onto the slot's eight Bernstein lanes, all
// truncated at degree 23 with validated enclosures. The phase powers and
// the moment table are built once per panel (the whole-slot table once per
// interval, in the interval's shared cell) and serve every component.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "synth/phase_reconstruction/integration/mixture/panel/expansion.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"

namespace synth_core::wavetable {
struct ReaderCell;
}

namespace synth_core::phase_reconstruction {

inline constexpr std::size_t taylor_order_count = 24;
using TaylorSeries = std::array<Enclosure, taylor_order_count>;
using TaylorPowerRows = std::array<TaylorSeries, taylor_order_count>;
using MonomialMoments = std::array<Enclosure, 31>;
using BernsteinRows = std::array<std::array<Enclosure, 8>, mixture_lane_count>;

// The product of two series truncated at degree 23 (first operand outer).
// The packed form goes through packed_scale_accumulate where AVX2 exists;
// both forms leave the same bits.
TaylorSeries convolve_truncated(std::span<const Enclosure> a, bool packed, std::span<const Enclosure> b);
TaylorSeries convolve_truncated_scalar(std::span<const Enclosure> a, std::span<const Enclosure> b);

// M[i][n] = E x the integral over [s_lo, s_hi] of s^n B_i(H + E s).
struct BernsteinMomentTable {
    std::array<TaylorSeries, mixture_lane_count> lanes{};

    static std::expected<BernsteinMomentTable, PhaseMixtureFailure> build(const PanelExpansion& panel);
    // Lane i of the table from the Bernstein rows and R; i above 7 stops.
    static TaylorSeries lane(const BernsteinRows& rows, Enclosure start, const MonomialMoments& r, std::size_t i);
    // The cell's table, built on first use; a failure is kept.
    static std::expected<const BernsteinMomentTable*, PhaseMixtureFailure> get_or_init(IntervalMomentCell& cell,
                                                                                     const PanelExpansion& panel);
};

// The interval-wide cell: the whole-slot moment table (or its failure).
struct IntervalMomentCell {
    OnceCell<BernsteinMomentTable> whole_slot;
};

// The eight lane moments of a series.
std::array<Enclosure, mixture_lane_count> project_bernstein_moments(bool packed, const TaylorSeries& series,
                                                                    const BernsteinMomentTable& table);

// R_m = x (s_hi^(m+1) - s_lo^(m+1)) / (m + 1), m = 0..30, one step each.
struct TaylorStepState {
    Enclosure p{};
    Enclosure q{};
    Enclosure s_lo{};
    Enclosure s_hi{};
    Enclosure x{};
};
Enclosure taylor_step_quotient(TaylorStepState& state, std::uint64_t k);
MonomialMoments monomial_interval_moments(Enclosure s_lo, Enclosure s_hi, Enclosure x);

// The caller's area for a preparation's products.
struct TaylorScratch {
    std::uint64_t tag = 0;  // 1: `table` holds this panel's table
    BernsteinMomentTable table{};
    TaylorPowerRows powers{};
};

struct ComponentMomentBounds {
    std::array<Enclosure, 8> moments{};
    std::array<Enclosure, 8> widened{};
    std::array<double, 8> midpoints{};
    std::array<double, 8> radii{};
    std::array<double, 8> widened_midpoints{};
    std::array<double, 8> widened_radii{};
    std::array<double, 8> further_radii{};
    double remainder_bound = 0.0;
};

// One component cell's moments: valid when every end is finite; the count
// of remainder-bound evaluations holds also when no moments were formed.
struct CellMoments {
    std::uint64_t valid = 0;
    std::array<Enclosure, mixture_lane_count> moments{};
    std::uint32_t count = 0;
};
struct CellMomentsOutcome {
    std::optional<CellMoments> moments;
    std::uint32_t count = 0;
};

struct TaylorAccumulation {
    const PanelExpansion* panel = nullptr;
    const TaylorPowerRows* powers = nullptr;
    std::size_t rows = 0;  // 24, or 8 for a cell preparation
    const BernsteinMomentTable* table = nullptr;

    static std::expected<TaylorAccumulation, PhaseMixtureFailure> prepare(const PanelExpansion& panel,
                                                                         TaylorScratch& scratch);
    static std::expected<TaylorAccumulation, PhaseMixtureFailure> prepare_cell(const PanelExpansion& panel,
                                                                              TaylorScratch& scratch);
    static std::expected<ComponentMomentBounds, PhaseMixtureFailure> component_moments(
        const MixtureControlRecord& record, const AmplitudeSolution& solution, const PeriodicSeries& component,
        const TaylorAccumulation& accumulation, const TaylorLane* lane);
    // The cell polynomial read along the phase, weighted by the cell's
    // amplitude; `slot_cache` only for a panel that is a whole slot.
    static CellMomentsOutcome cell_moments(const PanelExpansion& panel, const wavetable::ReaderCell& cell,
                                           const TaylorAccumulation& accumulation, MixtureSlotCache* slot_cache);
};

// The first enclosure of the rows with a non-finite end.
const Enclosure* first_nonfinite_enclosure(std::span<const std::span<const Enclosure>> rows);
bool any_negative_or_nonfinite(std::span<const double> a, std::span<const double> b, std::span<const double> c);

}  // namespace synth_core::phase_reconstruction
