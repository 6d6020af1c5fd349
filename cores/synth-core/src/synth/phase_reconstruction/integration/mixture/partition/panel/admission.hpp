// The boundary ledger of one slot: panels whose moments are bounded by a
// hull of the whole mixture are paid from the slot's boundary tolerance Q,
// each at most R = Q / limit per lane, and at most `limit` of them per slot.
// Fixed size; no allocation.
#pragma once

#include <array>
#include <cstdint>

#include "synth/phase_reconstruction/integration/mixture/partition/panel/lanes.hpp"

namespace synth_core::phase_reconstruction {

struct PartitionPanel {
    LaneValues spent{};             // per lane; only grows, never above `boundary`
    double boundary = 0.0;          // Q
    double per_panel = 0.0;         // R
    std::uint32_t admitted = 0;
    std::uint32_t limit = 0;        // the settings' boundary budget

    // The upper end of spent_k + r_k (outward); +inf for a NaN. k above 7
    // stops the program.
    double lane_end(const LaneValues& radii, std::size_t k) const;
};

// True: the contributions fit and the ledger has paid for them. False: the
// ledger is left exactly as it was.
bool admit_mixture_component(PartitionPanel& ledger, const LaneEnclosures& contributions);

}  // namespace synth_core::phase_reconstruction
