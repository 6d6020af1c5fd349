// Assembling a patch into a validated graph.
#include <charconv>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "synth_core/modular_graph.hpp"
#include "synth/wavetable/bank.hpp"

namespace synth_core::modular {
namespace {

// Gives the refusals worded in the builder one error code, so the text carries the detail. Errors
// from validate_modular_graph are passed on unchanged instead.
std::unexpected<GraphError> builder_refusal(std::string reason) {
    return std::unexpected(GraphError{dsp_core::SynthesisStorageError::InvalidShape, std::move(reason)});
}

double in_precision(double value, ValuePrecision precision) {
    return precision == ValuePrecision::Binary32 ? static_cast<double>(static_cast<float>(value)) : value;
}

// Unlike in_precision, this hands over an actual float for Binary32, so the type given to the
// ParameterValue follows the precision.
ParameterValue as_parameter_value(double value, ValuePrecision precision) {
    if (precision == ValuePrecision::Binary32) {
        return static_cast<float>(value);
    }
    return value;
}

// The column of a label; "LABEL #k" names its k-th column when a kind's
// list repeats the label (steps, partials, segments).
std::optional<std::size_t> column_of(std::span<const ParameterDescriptor> list, std::string_view label) {
    // Counts the matches still to be found; a plain label asks for the first one.
    std::size_t occurrence = 1;
    if (const auto mark = label.rfind(" #"); mark != std::string_view::npos) {
        const std::string_view digits = label.substr(mark + 2);
        std::size_t k = 0;
        // The suffix counts only if it is all digits and at least 1. Otherwise the label is
        // searched as written, so a name that really ends in " #x" or " #0" can still match.
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), k);
        if (parsed.ec == std::errc{} && parsed.ptr == digits.data() + digits.size() && k >= 1) {
            occurrence = k;
            label = label.substr(0, mark);
        }
    }
    for (std::size_t column = 0; column < list.size(); ++column) {
        // The count drops only on a matching label. For "LABEL #3" with matches in columns 2, 5
        // and 8 it goes from 3 to 2, 1 and 0, and column 8 is returned.
        if (list[column].label == label && --occurrence == 0) {
            return column;
        }
    }
    return std::nullopt;
}

}  // namespace

using NodeDraft = ModularGraphBuilder::NodeDraft;

NodeDraft& NodeDraft::laws(NodeLaws node_laws) {
    laws_ = node_laws;
    return *this;
}
// The label is not checked here; build_graph looks it up and refuses an unknown one. Values are
// applied in call order, so the last one for a column wins.
NodeDraft& NodeDraft::value(std::string_view label, double value) {
    values_.emplace_back(std::string(label), value);
    return *this;
}
// The source is kept as an id and resolved in build_graph, so a node may be connected to one that
// is added later. Repeated calls for a slot add connections rather than replace them.
NodeDraft& NodeDraft::connect(std::uint32_t slot, NodeId source, std::uint32_t output, double gain, double offset) {
    connections_.push_back({slot, source, output, gain, offset});
    return *this;
}
// A later call for the same slot overrides an earlier one when the graph is built.
NodeDraft& NodeDraft::fallback(std::uint32_t slot, InputFallback fallback, std::uint8_t copy_slot) {
    fallbacks_.push_back({slot, fallback, copy_slot});
    return *this;
}
NodeDraft& NodeDraft::modulate(std::string_view label, NodeId source, std::uint32_t output, double depth,
                               double offset) {
    modulation_.push_back({std::string(label), source, output, depth, offset});
    return *this;
}
// The entry moves into shared, constant storage, so nodes that use it and graphs built from this
// builder point to one copy.
ModularGraphBuilder& ModularGraphBuilder::wavetable(ModularWavetable entry) {
    wavetables_.push_back(std::make_shared<const ModularWavetable>(std::move(entry)));
    return *this;
}

ModularGraphBuilder& ModularGraphBuilder::sample(ModularSample entry) {
    samples_.push_back(std::make_shared<const ModularSample>(std::move(entry)));
    return *this;
}
ModularGraphBuilder& ModularGraphBuilder::spectral_bank(ModularSpectralBank entry) {
    banks_.push_back(std::make_shared<const ModularSpectralBank>(std::move(entry)));
    return *this;
}

NodeDraft& NodeDraft::step_flag(std::uint8_t flag) {
    step_flag_ = flag;
    return *this;
}

NodeDraft& NodeDraft::seed_salt(std::uint32_t salt) {
    seed_salt_ = salt;
    return *this;
}

// Returns the stored draft itself, so the chained calls edit the builder's own entry. A repeated
// id is accepted here and refused in build_graph.
NodeDraft& ModularGraphBuilder::add_node(NodeId id, NodeKind kind) {
    NodeDraft& draft = nodes_.emplace_back();
    draft.id_ = id;
    draft.kind_ = kind;
    return draft;
}
ModularGraphBuilder& ModularGraphBuilder::return_node(NodeId id) {
    return_ = id;
    return *this;
}
ModularGraphBuilder& ModularGraphBuilder::oversampling(std::uint8_t code) {
    oversampling_ = code;
    return *this;
}
ModularGraphBuilder& ModularGraphBuilder::voice_mode(MonoSettings settings) {
    voice_mode_ = settings;
    return *this;
}
ModularGraphBuilder& ModularGraphBuilder::precision(ValuePrecision parameters, bool precise_controls) {
    precision_ = parameters;
    precise_controls_ = precise_controls;
    return *this;
}
// Left empty, `compensated` follows the parameter precision at build time: on for Binary64, off
// for Binary32.
ModularGraphBuilder& ModularGraphBuilder::wide_carrier(bool on, std::optional<bool> compensated) {
    wide_carrier_ = on;
    compensated_ = compensated;
    return *this;
}
ModularGraphBuilder& ModularGraphBuilder::reference_frequency(double hz) {
    reference_ = hz;
    return *this;
}
ModularGraphBuilder& ModularGraphBuilder::macro(std::uint32_t id, std::uint8_t slot, ParameterValue value) {
    macros_.push_back({id, slot, value, {}});
    return *this;
}
ModularGraphBuilder& ModularGraphBuilder::host(HostBlocks blocks) {
    host_ = blocks;
    return *this;
}
// The order of the calls fixes the slot numbers, and an empty entry takes up a slot as well.
ModularGraphBuilder& ModularGraphBuilder::add_template(std::optional<WavetableTemplate> entry) {
    templates_.push_back(entry);
    return *this;
}
ModularGraphBuilder& ModularGraphBuilder::transport_latency(std::uint64_t samples) {
    latency_ = samples;
    return *this;
}

// Takes the shorter of the two lists, so that a counted record has both a level and a gain.
std::uint64_t template_mip_records(const wavetable::WavetableBank& bank) {
    return std::min<std::uint64_t>(bank.levels().size(), bank.gains().size());
}

// Works in passes that depend on each other: limits, sorting, rows with their output spans,
// templates, the return node, wiring, evaluation order and at last validation. The builder itself
// is not changed, so it can build again.
std::expected<ValidatedModularGraph, GraphError> ModularGraphBuilder::build_graph() const {
    if (nodes_.size() > maximum_graph_nodes) {
        return builder_refusal(fmt::format("{} nodes (at most {})", nodes_.size(), maximum_graph_nodes));
    }
    // The per-input and per-node limits before anything is built from them.
    for (const NodeDraft& draft : nodes_) {
        if (draft.modulation_.size() > maximum_node_modulations) {
            return builder_refusal(fmt::format("{}: {} modulation terms (at most {})", describe(draft.id_),
                                               draft.modulation_.size(), maximum_node_modulations));
        }
        std::map<std::uint32_t, std::size_t> per_slot;
        for (const auto& connection : draft.connections_) {
            if (++per_slot[connection.slot] > maximum_input_connections) {
                // The running count stops at the first connection over the limit, so the slot is
                // counted again to report its full number.
                std::size_t total = 0;
                for (const auto& each : draft.connections_) total += each.slot == connection.slot ? 1 : 0;
                return builder_refusal(fmt::format("{}: input {} has {} connections (at most {})",
                                                   describe(draft.id_), connection.slot, total,
                                                   maximum_input_connections));
            }
        }
    }
    std::vector<const NodeDraft*> drafts;
    for (const NodeDraft& draft : nodes_) {
        drafts.push_back(&draft);
    }
    // Sorting by id makes the node order independent of the order of the add_node calls. Only
    // pointers move; the drafts stay where they are.
    std::stable_sort(drafts.begin(), drafts.end(), [](const NodeDraft* a, const NodeDraft* b) { return a->id_ < b->id_; });
    std::map<NodeId, std::size_t> position;
    for (std::size_t i = 0; i < drafts.size(); ++i) {
        // The index stored here is also the node's index in graph.nodes, because the nodes are
        // appended below in this same order.
        if (!position.emplace(drafts[i]->id_, i).second) {
            return builder_refusal(fmt::format("{} is added twice", describe(drafts[i]->id_)));
        }
    }
    // One bank per id: a second bank under an id would leave which one its
    // nodes read to the order of the calls.
    std::set<WavetableId> wavetable_ids;
    for (const auto& entry : wavetables_) {
        if (!wavetable_ids.insert(entry->id).second) {
            return builder_refusal(fmt::format("WavetableId({}) is added twice", entry->id.value));
        }
    }

    ValidatedModularGraph graph;
    graph.parameter_precision = precision_;
    graph.macro_precision = precision_;
    graph.precise_controls = precise_controls_;
    graph.precise_arithmetic = compensated_.value_or(precision_ == ValuePrecision::Binary64);
    graph.wide_carrier = wide_carrier_;
    graph.voice_mode = voice_mode_;
    graph.oversampling = oversampling_;
    graph.graph_reference = reference_;
    graph.host = host_;
    graph.templates = templates_;
    graph.transport_latency = latency_;
    // Equal temperament around key 69, which gets the reference itself. With a reference of 440 Hz
    // key 81 gets 880 Hz and key 60 about 261.63 Hz.
    for (std::size_t key = 0; key < graph.key_table.size(); ++key) {
        graph.key_table[key] = reference_ * std::exp2((static_cast<double>(key) - 69.0) / 12.0);
    }

    // Rows, values and output spans first: connections name outputs.
    std::uint64_t next_slot = 0;
    for (const NodeDraft* draft : drafts) {
        GraphNode& node = graph.nodes.emplace_back();
        node.id = draft->id_;
        node.kind = draft->kind_;
        node.laws = draft->laws_;
        node.seed_salt = draft->seed_salt_;
        node.step_flag = draft->step_flag_;
        // Points into this node's own kind and is used only within this pass. It stays null for
        // kinds that play no sample, which then bind none.
        const SampleId* wanted = nullptr;
        if (const auto* player = std::get_if<kind::SamplePlayer>(&node.kind)) wanted = &player->sample;
        if (const auto* granular = std::get_if<kind::Granular>(&node.kind)) wanted = &granular->sample;
        // The search runs on to the end, so the last matching entry is bound. Without a match the
        // pointer stays null, and the row check below sees that.
        for (const auto& entry : samples_) {
            if (wanted != nullptr && entry->id == *wanted) node.sample = entry;
        }
        if (const auto* table = std::get_if<kind::Wavetable>(&node.kind)) {
            for (const auto& entry : wavetables_) {
                if (entry->id == table->bank) node.wavetable = entry;
            }
        }
        if (const auto* morph = std::get_if<kind::SpectralMorph>(&node.kind)) {
            for (const auto& entry : banks_) {
                if (entry->id == morph->bank) node.bank = entry;
            }
        }
        // Overrides the parameter law the draft asked for. It has to come before the probe, which
        // copies the laws.
        if (precision_ == ValuePrecision::Binary64) {
            node.laws.parameter = ParameterLaw::Binary64;
        }
        // The check gets a bare node with only the kind, the laws and the bound data, since
        // values, ports and connections are not filled in yet.
        GraphNode probe;
        probe.kind = node.kind;
        probe.laws = node.laws;
        probe.sample = node.sample;
        probe.wavetable = node.wavetable;
        probe.bank = node.bank;
        if (auto row = node_has_storage_row(probe); !row) {
            return builder_refusal(fmt::format("{}: {}", describe(node.id), row.error()));
        }
        // The counts are checked before the parameter list and the ports are requested, so those
        // calls see only kinds whose counts are in range.
        if (const auto count = kind_count(node.kind);
            count && (count->value < count->smallest || count->value > count->largest)) {
            return builder_refusal(fmt::format("{} {}: counts {}..{}", describe(node.id), describe(node.kind),
                                               count->smallest, count->largest));
        }
        const auto list = node_parameter_names(node.kind);
        node.values.precision = precision_;
        // Defaults go in first so that each column has a value; the draft's own values then
        // replace single columns.
        for (const ParameterDescriptor& descriptor : list) {
            node.values.values.push_back(static_cast<double>(descriptor.default_value));
        }
        for (const auto& [label, value] : draft->values_) {
            const auto column = column_of(list, label);
            if (!column) {
                return builder_refusal(fmt::format("{} {} has no parameter \"{}\"", describe(node.id),
                                                   node_kind_name(node.kind.index()), label));
            }
            node.values.values[*column] = in_precision(value, precision_);
        }
        // Dereferenced without a test, so a kind that gets this far must have ports.
        const NodePorts ports = *node_ports(node.kind);
        // The spans follow one another without gaps: nodes with 2, 1 and 3 outputs start at slots
        // 0, 2 and 3, and the next free slot is 6.
        node.outputs = {next_slot, ports.outputs};
        next_slot += ports.outputs;
        node.inputs.resize(ports.inputs);
        // Ends up as the largest input count of the nodes, enough for one node's inputs at a time.
        graph.input_scratch = std::max<std::uint64_t>(graph.input_scratch, ports.inputs);
    }

    // Each Moment20 wavetable source gets the template slot of its mixture
    // plan, after the explicit templates; the validator refuses a 17th.
    for (GraphNode& node : graph.nodes) {
        if (!std::holds_alternative<kind::Wavetable>(node.kind) || node.laws.source != SourceLaw::Moment20 ||
            node.wavetable == nullptr || node.wavetable->bank == nullptr) {
            continue;
        }
        // Past the limit the node gets no slot number, but its template is still appended, so that
        // the validator sees a list that is too long.
        if (graph.templates.size() < maximum_graph_templates) {
            node.template_slot = static_cast<std::uint8_t>(graph.templates.size());
        }
        graph.templates.push_back(
            WavetableTemplate{template_mip_records(*node.wavetable->bank), node.wavetable->bank});
    }

    if (!return_) {
        return builder_refusal(std::string("the graph names no return node"));
    }
    const auto returned = position.find(*return_);
    if (returned == position.end()) {
        return builder_refusal(fmt::format("the return node {} is not in the graph", describe(*return_)));
    }
    graph.return_node = returned->second;
    // The return reads two slots: a last node with one output gets a silent
    // second slot after it.
    graph.signal_slots = std::max(next_slot, graph.nodes[graph.return_node].outputs.start + 2);

    // Turns a node id and output number into an absolute slot: output 1 of a node whose span
    // starts at 2 is slot 3. It needs the spans of all nodes, which is why the wiring has a pass
    // of its own.
    auto signal_of = [&](NodeId source, std::uint32_t output) -> std::expected<std::uint64_t, GraphError> {
        const auto found = position.find(source);
        if (found == position.end()) {
            return builder_refusal(fmt::format("{} is not in the graph", describe(source)));
        }
        const OutputSpan& span = graph.nodes[found->second].outputs;
        if (output >= span.count) {
            return builder_refusal(fmt::format("{} has no output {}", describe(source), output));
        }
        return span.start + output;
    };

    for (std::size_t i = 0; i < drafts.size(); ++i) {
        const NodeDraft& draft = *drafts[i];
        GraphNode& node = graph.nodes[i];
        for (const auto& fallback : draft.fallbacks_) {
            if (fallback.slot >= node.inputs.size()) {
                return builder_refusal(fmt::format("{} has no input {}", describe(node.id), fallback.slot));
            }
            node.inputs[fallback.slot].fallback = fallback.fallback;
            node.inputs[fallback.slot].copy_slot = fallback.copy_slot;
        }
        for (const auto& connection : draft.connections_) {
            if (connection.slot >= node.inputs.size()) {
                return builder_refusal(fmt::format("{} has no input {}", describe(node.id), connection.slot));
            }
            const auto source = signal_of(connection.source, connection.output);
            if (!source) {
                return std::unexpected(source.error());
            }
            node.inputs[connection.slot].connections.push_back({connection.gain, *source, connection.offset});
        }
        // One expression per modulated column (a sum when several drive it).
        const auto list = node_parameter_names(node.kind);
        // The ordered map yields the columns in ascending order, which the search for runs below
        // depends on. Terms for one column keep their call order.
        std::map<std::size_t, std::vector<ModulationTerm>> by_column;
        for (const auto& modulation : draft.modulation_) {
            const auto column = column_of(list, modulation.label);
            if (!column) {
                return builder_refusal(fmt::format("{} {} has no parameter \"{}\"", describe(node.id),
                                                   node_kind_name(node.kind.index()), modulation.label));
            }
            const auto source = signal_of(modulation.source, modulation.output);
            if (!source) {
                return std::unexpected(source.error());
            }
            by_column[*column].push_back({as_parameter_value(modulation.depth, precision_),
                                          as_parameter_value(modulation.offset, precision_), *source});
        }
        ModulationPlan& plan = node.modulation;
        plan.precise = precision_ == ValuePrecision::Binary64;
        std::vector<std::pair<std::size_t, std::size_t>> runs;  // first column, length
        for (const auto& [column, terms] : by_column) {
            // A column that directly follows the last run extends it: columns 3, 4, 5 and 9 give
            // the runs (3, 3) and (9, 1).
            if (!runs.empty() && runs.back().first + runs.back().second == column) {
                ++runs.back().second;
            } else {
                runs.emplace_back(column, 1);
            }
            // One source entry is pushed per column, in column order; its position is the
            // expression number handed out below.
            if (terms.size() == 1) {
                plan.sources.emplace_back(terms.front());
            } else {
                plan.sources.emplace_back(terms);
            }
        }
        // Never both forms in one plan: dense runs when every run is at
        // least two parameters long, else direct targets.
        const bool dense =
            !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run.second >= 2; });
        // Counts through the runs in the order the sources were pushed, so the numbers line up.
        // Columns 3, 4, 8 and 9 give dense runs at 3 and 8 with expressions 0, 1 and 2, 3. Columns
        // 3, 4 and 9 give direct targets 0, 1 and 2, because the last run is too short.
        std::uint64_t expression = 0;
        for (const auto& [first, length] : runs) {
            if (dense) {
                DenseRun& run = plan.dense_runs.emplace_back();
                run.base = first;
                for (std::size_t k = 0; k < length; ++k) {
                    run.expressions.push_back(expression++);
                }
            } else {
                for (std::size_t k = 0; k < length; ++k) {
                    plan.targets.push_back({first + k, expression++});
                }
            }
        }
    }

    for (const MacroEntry& entry : macros_) {
        graph.macros.push_back(entry);
    }
    // A stable sort, so macros with the same id keep the order in which they were added.
    std::stable_sort(graph.macros.begin(), graph.macros.end(),
                     [](const MacroEntry& a, const MacroEntry& b) { return a.id < b.id; });

    // Evaluation order: every node after the nodes it reads, except reads of
    // a unit delay's output (published before any node runs). Ties keep the
    // node order.
    const std::size_t count = graph.nodes.size();
    // A reader is listed once per connection and its pending count rises just as often. A node
    // that reads another through two connections has 2 pending and is counted down twice, so
    // parallel connections need no special case.
    std::vector<std::vector<std::size_t>> readers(count);
    std::vector<std::size_t> pending(count, 0);
    // Finds the node whose output span holds the slot. The extra silent slot after the last span
    // belongs to no node.
    auto owner_of = [&](std::uint64_t slot) -> std::optional<std::size_t> {
        for (std::size_t j = 0; j < count; ++j) {
            const OutputSpan& span = graph.nodes[j].outputs;
            if (slot >= span.start && slot - span.start < span.count) {
                return j;
            }
        }
        return std::nullopt;
    };
    for (std::size_t i = 0; i < count; ++i) {
        for (const InputSlot& input : graph.nodes[i].inputs) {
            for (const Connection& connection : input.connections) {
                const auto owner = owner_of(connection.source);
                if (owner && !std::holds_alternative<kind::UnitDelay>(graph.nodes[*owner].kind)) {
                    readers[*owner].push_back(i);
                    ++pending[i];
                }
            }
        }
        if (std::holds_alternative<kind::UnitDelay>(graph.nodes[i].kind)) {
            graph.delay_nodes.push_back(i);
        }
    }
    std::vector<bool> placed(count, false);
    // Places one node per round, the one with the lowest index whose sources are all placed. The
    // scan starts over each time, since a placement can free a node with a lower index.
    while (graph.evaluation_order.size() < count) {
        std::optional<std::size_t> next;
        for (std::size_t i = 0; i < count && !next; ++i) {
            if (!placed[i] && pending[i] == 0) {
                next = i;
            }
        }
        // Nodes remain but none is ready, so each unplaced node waits for another unplaced one and
        // there must be a cycle.
        if (!next) {
            // Walk back through unplaced sources: after `count` steps the
            // walk is on the cycle itself.
            std::size_t on_cycle = static_cast<std::size_t>(std::find(placed.begin(), placed.end(), false) - placed.begin());
            // The node the search starts from may only be fed by the cycle, so naming it could
            // mislead. Each step moves to an unplaced source, and one exists for any unplaced
            // node; after as many steps as there are nodes, the walk has left any such tail.
            for (std::size_t step = 0; step < count; ++step) {
                for (std::size_t source = 0; source < count; ++source) {
                    if (!placed[source] && std::find(readers[source].begin(), readers[source].end(), on_cycle) !=
                                               readers[source].end()) {
                        on_cycle = source;
                        break;
                    }
                }
            }
            return builder_refusal(
                fmt::format("a cycle through {} does not pass a unit delay", describe(graph.nodes[on_cycle].id)));
        }
        placed[*next] = true;
        graph.evaluation_order.push_back(*next);
        for (const std::size_t reader : readers[*next]) {
            --pending[reader];
        }
    }

    // Runs last because it judges the finished graph, with its templates, wiring and evaluation
    // order.
    if (auto valid = validate_modular_graph(graph); !valid) {
        return std::unexpected(valid.error());
    }
    return graph;
}

// Wraps the result of build_graph for shared use; the finished graph is moved in, and a refusal is
// passed on as it is.
std::expected<SharedModularGraph, GraphError> ModularGraphBuilder::build() const {
    auto graph = build_graph();
    if (!graph) {
        return std::unexpected(graph.error());
    }
    return SharedModularGraph::share(std::move(*graph));
}

}  // namespace synth_core::modular
