/*
 * Turns Taylor series on a panel into interval moments against the eight Bernstein lanes. The two
 * prepare functions fill the caller's scratch with powers of the phase increment and select a
 * table of monomial moments. component_moments combines those powers with a waveform's Taylor
 * coefficients, cell_moments with a degree-7 table cell; both then multiply by the amplitude,
 * project onto the table and widen by a remainder. A prepared accumulation only points at its
 * panel, scratch and table, so these must outlive it, and preparing the same scratch again
 * overwrites the powers it reads.
 */
#include "synth/phase_reconstruction/integration/taylor/accumulation/convolution.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry.hpp"

namespace synth_core::phase_reconstruction {

namespace {

bool accumulation_finite(Enclosure e) { return std::isfinite(e.lower) && std::isfinite(e.upper); }

// The wide kernel only where the processor has it.
bool accumulation_wide(bool packed) { return packed && simd_has_avx2(); }

// The whole slot: b bit for bit +0.0 and c = 1.0.
bool accumulation_whole_slot(const PanelExpansion& panel) {
    // The bit comparison turns away a begin of -0.0, which == would accept as equal to 0.0.
    return std::bit_cast<std::uint64_t>(panel.begin) == 0 && panel.end == 1.0;
}

// A panel over the whole slot takes its table from the record's shared cell, when there is one, so
// the work is not repeated. Every other panel builds its own into the scratch, and the returned
// pointer is then valid only until the scratch is filled again.
std::expected<const BernsteinMomentTable*, PhaseMixtureFailure> accumulation_table(const PanelExpansion& panel,
                                                                                  TaylorScratch& scratch) {
    if (accumulation_whole_slot(panel) && panel.record.shared_cell != nullptr) {
        return BernsteinMomentTable::get_or_init(*panel.record.shared_cell, panel);
    }
    auto built = BernsteinMomentTable::build(panel);
    if (!built) {
        return std::unexpected(built.error());
    }
    scratch.table = *built;
    scratch.tag = 1;
    return &scratch.table;
}

// Row k holds the k-th power of the phase increment, each made from the row before it by one
// convolution, so asking for 8 rows costs 7 convolutions. Rows past the requested number keep
// whatever the scratch held, which is why the accumulation records how many are usable.
std::expected<TaylorAccumulation, PhaseMixtureFailure> accumulation_prepare_rows(const PanelExpansion& panel,
                                                                                TaylorScratch& scratch,
                                                                                std::size_t rows) {
    // The tag is cleared before any work and set to 1 only once scratch.table has been filled, so
    // it stays 0 when the shared table is used or the build fails.
    scratch.tag = 0;
    std::array<Enclosure, channel_coefficient_count> delta = panel.channels[0];
    // Removing the constant term leaves the phase's change from the midpoint. Its k-th power then
    // has no term below degree k, so later rows touch only the higher orders.
    delta[0] = {0.0, 0.0};
    scratch.powers[0] = TaylorSeries{};
    scratch.powers[0][0] = {1.0, 1.0};
    for (std::size_t k = 0; k + 1 < rows; ++k) {
        scratch.powers[k + 1] = convolve_truncated(scratch.powers[k], panel.record.packed_kernels, delta);
    }
    const auto table = accumulation_table(panel, scratch);
    if (!table) {
        return std::unexpected(table.error());
    }
    return TaylorAccumulation{&panel, &scratch.powers, rows, *table};
}

}  // namespace

// Products whose order reaches taylor_order_count are dropped, and extra entries of a longer first
// series are ignored. Exactly zero entries on either side are skipped.
TaylorSeries convolve_truncated_scalar(std::span<const Enclosure> a, std::span<const Enclosure> b) {
    TaylorSeries out{};
    const std::size_t m = std::min(a.size(), taylor_order_count);
    for (std::size_t i = 0; i < m; ++i) {
        if (a[i].is_exact_zero()) {
            continue;
        }
        for (std::size_t k = 0; k < b.size() && i + k < taylor_order_count; ++k) {
            if (!b[k].is_exact_zero()) {
                out[i + k] = Enclosure::add_exact_zero(out[i + k], Enclosure::mul(a[i], b[k]));
            }
        }
    }
    return out;
}

TaylorSeries convolve_truncated(std::span<const Enclosure> a, bool packed, std::span<const Enclosure> b) {
    if (!packed) {
        return convolve_truncated_scalar(a, b);
    }
    const bool wide = accumulation_wide(true);
    TaylorSeries out{};
    const std::size_t m = std::min(a.size(), taylor_order_count);
    for (std::size_t i = 0; i < m; ++i) {
        if (a[i].is_exact_zero()) {
            continue;
        }
        // Row i lands at offset i, so only the first taylor_order_count - i entries of b still
        // fit. Without this cut the subspan would run past the end of out.
        const std::size_t length = std::min(taylor_order_count - i, b.size());
        packed_scale_accumulate(wide, b.first(length), std::span<Enclosure>(out).subspan(i, length), a[i]);
    }
    return out;
}

// Lane i receives the sum over n of series[n] times the table's moment of order n for that lane.
// The packed path goes order by order and updates all lanes at once, the other goes lane by lane.
std::array<Enclosure, mixture_lane_count> project_bernstein_moments(bool packed, const TaylorSeries& series,
                                                                    const BernsteinMomentTable& table) {
    std::array<Enclosure, mixture_lane_count> out{};
    if (packed) {
        const bool wide = accumulation_wide(true);
        for (std::size_t n = 0; n < taylor_order_count; ++n) {
            if (series[n].is_exact_zero()) {
                continue;
            }
            // The table is stored by lane, so the entries of one order are gathered into a
            // contiguous column for the packed kernel.
            std::array<Enclosure, mixture_lane_count> column{};
            for (std::size_t i = 0; i < mixture_lane_count; ++i) {
                column[i] = table.lanes[i][n];
            }
            packed_scale_accumulate(wide, column, out, series[n]);
        }
        return out;
    }
    for (std::size_t i = 0; i < mixture_lane_count; ++i) {
        for (std::size_t n = 0; n < taylor_order_count; ++n) {
            out[i] = Enclosure::add_exact_zero(out[i], Enclosure::mul_exact_zero(series[n], table.lanes[i][n]));
        }
    }
    return out;
}

// On entry p and q hold the (k + 1)-th powers of the upper and lower end, so the result is x (p -
// q) / (k + 1), the integral of s^k between the ends times x. Each call also moves both powers on
// by one, so k must go 0, 1, 2 and so on without gaps.
Enclosure taylor_step_quotient(TaylorStepState& state, std::uint64_t k) {
    Enclosure d = Enclosure::sub(state.p, state.q);
    d = Enclosure::div(d, Enclosure::point(static_cast<double>(k + 1)));
    state.q = Enclosure::mul_exact_zero(state.q, state.s_lo);
    state.p = Enclosure::mul_exact_zero(state.p, state.s_hi);
    return Enclosure::mul_exact_zero(d, state.x);
}

// For ends -1 and 1 and x = 0.5 the moments are 1, 0, 1/3: (1 + 1) / 1, (1 - 1) / 2 and (1 + 1) /
// 3, each halved. The factor x comes from the change of variable t = midpoint + x s.
MonomialMoments monomial_interval_moments(Enclosure s_lo, Enclosure s_hi, Enclosure x) {
    TaylorStepState state{s_hi, s_lo, s_lo, s_hi, x};
    MonomialMoments out{};
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = taylor_step_quotient(state, k);
    }
    return out;
}

// Entry n integrates s^n times the lane's degree-7 polynomial: coefficient k of the row meets the
// monomial moment of order n + k. The moments must therefore reach 7 orders past the last Taylor
// order. start is added to every entry.
TaylorSeries BernsteinMomentTable::lane(const BernsteinRows& rows, Enclosure start, const MonomialMoments& r,
                                        std::size_t i) {
    pcm_core::require(i < mixture_lane_count, "Bernstein lane index above 7");
    TaylorSeries out{};
    for (std::size_t n = 0; n < taylor_order_count; ++n) {
        Enclosure acc = Enclosure::mul_exact_zero(rows[i][0], r[n]);
        acc = Enclosure::add_exact_zero(start, acc);
        for (std::size_t k = 1; k < 8; ++k) {
            acc = Enclosure::add_exact_zero(acc, Enclosure::mul_exact_zero(rows[i][k], r[n + k]));
        }
        out[n] = acc;
    }
    return out;
}

std::expected<BernsteinMomentTable, PhaseMixtureFailure> BernsteinMomentTable::build(const PanelExpansion& panel) {
    const Enclosure x = Enclosure::point(panel.radius);
    const MonomialMoments r = monomial_interval_moments(panel.normalised_ends[0], panel.normalised_ends[1], x);
    BernsteinRows rows{};
    for (std::size_t i = 0; i < mixture_lane_count; ++i) {
        const auto beta = dsp_core::bernstein7_basis_enclosure(i, Enclosure::point(panel.midpoint));
        if (!beta) {
            return std::unexpected(PhaseMixtureFailure::NonfiniteEnclosure);
        }
        // The basis coefficients belong to powers of t - midpoint. With t - midpoint = x s,
        // coefficient k picks up x^k, which puts the rows in the same variable s as the monomial
        // moments.
        Enclosure power{1.0, 1.0};
        for (std::size_t k = 0; k < 8; ++k) {
            rows[i][k] = Enclosure::mul_exact_zero((*beta)[k], power);
            power = Enclosure::mul_exact_zero(power, x);
        }
    }
    BernsteinMomentTable table;
    for (std::size_t i = 0; i < mixture_lane_count; ++i) {
        table.lanes[i] = lane(rows, Enclosure{0.0, 0.0}, r, i);
    }
    return table;
}

std::expected<const BernsteinMomentTable*, PhaseMixtureFailure> BernsteinMomentTable::get_or_init(
    IntervalMomentCell& cell, const PanelExpansion& panel) {
    const BernsteinMomentTable* table = cell.whole_slot.try_fill([&]() -> std::optional<BernsteinMomentTable> {
        auto built = build(panel);
        // The error value is dropped here because the cell takes an optional. Nothing is lost,
        // since NonfiniteEnclosure is the one error build() returns and the caller reports the
        // same.
        return built ? std::optional<BernsteinMomentTable>(*built) : std::nullopt;
    });
    if (table == nullptr) {
        return std::unexpected(PhaseMixtureFailure::NonfiniteEnclosure);
    }
    return table;
}

std::expected<TaylorAccumulation, PhaseMixtureFailure> TaylorAccumulation::prepare(const PanelExpansion& panel,
                                                                                  TaylorScratch& scratch) {
    return accumulation_prepare_rows(panel, scratch, taylor_order_count);
}

std::expected<TaylorAccumulation, PhaseMixtureFailure> TaylorAccumulation::prepare_cell(const PanelExpansion& panel,
                                                                                       TaylorScratch& scratch) {
    // A table cell has eight Taylor coefficients, so powers 0 to 7 are enough. Such an
    // accumulation is refused by component_moments, which requires the full number of rows.
    auto prepared = accumulation_prepare_rows(panel, scratch, 8);
    if (!prepared) {
        return prepared;
    }
    // The eight powers fill rows 0 to 7 and the eight table lanes rows 8 to 15, so one scan covers
    // everything cell_moments will read from the accumulation.
    std::array<std::span<const Enclosure>, 16> rows{};
    for (std::size_t k = 0; k < 8; ++k) {
        rows[k] = scratch.powers[k];
        rows[8 + k] = prepared->table->lanes[k];
    }
    if (first_nonfinite_enclosure(rows) != nullptr) {
        return std::unexpected(PhaseMixtureFailure::NonfiniteEnclosure);
    }
    return prepared;
}

// Rows are scanned in order and the result points into the caller's storage, so it is valid only
// as long as that row is. Null means every end is finite.
const Enclosure* first_nonfinite_enclosure(std::span<const std::span<const Enclosure>> rows) {
    for (const auto row : rows) {
        for (const Enclosure& e : row) {
            if (!accumulation_finite(e)) {
                return &e;
            }
        }
    }
    return nullptr;
}

bool any_negative_or_nonfinite(std::span<const double> a, std::span<const double> b, std::span<const double> c) {
    // The finite test catches NaN, which would slip through v < 0.0 alone. A value of -0.0 passes.
    const auto bad = [](double v) { return !std::isfinite(v) || v < 0.0; };
    return std::any_of(a.begin(), a.end(), bad) || std::any_of(b.begin(), b.end(), bad) ||
           std::any_of(c.begin(), c.end(), bad);
}

std::expected<ComponentMomentBounds, PhaseMixtureFailure> TaylorAccumulation::component_moments(
    const MixtureControlRecord& record, const AmplitudeSolution& solution, const PeriodicSeries& component,
    const TaylorAccumulation& accumulation, const TaylorLane* lane) {
    constexpr auto failed = PhaseMixtureFailure::NonfiniteEnclosure;
    const PanelExpansion* panel = accumulation.panel;
    // Panel and component are compared by address, tying the amplitude solution, its remainder
    // bound and the prepared powers to one and the same panel. Any disagreement is reported with
    // the same failure as a non-finite number.
    if (panel == nullptr || panel != solution.panel || &component != solution.component || lane == nullptr ||
        !lane->some || accumulation.rows != taylor_order_count || !panel_matches_record(record, *panel)) {
        return std::unexpected(failed);
    }
    if (!std::all_of(lane->coefficients.begin(), lane->coefficients.end(), accumulation_finite)) {
        return std::unexpected(failed);
    }
    const bool packed = panel->record.packed_kernels;
    const bool wide = accumulation_wide(packed);
    // g is the waveform composed with the phase: Taylor coefficient k times the k-th power of the
    // increment, summed over the orders. Multiplying it by the amplitude below gives the
    // integrand's series.
    TaylorSeries g{};
    for (std::size_t k = 0; k < taylor_order_count; ++k) {
        packed_scale_accumulate(wide, (*accumulation.powers)[k], g, lane->coefficients[k]);
    }
    const TaylorSeries y = convolve_truncated(solution.amplitude, packed, g);
    const auto m = project_bernstein_moments(packed, y, *accumulation.table);
    ComponentMomentBounds out;
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        const double radius = solution.lane_radii[k];
        if (!std::isfinite(radius) || radius < 0.0) {
            return std::unexpected(failed);
        }
        // The projection covers just the truncated polynomial. Adding [-radius, radius] takes in
        // the remainder, so a projected [2, 3] with radius 0.5 has to contain [1.5, 3.5].
        out.moments[k] = Enclosure::add(m[k], {-radius, radius});
        const auto s = Enclosure::midpoint_radius(out.moments[k]);
        out.midpoints[k] = s.midpoint;
        out.radii[k] = s.radius;
        out.widened[k] = Enclosure::add(out.moments[k], {-0.0, 0.0});
        const auto x = Enclosure::midpoint_radius(out.widened[k]);
        out.widened_midpoints[k] = x.midpoint;
        out.widened_radii[k] = x.radius;
        if (!accumulation_finite(out.moments[k]) || !accumulation_finite(out.widened[k])) {
            return std::unexpected(failed);
        }
    }
    if (any_negative_or_nonfinite(out.radii, out.widened_radii, out.further_radii)) {
        return std::unexpected(failed);
    }
    out.remainder_bound = solution.remainder_bound;
    return out;
}

CellMomentsOutcome TaylorAccumulation::cell_moments(const PanelExpansion& panel, const wavetable::ReaderCell& cell,
                                                    const TaylorAccumulation& accumulation,
                                                    MixtureSlotCache* slot_cache) {
    // The powers and the cell must come from this very panel object, and rows 0 to 7 have to be
    // filled. Otherwise the outcome is empty, with no moments.
    if (cell.panel != &panel || accumulation.panel != &panel || cell.cell == nullptr || accumulation.rows < 8) {
        return {};
    }
    const auto q = dsp_core::cell_taylor_bounds(*cell.cell, cell.position.lower, cell.position.upper);
    if (!q) {
        return {};
    }
    const double r = std::fmax(dsp_core::enclosure_magnitude(panel.normalised_ends[0]),
                               dsp_core::enclosure_magnitude(panel.normalised_ends[1]));
    const std::uint64_t count = cell.factors.count;
    pcm_core::require(count <= 3, "more than three amplitude factors");
    const std::span<const Enclosure> factors(cell.factors.series[0].data(), count * channel_coefficient_count);
    const dsp_core::CellRemainder remainder =
        slot_cache != nullptr
            ? periodic_cell_moments_anchored(*q, cell.increment, factors, count, r, *slot_cache)
            : periodic_cell_moments(*q, cell.increment, factors, count, r);
    CellMomentsOutcome out;
    // The evaluation count is stored before the bound is tested, so the work done is still
    // reported when no bound was found.
    out.count = remainder.evaluations;
    if (!remainder.bound) {
        return out;
    }
    const bool packed = panel.record.packed_kernels;
    const bool wide = accumulation_wide(packed);
    const TaylorPowerRows& powers = *accumulation.powers;
    TaylorSeries g{};
    // With an exactly zero scale the table position does not move with the phase, so every term
    // past q[0] vanishes and only the constant row is needed.
    if (cell.scale.is_exact_zero()) {
        packed_scale_accumulate(wide, powers[0], g, Enclosure::mul_exact_zero((*q)[0], {1.0, 1.0}));
    } else {
        Enclosure w{1.0, 1.0};
        // w is the k-th power of the scale. The table position changes by scale times the phase
        // increment, so order k contributes q[k] scale^k times row k.
        for (std::size_t k = 0; k < 8; ++k) {
            if (k > 0) {
                w = Enclosure::mul_exact_zero(w, cell.scale);
            }
            packed_scale_accumulate(wide, powers[k], g, Enclosure::mul_exact_zero((*q)[k], w));
        }
    }
    if (!std::all_of(g.begin(), g.end(), accumulation_finite)) {
        return out;
    }
    const TaylorSeries y = convolve_truncated(cell.amplitude, packed, g);
    const auto m = project_bernstein_moments(packed, y, *accumulation.table);
    const Enclosure rho = Enclosure::point(*remainder.bound);
    CellMoments moments;
    moments.count = remainder.evaluations;
    bool finite = true;
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        const Enclosure weight = panel.lane_weights[k];
        // Each lane is widened by its weight times the remainder bound. An exactly zero factor
        // gives a width of exactly 0.0, as in scale_remainder_radii.
        const double e = (rho.is_exact_zero() || weight.is_exact_zero()) ? 0.0 : Enclosure::mul(weight, rho).upper;
        if (!std::isfinite(e) || e < 0.0) {
            return out;
        }
        moments.moments[k] = Enclosure::add(m[k], {-e, e});
        finite = finite && accumulation_finite(moments.moments[k]);
    }
    // A non-finite moment does not discard the result: the moments are returned with valid set to
    // 0, and callers have to look at that flag. The earlier exits return no moments at all.
    moments.valid = finite ? 1 : 0;
    out.moments = moments;
    return out;
}

}  // namespace synth_core::phase_reconstruction
