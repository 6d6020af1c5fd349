/*
 * Turns one panel of a slot into a record of its midpoint, half width, re-expanded channels and
 * enclosed ends. panel_expansion runs build through a cell, so the arguments of the call that
 * fills the cell fix the panel for later users. panel_matches_record then tells whether such a
 * panel belongs to a given control record, by comparing addresses and not contents.
 */
#include "synth/phase_reconstruction/integration/mixture/panel/expansion.hpp"

#include <cmath>

namespace synth_core::phase_reconstruction {

std::optional<PanelExpansion> PanelExpansion::build(const MixtureControlRecord& record, std::uint64_t slot, double b,
                                                    double c,
                                                    const std::array<Enclosure, mixture_lane_count>& weights) {
    // Written as !(b < c) so that a NaN end is refused together with an empty or reversed range.
    if (slot >= mixture_slot_count || !std::isfinite(b) || !(b < c) || c > 1.0 || b < 0.0 || !std::isfinite(c)) {
        return std::nullopt;
    }
    // Halving can underflow: a width of the smallest subnormal gives 0, which the next test
    // refuses before anything divides by it.
    const double e = (c - b) * 0.5;
    if (!(e > 0.0)) {
        return std::nullopt;
    }
    const double h = b * 0.5 + c * 0.5;
    if (h > c || std::isinf(e) || b > h) {
        return std::nullopt;
    }
    const auto channels = slot_expansions(record.controls, slot, record.packed_kernels, h, h, e);
    if (!channels) {
        return std::nullopt;
    }
    const Enclosure width = Enclosure::point(e);
    const Enclosure centre = Enclosure::point(h);
    // Midpoint and radius are rounded, so the ends are computed, not assumed. For [0.25, 0.5] they
    // are (0.25 - 0.375) / 0.125 = -1 and +1.
    const std::array<Enclosure, 2> ends = {
        Enclosure::div(Enclosure::sub(Enclosure::point(b), centre), width),
        Enclosure::div(Enclosure::sub(Enclosure::point(c), centre), width),
    };
    for (const Enclosure& end : ends) {
        if (!std::isfinite(end.lower) || !std::isfinite(end.upper)) {
            return std::nullopt;
        }
    }
    return PanelExpansion{record, slot, b, c, h, e, *channels, ends, weights};
}

bool panel_matches_record(const MixtureControlRecord& record, const PanelExpansion& panel) {
    for (std::size_t k = 0; k < control_channel_count; ++k) {
        const ChannelProducts& mine = record.controls.channels[k];
        if (mine.controls == nullptr) {
            break;
        }
        const ChannelProducts& theirs = panel.record.controls.channels[k];
        if (mine.controls != theirs.controls || mine.cells.data() != theirs.cells.data()) {
            return false;
        }
    }
    return record.shared_cell == panel.record.shared_cell;
}

const PanelExpansion* panel_expansion(PanelCell& cell, const MixtureControlRecord& record, std::uint64_t slot,
                                      double b, double c,
                                      const std::array<Enclosure, mixture_lane_count>& weights) {
    return cell.try_fill([&] { return PanelExpansion::build(record, slot, b, c, weights); });
}

}  // namespace synth_core::phase_reconstruction
