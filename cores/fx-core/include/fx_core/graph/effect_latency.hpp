// Latency planning of effect graphs and the effect buses of a synthesizer.
// Saturation and harmonic drive (42 samples), the limiter (384) and an
// expander with lookahead (96, 240, 480) delay their output; where such a
// path meets another, the earlier inputs are delayed by compensation lines
// so that every input of a node arrives together. An effect bus gives one
// document to the master chain or to one track.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/effect_graph_document.hpp"

namespace fx_core {

struct ValidatedEffectGraph;

// Samples of delay of a node of this kind.
std::uint64_t effect_kind_latency(const EffectNodeKind& kind);
// Some node of the document has latency.
bool document_has_latency(const EffectGraphDocument& document);

struct EffectLatencyPlan {
    // Empty for a graph without latency; else per node, in document order,
    // empty when its inputs arrive together and else the delay of each input.
    std::vector<std::vector<std::uint64_t>> compensation;
    std::uint64_t output_latency = 0;
};

// The graph must have been validated from the same document.
EffectLatencyPlan plan_effect_latency(const EffectGraphDocument& document, const ValidatedEffectGraph& graph);

// The delay line of one compensated input: `delay` zeroed stereo frames (no
// ring for 0).
struct CompensationLine {
    static CompensationLine create(std::uint64_t delay_frames, std::uint32_t source);

    std::vector<filter_core::StereoFrame> ring;
    std::uint64_t position = 0;
    std::uint64_t nonzero_count = 0;
    std::uint32_t source = 0;  // identity of the delayed node
};

// `n` zeroed stereo frames; running out of memory stops the program.
std::vector<filter_core::StereoFrame> zeroed_frame_buffer(std::uint64_t n);

struct EffectBus {
    EffectGraphDocument document;
    bool is_track = false;  // false: the master chain
    std::uint8_t track = 0;  // when is_track
};

struct EffectBusLatencies {
    std::vector<std::uint64_t> track_latencies;  // min(track count, 256) entries
    std::uint64_t track_count = 0;
    std::uint64_t max_track_latency = 0;
    std::uint64_t master_latency = 0;
};

inline constexpr std::size_t kMaxEffectBuses = 257;
inline constexpr std::size_t kMaxBusNodes = 1024;

// No bus for the bare pass-through document (version 1, one graph input of
// identity 0 without parameters or connections, output 0); else one master
// bus.
std::vector<EffectBus> effect_buses_from_document(EffectGraphDocument document);

// At most 257 buses, one per target, known tracks, valid documents, at most
// 1024 nodes in all; the first failure.
[[nodiscard]] std::expected<void, EffectGraphError> check_effect_buses(const std::vector<EffectBus>& buses,
                                                                       std::uint64_t track_count);
// The latencies of checked buses (a track index past the count is a failed
// precondition).
[[nodiscard]] std::expected<EffectBusLatencies, EffectGraphError> effect_bus_latencies(
    const std::vector<EffectBus>& buses, std::uint64_t track_count);
// check_effect_buses, then effect_bus_latencies.
[[nodiscard]] std::expected<EffectBusLatencies, EffectGraphError> plan_effect_buses(
    const std::vector<EffectBus>& buses, std::uint64_t track_count);

// The latency at the document's output.
[[nodiscard]] std::expected<std::uint64_t, EffectGraphError> graph_output_latency(
    const EffectGraphDocument& document);
[[nodiscard]] std::expected<void, EffectGraphError> validate_effect_document(const EffectGraphDocument& document);

}  // namespace fx_core
