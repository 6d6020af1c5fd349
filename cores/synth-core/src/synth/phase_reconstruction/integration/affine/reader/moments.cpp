// The reader route: cell and block moments along each slot's sweep.
#include "synth/phase_reconstruction/integration/affine/reader/moments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp_core/cpu_features.hpp"
#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/integration/services/interval.hpp"
#include "synth/wavetable/reconstruction/frames/views.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry.hpp"

namespace synth_core::phase_reconstruction {

namespace {

// Slots are integrated in two passes over the interval: the first bounds every slot's read, error
// allowance and cell count, and the second sums moments along each sweep and checks the result
// against the tolerance. A slot is tried with tree blocks and the quadrature wrapper first, then
// again cell by cell if that result is not accepted. A declined outcome means this route cannot
// bound the interval, while a failed one means a work counter ran out. The counters in `work` are
// shared by all steps and keep what was spent on attempts that are later dropped.
bool moments_finite(Enclosure x) { return std::isfinite(x.lower) && std::isfinite(x.upper); }

PhaseMixtureIntegrationError moments_budget_failure(std::uint64_t index, const PhaseMixtureWork& work) {
    return {PhaseMixtureFailure::WorkBudgetExceeded, index, 0.0, 1.0, work};
}

// The slot time at which the sweep crosses table position u, clamped into
// [0, 1]; none for a value that is not finite before the clamp.
std::optional<Enclosure> moments_crossing_time(const TableGeometry& g, double u) {
    // The time is (u - position) / delta: from position 2.5 by 2.0, edge 3 is crossed at 0.25.
    // Delta is not zero here, because a still read has one cell and so no inner edge to cross.
    const Enclosure offset = Enclosure::sub_exact_zero(Enclosure::point(u), Enclosure::point(g.position));
    const Enclosure t = Enclosure::div_exact_zero(offset, Enclosure::point(g.delta));
    if (!moments_finite(t)) {
        return std::nullopt;
    }
    return Enclosure::clamp_into(t, 0.0, 1.0);
}

// The aligned tree block that may start the rest of a sweep at wrapped cell
// w with `remaining` cells after it.
std::optional<dsp_core::AlignedBlock> moments_block(const dsp_core::MomentTree& tree, std::uint64_t n,
                                                     std::uint64_t w, std::uint64_t remaining, bool forward) {
    // Going up, the limit passed to the tree stops at the end of the table and leaves out the
    // current cell's place in the count, so the sweep's last cell is not asked for.
    if (forward) {
        return tree.aligned_node(w, std::min(n - w, remaining));
    }
    // Going down, the block must end at cell w, so its length is a power of two that fits both the
    // cells left and the alignment of w + 1. For w = 23 and remaining = 20, r = 20 allows 16 cells
    // but 24 is only divisible by 8, so the block is cells 16 to 23.
    const std::uint64_t r = std::min(w + 1, remaining);
    const auto m = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::bit_width(r) - 1),
                                           static_cast<std::uint64_t>(std::countr_zero(w + 1)));
    // Lengths of 1, 2 and 4 are left to the single-cell path.
    if (m <= 2) {
        return std::nullopt;
    }
    const std::uint64_t length = std::uint64_t{1} << m;
    return tree.aligned_node(w + 1 - length, length);
}

// What the first pass works out for a slot and the second pass uses: its read and the error to
// widen its lanes by.
struct SlotPlan {
    AffineSlotRead read{};
    double allowance = 0.0;
};

}  // namespace

const dsp_core::AffineMomentTables& affine_moment_tables_get_or_init(AffineMomentTablesCell& cell) {
    return *cell.get_or_fill([] { return &dsp_core::AffineMomentTables::shared(); });
}

bool accumulate_lanes(LaneEnclosures& lanes, Enclosure gain, const dsp_core::BernsteinMoments& moments) {
    // The loop does not stop at a bad lane, so a false result leaves the new values in `lanes`. A
    // caller that wants to go on after a failure must pass a copy.
    bool finite = true;
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        lanes[k] = Enclosure::add_exact_zero(lanes[k], Enclosure::mul_exact_zero(gain, moments.entries[k]));
        finite = finite && moments_finite(lanes[k]);
    }
    return finite;
}

std::optional<SlotMoments> AffineReader::finish_slot(double allowance, double tolerance,
                                                     const LaneEnclosures& lanes) {
    if (!std::isfinite(allowance) || !(allowance >= 0.0)) {
        return std::nullopt;
    }
    // The allowance goes in as an interval symmetric about zero, and the radii tested below are
    // taken after this widening, so they already include it.
    const LaneEnclosures widened = widen_lanes(lanes, Enclosure{-allowance, allowance});
    if (!std::all_of(widened.begin(), widened.end(), moments_finite)) {
        return std::nullopt;
    }
    const LaneValues radii = panel_midpoint_forms(widened);
    const LaneValues midpoints = panel_midpoints(widened);
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        // One lane over the tolerance rejects the whole slot. The negated comparison also rejects
        // a NaN.
        if (!std::isfinite(radii[k]) || !(radii[k] <= tolerance) || !std::isfinite(midpoints[k])) {
            return std::nullopt;
        }
    }
    return SlotMoments{widened, midpoints, radii, 1};
}

StepOutcome<LaneEnclosures> AffineReader::accumulate_moments(AffineMomentTablesCell& tables,
                                                             std::span<const ReaderComponent, 4> components,
                                                             const AffineSlotRead& read, std::uint64_t slot,
                                                             bool packed_kernels, PhaseMixtureWork& work,
                                                             bool use_tree) {
    using Outcome = StepOutcome<LaneEnclosures>;
    LaneEnclosures lanes{};
    for (const ReaderComponent& component : components) {
        // A component with an exactly zero gain adds nothing, so it is passed over before its
        // table geometry could decline the slot.
        if (!component.cells || component.gain.is_exact_zero()) {
            continue;
        }
        const std::span<const dsp_core::FrameCell> cells = *component.cells;
        const std::uint64_t n = cells.size();
        const auto geometry = check_table_geometry(read, n);
        if (!geometry) {
            return Outcome::declined();
        }
        const TableGeometry& g = *geometry;
        const bool forward = g.direction > 0;
        // `k` counts the cells already summed and `t_prev` is the time reached. Each piece starts
        // at the enclosure where the one before it ended, so the pieces cover the slot from 0 to 1
        // in order.
        Enclosure t_prev{0.0, 0.0};
        std::uint64_t k = 0;
        while (k < g.cell_count) {
            // The unwrapped index c is used for positions and times, and the wrapped index w only
            // to look up cells. With 8 cells and a sweep up from cell 7, the second step has c = 8
            // and w = 0.
            const std::int64_t c = g.first_cell + static_cast<std::int64_t>(k) * g.direction;
            const auto w = static_cast<std::uint64_t>(wavetable::wrap_cell_index(c, static_cast<std::int64_t>(n)));
            const std::uint64_t remaining = g.cell_count - 1 - k;
            // A block stands for whole cells. The first cell may be entered part way and the last
            // left part way, so the first is taken singly by k > 0 and the last is kept out of
            // `remaining`.
            if (use_tree && k > 0 && remaining >= 8 && component.tree) {
                const auto block = moments_block(*component.tree, n, w, remaining, forward);
                if (block) {
                    const std::uint64_t f = block->cells;
                    if (!checked_count(work.reader_cell_boundaries)) {
                        return Outcome::failed(moments_budget_failure(slot, work));
                    }
                    // This is the far edge of the block in the direction of travel: going up from
                    // c = 16 over 8 cells it is 24, going down from c = 23 it is 16.
                    const double u = forward ? static_cast<double>(c) + static_cast<double>(f)
                                             : static_cast<double>(c) - static_cast<double>(f) + 1.0;
                    const auto t = moments_crossing_time(g, u);
                    if (!t) {
                        return Outcome::declined();
                    }
                    if (!checked_count(work.reader_moment_blocks)) {
                        return Outcome::failed(moments_budget_failure(slot, work));
                    }
                    const auto sum = moment_tree_sum_range(*block->node, !forward, t_prev, *t);
                    bool taken = false;
                    if (sum) {
                        if (!checked_count(work.reader_moment_cells, static_cast<std::uint32_t>(f))) {
                            return Outcome::failed(moments_budget_failure(slot, work));
                        }
                        // The sum goes into a copy because a rejected block must leave no trace:
                        // its cells are about to be added another way and would otherwise count
                        // twice.
                        LaneEnclosures copy = lanes;
                        if (accumulate_lanes(copy, component.gain, *sum)) {
                            lanes = copy;
                            k += f;
                            t_prev = *t;
                            taken = true;
                        }
                    }
                    if (taken) {
                        continue;
                    }
                    // After a rejected block only the current cell is taken singly. The next turn
                    // of the loop may try a block again from the following cell.
                    if (!checked_count(work.reader_moment_fallbacks)) {
                        return Outcome::failed(moments_budget_failure(slot, work));
                    }
                }
            }
            // From here `k` includes the current cell, while c and w still name it. When it is the
            // last one, its end time is exactly 1 instead of a computed crossing, so the slot is
            // closed without rounding.
            ++k;
            Enclosure t{1.0, 1.0};
            if (k != g.cell_count) {
                if (!checked_count(work.reader_cell_boundaries)) {
                    return Outcome::failed(moments_budget_failure(slot, work));
                }
                // A cell is left at its upper edge c + 1 going up and at its lower edge c going
                // down.
                const double u = forward ? static_cast<double>(c) + 1.0 : static_cast<double>(c);
                const auto crossing = moments_crossing_time(g, u);
                if (!crossing) {
                    return Outcome::declined();
                }
                t = *crossing;
            }
            const auto u0 = reader_moment_bounds(g, c, t_prev);
            const auto u1 = reader_moment_bounds(g, c, t);
            if (!u0 || !u1) {
                return Outcome::declined();
            }
            const dsp_core::FrameCell& cell = cells[w];
            if (!checked_count(work.reader_cell_pieces)) {
                return Outcome::failed(moments_budget_failure(slot, work));
            }
            std::optional<dsp_core::BernsteinMoments> moments;
            // The wrapper is tried first when the frame has its bounds. If it gives no result, the
            // evaluation below does the same piece, and only then are the shared tables asked for.
            if (use_tree && component.gauss_bounds != nullptr) {
                moments = affine_moment_cell_wrapper(cell, (*component.gauss_bounds)[0],
                                                     (*component.gauss_bounds)[1], *u0, *u1, t_prev, t);
            }
            if (!moments) {
                const dsp_core::AffineMomentTables& table = affine_moment_tables_get_or_init(tables);
                moments = dsp_core::AffineMomentCell::evaluate(table, cell, packed_kernels && simd_has_avx2(),
                                                               {*u0, *u1, t_prev, t});
            }
            // No copy is needed here, since a decline throws away all the lanes.
            if (!moments || !accumulate_lanes(lanes, component.gain, *moments)) {
                return Outcome::declined();
            }
            t_prev = t;
        }
    }
    return Outcome::done(lanes);
}

StepOutcome<IntervalMoments> AffineReader::integrate_cells(const AffineContext& context,
                                                           const AffineCarrier& carrier,
                                                           const wavetable::MixtureClassification& classification,
                                                           double allowance, std::uint64_t a, std::uint64_t b,
                                                           PhaseMixtureWork& work) {
    using Outcome = StepOutcome<IntervalMoments>;
    // The attempt is counted before anything can decline, so declined intervals show in this
    // counter too.
    if (!checked_count(work.reader_affine_attempts)) {
        return Outcome::failed(moments_budget_failure(a, work));
    }
    const wavetable::WavetableMixturePlan& plan = *context.plan;
    const MixtureIntegrator& settings = *context.settings;
    const wavetable::WavetableReconstruction& reconstruction = plan.bank()->reconstruction();
    // `components` has four places, so a larger count would write past its end. Places beyond the
    // count keep empty cells and are skipped by the sweep.
    pcm_core::require(classification.count <= 4, "at most four reader components");
    ReaderComponents components{};
    bool has_tree = false;
    for (std::uint64_t i = 0; i < classification.count; ++i) {
        const wavetable::ClassifiedComponent& classified = classification.components[i];
        ReaderComponent& component = components[i];
        component.cells = wavetable::WavetableView::frame_at(plan, classified.level, classified.frame);
        if (!component.cells) {
            return Outcome::declined();
        }
        component.gain = affine_component_gain(carrier.amplitude, classified);
        if (!moments_finite(component.gain)) {
            return Outcome::declined();
        }
        // A level or frame without a reader is not an error: the component keeps no tree and null
        // bounds, and its cells are evaluated singly.
        if (classified.level < reconstruction.levels.size()) {
            const auto& readers = reconstruction.levels[classified.level].readers;
            if (classified.frame < readers.size()) {
                component.tree = readers[classified.frame].tree();
                component.gauss_bounds = &readers[classified.frame].quadrature;
                // Only components that contribute count here, as the flag later decides whether a
                // second try could differ from the first.
                has_tree = has_tree || !component.gain.is_exact_zero();
            }
        }
    }
    const double phase_coefficient = reconstruction.errors.phase;
    const double cell_error = reconstruction.errors.cell;
    const Enclosure amplitude = Enclosure::magnitude(Enclosure::point(carrier.amplitude));
    std::array<SlotPlan, mixture_slot_count> slots{};
    std::uint64_t swept = 0;
    for (std::uint64_t j = a; j < b; ++j) {
        const auto read = reader_cell_bounds(carrier, j);
        if (!read) {
            return Outcome::declined();
        }
        // The slot's allowance is (allowance + |amplitude| x (cell error + phase coefficient x
        // radius)) / 8, rounded outward. With allowance 0.002, amplitude 0.5, cell error 0.002,
        // coefficient 2 and radius 0.001 it is about 0.0005.
        Enclosure q = Enclosure::mul_exact_zero(Enclosure::point(phase_coefficient), Enclosure::point(read->radius));
        q = Enclosure::add_exact_zero(Enclosure::point(cell_error), q);
        q = Enclosure::mul_exact_zero(amplitude, q);
        q = Enclosure::add_exact_zero(Enclosure::point(allowance), q);
        // An exact zero skips the product, so it stays zero instead of being widened.
        const double epsilon = q.is_exact_zero() ? 0.0 : Enclosure::mul(Enclosure{0.125, 0.125}, q).upper;
        if (!std::isfinite(epsilon) || !(epsilon >= 0.0) || !(epsilon <= settings.tolerance())) {
            return Outcome::declined();
        }
        for (std::uint64_t i = 0; i < classification.count; ++i) {
            const ReaderComponent& component = components[i];
            if (!component.cells || component.gain.is_exact_zero()) {
                continue;
            }
            const auto geometry = check_table_geometry(*read, component.cells->size());
            if (!geometry) {
                return Outcome::declined();
            }
            // The total runs over all slots and components before any moment is computed. Four
            // components at the limit of 128 cells add 512 a slot, so 32 such slots reach 16384
            // and still pass.
            swept += geometry->cell_count;
            if (swept > 16384) {
                return Outcome::declined();
            }
        }
        slots[j] = {*read, epsilon};
    }
    // One cell serves all slots and both tries, so the tables are looked up at most once in this
    // call.
    AffineMomentTablesCell tables;
    IntervalMoments out;
    const bool packed = settings.packed_kernels();
    for (std::uint64_t j = a; j < b; ++j) {
        pcm_core::require(j < mixture_slot_count, "a reader slot lies inside the interval");
        // Comparing with this count later tells whether the first try attempted a tree block.
        const std::uint32_t blocks_before = work.reader_moment_blocks;
        const auto first = accumulate_moments(tables, components, slots[j].read, j, packed, work, true);
        if (first.is_failed()) {
            return Outcome::failed(first.error());
        }
        // A first try that was declined, or whose lanes are too wide, is not final and falls
        // through to the second try.
        if (first.is_done()) {
            if (auto slot = finish_slot(slots[j].allowance, settings.tolerance(), first.value())) {
                out.slots[j] = *slot;
                continue;
            }
        }
        // If blocks were tried, the second try counts as a fallback. If none were, it is still
        // worth making when a contributing component had a reader, because the quadrature wrapper
        // may have given wider lanes. Without one, both tries would do the same work, so the
        // interval is declined at once.
        if (work.reader_moment_blocks > blocks_before) {
            if (!checked_count(work.reader_moment_fallbacks)) {
                return Outcome::failed(moments_budget_failure(j, work));
            }
        } else if (!has_tree) {
            return Outcome::declined();
        }
        const auto second = accumulate_moments(tables, components, slots[j].read, j, packed, work, false);
        if (second.is_failed()) {
            return Outcome::failed(second.error());
        }
        if (second.is_declined()) {
            return Outcome::declined();
        }
        // There is no third way to do a slot: one that fails here declines the interval and drops
        // the slots already finished.
        const auto slot = finish_slot(slots[j].allowance, settings.tolerance(), second.value());
        if (!slot) {
            return Outcome::declined();
        }
        out.slots[j] = *slot;
    }
    // Slots are counted as admitted only once all of them have passed: a = 4 and b = 12 add 8 to
    // both counters.
    const auto admitted = static_cast<std::uint32_t>(b - a);
    if (!checked_count(work.affine_admitted_intervals, admitted) ||
        !checked_count(work.reader_affine_admitted_intervals, admitted)) {
        return Outcome::failed(moments_budget_failure(a, work));
    }
    out.candidate_panels = work.candidate_panels;
    return Outcome::done(out);
}

}  // namespace synth_core::phase_reconstruction
