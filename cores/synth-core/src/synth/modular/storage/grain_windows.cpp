// Planning and building the grain windows of a modular program.
#include "grain_windows.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/sample/sample_nodes.hpp"

namespace synth_core::modular {
namespace {

// A block of `bytes` (its planned size `size`), split off the reservation.
dsp_core::SharedBacking grain_block(dsp_core::SynthesisReservation* reservation, dsp_core::StorageSize size,
                                    std::uint64_t bytes, const char* message) {
    // The planned size is checked before the reservation is looked at, so a row that disagrees
    // with its payload stops the program even when nothing is budgeted.
    pcm_core::require(dsp_core::SharedBacking::block_size(bytes) == size, message);
    if (!reservation) {
        return dsp_core::SharedBacking::unbudgeted_block(bytes);
    }
    // The part carries both bytes and allocations. A reservation too small for either gives no
    // part, and that ends in the same message as a wrong size.
    auto part = reservation->split_off(size.bytes, size.allocations);
    if (!part) {
        pcm_core::precondition_failed(message);
    }
    pcm_core::require(part->size() == size, message);
    return dsp_core::SharedBacking::reserved_block(std::move(*part), bytes);
}

// Blocks end without running destructors.
static_assert(std::is_trivially_destructible_v<GrainWindow>);

}  // namespace

std::optional<GrainWindowGeometry> node_grain_window_geometry(const GraphNode& node, float graph_rate) {
    const auto* granular = std::get_if<kind::Granular>(&node.kind);
    if (granular == nullptr) {
        return std::nullopt;
    }
    std::array<float, 27> controls{};
    // This guards the copy below, which reads the first 27 values without a bounds check. Values
    // after those are ignored, and the ones read are narrowed from double to float.
    pcm_core::require(node.values.values.size() >= controls.size(), "granular controls");
    std::transform(node.values.values.begin(), node.values.values.begin() + controls.size(), controls.begin(),
                   [](double value) { return static_cast<float>(value); });
    return prepare_grain_window_requirement(granular->grains, controls, graph_rate);
}

// Floats are compared by their bits, so two NaNs with the same bits count as equal while 0.0 and
// -0.0 do not.
bool same_grain_geometry(const GrainWindowGeometry& a, const GrainWindowGeometry& b) {
    return a.length == b.length && std::bit_cast<std::uint32_t>(a.width) == std::bit_cast<std::uint32_t>(b.width) &&
           std::bit_cast<std::uint32_t>(a.peak) == std::bit_cast<std::uint32_t>(b.peak) && a.shape == b.shape;
}

// Nodes are served in order from one budget of 65536 values. With distinct geometries of 40000,
// 40000 and 30000 values, the first gets 40000, the second the remaining 25536, and the third
// keeps a row without a window.
GrainWindowPlan plan_grain_windows(std::span<const std::optional<GrainWindowGeometry>> geometries) {
    GrainWindowPlan plan;
    plan.rows.resize(geometries.size());
    std::uint64_t remaining = maximum_graph_window_values;
    for (std::size_t i = 0; i < geometries.size(); ++i) {
        if (!geometries[i]) {
            continue;
        }
        const GrainWindowGeometry& geometry = *geometries[i];
        GrainResourceRow& row = plan.rows[i];
        row.geometry = geometry;
        bool shared = false;
        for (std::size_t j = 0; j < i; ++j) {
            if (geometries[j] && same_grain_geometry(*geometries[j], geometry)) {
                // The earliest node with this geometry holds the window (or none).
                if (plan.rows[j].kind == GrainResourceRow::Kind::Window) {
                    row.kind = GrainResourceRow::Kind::Shared;
                    row.shared_with = j;
                } else if (plan.rows[j].kind == GrainResourceRow::Kind::Shared) {
                    row.kind = GrainResourceRow::Kind::Shared;
                    row.shared_with = plan.rows[j].shared_with;
                }
                // Set even when the earlier node got no window. A grant is zero only for a zero
                // length or a spent budget, and neither changes for a later equal node.
                shared = true;
                break;
            }
        }
        if (shared) {
            continue;
        }
        // A partial grant leaves the geometry's length as it was, so the window keeps its full
        // shape and only its first values are stored.
        const std::uint64_t granted = std::min(geometry.length, remaining);
        if (granted == 0) {
            continue;
        }
        remaining -= granted;
        row.kind = GrainResourceRow::Kind::Window;
        row.granted = granted;
        // At most 65536 x 8 = 524288 bytes are asked for, so the result is used without testing
        // for failure.
        row.values = *dsp_core::SharedBacking::block_size(granted * 8);
        row.owner = *dsp_core::SharedBacking::block_size(grain_window_owner_bytes);
        plan.window_values += granted;
        // Only a row that owns its window is charged, with two allocations. Shared rows add
        // nothing.
        plan.size.bytes += row.values.bytes + row.owner.bytes;
        plan.size.allocations += 2;
    }
    return plan;
}

GrainWindowBlock build_grain_window(const GrainResourceRow& row, dsp_core::SynthesisReservation* reservation) {
    // A Shared row has no blocks of its own and must use those of the row it names.
    pcm_core::require(row.kind == GrainResourceRow::Kind::Window && row.granted > 0, "grain-window row");
    GrainWindowBlock block{
        grain_block(reservation, row.values, row.granted * 8, "grain-window reservation must match plan"),
        grain_block(reservation, row.owner, grain_window_owner_bytes, "checked grain-window owner split"),
        row.granted, 0.0, row.geometry};
    // The width is widened first so that the square is taken in double. A width of 0.5 gives
    // exp(-0.5 / 0.25) = exp(-2), about 0.135.
    const double width = row.geometry.width;
    block.floor = std::exp(-0.5 / (width * width));
    // The record is constructed in place inside the owner block, which later frees it without a
    // destructor call. It is made with the full length, not the granted count.
    const GrainWindow& window = *new (const_cast<void*>(block.owner.data())) GrainWindow(
        make_grain_window(row.geometry.width, row.geometry.peak, row.geometry.shape, row.geometry.length));
    auto* values = static_cast<double*>(const_cast<void*>(block.values.data()));
    for (std::uint64_t age = 0; age < row.granted; ++age) {
        values[age] = grain_window_value(window, age);
    }
    return block;
}

}  // namespace synth_core::modular
