// The generated fixed tables of the trajectory polynomials: the Lagrange
// basis of the 20 nodes in powers of the midpoint time, each coefficient
// enclosed outward, and Pascal's triangle up to row 19.
#pragma once

#include <cstdint>

namespace synth_core::phase_reconstruction::tables {

#include "synth/phase_reconstruction/trajectory/polynomial/midpoint/basis/basis_table.inc"

}  // namespace synth_core::phase_reconstruction::tables
