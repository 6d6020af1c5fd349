// The grain windows of a modular program's granular nodes: which node gets
// a window of how many values (65536 for the whole graph, equal windows
// shared), and the window blocks built from those rows under the program's
// resource reservation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp_core/memory.hpp"
#include "synth_core/grain_window.hpp"
#include "synth_core/modular_storage.hpp"

namespace synth_core::modular {

inline constexpr std::uint64_t maximum_graph_window_values = 65536;
// The owner block holds the window's record (its shape and length).
inline constexpr std::uint64_t grain_window_owner_bytes = sizeof(GrainWindow);

struct GrainWindowPlan {
    std::vector<GrainResourceRow> rows;  // one per node
    std::uint64_t window_values = 0;
    dsp_core::StorageSize size;
};

// The window a node asks for at the graph rate; none for every kind
// without grains.
std::optional<GrainWindowGeometry> node_grain_window_geometry(const GraphNode& node, float graph_rate);

// One geometry per node in node order (none for nodes without a window).
GrainWindowPlan plan_grain_windows(std::span<const std::optional<GrainWindowGeometry>> geometries);

// A window built from its row: its granted values (w[i] of the geometry's
// window) and its owner record, each a shared block split off the
// reservation exactly ("grain-window reservation must match plan",
// "checked grain-window owner split" otherwise). Without a reservation
// nothing is charged; the blocks are the same.
struct GrainWindowBlock {
    dsp_core::SharedBacking values;
    dsp_core::SharedBacking owner;
    std::uint64_t count = 0;
    double floor = 0.0;  // exp(-0.5 / (width x width))
    GrainWindowGeometry geometry;
    std::span<const double> view() const {
        return {static_cast<const double*>(values.data()), static_cast<std::size_t>(count)};
    }
};
GrainWindowBlock build_grain_window(const GrainResourceRow& row, dsp_core::SynthesisReservation* reservation);

}  // namespace synth_core::modular
