// The reader route's geometry: where each slot of an affine interval starts
// reading a table, how far it sweeps, and the local coordinate inside a cell
// at a slot time.
#pragma once

#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/affine/carrier.hpp"

namespace synth_core::phase_reconstruction {

// The read of one slot: the fractional start phase, the phase step over the
// slot and a bound on how far the true start (modulo 1) and step lie from
// them, added together.
struct AffineSlotRead {
    double start = 0.0;
    double step = 0.0;
    double radius = 0.0;
};

// One table of n cells swept during a slot: from table position `position`
// by `delta` positions, touching `cell_count` cells from `first_cell` in
// `direction` (unwrapped indices; cell k is read at (first_cell + k x
// direction) mod n).
struct TableGeometry {
    double position = 0.0;
    double delta = 0.0;
    std::int64_t first_cell = 0;
    std::int64_t direction = 1;
    std::uint64_t cell_count = 1;
};

// The most cells one slot may sweep in one table.
inline constexpr std::uint64_t reader_sweep_cell_limit = 128;

std::optional<AffineSlotRead> reader_cell_bounds(const AffineCarrier& carrier, std::uint64_t slot);
// None for a table that is not a power of two from 8 to 65536 cells, a
// sweep of 128 cells or more past the first, or one out of range.
std::optional<TableGeometry> check_table_geometry(const AffineSlotRead& read, std::uint64_t n);
// The coordinate inside unwrapped cell c at slot time t, clamped into
// [0, 1].
std::optional<Enclosure> reader_moment_bounds(const TableGeometry& geometry, std::int64_t cell, Enclosure t);

}  // namespace synth_core::phase_reconstruction
