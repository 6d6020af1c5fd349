// The reader route of the affine pass: each slot's lanes are the sums, over
// the cells its phase sweeps, of the cell polynomials' moments along the
// straight read, whole aligned blocks of cells at a time from the frame's
// moment tree where the sweep is long, and widened by the read's allowance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp_core/once_cell.hpp"
#include "dsp_core/periodic/affine_moments.hpp"
#include "dsp_core/periodic/frames.hpp"
#include "dsp_core/periodic/moment_tree.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/phase_reconstruction/integration/affine/reader/cells.hpp"

namespace synth_core::phase_reconstruction {

// One classified component as the reader reads it.
struct ReaderComponent {
    std::optional<std::span<const dsp_core::FrameCell>> cells;
    std::optional<dsp_core::MomentTree> tree;
    const std::array<double, 2>* gauss_bounds = nullptr;  // the tree's value and slope bounds
    Enclosure gain{};
};
using ReaderComponents = std::array<ReaderComponent, 4>;

// The call's hold on the process-wide affine moment tables: empty until a
// single cell first needs them.
using AffineMomentTablesCell = dsp_core::OnceCell<const dsp_core::AffineMomentTables*>;
// The tables, put into the cell on first need; asking again while the cell
// fills stops the program ("reentrant init").
const dsp_core::AffineMomentTables& affine_moment_tables_get_or_init(AffineMomentTablesCell& cell);

// L_k = L_k + g M_k (zero-skipping); true when all 16 ends are finite. L
// is updated either way.
bool accumulate_lanes(LaneEnclosures& lanes, Enclosure gain, const dsp_core::BernsteinMoments& moments);

struct AffineReader {
    // The reader route over slots [a, b); declined where anything cannot be
    // bounded (the series route then takes the interval).
    static StepOutcome<IntervalMoments> integrate_cells(const AffineContext& context, const AffineCarrier& carrier,
                                                        const wavetable::MixtureClassification& classification,
                                                        double allowance, std::uint64_t a, std::uint64_t b,
                                                        PhaseMixtureWork& work);
    // The lanes of slot j; declined for a sweep or cell that cannot be
    // bounded. With `use_tree`, long sweeps go by moment-tree blocks and
    // single cells by the quadrature wrapper when the frame has its bounds.
    static StepOutcome<LaneEnclosures> accumulate_moments(AffineMomentTablesCell& tables,
                                                          std::span<const ReaderComponent, 4> components,
                                                          const AffineSlotRead& read, std::uint64_t slot,
                                                          bool packed_kernels, PhaseMixtureWork& work,
                                                          bool use_tree);
    // The slot's record from its lanes widened by the allowance; none when a
    // radius is above `tolerance` or a value is not finite.
    static std::optional<SlotMoments> finish_slot(double allowance, double tolerance, const LaneEnclosures& lanes);
};

}  // namespace synth_core::phase_reconstruction
