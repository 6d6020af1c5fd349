// The check of a validated graph: everything planning, node construction and
// the render paths assert of it, answered as InvalidShape with a reason.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp_core/storage_error.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth/modular/patch/graph/sound_nodes.hpp"
#include "synth/modular/patch/graph/transport_check.hpp"
#include "synth/modular/nodes/state/family_rows.hpp"
#include "synth/modular/nodes/sources/source_rows.hpp"
#include "synth/modular/nodes/utility/utility_nodes.hpp"

namespace synth_core::modular {
namespace {

// Checks a whole graph before it may be shared: settings and macros first, then the nodes in index
// order, then the return node, the transport metadata and the evaluation order. The helpers mostly
// return a bare reason, which the node walk prefixes with the node's id or name and wraps as an
// InvalidShape error. The first failure ends the check. Later steps lean on earlier ones, for
// instance on ports known to exist and output spans known to be contiguous.
// SharedModularGraph::share runs all of this and wraps only a graph that passed.
std::unexpected<GraphError> graph_refusal(std::string reason) {
    return std::unexpected(GraphError{dsp_core::SynthesisStorageError::InvalidShape, std::move(reason)});
}

std::string node_name(const GraphNode& node) {
    return fmt::format("{} ({})", describe(node.id), node_kind_name(node.kind.index()));
}

bool finite_value(const ParameterValue& value) { return std::isfinite(widen(value)); }

// Every slot index of a term lies inside the signal values and the values
// are finite (NaN sums reach the render paths' stops).
std::expected<void, std::string> check_term(const ModulationTerm& term, std::uint64_t signal_slots) {
    if (!finite_value(term.depth) || !finite_value(term.offset)) {
        return std::unexpected(std::string("a modulation depth or offset is not finite"));
    }
    if (term.source >= signal_slots) {
        return std::unexpected(fmt::format("a modulation source slot {} lies past the {} signal values", term.source,
                                           signal_slots));
    }
    return {};
}

// Works in passes: the form of the plan, the number of terms, the values of the terms, and last
// the columns they drive. The columns argument is the parameter count of the node's kind, and
// target columns are measured against it.
std::expected<void, std::string> check_modulation(const GraphNode& node, std::size_t columns,
                                                  std::uint64_t signal_slots) {
    const ModulationPlan& plan = node.modulation;
    if (!plan.targets.empty() && !plan.dense_runs.empty()) {
        return std::unexpected(std::string("a modulation plan mixes direct targets with dense runs"));
    }
    // An empty plan may carry the precise flag under any parameter law, since it has nothing to
    // compute.
    if (plan.precise && !plan.empty() && node.laws.parameter != ParameterLaw::Binary64) {
        return std::unexpected(std::string("a precise modulation plan on binary32 parameters"));
    }
    std::size_t terms = 0;
    // An expression is either one term or a list of terms. Two single terms and a list of three
    // add up to 5, and an empty list adds nothing.
    for (const ModulationExpression& expression : plan.sources) {
        terms += std::holds_alternative<ModulationTerm>(expression) ? 1 : std::get<1>(expression).size();
    }
    // The limit covers the terms of all the expressions together, including those that no target
    // names.
    if (terms > maximum_node_modulations) {
        return std::unexpected(
            fmt::format("{} modulation terms (at most {})", terms, maximum_node_modulations));
    }
    for (const ModulationExpression& expression : plan.sources) {
        if (const auto* term = std::get_if<ModulationTerm>(&expression)) {
            if (auto checked = check_term(*term, signal_slots); !checked) {
                return checked;
            }
        } else {
            for (const ModulationTerm& each : std::get<1>(expression)) {
                if (auto checked = check_term(each, signal_slots); !checked) {
                    return checked;
                }
            }
        }
    }
    // One set of flags serves both the direct targets and the dense runs, which is how overlapping
    // runs are found as well as repeated targets.
    std::vector<bool> driven(columns, false);
    // The column is tested before it indexes the flags, so the order of these tests matters. Only
    // columns must be unique: two columns may name the same expression.
    auto claim = [&](std::uint64_t column, std::uint64_t expression) -> std::expected<void, std::string> {
        if (column >= columns) {
            return std::unexpected(fmt::format("a modulation target column {} lies past the {} parameters", column,
                                               columns));
        }
        if (expression >= plan.sources.size()) {
            return std::unexpected(fmt::format("a modulation target names expression {} of {}", expression,
                                               plan.sources.size()));
        }
        if (driven[column]) {
            return std::unexpected(fmt::format("parameter column {} is modulated twice", column));
        }
        driven[column] = true;
        return {};
    };
    for (const ModulationTarget& target : plan.targets) {
        if (auto claimed = claim(target.parameter, target.expression); !claimed) {
            return claimed;
        }
    }
    for (const DenseRun& run : plan.dense_runs) {
        if (run.expressions.empty()) {
            return std::unexpected(std::string("a dense modulation run is empty"));
        }
        // The length is compared with the room left after the base, so base plus length is never
        // formed and cannot wrap. With 8 columns, a run of 2 from column 6 fits, while a run of 3
        // is refused because only 2 columns are left.
        if (run.base >= columns || run.expressions.size() > columns - run.base) {
            return std::unexpected(fmt::format("a dense modulation run from column {} lies past the {} parameters",
                                               run.base, columns));
        }
        for (std::size_t k = 0; k < run.expressions.size(); ++k) {
            // Entry k of a run drives column base + k. A run from column 4 with expressions 2 and
            // 0 drives column 4 by expression 2 and column 5 by expression 0.
            if (auto claimed = claim(run.base + k, run.expressions[k]); !claimed) {
                return claimed;
            }
        }
    }
    return {};
}

// Compares the values with three things: the parameter count of the kind, the precision of the
// graph and the node's parameter law. The precision must match the graph's exactly, so one graph
// cannot mix nodes of both precisions.
std::expected<void, std::string> check_values(const ValidatedModularGraph& graph, const GraphNode& node,
                                              std::size_t columns) {
    if (node.values.values.size() != columns) {
        return std::unexpected(
            fmt::format("{} values for the {} parameters of its kind", node.values.values.size(), columns));
    }
    if (node.values.precision != graph.parameter_precision) {
        return std::unexpected(std::string("values in a precision other than the graph's"));
    }
    if (node.values.precision == ValuePrecision::Binary32) {
        for (const double value : node.values.values) {
            // A value passes if it survives the trip to float and back: 0.5 does, while the double
            // nearest 0.1 does not. NaN is let through explicitly because it compares unequal even
            // to itself and would otherwise be refused.
            if (!std::isnan(value) && static_cast<double>(static_cast<float>(value)) != value) {
                return std::unexpected(fmt::format("the value {} is not a binary32 value", value));
            }
        }
    } else {
        if (node.laws.parameter != ParameterLaw::Binary64) {
            return std::unexpected(std::string("binary64 values under the binary32 parameter law"));
        }
        if (!graph.precise_controls) {
            return std::unexpected(std::string("binary64 values without precise controls"));
        }
    }
    return {};
}

// Needs the ports from node_ports for the same node. Sources are only held below the number of
// signal values here; whether a node writes the slot, and early enough, is left to check_order.
std::expected<void, std::string> check_inputs(const GraphNode& node, const NodePorts& ports,
                                              std::uint64_t signal_slots) {
    if (node.inputs.size() != ports.inputs) {
        return std::unexpected(fmt::format("{} input slots where its kind has {}", node.inputs.size(), ports.inputs));
    }
    for (std::size_t slot = 0; slot < node.inputs.size(); ++slot) {
        const InputSlot& input = node.inputs[slot];
        // The raw byte is compared because the enum can hold a value outside its enumerators. The
        // test relies on CopySlot being the highest fallback, so one added after it would be
        // refused until this line changes.
        if (static_cast<std::uint8_t>(input.fallback) > static_cast<std::uint8_t>(InputFallback::CopySlot)) {
            return std::unexpected(fmt::format("input {} has the unknown fallback {}", slot,
                                               static_cast<unsigned>(input.fallback)));
        }
        if (input.connections.size() > maximum_input_connections) {
            return std::unexpected(fmt::format("input {} has {} connections (at most {})", slot,
                                               input.connections.size(), maximum_input_connections));
        }
        // A copy must point backwards, which rules out cycles and means that slot 0 can never
        // copy. Slot 2 may copy 0 or 1. When the input has connections the fallback is not used by
        // this rule, and copy_slot is not examined.
        if (input.connections.empty() && input.fallback == InputFallback::CopySlot && input.copy_slot >= slot) {
            return std::unexpected(
                fmt::format("input {} copies slot {}, which is not an earlier slot", slot, input.copy_slot));
        }
        for (const Connection& connection : input.connections) {
            if (!std::isfinite(connection.gain) || !std::isfinite(connection.offset)) {
                return std::unexpected(fmt::format("input {} has a gain or offset that is not finite", slot));
            }
            if (connection.source >= signal_slots) {
                return std::unexpected(fmt::format("input {} reads slot {} past the {} signal values", slot,
                                                   connection.source, signal_slots));
            }
        }
    }
    return {};
}

// Position of the node whose outputs hold `slot`, if any.
std::optional<std::size_t> slot_owner(const ValidatedModularGraph& graph, std::uint64_t slot) {
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        const OutputSpan& span = graph.nodes[i].outputs;
        // The first comparison keeps the subtraction from wrapping below zero. A span starting at
        // 4 with a count of 3 owns slots 4, 5 and 6, and a span with a count of 0 owns none.
        if (slot >= span.start && slot - span.start < span.count) {
            return i;
        }
    }
    return std::nullopt;
}

bool is_unit_delay(const GraphNode& node) { return std::holds_alternative<kind::UnitDelay>(node.kind); }

// Proves three things in turn: the order lists each node once, a node runs after those it reads
// unless they are unit delays, and the delay list matches the nodes. It runs last, when the output
// spans are known to be contiguous and within the signal values.
std::expected<void, GraphError> check_order(const ValidatedModularGraph& graph) {
    const std::size_t count = graph.nodes.size();
    if (graph.evaluation_order.size() != count) {
        return graph_refusal(
            fmt::format("the evaluation order lists {} entries for {} nodes", graph.evaluation_order.size(), count));
    }
    // The value count marks a node not yet seen. It cannot be mistaken for a position, since those
    // end at count - 1.
    std::vector<std::size_t> rank(count, count);
    for (std::size_t position = 0; position < count; ++position) {
        const std::uint64_t entry = graph.evaluation_order[position];
        // With the length already equal to the node count, entries that are in range and not
        // repeated must cover all the nodes. For three nodes, the order 2, 0, 2 is refused at its
        // last entry because rank[2] is already 0.
        if (entry >= count || rank[entry] != count) {
            return graph_refusal(fmt::format("evaluation order entry {} is not a node index listed once", entry));
        }
        rank[entry] = position;
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (const InputSlot& input : graph.nodes[i].inputs) {
            for (const Connection& connection : input.connections) {
                const auto owner = slot_owner(graph, connection.source);
                // A slot can be below signal_slots and still have no writer, because the graph may
                // declare more signal values than its nodes have outputs.
                if (!owner) {
                    return graph_refusal(fmt::format("{} reads slot {}, which no node writes",
                                                     node_name(graph.nodes[i]), connection.source));
                }
                // Equal ranks are refused too, so a node cannot read its own output unless it is a
                // unit delay. In a loop where A feeds a delay and A reads that delay, A runs
                // first: the delay's own input obeys the rule, while A's read of the delay is
                // exempt.
                if (!is_unit_delay(graph.nodes[*owner]) && rank[*owner] >= rank[i]) {
                    return graph_refusal(fmt::format("{} runs before {}, which it reads without a unit delay",
                                                     node_name(graph.nodes[i]), node_name(graph.nodes[*owner])));
                }
            }
        }
    }
    std::vector<std::uint64_t> delays;
    for (std::size_t i = 0; i < count; ++i) {
        if (is_unit_delay(graph.nodes[i])) {
            delays.push_back(i);
        }
    }
    // The list must hold node indices in ascending order, not in evaluation order. A missing,
    // extra or misplaced entry makes the vectors differ.
    if (delays != graph.delay_nodes) {
        return graph_refusal(std::string("the delay list is not the graph's unit-delay nodes in order"));
    }
    return {};
}

// A Moment20 wavetable source names the template slot of its mixture plan:
// a present template on the source's bank; no other node names one.
std::expected<void, std::string> check_template_slot(const ValidatedModularGraph& graph, const GraphNode& node) {
    const bool moment =
        std::holds_alternative<kind::Wavetable>(node.kind) && node.laws.source == SourceLaw::Moment20;
    if (!moment) {
        if (node.template_slot) {
            return std::unexpected(fmt::format("names template slot {} without a Moment20 wavetable source",
                                               static_cast<unsigned>(*node.template_slot)));
        }
        return {};
    }
    if (!node.template_slot) {
        return std::unexpected(std::string("a Moment20 wavetable source names no template slot"));
    }
    const std::size_t slot = *node.template_slot;
    // The index is tested before the entry is read. An entry in the template list may be empty, so
    // a valid index alone is not enough.
    if (slot >= graph.templates.size() || !graph.templates[slot]) {
        return std::unexpected(fmt::format("template slot {} holds no template", slot));
    }
    if (graph.templates[slot]->bank != node.wavetable->bank) {
        return std::unexpected(fmt::format("template slot {} is not the mixture plan of its bank", slot));
    }
    // Looks only at the nodes before this one; as the check runs for each node in turn, every pair
    // is still compared. The loop ends at the node's own address, so node must be a reference to
    // an element of graph.nodes and not to a copy.
    for (const GraphNode* other = graph.nodes.data(); other < &node; ++other) {
        if (other->template_slot == node.template_slot) {
            return std::unexpected(fmt::format("template slot {} is named by {} too", slot, describe(other->id)));
        }
    }
    return {};
}

// Runs before the node walk and covers what belongs to the graph as a whole. Macro rows look into
// the nodes, but only at their number and the parameter count of their kind.
std::expected<void, GraphError> check_graph_settings(const ValidatedModularGraph& graph) {
    if (graph.oversampling > 2) {
        return graph_refusal(fmt::format("oversampling code {} (0, 1 or 2)", graph.oversampling));
    }
    if (graph.voice_mode.law > 3) {
        return graph_refusal(fmt::format("voice mode law {} (0 to 3)", graph.voice_mode.law));
    }
    if (!std::isfinite(graph.voice_mode.rise) || !std::isfinite(graph.voice_mode.fall)) {
        return graph_refusal(std::string("a glide time that is not finite"));
    }
    // The finite test is needed beside the range: a NaN makes both comparisons false and would
    // pass as if it lay inside. Both limits themselves are accepted.
    if (!std::isfinite(graph.graph_reference) || graph.graph_reference < 0.000001 || graph.graph_reference > 1000000.0) {
        return graph_refusal(fmt::format("reference frequency {} outside [0.000001, 1000000] Hz", graph.graph_reference));
    }
    for (std::size_t key = 0; key < graph.key_table.size(); ++key) {
        // A frequency of 0 is accepted for a key; negative, infinite and NaN entries are refused.
        if (!std::isfinite(graph.key_table[key]) || graph.key_table[key] < 0.0) {
            return graph_refusal(fmt::format("key {} has the frequency {}", key, graph.key_table[key]));
        }
    }
    if (graph.parameter_precision == ValuePrecision::Binary64 && !graph.precise_controls) {
        return graph_refusal(std::string("binary64 parameters without precise controls"));
    }
    if (graph.transport_latency > maximum_transport_latency) {
        return graph_refusal(fmt::format("a transport latency of {} samples (at most {})", graph.transport_latency,
                                         maximum_transport_latency));
    }
    const HostBlocks& host = graph.host;
    const bool host_finite = std::all_of(host.envelope.begin(), host.envelope.end(),
                                         [](float v) { return std::isfinite(v); }) &&
                             std::isfinite(host.velocity_amount) && std::isfinite(host.voice_gain);
    if (!host_finite) {
        return graph_refusal(std::string("a host envelope, velocity or gain control that is not finite"));
    }
    if (!host_tuning_valid(host.reference_override, host.transpose, host.fine_tune, host.glide, graph.graph_reference)) {
        return graph_refusal(std::string("a host tuning or stored glide setting out of its range"));
    }
    if (graph.templates.size() > maximum_graph_templates) {
        return graph_refusal(fmt::format("{} templates (at most {})", graph.templates.size(), maximum_graph_templates));
    }
    for (const auto& entry : graph.templates) {
        // Empty entries are skipped, so the list may have gaps. A gap is refused only when a node
        // names it, in check_template_slot.
        if (entry && entry->mip_records >= (std::uint64_t{1} << 58)) {
            return graph_refusal(fmt::format("a template of {} mip records", entry->mip_records));
        }
    }
    // Stays empty until the first macro has been seen, so a first id of 0 is not taken for a
    // repeat. After that, ids must strictly ascend: 1, 4, 4 is refused at the third macro.
    std::optional<std::uint32_t> previous_macro;
    for (const MacroEntry& macro : graph.macros) {
        if (previous_macro && macro.id <= *previous_macro) {
            return graph_refusal(fmt::format("macro {} is out of order or repeated", macro.id));
        }
        previous_macro = macro.id;
        // Macros may share a slot, as only the upper bound is tested. The message spells the range
        // out as 0 to 7 and has to be kept in step with maximum_macro_slots.
        if (macro.slot >= maximum_macro_slots) {
            return graph_refusal(fmt::format("macro {} uses slot {} (0 to 7)", macro.id, macro.slot));
        }
        // The rule works one way: a binary32 value in a binary64 graph is accepted.
        if (graph.macro_precision == ValuePrecision::Binary32 && precision_of(macro.value) != ValuePrecision::Binary32) {
            return graph_refusal(fmt::format("macro {} holds a binary64 value in a binary32 graph", macro.id));
        }
        if (!finite_value(macro.value)) {
            return graph_refusal(fmt::format("macro {} holds a value that is not finite", macro.id));
        }
        for (const MacroTargetRow& row : macro.targets) {
            // The node index is tested first, and the short circuit keeps graph.nodes from being
            // read out of range when it is too large.
            if (row.node >= graph.nodes.size() ||
                row.column >= node_parameter_names(graph.nodes[row.node].kind).size()) {
                return graph_refusal(fmt::format("macro {} targets node {} column {}, which does not exist", macro.id,
                                                 row.node, row.column));
            }
            if (!std::isfinite(row.row_value)) {
                return graph_refusal(fmt::format("macro {} has a target value that is not finite", macro.id));
            }
        }
    }
    return {};
}

}  // namespace

// The switch has no default, so a value that matches no enumerator leaves it and gets "unknown".
std::string_view source_law_name(SourceLaw law) {
    switch (law) {
        case SourceLaw::LegacyPoint:
            return "LegacyPoint";
        case SourceLaw::Reconstructed20:
            return "Reconstructed20";
        case SourceLaw::Moment20:
            return "Moment20";
    }
    return "unknown";
}

// Counts the driven columns, not the expressions held in the plan: dense runs of 3 and 5 entries
// count as 8 even if they name the same expression.
std::uint64_t ModulationPlan::target_count() const {
    std::uint64_t count = targets.size();
    for (const DenseRun& run : dense_runs) {
        count += run.expressions.size();
    }
    return count;
}

std::string to_string(const GraphError& error) {
    return fmt::format("{}: {}", dsp_core::to_string(error.error), error.reason);
}

// Tries the kinds listed here and the tables of the other groups in turn, and the first answer
// wins. An empty result means that the kind has no row, which node_has_storage_row turns into a
// refusal. The validator holds input and output counts to these numbers, so changing a row changes
// which graphs are accepted.
std::optional<NodePorts> node_ports(const NodeKind& node_kind) {
    if (std::holds_alternative<kind::Oscillator>(node_kind)) {
        return NodePorts{4, 1};
    }
    if (std::holds_alternative<kind::Noise>(node_kind)) {
        return NodePorts{0, 1};
    }
    if (std::holds_alternative<kind::SampleHold>(node_kind)) {
        return NodePorts{2, 1};
    }
    if (std::holds_alternative<kind::UnitDelay>(node_kind)) {
        return NodePorts{1, 1};
    }
    if (auto ports = sound_node_ports(node_kind)) {
        return ports;
    }
    if (auto ports = source_node_ports(node_kind)) {
        return ports;
    }
    if (std::holds_alternative<kind::Envelope>(node_kind)) {
        return NodePorts{1, 1};
    }
    if (std::holds_alternative<kind::CombResonator>(node_kind)) {
        return NodePorts{9, 10};
    }
    if (std::holds_alternative<kind::MusicalClock>(node_kind)) {
        return NodePorts{0, 6};
    }
    if (const auto utility = utility_kind_of(node_kind)) {
        // The rows are indexed by the numeric value of the utility kind and must stay in the order
        // of that enum. Value 1 picks 4 inputs and 1 output. The table has six rows, so a further
        // utility kind needs its own row.
        constexpr NodePorts utility_ports[] = {{0, 8}, {4, 1}, {2, 1}, {2, 1}, {0, 1}, {2, 2}};
        return utility_ports[static_cast<std::size_t>(*utility)];
    }
    return family_node_ports(node_kind);
}

// Asks for the ports before anything else, which is what lets the validator dereference node_ports
// after this has passed.
std::expected<void, std::string> node_has_storage_row(const GraphNode& node) {
    const std::string_view name = node_kind_name(node.kind.index());
    if (!node_ports(node.kind)) {
        return std::unexpected(fmt::format("node kind {} has no storage row yet", name));
    }
    // Here a value means refusal, the reverse of the std::expected returned by
    // check_sound_node_laws below. The family check further down follows the same convention as
    // this one.
    if (auto refusal = source_law_refusal(node)) {
        return std::unexpected(std::move(*refusal));
    }
    if (node.laws.signal != SignalLaw::Ordinary && !wide_value_kind(node.kind)) {
        return std::unexpected(fmt::format("the wide value signal law of {} has no storage row yet", name));
    }
    if (auto laws = check_sound_node_laws(node); !laws) {
        return laws;
    }
    if (auto refusal = family_node_refusal(node)) {
        return std::unexpected(std::move(*refusal));
    }
    return {};
}

// Expects nothing of its argument. The nodes are checked in index order, because the id and output
// rules compare each one with those before it.
std::expected<void, GraphError> validate_modular_graph(const ValidatedModularGraph& graph) {
    if (graph.nodes.size() > maximum_graph_nodes) {
        return graph_refusal(fmt::format("{} nodes (at most {})", graph.nodes.size(), maximum_graph_nodes));
    }
    if (auto settings = check_graph_settings(graph); !settings) {
        return settings;
    }
    if (graph.signal_slots >= (std::uint64_t{1} << 60)) {
        return graph_refusal(fmt::format("{} signal values", graph.signal_slots));
    }
    std::uint64_t largest_inputs = 0;
    // The slot at which the next node's outputs must start. It grows by the port count of the
    // kind, not by the count stored in the node.
    std::uint64_t next_slot = 0;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        const GraphNode& node = graph.nodes[i];
        // Strictly ascending ids also rule out duplicates, so comparing neighbours is enough.
        if (i > 0 && !(graph.nodes[i - 1].id < node.id)) {
            return graph_refusal(fmt::format("{} follows {}: node ids ascend without repeats", describe(node.id),
                                             describe(graph.nodes[i - 1].id)));
        }
        // Kinds for which kind_count gives nothing skip this test. For the others, the smallest
        // and largest counts are both allowed.
        if (const auto count = kind_count(node.kind);
            count && (count->value < count->smallest || count->value > count->largest)) {
            return graph_refusal(fmt::format("{} {}: counts {}..{}", describe(node.id), describe(node.kind),
                                             count->smallest, count->largest));
        }
        // The comb's history is sized from its lowest frequency at any rate
        // the graph can run at (8 kHz to 4 x 384 kHz); planning refuses the
        // rest, so it is refused here with its reason.
        if (const auto* comb = std::get_if<kind::CombResonator>(&node.kind);
            comb && (comb->minimum_frequency_hz < 20 || comb->minimum_frequency_hz > 1000)) {
            return graph_refusal(fmt::format("{} {}: minimum_frequency_hz {} Hz (20 to 1000)", describe(node.id),
                                             describe(node.kind), comb->minimum_frequency_hz));
        }
        // Must stay ahead of the dereference of node_ports below, which would be undefined for a
        // kind without a row.
        if (auto row = node_has_storage_row(node); !row) {
            return graph_refusal(fmt::format("{}: {}", describe(node.id), row.error()));
        }
        if (auto slot = check_template_slot(graph, node); !slot) {
            return graph_refusal(fmt::format("{}: {}", describe(node.id), slot.error()));
        }
        if (auto law = wide_path_law(node); law && !graph.wide_carrier) {
            return graph_refusal(fmt::format("{}: {} runs only on the wide path", describe(node.id), *law));
        }
        const NodePorts ports = *node_ports(node.kind);
        const std::size_t columns = node_parameter_names(node.kind).size();
        if (auto values = check_values(graph, node, columns); !values) {
            return graph_refusal(fmt::format("{}: {}", node_name(node), values.error()));
        }
        // Spans have to follow one another without gaps or overlaps. Nodes with 1, 4 and 2 outputs
        // must start at 0, 1 and 5, and next_slot then stands at 7.
        if (node.outputs.count != ports.outputs || node.outputs.start != next_slot) {
            return graph_refusal(fmt::format("{}: outputs {}+{} where {}+{} follow the earlier nodes", node_name(node),
                                             node.outputs.start, node.outputs.count, next_slot, ports.outputs));
        }
        next_slot += ports.outputs;
        // Ending below signal_slots is allowed; only going past it is refused. Slots left over
        // have no owner, and check_order refuses an input that reads one.
        if (next_slot > graph.signal_slots) {
            return graph_refusal(
                fmt::format("{}: outputs past the {} signal values", node_name(node), graph.signal_slots));
        }
        if (auto inputs = check_inputs(node, ports, graph.signal_slots); !inputs) {
            return graph_refusal(fmt::format("{}: {}", node_name(node), inputs.error()));
        }
        largest_inputs = std::max<std::uint64_t>(largest_inputs, node.inputs.size());
        if (auto modulation = check_modulation(node, columns, graph.signal_slots); !modulation) {
            return graph_refusal(fmt::format("{}: {}", node_name(node), modulation.error()));
        }
    }
    // The scratch must hold the inputs of the widest node. If the largest node has 18 inputs, 18
    // is enough and 17 is refused.
    if (graph.input_scratch < largest_inputs || graph.input_scratch >= (std::uint64_t{1} << 60)) {
        return graph_refusal(
            fmt::format("input scratch of {} where a node has {} inputs", graph.input_scratch, largest_inputs));
    }
    // Tested before the return index so that an empty graph gets its own reason; the index test
    // would refuse it too.
    if (graph.nodes.empty()) {
        return graph_refusal(std::string("a graph without nodes has no return"));
    }
    if (graph.return_node >= graph.nodes.size()) {
        return graph_refusal(fmt::format("return node {} of {} nodes", graph.return_node, graph.nodes.size()));
    }
    // The first comparison keeps signal_slots - 2 from wrapping for 0 or 1 slots. With 10 slots, a
    // return node may start at 8 at the latest, so that slots 8 and 9 both exist.
    if (graph.signal_slots < 2 || graph.nodes[graph.return_node].outputs.start > graph.signal_slots - 2) {
        return graph_refusal(std::string("the return node's first two output slots lie past the signal values"));
    }
    if (auto transport = check_transport_metadata(graph); !transport) {
        return graph_refusal(std::move(transport.error()));
    }
    return check_order(graph);
}

// Takes the graph by value, so the object that was checked is the one that is kept. After the
// check it is moved into a const object on the heap, which keeps the validated state from being
// changed through the shared handle.
std::expected<SharedModularGraph, GraphError> SharedModularGraph::share(ValidatedModularGraph graph) {
    if (auto valid = validate_modular_graph(graph); !valid) {
        return std::unexpected(valid.error());
    }
    auto owned = std::make_shared<const ValidatedModularGraph>(std::move(graph));
    // Taken before owned is moved from, as get() would return null afterwards. Moving a shared_ptr
    // leaves the object where it is, so the pointer holds as long as the backing keeps the graph
    // alive.
    const ValidatedModularGraph* view = owned.get();
    return SharedModularGraph(dsp_core::SharedBacking(std::move(owned)), view);
}

}  // namespace synth_core::modular
