// The check of a graph's transport metadata.
#include "transport_check.hpp"

#include <bit>

#include <fmt/format.h>

namespace synth_core::modular {
namespace {

// Decides whether delayed reads and recorded signals stay inside a graph's history storage. Rings
// are one period long and start at a base within the history; the helper compares by subtraction,
// after testing the base, so a huge base cannot wrap a sum. With a history of 48 and a period of
// 16, base 32 fits and base 33 does not. The check settles the period and history length first,
// then the gate ring, then walks the nodes with their transport rows, stopping at the first fault.
bool ring_inside(std::uint64_t base, const TransportMetadata& transport) {
    return base <= transport.history_length && transport.period <= transport.history_length - base;
}

}  // namespace

std::expected<void, std::string> check_transport_metadata(const ValidatedModularGraph& graph) {
    if (!graph.transport) {
        return {};
    }
    const TransportMetadata& transport = *graph.transport;
    if (transport.period == 0 || !std::has_single_bit(transport.period)) {
        return std::unexpected(fmt::format("a history period of {} (a power of two)", transport.period));
    }
    if (transport.history_length >= (std::uint64_t{1} << 60)) {
        return std::unexpected(fmt::format("a history of {} values", transport.history_length));
    }
    if (transport.gate_base && !ring_inside(*transport.gate_base, transport)) {
        return std::unexpected(fmt::format("the gate ring at {} lies past the history", *transport.gate_base));
    }
    // Equal sizes are what allow the loop below to use one index for both the graph's nodes and
    // the transport rows.
    if (transport.nodes.size() != graph.nodes.size()) {
        return std::unexpected(
            fmt::format("transport rows for {} nodes in a graph of {}", transport.nodes.size(), graph.nodes.size()));
    }
    for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
        const GraphNode& node = graph.nodes[n];
        const NodeTransport& row = transport.nodes[n];
        for (const HistoryTap& tap : row.taps) {
            if (tap.signal >= graph.signal_slots || !ring_inside(tap.base, transport)) {
                return std::unexpected(fmt::format("node {} records signal {} into a ring at {} that does not exist",
                                                   node.id.value, tap.signal, tap.base));
            }
        }
        // Fewer rows than inputs are accepted, and inputs beyond the last row are not examined.
        // More rows would make node.inputs[s] run past its end in the loop below.
        if (row.reads.size() > node.inputs.size()) {
            return std::unexpected(fmt::format("node {} has {} timed read rows for {} inputs", node.id.value,
                                               row.reads.size(), node.inputs.size()));
        }
        for (std::size_t s = 0; s < row.reads.size(); ++s) {
            const TimedInputRow& read = row.reads[s];
            const InputSlot& slot = node.inputs[s];
            if (read.connections.size() != slot.connections.size()) {
                return std::unexpected(fmt::format("node {} input {} has {} timed reads for {} connections",
                                                   node.id.value, s, read.connections.size(), slot.connections.size()));
            }
            for (const DelayedRead& delayed : read.connections) {
                // A delay of 0 skips the ring test, so its base is not looked at. Otherwise the
                // delay must stay below the period: with a period of 16, 15 passes and 16 is
                // refused.
                if (delayed.delay != 0 && (delayed.delay >= transport.period || !ring_inside(delayed.base, transport))) {
                    return std::unexpected(fmt::format("node {} input {} reads {} lanes back from a ring at {}",
                                                       node.id.value, s, delayed.delay, delayed.base));
                }
            }
            // The gate delay counts only for an unconnected input that falls back to the gate;
            // elsewhere a nonzero value is ignored. The position of the gate ring was already
            // checked above, so its presence is enough here.
            if (read.gate_delay != 0 && slot.connections.empty() && slot.fallback == InputFallback::Gate &&
                (!transport.gate_base || read.gate_delay >= transport.period)) {
                return std::unexpected(
                    fmt::format("node {} input {} delays the gate without a gate ring", node.id.value, s));
            }
        }
    }
    return {};
}

}  // namespace synth_core::modular
