// The panel expansion: the four control channels re-expanded about a
// panel's midpoint in the panel variable s (s = -1 at the panel start,
// +1 at its end), built once per panel on first use and shared by every
// component and step of the panel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/controls/validated/steps.hpp"
#include "synth/phase_reconstruction/integration/mixture/integrator/records.hpp"
#include "synth/phase_reconstruction/integration/services/interval.hpp"

namespace synth_core::phase_reconstruction {

// The interval-wide cell of the whole-slot moment table; the panel steps
// only compare and pass on references to it.
struct IntervalMomentCell;

// The per-interval record the panel steps read: the channel views with
// their value bounds, the interval-wide cell and the packed-kernel flag.
struct MixtureControlRecord {
    ControlViews controls{};
    IntervalMomentCell* shared_cell = nullptr;
    bool packed_kernels = false;
};

struct PanelExpansion {
    MixtureControlRecord record{};  // a copy: serves in place of the control record
    std::uint64_t slot = 0;
    double begin = 0.0;
    double end = 0.0;
    double midpoint = 0.0;  // H = b x 0.5 + c x 0.5
    double radius = 0.0;    // E = (c - b) x 0.5
    ChannelQuad channels{};  // about [H, H] with step E
    std::array<Enclosure, 2> normalised_ends{};  // enclose -1 and +1
    std::array<Enclosure, mixture_lane_count> lane_weights{};

    // None when the slot or range is refused, the midpoint or radius
    // degenerates, the expansion gives none or an end is not finite.
    static std::optional<PanelExpansion> build(const MixtureControlRecord& record, std::uint64_t slot, double b,
                                               double c, const std::array<Enclosure, mixture_lane_count>& weights);
};

// Whether the panel was built from this record: every channel view up to
// the first without coefficients, and the shared cell, are the same.
bool panel_matches_record(const MixtureControlRecord& record, const PanelExpansion& panel);

// Empty, being built, built or failed; entering it while it is being built
// stops the program.
using PanelCell = OnceCell<PanelExpansion>;

// The panel's record, built on first use; nullptr when the build failed.
const PanelExpansion* panel_expansion(PanelCell& cell, const MixtureControlRecord& record, std::uint64_t slot,
                                      double b, double c,
                                      const std::array<Enclosure, mixture_lane_count>& weights);

}  // namespace synth_core::phase_reconstruction
