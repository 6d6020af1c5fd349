/*
 * Turns an effect graph document into a checked graph with a running order, then into a bus
 * description that says how many bytes and allocations the running graph will take. The document
 * names nodes by identity; the graph step resolves these to positions in the node list, and
 * everything after it works with positions. The bus step runs the graph step first, plans the
 * latency from its order, and then adds up the storage node by node. The first problem found ends
 * the work and comes back as an error, usually with the place of the node at fault. The processor
 * shapes worked out here are kept in the compiled nodes beside their footprints.
 */
#include "fx_core/graph/effect_compile.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "filter_core/filter_band.hpp"
#include "filter_core/stereo_frame.hpp"
#include "fx_core/delay/echo_kernel.hpp"
#include "fx_core/dynamics/bus_compressor.hpp"
#include "fx_core/graph/compressor_kernel.hpp"
#include "fx_core/graph/effect_latency.hpp"
#include "fx_core/graph/modulation_processors.hpp"
#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/graph/stereobus.hpp"
#include "fx_core/reverb/dattorro.hpp"

namespace fx_core {
namespace {

using Tag = EffectKindTag;

// Byte sizes of the running graph's own records.
constexpr std::uint64_t kNodeRecordBytes = sizeof(EffectRuntimeNode);
constexpr std::uint64_t kOutputFrameBytes = sizeof(filter_core::StereoFrame);
constexpr std::uint64_t kOrderEntryBytes = sizeof(std::size_t);
constexpr std::uint64_t kInputListHeaderBytes = sizeof(std::vector<NodeInput>);
constexpr std::uint64_t kInputEntryBytes = sizeof(NodeInput);
constexpr std::uint64_t kParameterSlotBytes = sizeof(ParameterSlot);
constexpr std::uint64_t kCompensationRecordBytes = sizeof(CompensationLine);
constexpr std::uint64_t kFrameBytes = 8;  // one stereo frame of two f32

// The records of the basic kinds' processors, each one allocation of the
// running graph; the echo and the plate keep their last-applied values
// beside their kernels.
constexpr std::uint64_t kEchoRecordBytes = sizeof(EchoProcessor);
constexpr std::uint64_t kPlateReverbRecordBytes = sizeof(PlateReverbProcessor);
constexpr std::uint64_t kImagerRecordBytes = sizeof(StereoBusImagerKernel);
constexpr std::uint64_t kDriveRecordBytes = sizeof(DriveKernel);

EffectGraphError invalid(const char* message) { return EffectGraphError::invalid(message); }
EffectGraphError overflow() { return EffectGraphError::storage(StorageError::CapacityOverflow); }

// Running sums of the state accounting; any overflow is remembered.
struct Tally {
    std::uint64_t bytes = 0;
    std::uint64_t allocations = 0;
    // Sticky: once set it stays set, so a caller may add a whole batch and test the flag once at
    // the end.
    bool overflowed = false;

    // The builtins store the wrapped sum and return true on overflow, so both totals are
    // meaningless once the flag is set and must not be used before it has been tested.
    void add(std::uint64_t b, std::uint64_t a) {
        overflowed |= __builtin_add_overflow(bytes, b, &bytes);
        overflowed |= __builtin_add_overflow(allocations, a, &allocations);
    }
    // A list of `count` entries of `each` bytes, one allocation when not empty.
    TableSize list(std::uint64_t count, std::uint64_t each) {
        // An empty list gives {0, 0} and adds no allocation. Three entries of 16 bytes give {3,
        // 48} and one allocation.
        std::uint64_t b = 0;
        overflowed |= __builtin_mul_overflow(count, each, &b);
        add(b, count != 0 ? 1 : 0);
        return {count, b};
    }
};

// The shape goes into the compiled node, the footprint into the totals. Kinds whose processor is a
// single record of fixed size carry std::monostate as their shape.
struct ProcessorAccount {
    decltype(CompiledEffectNode::processor) shape;
    StorageFootprint footprint;
};

// Works out what the node's processor will allocate without building it. The byte and allocation
// counts must follow the processors' real storage, so a change to a processor's buffers needs the
// matching change here.
std::expected<ProcessorAccount, EffectGraphError> account_processor(const EffectNode& node, float rate) {
    const EffectNodeKind& kind = node.kind;
    switch (kind.tag) {
    case Tag::GraphInput:
    case Tag::GainPan:
    case Tag::Level:
        // These kinds add no processor record, so the account stays at its defaults.
        return ProcessorAccount{};
    case Tag::FilterBand:
        return ProcessorAccount{std::monostate{}, {sizeof(filter_core::FilterBand), 1}};
    case Tag::StereoBusImager:
        return ProcessorAccount{std::monostate{}, {kImagerRecordBytes, 1}};
    case Tag::BusCompressor:
        return ProcessorAccount{std::monostate{}, {sizeof(BusCompressorKernel), 1}};
    case Tag::Compressor:
        return ProcessorAccount{std::monostate{}, {sizeof(CompressorKernel), 1}};
    case Tag::Drive:
        return ProcessorAccount{std::monostate{}, {kDriveRecordBytes, 1}};
    case Tag::Echo: {
        // std::fmax returns the other operand when one is NaN, so a NaN rate becomes 1000 here and
        // the rate never falls below that. A capacity of 350 ms at 48000 Hz gives 350 * 48000 /
        // 1000 = 16800 frames.
        const float r = std::fmax(rate, 1000.0f);
        const float s = std::ceil(std::fmax(kind.capacity_ms, 1.0f) * r / 1000.0f);
        // Written as a negated comparison so that NaN fails as well as infinity. It has to come
        // before the cast below, because casting a float outside the integer's range is undefined.
        if (!(s <= static_cast<float>(kMaxLineLength))) {
            return std::unexpected(overflow());
        }
        // A line has at least 12 frames before the extra four: 1 ms at 1000 Hz gives one frame,
        // which is raised to 12, and the shape then holds 16.
        const std::uint64_t c = std::max<std::uint64_t>(s > 0.0f ? static_cast<std::uint64_t>(s) : 0, 12);
        // The first check looked at the length without the four extra frames, so the limit is
        // tested again with them.
        if (c + 4 > kMaxLineLength) {
            return std::unexpected(overflow());
        }
        // For 16800 frames the shape holds 16804, with 67216 bytes at four per frame and 134432 at
        // eight.
        const EchoShape shape{c + 4, 4 * (c + 4), 8 * (c + 4), 2, r};
        // One allocation is the processor's own record; the other two belong to the shape's
        // storage.
        return ProcessorAccount{shape, {kEchoRecordBytes + shape.bytes, 3}};
    }
    case Tag::PlateReverb: {
        const auto layout = PlateReverbLayout::for_sample_rate(rate);
        if (!layout) {
            return std::unexpected(EffectGraphError::storage(layout.error()));
        }
        // The layout counts only its own lines, so the processor record is added to the bytes and
        // as one more allocation.
        const StorageFootprint footprint{kPlateReverbRecordBytes + layout->total.bytes, layout->total.lines + 1};
        return ProcessorAccount{*layout, footprint};
    }
    case Tag::Chorus: {
        // The rate is checked first, so the length below is worked out from an accepted rate.
        if (!is_effect_sample_rate(rate)) {
            return std::unexpected(EffectGraphError::storage(StorageError::InvalidShape));
        }
        // The line covers 60 ms. At 48000 Hz that is 2880 frames, and the eight added below make
        // 2888, or 23104 bytes on top of the record.
        const float least = std::ceil(60.0f * rate / 1000.0f);
        if (!(least + 8.0f <= static_cast<float>(kMaxLineLength))) {
            return std::unexpected(overflow());
        }
        const std::uint64_t frames = static_cast<std::uint64_t>(least) + 8;
        const ChorusShape shape{frames, 4 * frames, rate};
        return ProcessorAccount{shape, {sizeof(ChorusProcessor) + 8 * frames, frames != 0 ? 3u : 1u}};
    }
    case Tag::Phaser: {
        // compile_effect_graph refuses the same stage counts with a message that names the node.
        // The test here keeps the sizes below within range when only this function is asked.
        if (!is_effect_sample_rate(rate) || kind.stages < 2 || kind.stages > 12) {
            return std::unexpected(EffectGraphError::storage(StorageError::InvalidShape));
        }
        const PhaserShape shape{kind.stages, 16 * std::uint64_t{kind.stages}, rate};
        // The bytes grow with the stages but the allocation count does not: 4 stages take 128
        // bytes beyond the record, 12 take 384, and both count nine allocations.
        return ProcessorAccount{shape, {sizeof(PhaserProcessor) + 32 * std::uint64_t{kind.stages}, 9}};
    }
    default: {
        // All remaining kinds share one path: the configuration is built from the kind's number,
        // variant and rate, and carries its own error when these do not fit together.
        StudioProcessorConfig config = studio_processor_config(kind.number(), kind.variant, rate);
        if (config.is_error()) {
            return std::unexpected(EffectGraphError::storage(config.error_code()));
        }
        const auto footprint = studio_processor_footprint(config);
        if (!footprint) {
            return std::unexpected(EffectGraphError::storage(footprint.error()));
        }
        // The footprint is taken from the configuration before that is moved into the shape, and
        // it is stored both in the shape and in the account.
        const StorageFootprint f = *footprint;
        return ProcessorAccount{StudioShape{std::move(config), f}, f};
    }
    }
}

// "node 1 (echo, identity 2)": a node by its index, kind and identity.
std::string node_place(std::size_t index, const EffectNode& node) {
    return fmt::format("node {} ({}, identity {})", index, effect_kind_name(node.kind.tag), node.identity);
}

// Why a node needs a later schema: the first key that asks for it, or the
// kind itself.
std::string schema_reason(const EffectNode& node, std::uint32_t needed, std::uint32_t version) {
    // Each key is tried on a bare node of the same kind, so the version found comes from that key
    // or the kind alone. The second condition blames the kind when its base version already asks
    // for as much. An echo with key 34 in a schema 3 document yields "key 34 needs schema 5; the
    // document has schema 3".
    for (const auto& [key, value] : node.parameters) {
        EffectNode alone{node.identity, node.kind, {}, {}};
        alone.parameters.emplace(key, value);
        if (minimum_schema_version(alone) == needed && node.kind.base_schema_version() < needed) {
            return fmt::format("key {} needs schema {}; the document has schema {}", key, needed, version);
        }
    }
    return fmt::format("the kind needs schema {}; the document has schema {}", needed, version);
}

}  // namespace

// Checks the document and resolves it to positions, in stages: version and size, each node by
// itself, the single input, the output, the connections, and last the order. Later stages rely on
// what earlier ones proved. The positions in the result are those of this document's node list, so
// the graph is valid only together with that list in the same order.
std::expected<ValidatedEffectGraph, EffectGraphError> compile_effect_graph(const EffectGraphDocument& document) {
    if (!is_accepted_schema_version(document.schema_version)) {
        return std::unexpected(EffectGraphError::unsupported_version().at(
            fmt::format("the document has schema {}; 1 to 3 and 5 to 18 are read", document.schema_version)));
    }
    const std::vector<EffectNode>& nodes = document.nodes;
    if (nodes.empty() || nodes.size() > kMaxEffectNodes) {
        return std::unexpected(
            EffectGraphError::too_large().at(fmt::format("{} nodes, 1 to {} are allowed", nodes.size(), kMaxEffectNodes)));
    }
    // Filled for all nodes before a connection is looked up, so a connection may name a node that
    // comes later in the document.
    std::unordered_map<std::uint32_t, std::size_t> index_of;
    std::size_t input_nodes = 0;
    std::size_t connections = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const EffectNode& node = nodes[i];
        const auto place = [&](std::string_view what) { return fmt::format("{}: {}", node_place(i, node), what); };
        // Comes before the parameter checks, so a key that is too new for the document is reported
        // as a version problem.
        if (const std::uint32_t needed = minimum_schema_version(node); needed > document.schema_version) {
            return std::unexpected(
                EffectGraphError::unsupported_version().at(place(schema_reason(node, needed, document.schema_version))));
        }
        if (!index_of.emplace(node.identity, i).second) {
            return std::unexpected(invalid("duplicate node identity").at(node_place(i, node)));
        }
        // The echo's delay row takes its maximum from this capacity, so it must be known good
        // before the parameters are compared with their rows. The negated form also refuses NaN.
        if (node.kind.tag == Tag::Echo &&
            !(std::isfinite(node.kind.capacity_ms) && node.kind.capacity_ms >= 1.0f && node.kind.capacity_ms <= 5000.0f)) {
            return std::unexpected(
                invalid("echo capacity must be 1..=5000ms").at(place(fmt::format("{} ms", node.kind.capacity_ms))));
        }
        if (node.kind.tag == Tag::Phaser && (node.kind.stages < 2 || node.kind.stages > 12)) {
            return std::unexpected(
                invalid("phaser stages must be 2..=12").at(place(fmt::format("{} stages", node.kind.stages))));
        }
        if (!node.parameters.empty()) {
            // The rows are built afresh on each call, so they are fetched once per node and only
            // when there are parameters to check.
            const std::vector<EffectParameterDescriptor> rows = node.kind.descriptors();
            for (const auto& [key, value] : node.parameters) {
                const auto row = std::ranges::find(rows, key, &EffectParameterDescriptor::key);
                if (row == rows.end()) {
                    return std::unexpected(
                        invalid("parameter does not belong to node").at(place(fmt::format("key {}", key))));
                }
                // Both bounds are allowed values. NaN would pass the two comparisons, hence the
                // finite test. A discrete parameter must be whole: 2.5 is refused because its
                // truncation, 2, differs from it.
                if (!std::isfinite(value) || value < row->minimum || value > row->maximum ||
                    (row->discrete && std::trunc(value) != value)) {
                    return std::unexpected(invalid("physical parameter outside domain")
                                               .at(place(fmt::format("key {} \"{}\" = {}, valid {}{}..={}", key,
                                                                     row->name, value,
                                                                     row->discrete ? "whole numbers " : "",
                                                                     row->minimum, row->maximum))));
                }
            }
        }
        if (node.kind.tag == Tag::GraphInput) {
            if (!node.connections.empty()) {
                return std::unexpected(invalid("input node cannot receive connections").at(node_place(i, node)));
            }
            ++input_nodes;
        } else {
            // Counted over the whole document and tested after each node, so the error names the
            // node that passed the limit.
            connections += node.connections.size();
            if (connections > kMaxEffectConnections) {
                return std::unexpected(EffectGraphError::too_large().at(
                    place(fmt::format("more than {} connections in all", kMaxEffectConnections))));
            }
        }
    }
    if (input_nodes != 1) {
        return std::unexpected(
            invalid("graph requires exactly one stereo input").at(fmt::format("{} input nodes", input_nodes)));
    }
    // Any node may be the output, including the input node itself. Nodes that do not feed the
    // output are kept and ordered like the others.
    const auto output = index_of.find(document.output);
    if (output == index_of.end()) {
        return std::unexpected(
            invalid("unknown output identity").at(fmt::format("output identity {}", document.output)));
    }
    ValidatedEffectGraph graph;
    graph.output = output->second;
    graph.inputs.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (std::size_t k = 0; k < nodes[i].connections.size(); ++k) {
            const EffectConnection& c = nodes[i].connections[k];
            // Negative gains are allowed down to -4; NaN fails the negated test.
            if (!(std::isfinite(c.gain) && c.gain >= -4.0 && c.gain <= 4.0)) {
                return std::unexpected(invalid("connection gain outside -4..=4")
                                           .at(fmt::format("{}: connection {} has the gain {}", node_place(i, nodes[i]),
                                                           k, c.gain)));
            }
            const auto source = index_of.find(c.source);
            if (source == index_of.end()) {
                return std::unexpected(invalid("unknown connection source")
                                           .at(fmt::format("{}: connection {} reads identity {}",
                                                           node_place(i, nodes[i]), k, c.source)));
            }
            // Entries keep the document's order, so input k of a node is its connection k. Two
            // connections from the same source stay two entries and are not merged.
            graph.inputs[i].emplace_back(source->second, c.gain);
        }
    }
    // Kahn's method, the smallest ready identity first.
    std::vector<std::size_t> unresolved(nodes.size());
    // Sorted by identity, so the order of independent nodes depends on their identities and not on
    // their position in the document: if 7 and 3 are both ready, 3 runs first.
    std::set<std::pair<std::uint32_t, std::size_t>> ready;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Counts entries, not distinct sources. A node that reads one source twice starts at 2 and
        // is lowered twice when that source is placed.
        unresolved[i] = graph.inputs[i].size();
        if (unresolved[i] == 0) {
            ready.emplace(nodes[i].identity, i);
        }
    }
    graph.order.reserve(nodes.size());
    while (!ready.empty()) {
        const std::size_t done = ready.begin()->second;
        ready.erase(ready.begin());
        graph.order.push_back(done);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            for (const auto& [source, gain] : graph.inputs[i]) {
                // The decrement runs only when the source matches, and a node reaches zero once,
                // so it enters the ready set a single time.
                if (source == done && --unresolved[i] == 0) {
                    ready.emplace(nodes[i].identity, i);
                }
            }
        }
    }
    // Nodes on a cycle, and those fed by one, never reach zero and stay out of the order. A node
    // connected to itself is caught here too.
    if (graph.order.size() != nodes.size()) {
        std::vector<bool> placed(nodes.size(), false);
        for (const std::size_t done : graph.order) placed[done] = true;
        // At least one node is unplaced here, so the search succeeds. It finds the lowest
        // position, which may be a node merely fed by the cycle rather than part of it.
        const auto first = static_cast<std::size_t>(std::ranges::find(placed, false) - placed.begin());
        return std::unexpected(
            invalid("graph contains a cycle").at(fmt::format("{} is not reached", node_place(first, nodes[first]))));
    }
    return graph;
}

// Compiles the document for one sample rate and adds up the storage of the running graph. The
// pointer is dereferenced at once, so it must not be null; the bus then shares ownership of the
// document.
std::expected<CompiledEffectBus, EffectGraphError> compile_effect_bus(
    std::shared_ptr<const EffectGraphDocument> document, float sample_rate_hz) {
    auto graph = compile_effect_graph(*document);
    if (!graph) {
        return std::unexpected(graph.error());
    }
    EffectLatencyPlan plan = plan_effect_latency(*document, *graph);
    std::uint64_t compensation_frames = 0;
    for (const std::vector<std::uint64_t>& delays : plan.compensation) {
        for (const std::uint64_t d : delays) {
            // The cap of 2^60 frames keeps the product below from wrapping: eight bytes per frame
            // stay under 2^63.
            if (__builtin_add_overflow(compensation_frames, d, &compensation_frames) ||
                compensation_frames >= (std::uint64_t{1} << 60)) {
                return std::unexpected(overflow());
            }
        }
    }
    const auto history = effect_history_footprint(document->nodes, kFrameBytes * compensation_frames, sample_rate_hz);
    if (!history) {
        return std::unexpected(history.error());
    }

    CompiledEffectBus bus;
    const std::uint64_t n = document->nodes.size();
    Tally tally;
    // These lists belong to the graph as a whole; the loop further down adds what each node needs.
    bus.node_records = tally.list(n, kNodeRecordBytes);
    bus.output_frames = tally.list(n, kOutputFrameBytes);
    bus.order = tally.list(graph->order.size(), kOrderEntryBytes);
    bus.input_lists = tally.list(n, kInputListHeaderBytes);
    for (const auto& inputs : graph->inputs) {
        // Every node's input list counts as its own allocation, and one without inputs costs only
        // its header, already counted above.
        bus.input_counts.push_back(tally.list(inputs.size(), kInputEntryBytes));
    }
    if (tally.overflowed) {
        return std::unexpected(overflow());
    }

    bus.nodes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const EffectNode& node = document->nodes[i];
        CompiledEffectNode compiled;
        const std::vector<EffectParameterDescriptor> rows = node.kind.descriptors();
        // Parameters depend on the rate, so a bus has to be compiled again when the rate changes.
        auto parameters = resolve_node_parameters(node, rows, sample_rate_hz);
        if (!parameters) {
            return std::unexpected(parameters.error());
        }
        compiled.parameters = std::move(*parameters);
        // Each node is summed by itself first and then added to the bus total, with both overflow
        // flags tested.
        Tally node_tally;
        const TableSize slots = node_tally.list(compiled.parameters.size(), kParameterSlotBytes);
        compiled.parameter_slots = slots.count;
        compiled.parameter_slot_bytes = slots.bytes;

        // The plan is left empty when no node in the document has latency, and indexing it then
        // would be out of range.
        if (!plan.compensation.empty()) {
            for (const std::uint64_t delay : plan.compensation[i]) {
                std::uint64_t ring = 0;
                node_tally.overflowed |= __builtin_mul_overflow(delay, kFrameBytes, &ring);
                // Every input of a compensated node gets an entry, but only a delay above zero
                // needs a ring. Delays of 0 and 384 frames give two entries and one ring of 3072
                // bytes.
                if (delay != 0) {
                    node_tally.add(ring, 1);
                }
                compiled.compensation.push_back({delay, ring});
            }
        }
        compiled.compensation_count = compiled.compensation.size();
        // Only the effect on the tally matters here; the returned size is not needed.
        node_tally.list(compiled.compensation_count, kCompensationRecordBytes);
        if (node_tally.overflowed) {
            return std::unexpected(overflow());
        }

        auto processor = account_processor(node, sample_rate_hz);
        if (!processor) {
            return std::unexpected(processor.error());
        }
        // Moving the shape leaves the footprint untouched, so it can still be read below.
        compiled.processor = std::move(processor->shape);
        compiled.processor_footprint = processor->footprint;
        node_tally.add(processor->footprint.bytes, processor->footprint.lines);
        tally.add(node_tally.bytes, node_tally.allocations);
        if (node_tally.overflowed || tally.overflowed) {
            return std::unexpected(overflow());
        }
        bus.nodes.push_back(std::move(compiled));
    }
    // The graph and the document are moved only now because the loop above still reads the nodes
    // through the document.
    bus.graph = std::move(*graph);
    bus.document = std::move(document);
    // History is reported by itself and is not part of the state bytes below.
    bus.history_bytes = *history;
    bus.output_latency = plan.output_latency;
    bus.state_bytes = tally.bytes;
    bus.state_allocations = tally.allocations;
    bus.sample_rate_hz = sample_rate_hz;
    return bus;
}

}  // namespace fx_core
