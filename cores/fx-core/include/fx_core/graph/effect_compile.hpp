// Validation and compilation of effect graph documents. Validation checks a
// document in a fixed order (schema version, node count, per node its
// version, identity, payload, parameters and connection count, then the one
// input, the output, gains and sources, and cycles) and gives its
// evaluation order; compilation for a sample rate plans latency, checks the
// history budget, resolves every parameter and accounts for every byte and
// allocation the running graph will own, before anything is allocated.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "fx_core/graph/effect_graph_document.hpp"
#include "fx_core/graph/effect_parameters.hpp"
#include "fx_core/graph/storage_footprint.hpp"
#include "fx_core/graph/studio_processor_config.hpp"
#include "fx_core/reverb/plate_reverb_layout.hpp"

namespace fx_core {

inline constexpr std::size_t kMaxEffectNodes = 64;
inline constexpr std::size_t kMaxEffectConnections = 256;

struct ValidatedEffectGraph {
    // Every node index once, each after its sources; ties to the smaller
    // identity.
    std::vector<std::size_t> order;
    // Per node in document order: (source index, gain) per connection.
    std::vector<std::vector<std::pair<std::size_t, double>>> inputs;
    std::size_t output = 0;  // index of the output node
};

[[nodiscard]] std::expected<ValidatedEffectGraph, EffectGraphError> compile_effect_graph(
    const EffectGraphDocument& document);

// The echo's two history lines.
struct EchoShape {
    std::uint64_t frames = 0;  // per channel
    std::uint64_t bytes_per_channel = 0;
    std::uint64_t bytes = 0;
    std::uint64_t allocations = 2;
    float sample_rate_hz = 0.0f;
};

// The chorus's delay buffer.
struct ChorusShape {
    std::uint64_t frames = 0;
    std::uint64_t bytes_per_channel = 0;
    float sample_rate_hz = 0.0f;
};

struct PhaserShape {
    std::uint32_t stages = 0;
    std::uint64_t stage_bytes = 0;  // one stage array
    float sample_rate_hz = 0.0f;
};

struct StudioShape {
    StudioProcessorConfig config;
    StorageFootprint footprint;  // record included
};

struct CompiledCompensation {
    std::uint64_t delay_frames = 0;
    std::uint64_t ring_bytes = 0;  // 8 per frame
};

struct CompiledEffectNode {
    std::vector<ResolvedParameter> parameters;  // descriptor order
    std::vector<CompiledCompensation> compensation;  // per input, or empty
    std::size_t compensation_count = 0;
    // Nothing for the graph input, gain/pan and level and the kinds whose
    // state is one fixed record.
    std::variant<std::monostate, EchoShape, PlateReverbLayout, ChorusShape, PhaserShape, StudioShape> processor;
    StorageFootprint processor_footprint;  // record and buffers
    std::size_t parameter_slots = 0;
    std::uint64_t parameter_slot_bytes = 0;
};

struct TableSize {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

struct CompiledEffectBus {
    ValidatedEffectGraph graph;
    std::vector<CompiledEffectNode> nodes;  // document order
    std::vector<TableSize> input_counts;    // per node: inputs and the bytes of its list
    std::shared_ptr<const EffectGraphDocument> document;
    TableSize node_records;
    TableSize output_frames;
    TableSize order;
    TableSize input_lists;
    std::uint64_t history_bytes = 0;
    std::uint64_t output_latency = 0;
    std::uint64_t state_bytes = 0;
    std::uint64_t state_allocations = 0;
    float sample_rate_hz = 0.0f;
};

[[nodiscard]] std::expected<CompiledEffectBus, EffectGraphError> compile_effect_bus(
    std::shared_ptr<const EffectGraphDocument> document, float sample_rate_hz);

}  // namespace fx_core
