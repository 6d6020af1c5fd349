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

namespace synth_core::modular {

inline constexpr std::uint64_t maximum_graph_window_values = 65536;
inline constexpr std::uint64_t grain_window_owner_bytes = 96;

// What a granular node asks of its window.
struct GrainWindowGeometry {
    std::uint64_t length = 0;
    float width = 0.5f;
    float peak = 0.5f;
    GrainWindowShape shape = GrainWindowShape::Hann;
};
// All four fields equal, the two shape parameters bit for bit.
bool same_grain_geometry(const GrainWindowGeometry& a, const GrainWindowGeometry& b);

struct GrainResourceRow {
    enum class Kind : std::uint8_t { Absent = 0, Window = 1, Shared = 2 };
    Kind kind = Kind::Absent;
    std::uint64_t shared_with = 0;  // the node whose window a Shared row reads
    std::uint64_t granted = 0;      // window values
    GrainWindowGeometry geometry;
    dsp_core::StorageSize values;   // granted x 8 bytes, 1 allocation
    dsp_core::StorageSize owner;    // 96 bytes, 1 allocation
};

struct GrainWindowPlan {
    std::vector<GrainResourceRow> rows;  // one per node
    std::uint64_t window_values = 0;
    dsp_core::StorageSize size;
};

// One geometry per node in node order (none for nodes without a window).
GrainWindowPlan plan_grain_windows(std::span<const std::optional<GrainWindowGeometry>> geometries);

// A window built from its row: its granted values (w[i] of the geometry's
// window) and its owner record, each split off the reservation exactly
// ("grain-window reservation must match plan", "checked grain-window owner
// split" otherwise). Without a reservation nothing is charged.
struct GrainWindowBlock {
    dsp_core::SharedBacking values;
    dsp_core::SharedBacking owner;
    std::uint64_t count = 0;
    double floor = 0.0;  // exp(-0.5 / (width x width))
    std::span<const double> view() const {
        return {static_cast<const double*>(values.data()), static_cast<std::size_t>(count)};
    }
};
GrainWindowBlock build_grain_window(const GrainResourceRow& row, dsp_core::SynthesisReservation* reservation);

}  // namespace synth_core::modular
