// Control of a running graph: parameters by node identity and key, the
// layout test against a document, reset, the silence test, and the hand-over
// of audible state to a replacement runtime.
#include <algorithm>
#include <bit>
#include <bitset>
#include <cmath>
#include <optional>
#include <type_traits>

#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/studio_processor.hpp"
#include "graph/runtime_internal.hpp"
#include "pcm_core/precondition.hpp"

namespace fx_core {
namespace {

// Kinds match, and so do the payloads that shape the storage: band type,
// drive curve and expander lookahead, echo capacity (bits), phaser stages.
bool kinds_match(std::uint8_t kind_a, std::uint8_t variant_a, std::uint32_t structure_a, std::uint8_t kind_b,
                 std::uint8_t variant_b, std::uint32_t structure_b) {
    if (kind_a != kind_b) {
        return false;
    }
    // Only payloads that matter to the kind are compared; for the default kinds a different
    // variant or structure still counts as a match.
    switch (static_cast<EffectKindTag>(kind_a)) {
    case EffectKindTag::FilterBand:
    case EffectKindTag::Drive:
    case EffectKindTag::Expander:
        return variant_a == variant_b;
    case EffectKindTag::Echo:
    case EffectKindTag::Phaser:
        return structure_a == structure_b;
    default:
        return true;
    }
}

// Identity is part of the match, so an effect of the same kind under a new identity does not
// inherit state.
bool nodes_match(const EffectRuntimeNode& a, const EffectRuntimeNode& b) {
    return a.identity == b.identity && kinds_match(a.kind, a.variant, a.structure, b.kind, b.variant, b.structure);
}

// Returns the index of the first match in the runtime's node order, or nothing when the node is
// new or its kind or shape has changed.
std::optional<std::size_t> matching_node(const EffectGraphRuntime& runtime, const EffectRuntimeNode& p) {
    const auto& nodes = runtime.nodes();
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (nodes_match(p, nodes[k])) {
            return k;
        }
    }
    return std::nullopt;
}

bool same_text(std::string_view a, std::string_view b) { return a.size() == b.size() && a == b; }

// Compares what defines a parameter, not where it stands: value, current, target and coefficient
// are left out because they may differ between two runtimes that can still exchange state.
bool slots_match(const ParameterSlot& a, const ParameterSlot& b) {
    const EffectParameterDescriptor& x = a.descriptor;
    const EffectParameterDescriptor& y = b.descriptor;
    return x.key == y.key && same_text(x.name, y.name) && same_text(x.unit, y.unit) &&
           same_bits(x.minimum, y.minimum) && same_bits(x.maximum, y.maximum) &&
           same_bits(x.default_value, y.default_value) && same_bits(x.smoothing_ms, y.smoothing_ms) &&
           x.discrete == y.discrete && same_bits(a.smoothing_ms, b.smoothing_ms);
}

bool compatible_nodes(const EffectRuntimeNode& p, const EffectRuntimeNode& q) {
    // Each node must first agree with its own recorded layout; comparing two records says nothing
    // if a processor no longer fits its record.
    if (!p.storage_matches_layout() || !q.storage_matches_layout()) {
        return false;
    }
    if (!same_bits(p.sample_rate_hz, q.sample_rate_hz) || !p.storage_layout.equals(q.storage_layout)) {
        return false;
    }
    if (p.slots.size() != q.slots.size()) {
        return false;
    }
    // Slots are compared by position, so the same parameters in a different order make the nodes
    // incompatible.
    for (std::size_t i = 0; i < p.slots.size(); ++i) {
        if (!slots_match(p.slots[i], q.slots[i])) {
            return false;
        }
    }
    return true;
}

// Shared by set_parameter() and preview_parameter(), with Slot const or not to suit the nodes. An
// unknown identity, an unknown key or a non-finite x gives {false, x}, and found is written only
// on success.
template <class Nodes, class Slot>
ParameterResult resolve(Nodes& nodes, std::uint32_t identity, std::uint8_t key, double x, Slot** found) {
    const auto node = std::ranges::find(nodes, identity, &EffectRuntimeNode::identity);
    if (node == nodes.end()) {
        return {false, x};
    }
    const auto slot = std::ranges::find_if(node->slots, [&](const ParameterSlot& s) { return s.descriptor.key == key; });
    if (slot == node->slots.end() || !std::isfinite(x)) {
        return {false, x};
    }
    const EffectParameterDescriptor& d = slot->descriptor;
    // std::clamp has undefined behaviour when the lower bound exceeds the upper, so the domain is
    // checked first.
    pcm_core::require(d.minimum <= d.maximum, "effect parameter descriptor has an empty domain");
    double v = std::clamp(x, d.minimum, d.maximum);
    if (d.discrete) {
        // Halves go away from zero: in a domain of 0 to 3, 2.5 becomes 3, and 7.2 is first clamped
        // to 3.
        v = std::round(v);
    }
    *found = &*slot;
    return {true, v};
}

}  // namespace

bool ProcessorStorageLayout::equals(const ProcessorStorageLayout& other) const noexcept {
    return tag == other.tag && byte == other.byte && same_bits(sample_rate_hz, other.sample_rate_hz) &&
           lengths == other.lengths && tail == other.tail;
}

// Describes the storage the processor holds right now, for comparison with the storage_layout
// recorded in the node. The layout tag is a numbering of its own and differs from the variant
// index: index 3 records tag 4 and index 8 records tag 3. Cases 6, 7 and 9 to 11 need a kernel to
// be present; only the studio case accepts null.
ProcessorStorageLayout live_storage_layout(const EffectRuntimeNode& node) noexcept {
    ProcessorStorageLayout layout;
    const auto record = [&layout](std::uint8_t tag, std::uint64_t size, std::uint64_t alignment) {
        layout.tag = tag;
        layout.lengths[0] = size;
        layout.lengths[1] = alignment;
    };
    const NodeProcessor& processor = node.processor;
    switch (processor.index()) {
    case 0:
    case 1:
    case 2:
        layout.tag = 0;
        break;
    case 3:
        record(4, sizeof(filter_core::FilterBand), alignof(filter_core::FilterBand));
        break;
    case 4:
        layout.tag = 8;
        break;
    case 5:
        layout.tag = 9;
        break;
    case 6:
        record(1, sizeof(StereoBusImagerKernel), alignof(StereoBusImagerKernel));
        layout.sample_rate_hz = std::get<6>(processor)->sample_rate_hz();
        break;
    case 7:
        record(2, sizeof(BusCompressorKernel), alignof(BusCompressorKernel));
        layout.sample_rate_hz = std::get<7>(processor)->sample_rate_hz();
        break;
    case 8:
        record(3, sizeof(CompressorKernel), alignof(CompressorKernel));
        // The rate comes from the node here, not from the kernel as in the two cases above.
        layout.sample_rate_hz = node.sample_rate_hz;
        break;
    case 9: {
        const DriveKernel& drive = *std::get<9>(processor);
        record(5, sizeof(DriveKernel), alignof(DriveKernel));
        // Curves that disagree with the node's variant mark a foreign record.
        layout.byte = drive.curve[0] == node.variant && drive.curve[1] == node.variant ? 0 : 1;
        break;
    }
    case 10: {
        const ChorusProcessor& chorus = *std::get<10>(processor);
        record(6, sizeof(ChorusProcessor), alignof(ChorusProcessor));
        layout.sample_rate_hz = chorus.left.sample_rate_hz();
        layout.lengths[2] = chorus.left.line().length();
        layout.lengths[3] = chorus.right.line().length();
        // The layout has a single rate field, so the right channel's rate goes into the tail as
        // bits; a mismatch in either channel then shows up in equals().
        layout.tail[0] = std::bit_cast<std::uint32_t>(chorus.right.sample_rate_hz());
        break;
    }
    case 11: {
        const PhaserProcessor& phaser = *std::get<11>(processor);
        record(7, sizeof(PhaserProcessor), alignof(PhaserProcessor));
        layout.sample_rate_hz = phaser.left.sample_rate_hz();
        const bool whole = phaser.left.holds_stages(phaser.stages) && phaser.right.holds_stages(phaser.stages);
        // If either channel lacks the stated stages, the length becomes all ones, a value that no
        // real stage count should equal, so the comparison fails.
        layout.lengths[2] = whole ? phaser.stages : ~std::uint64_t{0};
        layout.tail[0] = std::bit_cast<std::uint32_t>(phaser.right.sample_rate_hz());
        break;
    }
    case 12:
        // Without a processor the default layout is returned.
        if (const auto& studio = std::get<12>(processor)) {
            layout = studio->storage_layout(node.kind);
        }
        break;
    default:
        break;
    }
    return layout;
}

bool EffectRuntimeNode::storage_matches_layout() const noexcept {
    // Kinds 0 to 11 each have the variant alternative of the same index, while kinds from 12 up
    // share the studio alternative: kind 15 expects index 12.
    const std::size_t expected = kind < 12 ? kind : 12;
    if (processor.index() != expected) {
        return false;
    }
    switch (processor.index()) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        // The index test above has already tied these alternatives to their kind, so no layout is
        // compared for them.
        return kind < 12;
    case 11:
        // The node's structure must also name the stage count in use, because kinds_match()
        // compares phasers by structure alone.
        return std::get<11>(processor)->stages == structure &&
               live_storage_layout(*this).equals(storage_layout);
    case 12:
        return std::get<12>(processor) != nullptr && live_storage_layout(*this).equals(storage_layout);
    default:
        return live_storage_layout(*this).equals(storage_layout);
    }
}

ParameterResult EffectGraphRuntime::set_parameter(std::uint32_t identity, std::uint8_t key, double value) noexcept {
    ParameterSlot* found = nullptr;
    const ParameterResult result = resolve(nodes_, identity, key, value, &found);
    if (result.found && std::isfinite(result.value)) {
        // Only the target moves. The slot's current and value are left as they were, and the
        // caller gets back the clamped and rounded value that was stored.
        found->target = result.value;
    }
    return result;
}

// Goes through the same lookup, clamping and rounding as set_parameter() but stores nothing, so it
// tells the caller what a set would result in.
ParameterResult EffectGraphRuntime::preview_parameter(std::uint32_t identity, std::uint8_t key,
                                                      double value) const noexcept {
    const ParameterSlot* found = nullptr;
    return resolve(nodes_, identity, key, value, &found);
}

// Nodes and connections are compared position by position, so a reordered document does not match.
// Parameter values are not looked at: a document that differs only in those still matches.
bool EffectGraphRuntime::layout_matches(const EffectGraphDocument& document) const noexcept {
    if (document.schema_version != schema_version_ || document.nodes.size() != nodes_.size()) {
        return false;
    }
    if (output_ >= nodes_.size() || nodes_[output_].identity != document.output) {
        return false;
    }
    const std::size_t n = std::min(inputs_.size(), nodes_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const EffectNode& d = document.nodes[i];
        const EffectRuntimeNode& r = nodes_[i];
        // Encodes the payload the way kinds_match() expects it: the bits of the echo capacity, the
        // phaser's stage count, or 0 for other kinds.
        const std::uint32_t structure = d.kind.tag == EffectKindTag::Echo     ? std::bit_cast<std::uint32_t>(d.kind.capacity_ms)
                                        : d.kind.tag == EffectKindTag::Phaser ? d.kind.stages
                                                                              : 0;
        if (!kinds_match(d.kind.number(), d.kind.variant, structure, r.kind, r.variant, r.structure) ||
            d.identity != r.identity || d.connections.size() != inputs_[i].size()) {
            return false;
        }
        for (std::size_t j = 0; j < d.connections.size(); ++j) {
            const NodeInput& in = inputs_[i][j];
            // The runtime names a source by node index and the document by identity, so the index
            // is bounds-checked and then translated before the two are compared.
            if (in.source >= nodes_.size() || nodes_[in.source].identity != d.connections[j].source ||
                !same_bits(in.gain, d.connections[j].gain)) {
                return false;
            }
        }
    }
    return true;
}

bool EffectGraphRuntime::is_compatible(const EffectGraphRuntime& incoming, const EffectGraphRuntime& outgoing) noexcept {
    if (!same_bits(incoming.sample_rate_hz_, outgoing.sample_rate_hz_)) {
        return false;
    }
    // With no nodes on one side there is no state to exchange, but the sample rates must agree
    // even then.
    if (incoming.nodes_.empty() || outgoing.nodes_.empty()) {
        return true;
    }
    for (const EffectRuntimeNode& p : incoming.nodes_) {
        // A node without a counterpart is no obstacle, since it simply keeps its own state. One
        // matched pair that is incompatible rejects the whole hand-over.
        const auto q = matching_node(outgoing, p);
        if (q && !compatible_nodes(p, outgoing.nodes_[*q])) {
            return false;
        }
    }
    return true;
}

bool EffectGraphRuntime::adopt_state(EffectGraphRuntime& incoming, EffectGraphRuntime& outgoing) noexcept {
    // The full check comes before the first swap, so a false return leaves both runtimes
    // untouched.
    if (!is_compatible(incoming, outgoing)) {
        return false;
    }
    for (EffectRuntimeNode& p : incoming.nodes_) {
        const auto k = matching_node(outgoing, p);
        if (!k) {
            continue;
        }
        EffectRuntimeNode& q = outgoing.nodes_[*k];
        // Swapping hands the running processor over with its history and leaves the incoming
        // node's former processor in the outgoing runtime, which therefore must not go on as if
        // its state were intact.
        std::swap(p.processor, q.processor);
        // Marks outgoing lines already used. After a swap the outgoing slot still has the same
        // source and ring length, so a second line from that source would match it again and pick
        // up the first line's former contents instead of its own history.
        std::bitset<kMaxEffectConnections> paired;
        for (CompensationLine& line : p.lines) {
            if (line.ring.empty()) {
                continue;
            }
            for (std::size_t j = 0; j < q.lines.size() && j < kMaxEffectConnections; ++j) {
                CompensationLine& other = q.lines[j];
                if (!paired[j] && !other.ring.empty() && other.source == line.source &&
                    other.ring.size() == line.ring.size()) {
                    // The whole line changes places, so ring, position and nonzero_count stay
                    // consistent with each other.
                    std::swap(line, other);
                    paired[j] = true;
                    break;
                }
            }
        }
        for (ParameterSlot& slot : p.slots) {
            const auto other = std::ranges::find_if(
                q.slots, [&](const ParameterSlot& s) { return s.descriptor.key == slot.descriptor.key; });
            if (other == q.slots.end()) {
                continue;
            }
            std::swap(slot.current, other->current);
            std::swap(slot.target, other->target);
            std::swap(slot.coefficient, other->coefficient);
            // The slot goes on from the value now heard but heads for the incoming graph's
            // setting: an outgoing current of 0.3 and an incoming value of 0.8 give current 0.3,
            // target 0.8. If value is not finite, the outgoing target stays.
            if (std::isfinite(slot.value)) {
                slot.target = slot.value;
            }
        }
    }
    // The running tempo wins over whatever the incoming runtime was built with.
    incoming.tempo = outgoing.tempo;
    return true;
}

// Clears audio history only. Parameter slots and tempo keep their values, so ramps in the slots
// are not restarted here.
void EffectGraphRuntime::reset() noexcept {
    for (EffectRuntimeNode& node : nodes_) {
        for (CompensationLine& line : node.lines) {
            std::ranges::fill(line.ring, filter_core::StereoFrame{});
            line.position = 0;
            // The count must be cleared together with the ring, because the silence test reads the
            // count and never scans the samples.
            line.nonzero_count = 0;
        }
        NodeProcessor& processor = node.processor;
        switch (processor.index()) {
        case 3:
            std::get<3>(processor)->clear();
            break;
        case 4:
            std::get<4>(processor)->kernel.reset();
            break;
        case 5:
            std::get<5>(processor)->kernel.reset();
            break;
        case 6:
            std::get<6>(processor)->reset();
            break;
        case 7:
            std::get<7>(processor)->reset();
            break;
        case 8:
            std::get<8>(processor)->reset();
            break;
        case 10:
            std::get<10>(processor)->left.reset();
            std::get<10>(processor)->right.reset();
            break;
        case 11:
            std::get<11>(processor)->left.reset();
            std::get<11>(processor)->right.reset();
            break;
        case 12:
            std::get<12>(processor)->reset();
            break;
        default:
            break;  // nothing held: input, gain/pan, level, drive
        }
    }
    std::ranges::fill(outputs_, filter_core::StereoFrame{});
}

namespace {

bool node_is_silent(const EffectRuntimeNode& node) noexcept {
    for (const CompensationLine& line : node.lines) {
        // A line that still holds nonzero frames will deliver them later, so the node is not
        // silent even if its processor is.
        if (!line.ring.empty() && line.nonzero_count != 0) {
            return false;
        }
    }
    const NodeProcessor& processor = node.processor;
    bool silent = true;
    switch (processor.index()) {
    case 3:
        silent = std::get<3>(processor)->is_silent();
        break;
    case 4:
        silent = std::get<4>(processor)->kernel.is_silent();
        break;
    case 5:
        silent = std::get<5>(processor)->kernel.is_silent();
        break;
    case 6:
        silent = std::get<6>(processor)->is_silent();
        break;
    case 8:
        silent = std::get<8>(processor)->is_silent();
        break;
    case 9: {
        const DriveKernel& d = *std::get<9>(processor);
        // Drive keeps no history, but zero input times an infinite or NaN gain is NaN, so silence
        // in gives silence out only with finite gains.
        silent = std::isfinite(d.drive_gain[0]) && std::isfinite(d.drive_gain[1]) &&
                 std::isfinite(d.output_gain[0]) && std::isfinite(d.output_gain[1]);
        break;
    }
    case 10:
        silent = std::get<10>(processor)->left.is_silent() && std::get<10>(processor)->right.is_silent();
        break;
    case 11:
        silent = std::get<11>(processor)->left.is_silent() && std::get<11>(processor)->right.is_silent();
        break;
    case 12:
        // The studio processor also gets the parameter slots, so its answer can depend on the
        // current settings.
        silent = std::get<12>(processor)->is_silent(node.slots);
        break;
    default:
        break;  // input, gain/pan, level and the bus compressor hold nothing
    }
    return silent;
}

}  // namespace

bool EffectGraphRuntime::is_silent() const noexcept {
    return std::ranges::all_of(nodes_, [](const EffectRuntimeNode& node) { return node_is_silent(node); });
}

// Tests the half-open range [first, last) of positions in order_, not node indices: with order_
// {2, 0, 1}, the range 1 to 3 covers nodes 0 and 1. The end is cut to the size of order_, and an
// empty range counts as silent.
bool EffectGraphRuntime::stage_is_silent(std::size_t first, std::size_t last) const noexcept {
    for (std::size_t position = first; position < std::min(last, order_.size()); ++position) {
        if (order_[position] < nodes_.size() && !node_is_silent(nodes_[order_[position]])) {
            return false;
        }
    }
    return true;
}

namespace {

// A copy of a node's processor; none for a studio kind.
std::optional<NodeProcessor> copy_processor(const NodeProcessor& processor) {
    return std::visit(
        [](const auto& held) -> std::optional<NodeProcessor> {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::unique_ptr<StudioProcessor, StudioProcessorDelete>>) {
                return std::nullopt;
            } else if constexpr (std::is_copy_constructible_v<Held>) {
                // Alternatives held by value are copied directly; what remains are owning
                // pointers, whose kernels need a deep copy.
                return NodeProcessor{held};
            } else {
                using Kernel = typename Held::element_type;
                if (!held) {
                    // An empty pointer keeps its alternative, so the copy has the same variant
                    // index as the source.
                    return NodeProcessor{Held{}};
                }
                return NodeProcessor{std::make_unique<Kernel>(*held)};
            }
        },
        processor);
}

// Counts heap kernels only. Alternatives held by value are already inside
// sizeof(EffectRuntimeNode), which state_bytes() adds per node, and a studio processor contributes
// 0 here.
std::size_t processor_bytes(const NodeProcessor& processor) {
    return std::visit(
        [](const auto& held) -> std::size_t {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::unique_ptr<StudioProcessor, StudioProcessorDelete>> ||
                          std::is_copy_constructible_v<Held>) {
                return 0;
            } else {
                return held ? sizeof(typename Held::element_type) : 0;
            }
        },
        processor);
}

}  // namespace

// Builds an independent runtime with its own kernels, delay lines and slot positions, so either
// one can run on without disturbing the other. A single studio node makes the result empty, and
// the part already copied is discarded.
std::optional<EffectGraphRuntime> EffectGraphRuntime::checkpoint_copy() const {
    EffectGraphRuntime copy;
    copy.nodes_.reserve(nodes_.size());
    for (const EffectRuntimeNode& node : nodes_) {
        std::optional<NodeProcessor> processor = copy_processor(node.processor);
        if (!processor) {
            return std::nullopt;
        }
        EffectRuntimeNode& out = copy.nodes_.emplace_back();
        out.processor = std::move(*processor);
        out.slots = node.slots;
        out.lines = node.lines;
        out.storage_layout = node.storage_layout;
        out.sample_rate_hz = node.sample_rate_hz;
        out.identity = node.identity;
        out.structure = node.structure;
        out.kind = node.kind;
        out.variant = node.variant;
    }
    copy.order_ = order_;
    copy.inputs_ = inputs_;
    copy.outputs_ = outputs_;
    copy.output_ = output_;
    copy.history_bytes_ = history_bytes_;
    copy.output_latency_ = output_latency_;
    copy.sample_rate_hz_ = sample_rate_hz_;
    copy.schema_version_ = schema_version_;
    copy.tempo = tempo;
    return copy;
}

// Stricter than is_compatible(): nodes must agree in order and number, connections and gains must
// be equal, and the slots' built values must have the same bits. Current and target values and the
// contents of delay lines are ignored, so a runtime that has been playing can still equal a fresh
// one.
bool EffectGraphRuntime::same_build(const EffectGraphRuntime& a, const EffectGraphRuntime& b) noexcept {
    if (!same_bits(a.sample_rate_hz_, b.sample_rate_hz_) || a.order_ != b.order_ || a.output_ != b.output_ ||
        a.schema_version_ != b.schema_version_ || a.nodes_.size() != b.nodes_.size() ||
        a.inputs_.size() != b.inputs_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.inputs_.size(); ++i) {
        if (!std::ranges::equal(a.inputs_[i], b.inputs_[i], [](const NodeInput& x, const NodeInput& y) {
                return x.source == y.source && same_bits(x.gain, y.gain);
            })) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.nodes_.size(); ++i) {
        const EffectRuntimeNode& p = a.nodes_[i];
        const EffectRuntimeNode& q = b.nodes_[i];
        if (p.identity != q.identity || p.kind != q.kind || p.variant != q.variant || p.structure != q.structure ||
            p.processor.index() != q.processor.index() || !compatible_nodes(p, q) || p.lines.size() != q.lines.size()) {
            return false;
        }
        // compatible_nodes() has already established equal slot counts, which keeps the index into
        // q.slots in range.
        for (std::size_t k = 0; k < p.slots.size(); ++k) {
            if (!same_bits(p.slots[k].value, q.slots[k].value)) {
                return false;
            }
        }
    }
    return true;
}

std::size_t EffectGraphRuntime::state_bytes() const noexcept {
    // Starts from the object itself and the recorded history size; nodes, slots, lines and rings
    // are then added by element count, not by reserved capacity.
    std::size_t bytes = sizeof(*this) + static_cast<std::size_t>(history_bytes_);
    bytes += nodes_.size() * sizeof(EffectRuntimeNode) + outputs_.size() * sizeof(filter_core::StereoFrame);
    for (const EffectRuntimeNode& node : nodes_) {
        bytes += node.slots.size() * sizeof(ParameterSlot) + node.lines.size() * sizeof(CompensationLine) +
                 processor_bytes(node.processor);
        for (const CompensationLine& line : node.lines) {
            bytes += line.ring.size() * sizeof(filter_core::StereoFrame);
        }
    }
    return bytes;
}

}  // namespace fx_core
