// The modular patch graph: building, validation and sharing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <xmmintrin.h>

#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/nodes/control/control_storage.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// Oscillator 1 <- frequency fallback; noise 2; sample-and-hold 3 samples the
// noise on the oscillator; a unit delay 4 feeds the hold's output back into
// the oscillator's pitch input.
ModularGraphBuilder make_graph_fixture_builder() {
    // Nodes are added in the order 1, 3, 2, 4 and name sources that are not added yet, so a test
    // on this graph also shows that ids are sorted and references resolved at build time.
    ModularGraphBuilder builder;
    // The connection goes into input slot 1 from output 0 of node 4 with gain 12. Several tests
    // below rely on this slot holding exactly one connection and on Level being 0.5.
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .value("Level", 0.5)
        .fallback(0, InputFallback::Frequency)
        .connect(1, NodeId{4}, 0, 12.0);
    builder.add_node(NodeId{3}, kind::SampleHold{}).connect(0, NodeId{2}).connect(1, NodeId{1});
    builder.add_node(NodeId{2}, kind::Noise{});
    builder.add_node(NodeId{4}, kind::UnitDelay{}).connect(0, NodeId{3});
    // The return node must be named, or the build is refused.
    builder.return_node(NodeId{1});
    return builder;
}

// Checks what the builder derives from the fixture by itself: sorted nodes, output spans,
// evaluation order, delay list, key table and parameter columns.
TEST(ModularGraph, BuilderDerivesSpansOrderDelaysAndKeys) {
    const auto built = make_graph_fixture_builder().build();
    ASSERT_TRUE(built.has_value()) << to_string(built.error());
    const ValidatedModularGraph& graph = **built;
    ASSERT_EQ(graph.nodes.size(), 4u);
    // Ids come out as 1 to 4 although node 3 was added before node 2. With one output each, the
    // output start equals the node index.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(graph.nodes[i].id.value, i + 1);
        EXPECT_EQ(graph.nodes[i].outputs.start, i);
        EXPECT_EQ(graph.nodes[i].outputs.count, 1u);
    }
    EXPECT_EQ(graph.signal_slots, 4u);
    // The scratch is as long as the widest node's input list, the oscillator's four slots, and not
    // the sum over the nodes, because a node's inputs are consumed before the next node is
    // evaluated.
    EXPECT_EQ(graph.input_scratch, 4u);
    // The hold (index 2) reads the noise (1) and the oscillator (0); the
    // oscillator reads the delay, which does not order it.
    EXPECT_EQ(graph.evaluation_order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // Values in this list and in the evaluation order are node indices, not ids: index 3 is the
    // unit delay with id 4.
    EXPECT_EQ(graph.delay_nodes, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(graph.return_node, 0u);
    const GraphNode& oscillator = graph.nodes[0];
    // The fourth entry of the oscillator's parameter list is the one the fixture sets through the
    // label "Level". The column is looked up by id instead of being assumed to be 3.
    const auto level = parameter_index(oscillator.kind, node_parameter_names(oscillator.kind)[3].id, 0);
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(oscillator.values.values[*level], 0.5);
    // The fixture sets one parameter, yet there is a value for each name in the list, since
    // columns are addressed by position.
    EXPECT_EQ(oscillator.values.values.size(), node_parameter_names(oscillator.kind).size());
    EXPECT_EQ(oscillator.inputs[0].fallback, InputFallback::Frequency);
    ASSERT_EQ(oscillator.inputs[1].connections.size(), 1u);
    // The source is a signal slot: node 4 owns slot 3.
    EXPECT_EQ(oscillator.inputs[1].connections[0].source, 3u);
    EXPECT_EQ(oscillator.inputs[1].connections[0].gain, 12.0);
    // Key 69 is 440 Hz and key 81, twelve keys higher, is exactly twice that. Key 60 is 440 x
    // 2^(-9/12), which is not exact in binary, hence the tolerance.
    EXPECT_EQ(graph.key_table[69], 440.0);
    EXPECT_EQ(graph.key_table[81], 880.0);
    EXPECT_NEAR(graph.key_table[60], 261.6255653005986, 1e-9);
    // The graph meets the node table of parameter addressing.
    const auto key = resolve_parameter_key(graph, ParameterKey::make(NodeId{1}, node_parameter_names(oscillator.kind)[3].id, 0));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->node, 0u);
    EXPECT_EQ(key->column, *level);
    // Sharing: clones see the same graph.
    const SharedModularGraph second = built->clone_strong();
    // Comparing addresses proves that the clone refers to the same object; equal contents would
    // not be enough.
    EXPECT_EQ(&*second, &**built);
}

// Follows one oscillator through both layouts of a modulation plan by adding terms and building
// again, then forces the two layouts into one plan to see it refused.
TEST(ModularGraph, ModulationIsDirectOrDenseNeverBoth) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Noise{});
    auto& oscillator = builder.add_node(NodeId{2}, kind::Oscillator{});
    const auto list = node_parameter_names(kind::Oscillator{});
    // Columns 0 and 1 are neighbours, so the two terms can be laid out as one dense run starting
    // at column 0.
    oscillator.modulate(list[0].label, NodeId{1}, 0, 0.25).modulate(list[1].label, NodeId{1}, 0, 2.0, 1.0);
    builder.return_node(NodeId{2});
    // Building leaves the builder usable, and the node reference stays good for the further
    // modulate calls below.
    const auto dense = builder.build_graph();
    ASSERT_TRUE(dense.has_value()) << to_string(dense.error());
    const ModulationPlan& plan = dense->nodes[1].modulation;
    EXPECT_TRUE(plan.targets.empty());
    ASSERT_EQ(plan.dense_runs.size(), 1u);
    EXPECT_EQ(plan.dense_runs[0].base, 0u);
    EXPECT_EQ(plan.target_count(), 2u);

    // A lone column makes every target direct; two terms on one column sum.
    oscillator.modulate(list[3].label, NodeId{1}, 0, 0.5).modulate(list[3].label, NodeId{1}, 0, 0.5);
    const auto direct = builder.build_graph();
    ASSERT_TRUE(direct.has_value()) << to_string(direct.error());
    const ModulationPlan& mixed = direct->nodes[1].modulation;
    EXPECT_TRUE(mixed.dense_runs.empty());
    EXPECT_EQ(mixed.targets.size(), 3u);
    // Four modulate calls give three sources, one for each column. Column 3 carries the second
    // alternative of the source variant, a list with both of its terms.
    ASSERT_EQ(mixed.sources.size(), 3u);
    EXPECT_EQ(std::get<1>(mixed.sources[2]).size(), 2u);

    // The builder never gives such a plan here, so a dense run is pushed by hand into a copy that
    // already has direct targets.
    ValidatedModularGraph both = *direct;
    both.nodes[1].modulation.dense_runs.push_back({{0}, 5});
    const auto refused = validate_modular_graph(both);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().reason.find("mixes direct targets with dense runs"), std::string::npos);
}

// Each row breaks one thing of a valid graph; the refusal must say why.
TEST(ModularGraph, ValidatorRefusesWithAReason) {
    // build_graph gives a plain graph that can be copied and altered, whereas build gives a shared
    // one.
    const auto base = make_graph_fixture_builder().build_graph();
    ASSERT_TRUE(base.has_value());
    // The mutation is applied to a copy of the valid graph, and the reason is a part of the
    // message the validator must give.
    struct Row {
        const char* name;
        std::function<void(ValidatedModularGraph&)> mutate;
        const char* reason;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Some rows break more than one rule: 129 nodes made by repeating a node also repeat its id
    // and outputs. The expected text therefore pins which check answers first, and moving checks
    // in the validator can change a row's result.
    const Row rows[] = {
        {"129 nodes",
         [](ValidatedModularGraph& g) {
             while (g.nodes.size() < 129) g.nodes.push_back(g.nodes[1]);
         },
         "129 nodes (at most 128)"},
        {"17 templates", [](ValidatedModularGraph& g) { g.templates.resize(17); }, "17 templates"},
        {"wrong value count", [](ValidatedModularGraph& g) { g.nodes[0].values.values.pop_back(); }, "values for the"},
        {"ids out of order", [](ValidatedModularGraph& g) { g.nodes[1].id = NodeId{1}; }, "node ids ascend"},
        {"unison 0", [](ValidatedModularGraph& g) { g.nodes[1].kind = kind::Unison{UnisonWaveform::Saw, 0}; },
         "counts 1..16"},
        {"unison 17", [](ValidatedModularGraph& g) { g.nodes[1].kind = kind::Unison{UnisonWaveform::Saw, 17}; },
         "counts 1..16"},
        {"a wavetable without its bank", [](ValidatedModularGraph& g) { g.nodes[1].kind = kind::Wavetable{}; },
         "WavetableId(0) is not bound to a bank"},
        {"Moment20 source",
         [](ValidatedModularGraph& g) { g.nodes[0].laws.source = SourceLaw::Moment20; },
         "source law Moment20 of Oscillator has no storage row yet"},
        {"oscillator law 4", [](ValidatedModularGraph& g) { g.nodes[0].laws.oscillator = 4; },
         "oscillator law 4 of Oscillator is not 0 to 3"},
        {"wide value oscillator", [](ValidatedModularGraph& g) { g.nodes[0].laws.signal = SignalLaw::WideValue; },
         "wide value signal law of Oscillator"},
        {"binary64 values in a binary32 graph",
         [](ValidatedModularGraph& g) { g.nodes[0].values.precision = ValuePrecision::Binary64; },
         "precision other than the graph's"},
        {"value not binary32", [](ValidatedModularGraph& g) { g.nodes[0].values.values[3] = 0.1; },
         "is not a binary32 value"},
        {"non-finite gain", [nan](ValidatedModularGraph& g) { g.nodes[0].inputs[1].connections[0].gain = nan; },
         "gain or offset that is not finite"},
        {"infinite offset",
         [](ValidatedModularGraph& g) {
             // Gain and offset share one message, so this row and the one before it show that both
             // numbers are looked at, with NaN in one and infinity in the other.
             g.nodes[0].inputs[1].connections[0].offset = std::numeric_limits<double>::infinity();
         },
         "gain or offset that is not finite"},
        {"source past the signals", [](ValidatedModularGraph& g) { g.nodes[0].inputs[1].connections[0].source = 9; },
         "past the 4 signal values"},
        {"missing input slot", [](ValidatedModularGraph& g) { g.nodes[3].inputs.clear(); }, "0 input slots"},
        {"65 connections into one input",
         [](ValidatedModularGraph& g) {
             // Copies of the existing connection are valid one by one, which leaves the count as
             // the only thing wrong. 64 connections are allowed, so 65 is the first refused
             // length.
             auto& from = g.nodes[0].inputs[1].connections;
             while (from.size() < 65) from.push_back(from.front());
         },
         "input 1 has 65 connections (at most 64)"},
        {"257 modulation terms",
         [](ValidatedModularGraph& g) {
             // All 257 terms sit in a single source entry, so the limit has to count terms and not
             // entries.
             g.nodes[0].modulation.sources.push_back(std::vector<ModulationTerm>(257, ModulationTerm{0.5f, 0.0f, 1}));
         },
         "257 modulation terms (at most 256)"},
        {"copy of a later slot",
         [](ValidatedModularGraph& g) {
             // Slot 2 copying itself is the nearest case to the rule: the copied slot must come
             // strictly before the copying one.
             g.nodes[0].inputs[2].fallback = InputFallback::CopySlot;
             g.nodes[0].inputs[2].copy_slot = 2;
         },
         "not an earlier slot"},
        {"overlapping outputs", [](ValidatedModularGraph& g) { g.nodes[1].outputs.start = 0; }, "outputs 0+1"},
        {"order reads a later node",
         [](ValidatedModularGraph& g) { g.evaluation_order = {2, 1, 0, 3}; }, "which it reads without a unit delay"},
        {"order repeats a node", [](ValidatedModularGraph& g) { g.evaluation_order = {0, 0, 1, 2}; },
         "not a node index listed once"},
        {"delay list", [](ValidatedModularGraph& g) { g.delay_nodes.clear(); }, "delay list"},
        {"return past the signals", [](ValidatedModularGraph& g) { g.return_node = 3; },
         "first two output slots"},
        {"oversampling 3", [](ValidatedModularGraph& g) { g.oversampling = 3; }, "oversampling code 3"},
        {"macro slot 8", [](ValidatedModularGraph& g) { g.macros.push_back({1, 8, 0.5f, {}}); }, "slot 8"},
        {"binary64 macro",
         [](ValidatedModularGraph& g) { g.macros.push_back({1, 2, 0.5, {}}); }, "binary64 value in a binary32 graph"},
        {"non-finite depth",
         [nan](ValidatedModularGraph& g) {
             // A plan needs a source and a target that refers to it. The fixture's oscillator has
             // no modulation, so the pushed source gets index 0.
             g.nodes[0].modulation.sources.push_back(ModulationTerm{static_cast<float>(nan), 0.0f, 1});
             g.nodes[0].modulation.targets.push_back({3, 0});
         },
         "depth or offset is not finite"},
        {"column modulated twice",
         [](ValidatedModularGraph& g) {
             g.nodes[0].modulation.sources.push_back(ModulationTerm{0.5f, 0.0f, 1});
             // Both targets share one valid source, so the only objection left is the repeated
             // column.
             g.nodes[0].modulation.targets.push_back({3, 0});
             g.nodes[0].modulation.targets.push_back({3, 0});
         },
         "modulated twice"},
        {"latency past the engine's",
         [](ValidatedModularGraph& g) { g.transport_latency = maximum_transport_latency + 1; },
         "transport latency of 65537"},
        {"template mip geometry",
         [](ValidatedModularGraph& g) { g.templates.push_back(WavetableTemplate{std::uint64_t{1} << 58}); },
         "mip records"},
        {"binary64 without precise controls",
         [](ValidatedModularGraph& g) { g.parameter_precision = ValuePrecision::Binary64; },
         "binary64 parameters without precise controls"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps the mutations from adding up.
        ValidatedModularGraph graph = *base;
        row.mutate(graph);
        const auto checked = validate_modular_graph(graph);
        ASSERT_FALSE(checked.has_value());
        // The error code is the same for the whole table; only the reason text tells the rows
        // apart.
        EXPECT_EQ(checked.error().error, dsp_core::SynthesisStorageError::InvalidShape);
        EXPECT_NE(checked.error().reason.find(row.reason), std::string::npos) << checked.error().reason;
        // Sharing must refuse the graph as well, so an invalid graph cannot become a shared one by
        // skipping the explicit validation.
        EXPECT_FALSE(SharedModularGraph::share(graph).has_value());
    }
}

// Covers refusals made from builder input. The add, connect and modulate calls do not fail by
// themselves; the first problem is reported by build().
TEST(ModularGraph, BuilderRefusals) {
    struct Row {
        const char* name;
        std::function<void(ModularGraphBuilder&)> build;
        const char* reason;
    };
    // Rows that are not about the return node still name one, since its absence would be refused
    // by itself.
    const Row rows[] = {
        {"no return", [](ModularGraphBuilder& b) { b.add_node(NodeId{1}, kind::Noise{}); }, "names no return node"},
        {"unknown return", [](ModularGraphBuilder& b) { b.add_node(NodeId{1}, kind::Noise{}); b.return_node(NodeId{5}); },
         "NodeId(5) is not in the graph"},
        {"twice",
         [](ModularGraphBuilder& b) {
             b.add_node(NodeId{1}, kind::Noise{});
             b.add_node(NodeId{1}, kind::Noise{});
             b.return_node(NodeId{1});
         },
         "NodeId(1) is added twice"},
        {"bank twice",
         [](ModularGraphBuilder& b) {
             // The repeated bank id is separated by another one, so comparing neighbours in the
             // order of adding would not find it.
             b.wavetable({WavetableId{3}, nullptr});
             b.wavetable({WavetableId{4}, nullptr});
             b.wavetable({WavetableId{3}, nullptr});
             b.add_node(NodeId{1}, kind::Noise{});
             b.return_node(NodeId{1});
         },
         "WavetableId(3) is added twice"},
        {"unknown label",
         [](ModularGraphBuilder& b) {
             // The label is misspelt on purpose. The chain goes on and the build names the node
             // kind and the label as written.
             b.add_node(NodeId{1}, kind::Noise{}).value("Levl", 1.0);
             b.return_node(NodeId{1});
         },
         "Noise has no parameter \"Levl\""},
        {"missing output",
         [](ModularGraphBuilder& b) {
             b.add_node(NodeId{1}, kind::Noise{});
             // Noise has a single output, index 0, so asking for output 1 is one past its end.
             b.add_node(NodeId{2}, kind::UnitDelay{}).connect(0, NodeId{1}, 1);
             b.return_node(NodeId{1});
         },
         "NodeId(1) has no output 1"},
        {"cycle without delay",
         [](ModularGraphBuilder& b) {
             // The cycle runs through nodes 2, 5 and 4. Node 1 only reads from it and the unit
             // delay 3 only hangs off it, so a delay somewhere in the graph must not excuse the
             // cycle and node 1 must not be named.
             b.add_node(NodeId{1}, kind::SampleHold{}).connect(0, NodeId{2});
             b.add_node(NodeId{2}, kind::SampleHold{}).connect(0, NodeId{5});
             b.add_node(NodeId{4}, kind::SampleHold{}).connect(0, NodeId{2});
             b.add_node(NodeId{5}, kind::SampleHold{}).connect(0, NodeId{4});
             b.add_node(NodeId{3}, kind::UnitDelay{}).connect(0, NodeId{2});
             b.return_node(NodeId{1});
         },
         "a cycle through NodeId(5) does not pass a unit delay"},
        {"refused kind named",
         [](ModularGraphBuilder& b) {
             // The kind is left at its defaults, so it refers to WavetableId 0, and no bank was
             // added to the builder.
             b.add_node(NodeId{1}, kind::Wavetable{});
             b.return_node(NodeId{1});
         },
         "NodeId(1): WavetableId(0) is not bound to a bank"},
        {"comb without its lowest frequency",
         [](ModularGraphBuilder& b) {
             // The default kind carries a lowest frequency of 0, below the range of 20 to 1000.
             // The input has a frequency fallback, which does not stand in for that setting.
             b.add_node(NodeId{1}, kind::CombResonator{}).fallback(1, InputFallback::Frequency);
             b.return_node(NodeId{1});
         },
         "NodeId(1) CombResonator { minimum_frequency_hz: 0, mode: Feedback }: minimum_frequency_hz 0 Hz (20 to 1000)"},
        {"comb above the highest lowest frequency",
         [](ModularGraphBuilder& b) {
             // 1001 is the first whole value past the upper bound; 1000 is accepted in the
             // CombMemoryAndRecipes test.
             b.add_node(NodeId{1}, kind::CombResonator{1001, CombMode::DecayPositive});
             b.return_node(NodeId{1});
         },
         "minimum_frequency_hz 1001 Hz (20 to 1000)"},
        {"refused Moment20 named",
         [](ModularGraphBuilder& b) {
             // The rest of the laws keep their defaults, so the source law alone causes the
             // refusal.
             NodeLaws laws;
             laws.source = SourceLaw::Moment20;
             b.add_node(NodeId{1}, kind::Oscillator{}).laws(laws);
             b.return_node(NodeId{1});
         },
         "source law Moment20"},
        {"a million connections into one input, refused before they are laid out",
         [](ModularGraphBuilder& b) {
             b.add_node(NodeId{1}, kind::Noise{});
             auto& mixer = b.add_node(NodeId{2}, kind::Mixer{});
             // The message must quote the full million, which shows that connections are counted
             // before a limit cuts them off.
             for (int i = 0; i < 1'000'000; ++i) mixer.connect(0, NodeId{1});
             b.return_node(NodeId{2});
         },
         "NodeId(2): input 0 has 1000000 connections (at most 64)"},
        {"modulation terms past the limit",
         [](ModularGraphBuilder& b) {
             b.add_node(NodeId{1}, kind::Noise{});
             auto& mixer = b.add_node(NodeId{2}, kind::Mixer{});
             // All 300 terms act on one column. They would sum into a single target, yet each one
             // counts towards the limit of 256.
             for (int i = 0; i < 300; ++i) mixer.modulate("Input 1", NodeId{1}, 0, 0.1);
             b.return_node(NodeId{2});
         },
         "NodeId(2): 300 modulation terms (at most 256)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModularGraphBuilder builder;
        row.build(builder);
        const auto built = builder.build();
        ASSERT_FALSE(built.has_value());
        EXPECT_NE(built.error().reason.find(row.reason), std::string::npos) << built.error().reason;
        // rfind with start position 0 can match only at the beginning, so this tests that the text
        // starts with the storage error's description.
        EXPECT_EQ(to_string(built.error()).rfind("synthesis storage does not match a valid construction shape: ", 0), 0u);
    }
}

// Random patches of up to 8 nodes, kinds with and without a storage row:
// the builder either refuses with a reason or gives a graph the validator
// passes, and a graph broken at one random field is refused or still valid,
// never a stop.
TEST(ModularGraph, RandomPatchesAreRefusedWithAReasonOrValid) {
    // The seed is fixed, so a trial number printed by SCOPED_TRACE can be run again. The trials
    // share one generator: adding or removing a draw changes the ones that follow.
    std::mt19937_64 random(0x6c6f7276616e6531ull);
    // The order matters. Ordinary trials pick from the first four entries and only the refusable
    // ones reach the last two.
    const NodeKind kinds[] = {kind::Oscillator{}, kind::Noise{}, kind::SampleHold{}, kind::UnitDelay{},
                              kind::Lfo{},        kind::Unison{UnisonWaveform::Saw, 3}};
    // Counted to make sure, after the loop, that the checks on valid graphs were really reached.
    int valid = 0;
    int valid_wide = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        ModularGraphBuilder builder;
        const int count = 1 + static_cast<int>(random() % 8);
        // About one trial in four may use the last two kinds. Using them everywhere would leave
        // too few graphs that build.
        const bool refusable = random() % 4 == 0;
        std::vector<NodeKind> chosen;
        for (int i = 0; i < count; ++i) {
            chosen.push_back(kinds[random() % (refusable ? 6 : 4)]);
        }
        for (int i = 0; i < count; ++i) {
            // Ids run 1, 11, 21 and so on, so that an id mistaken for an index shows up. Node 1 is
            // present whatever the count is.
            auto& node = builder.add_node(NodeId{static_cast<std::uint32_t>(10 * i + 1)}, chosen[i]);
            const auto ports = node_ports(chosen[i]);
            // A kind without a port description is still given two input slots, so that it arrives
            // at the builder with some wiring.
            const std::uint32_t inputs = ports ? ports->inputs : 2;
            for (std::uint32_t slot = 0; slot < inputs; ++slot) {
                if (random() % 3 == 0) {
                    // The source may be the node itself or a later one, so the patches include
                    // cycles with and without a unit delay.
                    const int source = static_cast<int>(random() % count);
                    // One connection in eight or so asks for output 1, and one in 32 has an
                    // infinite gain, which makes a steady share of refusals.
                    node.connect(slot, NodeId{static_cast<std::uint32_t>(10 * source + 1)}, random() % 8 == 0 ? 1 : 0,
                                 random() % 32 == 0 ? std::numeric_limits<double>::infinity() : 0.5);
                } else {
                    // The copied slot is drawn from 0 to 2 without regard to the current slot, so
                    // a copy fallback may point at itself or at a later slot, which the validator
                    // refuses.
                    node.fallback(slot, static_cast<InputFallback>(random() % 5), static_cast<std::uint8_t>(random() % 3));
                }
            }
            const auto list = node_parameter_names(chosen[i]);
            if (!list.empty() && random() % 2 == 0) {
                // Node 1 is the source because it is sure to exist. One depth in sixteen is NaN.
                node.modulate(list[random() % list.size()].label, NodeId{1}, 0, random() % 16 == 0 ? NAN : 0.25);
            }
        }
        builder.return_node(NodeId{static_cast<std::uint32_t>(10 * static_cast<int>(random() % count) + 1)});
        // Every third trial uses binary64 values together with precise controls, since the
        // validator refuses the first without the second.
        if (trial % 3 == 0) {
            builder.precision(ValuePrecision::Binary64, true);  // double-double smoothers, precise modulation
        }
        const auto built = builder.build_graph();
        // A refusal is a good result as long as it gives a reason; the remaining checks need a
        // graph.
        if (!built) {
            EXPECT_FALSE(built.error().reason.empty());
            continue;
        }
        ++valid;
        valid_wide += trial % 3 == 0 ? 1 : 0;
        // The builder and the validator must agree: what the one gives, the other passes.
        ASSERT_TRUE(validate_modular_graph(*built).has_value());
        // A valid graph plans, builds and runs a frame of every node.
        const auto plan = plan_modular_storage(*built, 2, trial % 2 == 0, 48000.0f);
        ASSERT_TRUE(plan.has_value());
        // Signals start at zero, so a node that reads a unit delay evaluated later in the frame
        // finds 0 instead of an unset value.
        std::vector<float> signals(built->signal_slots, 0.0f);
        std::vector<float> scratch(built->input_scratch, 0.0f);
        for (const std::uint64_t position : built->evaluation_order) {
            const GraphNode& row = built->nodes[position];
            // Recipes are stored by node index, so they are looked up with the position taken from
            // the evaluation order and not with a running count.
            NodeStorage storage = persist_node_storage(row, 1, plan->voices.recipes[position], plan->voices.graph_rate);
            // The control refresh takes binary64 signals, so the values computed so far in this
            // frame are widened into a copy first.
            const std::vector<double> wide_signals(signals.begin(), signals.end());
            refresh_node_controls(storage.controls, row.modulation, wide_signals);
            for (std::size_t slot = 0; slot < row.inputs.size(); ++slot) {
                // An input without connections gets a plain 1 here instead of its fallback. This
                // loop only needs usable numbers in the slots.
                float sum = row.inputs[slot].connections.empty() ? 1.0f : 0.0f;
                for (const Connection& c : row.inputs[slot].connections) {
                    // The bounds-checked at() turns a source index wrongly passed by the validator
                    // into a test failure instead of a stray read. The scratch write below does
                    // the same for the slot.
                    sum += static_cast<float>(c.gain) * signals.at(c.source) + static_cast<float>(c.offset);
                }
                scratch.at(slot) = sum;
            }
            // A node sees just its own inputs and its own output span, so the scratch can be
            // reused by the next node.
            binary32_node_dispatch(storage, std::span(scratch).first(row.inputs.size()), PerformanceFrame{},
                                   std::span(signals).subspan(row.outputs.start, row.outputs.count));
        }
        // ... and renders 64 frames of two notes as an instrument.
        {
            // The same graph goes the full way as well: sharing, building an instrument with two
            // voices, and rendering with the real fallbacks.
            auto shared = SharedModularGraph::share(*built);
            ASSERT_TRUE(shared.has_value());
            auto instrument = ModularInstrument::build(*shared, 2, 48000.0f, nullptr);
            ASSERT_TRUE(instrument.has_value());
            (*instrument)->note_on(60, 0.0f, 0.9f);
            (*instrument)->note_on(67, 0.0f, 0.9f);
            std::vector<float> left(64, 0.0f), right(64, 0.0f);
            (*instrument)->render(left, right);
            for (std::size_t i = 0; i < left.size(); ++i) {
                // Only finiteness is asked for, because the right samples of a random patch are
                // not known. ASSERT stops at the first bad frame.
                ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << i;
            }
        }
        // The valid graph is copied so that one field can be changed.
        ValidatedModularGraph broken = *built;
        GraphNode& victim = broken.nodes[random() % broken.nodes.size()];
        // A change may happen to leave a valid graph, for instance when the return index drawn
        // from 0 to 9 lands on a proper node. For that reason the result is not required to be a
        // refusal, only to carry a reason if it is one.
        switch (random() % 5) {
            case 0: victim.outputs.start += 1 + random() % 3; break;
            case 1: if (!victim.values.values.empty()) victim.values.values.pop_back(); break;
            case 2: broken.return_node = random() % 10; break;
            case 3: if (!victim.inputs.empty()) victim.inputs[0].connections.push_back({1.0, random() % 12, 0.0}); break;
            default: broken.evaluation_order.assign(broken.evaluation_order.rbegin(), broken.evaluation_order.rend()); break;
        }
        const auto checked = validate_modular_graph(broken);
        if (!checked) {
            EXPECT_FALSE(checked.error().reason.empty());
        }
    }
    // Lower limits, far below the 2000 trials: they fail if a change to the draws or the rules
    // makes nearly all patches refused and the loop stops testing anything.
    EXPECT_GT(valid, 200);
    EXPECT_GT(valid_wide, 50);
}


// Checks how the requested polyphony, voice law and sample rate become the bank and rates that are
// planned, and then that storage grows by exactly one voice's cost.
TEST(ModularPlan, VoiceBankAndRates) {
    const auto graph = make_graph_fixture_builder().build_graph();
    ASSERT_TRUE(graph.has_value());
    // The first four fields after the name feed the planner and the last three are expected back,
    // the rate after rounding and limiting.
    struct Row {
        const char* name;
        std::uint32_t polyphony;
        std::uint32_t law;
        float rate;
        bool pool;
        std::uint64_t voices;
        float effective;
    };
    // Polyphony is held to 1 to 64 and the rate to 8000 to 384000, with 48000 for NaN. Law 0 gives
    // one voice outside a pool whatever polyphony is asked for, so 16 becomes 1. Rates are rounded
    // to whole hertz: 44100.4 gives 44100 and 44100.5 gives 44101.
    const Row rows[] = {
        {"polyphony 0", 0, 3, 48000.0f, true, 1, 48000.0f},
        {"polyphony 100", 100, 3, 44100.4f, true, 64, 44100.0f},
        {"mono", 16, 0, 1000.0f, false, 1, 8000.0f},
        {"high rate", 4, 3, 500000.0f, true, 4, 384000.0f},
        {"NaN rate", 4, 3, std::numeric_limits<float>::quiet_NaN(), true, 4, 48000.0f},
        {"half rounds away", 1, 3, 44100.5f, true, 1, 44101.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MonoSettings mode;
        mode.law = row.law;
        const auto plan = plan_voice_storage(*graph, row.polyphony, mode, row.rate);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->bank.pool, row.pool);
        EXPECT_EQ(plan->bank.voices, row.voices);
        EXPECT_EQ(plan->sample_rate, row.effective);
        // There is one recipe for each node, shared by the voices, so the count stays 4 at 64
        // voices as well.
        EXPECT_EQ(plan->recipes.size(), 4u);
    }
    // Oversampling multiplies the graph rate.
    ValidatedModularGraph four = *graph;
    // The setting is a code and the factor is 2 to its power: code 2 gives 4, and 48000 x 4 is
    // 192000.
    four.oversampling = 2;
    EXPECT_EQ(plan_voice_storage(four, 1, four.voice_mode, 48000.0f)->graph_rate, 192000.0f);
    // One more voice costs one voice and its pool records.
    const auto one = plan_voice_storage(*graph, 1, graph->voice_mode, 48000.0f);
    const auto two = plan_voice_storage(*graph, 2, graph->voice_mode, 48000.0f);
    ASSERT_TRUE(one && two);
    // No bank term appears here, so a pool makes the same number of allocations for one voice as
    // for two. The bytes below do include the bank's growth.
    EXPECT_EQ(two->base.allocations - one->base.allocations, one->voice.allocations + one->voice_return.allocations);
    EXPECT_EQ(two->base.bytes - one->base.bytes,
              one->voice.bytes + one->voice_return.bytes +
                  (voice_bank_storage_size({true, 2})->bytes - voice_bank_storage_size({true, 1})->bytes));
    EXPECT_EQ(voice_bank_storage_size({true, 3})->allocations, 5u);
    EXPECT_EQ(voice_bank_storage_size({false, 1})->allocations, 1u);
}

// Covers the instrument-wide plan: its own refusals, the cost of staging, macro start values and
// the storage of templates.
TEST(ModularPlan, RefusalsStagingMacrosAndTemplates) {
    const auto graph = make_graph_fixture_builder().build_graph();
    ASSERT_TRUE(graph.has_value());
    // Hands the graph straight to the planner without validation. The planner must hold these
    // limits itself and answers with a bare error code.
    const auto refused = [](const ValidatedModularGraph& g) {
        const auto plan = plan_modular_storage(g, 4, false, 48000.0f);
        return !plan && plan.error() == SynthesisStorageError::InvalidShape;
    };
    ValidatedModularGraph many = *graph;
    while (many.nodes.size() < 129) many.nodes.push_back(many.nodes[1]);
    EXPECT_TRUE(refused(many));
    ValidatedModularGraph templates = *graph;
    templates.templates.resize(17);
    EXPECT_TRUE(refused(templates));
    ValidatedModularGraph count = *graph;
    // One value too many; the validator test removes one instead, so both directions of a wrong
    // count are covered.
    count.nodes[0].values.values.push_back(0.0);
    EXPECT_TRUE(refused(count));
    ValidatedModularGraph unison = *graph;
    // 17 and then 0 lie just outside the allowed 1 to 16 on either side.
    unison.nodes[1].kind = kind::Unison{UnisonWaveform::Saw, 17};
    EXPECT_TRUE(refused(unison));
    unison.nodes[1].kind = kind::Unison{UnisonWaveform::Saw, 0};
    EXPECT_TRUE(refused(unison));

    const auto quiet = plan_modular_storage(*graph, 4, false, 48000.0f);
    // Same graph and polyphony, with eager staging as the only difference, so the two plans can be
    // compared term by term.
    const auto staged = plan_modular_storage(*graph, 4, true, 48000.0f);
    ASSERT_TRUE(quiet && staged);
    EXPECT_FALSE(quiet->voices.eager_staging);
    EXPECT_EQ(quiet->mutable_share, quiet->voices.base);
    // Staging adds its own storage to the mutable share, while quiet planning counts the base
    // alone.
    EXPECT_EQ(staged->mutable_share.bytes, staged->voices.base.bytes + staged->voices.staged.bytes);
    EXPECT_EQ(staged->voices.staged.allocations, staged->voices.base.allocations + 1);
    // Every shared resource is a block: its header, then its record.
    const std::uint64_t header = dsp_core::SharedBacking::block_header_bytes;
    // Without wavetables or templates, the shared resources are one allocation that holds the
    // block header and the resource record.
    EXPECT_EQ(quiet->resource_share, (StorageSize{header + shared_resource_record_bytes, 1}));
    EXPECT_EQ(quiet->total.bytes, quiet->mutable_share.bytes + quiet->resource_share.bytes);

    ValidatedModularGraph macros = *graph;
    // Both macros use slot 2, and the one listed later decides its start value: 0.25 and not 0.5.
    // The other slots stay at 0.
    macros.macros = {{1, 2, 0.5f, {}}, {2, 2, 0.25f, {}}};
    const auto macro_plan = plan_modular_storage(macros, 1, false, 48000.0f);
    ASSERT_TRUE(macro_plan.has_value());
    for (std::size_t slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(macro_plan->macros.values[slot], slot == 2 ? 0.25 : 0.0);
    }

    // A template costs its plan record and L rows of 32 bytes, bound at 32
    // times the graph rate, unless flush-to-zero is set.
    ValidatedModularGraph bound = *graph;
    // The template has 3 rows. The empty second entry keeps its place in the binding list but
    // costs nothing and gets no binding.
    bound.templates = {WavetableTemplate{3}, std::nullopt};
    const auto with_template = plan_modular_storage(bound, 1, false, 48000.0f);
    ASSERT_TRUE(with_template.has_value());
    // The rows take 3 x 32 = 96 bytes on top of the records. The allocation count rises from 1 to
    // 3, so the template accounts for two.
    EXPECT_EQ(with_template->resource_share,
              (StorageSize{header + shared_resource_record_bytes + template_plan_record_bytes() + 3 * 32, 3}));
    ASSERT_TRUE(with_template->resources.template_bindings[0].has_value());
    EXPECT_TRUE(with_template->resources.template_bindings[0]->bound());
    // 48000 x 32 is 1536000. The graph is not oversampled, so its rate is the sample rate.
    EXPECT_EQ(with_template->resources.template_bindings[0]->rate, 48000.0 * 32.0);
    EXPECT_FALSE(with_template->resources.template_bindings[1].has_value());
    // The control register belongs to the whole thread, so its value is saved and then restored
    // before the first assertion. ASSERT_TRUE leaves the test on failure and would otherwise leave
    // flush-to-zero on for later tests.
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8000u);
    const auto under_ftz = plan_modular_storage(bound, 1, false, 48000.0f);
    _mm_setcsr(saved);
    ASSERT_TRUE(under_ftz.has_value());
    // The template's storage is left out entirely, so the cost equals that of a graph without
    // templates. Planning still succeeds, and the binding records why it is unbound.
    EXPECT_EQ(under_ftz->resource_share, (StorageSize{header + shared_resource_record_bytes, 1}));
    ASSERT_TRUE(under_ftz->resources.template_bindings[0].has_value());
    EXPECT_EQ(under_ftz->resources.template_bindings[0]->unbound,
              wavetable::PhasePreparationFailure::UnsupportedArithmetic);
}

// Checks the comb's delay memory at the edges of its allowed range, and then that recipes match
// the kinds and precision of the nodes they were compiled from.
TEST(ModularPlan, CombMemoryAndRecipes) {
    // One period of 20 Hz at 48000 Hz is 2400 samples, and the layout keeps 4 more. The next line
    // shows 8 bytes for each of them.
    EXPECT_EQ(comb_memory_layout(48000.0, 20)->capacity, 2404u);
    EXPECT_EQ(comb_memory_layout(48000.0, 20)->bytes, 2404u * 8);
    // 19 and 1001 Hz, and a rate of 7999, are the nearest whole values outside the limits. The
    // error tells a bad frequency from a bad rate.
    EXPECT_EQ(comb_memory_layout(48000.0, 19).error(), CombMemoryError::InvalidMinimumFrequency);
    EXPECT_EQ(comb_memory_layout(48000.0, 1001).error(), CombMemoryError::InvalidMinimumFrequency);
    EXPECT_EQ(comb_memory_layout(7999.0, 20).error(), CombMemoryError::InvalidSampleRate);
    // The bounds the validator admits plan at every rate and oversampling
    // code the graph can run at.
    for (const std::uint16_t minimum : {20, 1000}) {
        for (const std::uint8_t code : {0, 2}) {
            SCOPED_TRACE(testing::Message() << minimum << " Hz, code " << int{code});
            ModularGraphBuilder builder;
            builder.add_node(NodeId{1}, kind::CombResonator{minimum, CombMode::DecayNegative});
            // The code is stored in the graph, so the same built graph is planned below at both
            // ends of the rate range.
            builder.return_node(NodeId{1}).oversampling(code);
            const auto built = builder.build_graph();
            ASSERT_TRUE(built.has_value()) << to_string(built.error());
            for (const float rate : {8000.0f, 384000.0f}) {
                const auto plan = plan_modular_storage(*built, 1, false, rate);
                ASSERT_TRUE(plan.has_value()) << rate;
                // The comb runs at the graph rate, after oversampling. The largest case is 384000
                // x 4 = 1536000 Hz, where one period of 20 Hz is 76800 samples.
                const double graph_rate = static_cast<double>(rate) * (1u << code);
                EXPECT_EQ(plan->voices.recipes[0].storage_kind, NodeStorageKind::Comb);
                // A voice also holds controls and other state, so the comb's bytes are only a
                // lower bound.
                EXPECT_GE(plan->voices.voice.bytes, comb_memory_layout(graph_rate, minimum)->bytes);
            }
        }
    }
    // Built by hand because the builder would refuse these frequencies before a recipe could be
    // compiled.
    GraphNode comb;
    for (const std::uint16_t minimum : {19, 1001}) {
        comb.kind = kind::CombResonator{minimum, CombMode::Feedback};
        EXPECT_EQ(compile_node_storage(comb, false, 48000.0f).error(), SynthesisStorageError::InvalidShape);
    }
    const auto graph = make_graph_fixture_builder().build_graph();
    ASSERT_TRUE(graph.has_value());
    // Listed by node index, which follows the ids: oscillator, noise, hold, delay.
    const NodeStorageKind kinds[] = {NodeStorageKind::Oscillator, NodeStorageKind::WhiteNoise,
                                     NodeStorageKind::SampleHold, NodeStorageKind::UnitDelay};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto recipe = compile_node_storage(graph->nodes[i], false, 48000.0f);
        ASSERT_TRUE(recipe.has_value());
        EXPECT_EQ(recipe->storage_kind, kinds[i]);
        EXPECT_EQ(recipe->controls.parameters, graph->nodes[i].values.values.size());
        // The smoother precision follows the second argument of compile_node_storage, as the
        // precise recipe below shows for the same node.
        EXPECT_EQ(recipe->controls.precision, SmootherPrecision::Binary32);
        EXPECT_FALSE(recipe->modulation.has_value());
    }
    const auto precise = compile_node_storage(graph->nodes[0], true, 48000.0f);
    EXPECT_EQ(precise->controls.precision, SmootherPrecision::Binary64);
}


// Building the node storages of a plan allocates exactly what the recipes
// count, modulated or not, in either smoother precision.
TEST(ModularNodeStorage, BuildingAllocatesExactlyTheRecipes) {
    for (const bool precise : {false, true}) {
        SCOPED_TRACE(precise);
        ModularGraphBuilder builder = make_graph_fixture_builder();
        const auto list = node_parameter_names(kind::Oscillator{});
        // Node 5 modulates two neighbouring columns and node 6 a single one, so both shapes of
        // modulation are part of the count.
        builder.add_node(NodeId{5}, kind::Oscillator{OscillatorShape::Pulse})
            .modulate(list[3].label, NodeId{2}, 0, 0.5)
            .modulate(list[4].label, NodeId{2}, 0, 0.25);
        builder.add_node(NodeId{6}, kind::Oscillator{}).modulate(list[0].label, NodeId{2}, 0, 0.5);
        // The values stay binary32 in both rounds; only the precision of the controls changes.
        builder.precision(ValuePrecision::Binary32, precise);
        const auto graph = builder.build_graph();
        ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
        const auto plan = plan_voice_storage(*graph, 1, graph->voice_mode, 48000.0f);
        ASSERT_TRUE(plan.has_value());
        StorageSize recipes;
        for (const auto& recipe : plan->recipes) {
            recipes = *checked_sum(recipes, recipe.size);
        }
        // With six nodes this asks for more than one allocation in some of them, so the equality
        // below cannot hold trivially with empty recipes.
        EXPECT_GT(recipes.allocations, 8u);
        std::vector<NodeStorage> storages;
        // The vector gets its space before counting begins, because its growth is not part of the
        // recipes.
        storages.reserve(graph->nodes.size());
        const test_support::AllocationScope scope;
        for (std::size_t i = 0; i < graph->nodes.size(); ++i) {
            storages.push_back(persist_node_storage(graph->nodes[i], 1, plan->recipes[i], plan->graph_rate));
        }
        // The counts are read before the assertions, so that allocations made by the test
        // framework cannot enter them.
        const auto counts = scope.counts();
        EXPECT_EQ(counts.allocations, recipes.allocations);
        EXPECT_EQ(counts.bytes, recipes.bytes);
        // Index 4 is node 5, whose overlay needs one domain for each of its two modulated columns.
        ASSERT_TRUE(storages[4].controls.overlay.has_value());
        EXPECT_EQ(storages[4].controls.overlay->domains.size(), 2u);
    }
}

// A recipe must come from the node it is used with, and a mismatch ends the process instead of
// returning an error. EXPECT_DEATH runs the statement in a child process and matches the text
// against its error output.
TEST(ModularNodeStorageDeathTest, ForeignRecipesStop) {
    const auto graph = make_graph_fixture_builder().build_graph();
    ASSERT_TRUE(graph.has_value());
    auto recipe = compile_node_storage(graph->nodes[0], false, 48000.0f);
    ASSERT_TRUE(recipe.has_value());
    // Only the law in the recipe is altered; the node keeps its own, so the two no longer agree.
    recipe->laws.source = SourceLaw::Moment20;
    EXPECT_DEATH(persist_node_storage(graph->nodes[0], 1, *recipe, 48000.0f), "node storage source law");
    // A recipe that is valid in itself but belongs to the noise node is used with the oscillator.
    const auto noise = compile_node_storage(graph->nodes[1], false, 48000.0f);
    EXPECT_DEATH(persist_node_storage(graph->nodes[0], 1, *noise, 48000.0f), "node storage kind");
}

TEST(ModularNodeStorage, DispatchOfTheBuiltInKinds) {
    const auto graph = make_graph_fixture_builder().build_graph();
    ASSERT_TRUE(graph.has_value());
    const auto plan = plan_voice_storage(*graph, 1, graph->voice_mode, 48000.0f);
    ASSERT_TRUE(plan.has_value());
    // Takes the fixture's node index: 0 is the oscillator, 1 the noise, 2 the hold and 3 the
    // delay. Each call gives fresh state, so the cases below do not affect one another.
    auto make = [&](std::size_t i, std::uint32_t seed = 1) {
        return persist_node_storage(graph->nodes[i], seed, plan->recipes[i], 48000.0f);
    };
    const PerformanceFrame frame;
    // White noise from state 1.
    NodeStorage noise = make(1);
    // Filled with 7 so that an output left unwritten cannot pass for a result. The dispatch is
    // handed the first element alone.
    float out[2] = {7.0f, 7.0f};
    binary32_node_dispatch(noise, {}, frame, std::span<float>(out, 1));
    EXPECT_EQ(std::get<WhiteNoiseRuntime>(noise.state).state, 270369u);
    // Dropping 8 bits leaves a 24-bit number, which a float holds exactly, and scaling by 2^-23
    // and subtracting 1 maps it to -1 up to 1. Here 270369 >> 8 is 1056, which gives about
    // -0.99987 before the level.
    EXPECT_EQ(out[0], (static_cast<float>(270369u >> 8) * 0x1p-23f - 1.0f) * noise.controls.values[0]);
    // A held trigger captures once.
    NodeStorage hold = make(2);
    // The first element is the sampled signal and the second the trigger. The trigger stays at 1
    // for the second call, so there is no new edge and the output stays 0.25 although the signal
    // moved to 0.75.
    const float first[2] = {0.25f, 1.0f};
    const float second[2] = {0.75f, 1.0f};
    binary32_node_dispatch(hold, first, frame, std::span<float>(out, 1));
    EXPECT_EQ(out[0], 0.25f);
    binary32_node_dispatch(hold, second, frame, std::span<float>(out, 1));
    EXPECT_EQ(out[0], 0.25f);
    // Unit delays give zeros in both paths.
    NodeStorage delay = make(3);
    const float one[1] = {5.0f};
    binary32_node_dispatch(delay, one, frame, std::span<float>(out, 1));
    EXPECT_EQ(out[0], 0.0f);
    double wide_out[1] = {3.0};
    const double wide_in[1] = {5.0};
    // The wide call also needs binary32 buffers for inputs and outputs; their contents are not
    // checked.
    float scratch_in[4];
    float scratch_out[4];
    precise_wide_dispatch(delay, wide_in, frame, wide_out, scratch_in, scratch_out);
    EXPECT_EQ(wide_out[0], 0.0);
    // Outputs: non-finite to 0, large values clamped.
    NodeStorage big = make(2);
    // The hold serves as a pass-through: a fresh one captures on its first trigger, so the value
    // meets the output limit unchanged. 2000000 is cut to 1000000.
    const float huge[2] = {2e6f, 1.0f};
    binary32_node_dispatch(big, huge, frame, std::span<float>(out, 1));
    EXPECT_EQ(out[0], 1000000.0f);
    NodeStorage bad = make(2);
    // NaN has to be tested for separately, because comparing it with the limits would not catch
    // it.
    const float nan_in[2] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
    binary32_node_dispatch(bad, nan_in, frame, std::span<float>(out, 1));
    EXPECT_EQ(out[0], 0.0f);
    // The oscillator at 440 Hz gives the band-limited saw times its level.
    NodeStorage oscillator = make(0);
    const float inputs[4] = {440.0f, 0.0f, 0.0f, 0.0f};
    // Copied before the first dispatch, so both oscillators start from the same state and can be
    // compared sample by sample without a tolerance.
    BlepOscillator twin = std::get<OscillatorRuntime>(oscillator.state).oscillator;
    for (int n = 0; n < 64; ++n) {
        binary32_node_dispatch(oscillator, inputs, frame, std::span<float>(out, 1));
        // The frequency is set before each sample to go through the same steps as the dispatch.
        // The 0.5 is the fixture's Level.
        twin.set_frequency(440.0f);
        EXPECT_EQ(out[0], twin.next_sample() * 0.5f);
    }
}

TEST(ModularNodeStorage, SmoothersResetAndCheckpointCopy) {
    // Put together by hand with the default values, so the smoothers start on their targets and
    // nothing is modulated.
    GraphNode node;
    node.kind = kind::Oscillator{};
    const auto list = node_parameter_names(node.kind);
    node.values.values.assign(list.size(), 0.0);
    node.inputs.resize(4);
    node.outputs = {0, 1};
    for (std::size_t i = 0; i < list.size(); ++i) node.values.values[i] = list[i].default_value;
    for (const bool precise : {false, true}) {
        SCOPED_TRACE(precise);
        const auto recipe = compile_node_storage(node, precise, 48000.0f);
        ASSERT_TRUE(recipe.has_value());
        NodeStorage storage = persist_node_storage(node, 1, *recipe, 48000.0f);
        NodeControlStorage& controls = storage.controls;
        ASSERT_GT(list.size(), 4u);
        // One bit for each smoother that still moves, starting at bit 0, so a list of 5 would give
        // 31. New storage starts with all of them active.
        EXPECT_EQ(controls.active_low, (std::uint64_t{1} << list.size()) - 1);
        // Unchanged values settle on the first step.
        advance_smoothers(controls);
        EXPECT_EQ(controls.active_low, 0u);
        // A 5 ms smoother at 48 kHz: n = 240 samples.
        std::size_t smoothed = list.size();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].smoothing_ms == 5.0f) smoothed = i;
        }
        ASSERT_LT(smoothed, list.size());
        if (precise) {
            // The coefficient is 1 - e^(-1/n). The binary64 form uses expm1, which keeps the
            // digits that subtracting from 1 would lose; the binary32 form subtracts directly. The
            // comparison is exact, so the formulas must stay the same on both sides.
            EXPECT_EQ(controls.rows64[smoothed].coefficient, -std::expm1(-1.0 / 240.0));
            controls.rows64[smoothed].target = std::numeric_limits<double>::quiet_NaN();
        } else {
            EXPECT_EQ(controls.rows32[smoothed].coefficient, 1.0f - std::exp(-1.0f / 240.0f));
            controls.rows32[smoothed].target = std::numeric_limits<float>::quiet_NaN();
        }
        const float before = controls.values[smoothed];
        reset_node_controls(controls);
        // The reset must not move the value to a target that is not finite, and it marks smoothers
        // active again after they had settled.
        EXPECT_EQ(controls.values[smoothed], before);
        EXPECT_NE(controls.active_low, 0u);

        // Made before counting starts, from the same recipe, so only the copy itself is measured.
        NodeStorage twin = persist_node_storage(node, 1, *recipe, 48000.0f);
        storage.controls.values[0] = 3.0f;
        const float* twin_values = twin.controls.values.data();
        const test_support::AllocationScope scope;
        // True means that the copy was made. With matching shapes it must write into the storage
        // the twin already has, which the unchanged data pointer confirms.
        EXPECT_TRUE(copy_node_storage_checkpoint(twin, storage));
        EXPECT_EQ(scope.counts().allocations, 0u);
        EXPECT_EQ(twin.controls.values.data(), twin_values);
        EXPECT_EQ(twin.controls.values[0], 3.0f);
    }
    // Smoother 64 lives in the first active word.
    NodeControlStorage wide;
    // Of 66 smoothers the first 64 have their bits in active_low. Numbers 64 and 65 take bits 0
    // and 1 of active_words[0], hence the value 3 after a reset, and bit 0 of the summary says
    // that this word is not empty.
    wide.rows32.assign(66, Binary32SmootherRow{});
    wide.values.assign(66, 0.0f);
    wide.active_words.assign(1, 0);
    reset_node_controls(wide);
    EXPECT_EQ(wide.active_words[0], 3u);
    EXPECT_EQ(wide.active_summary, 1u);
    // Only smoother 64 gets a new target. The first step moves it there and keeps its bit, while
    // 65 had nothing to do and drops out. The second step finds no change and clears the last bit,
    // and the summary with it.
    wide.rows32[64].target = 1.0f;
    advance_smoothers(wide);
    EXPECT_EQ(wide.values[64], 1.0f);
    EXPECT_EQ(wide.active_words[0], 1u);
    advance_smoothers(wide);
    EXPECT_EQ(wide.active_words[0], 0u);
    EXPECT_EQ(wide.active_summary, 0u);
}


// A node of the first kind whose list has a descriptor that `wanted` picks.
std::optional<std::pair<GraphNode, std::size_t>> find_mapped_fixture(
    const std::function<bool(const ParameterDescriptor&)>& wanted) {
    // Kinds are searched in catalogue order and their columns from the first, so the result is the
    // same on every run.
    for (std::size_t k = 0; k < node_kind_count; ++k) {
        auto node_kind = node_kind_from_name(node_kind_name(k));
        if (!node_kind) continue;
        // A kind that carries a count is given the smallest one allowed, so that its parameter
        // list is read for a valid kind.
        if (const auto count = kind_count(*node_kind)) node_kind = with_count(*node_kind, count->smallest);
        const auto list = node_parameter_names(*node_kind);
        for (std::size_t column = 0; column < list.size(); ++column) {
            if (wanted(list[column])) {
                // Only the kind is filled in. That is enough for looking up descriptors, but the
                // node would not pass validation.
                GraphNode node;
                node.kind = *node_kind;
                return std::pair{node, column};
            }
        }
    }
    return std::nullopt;
}

// Follows a parameter value through its three steps: adding the macro amounts, rounding stepped
// parameters, and limiting the result by the descriptor and the sample rate.
TEST(ModularMappedValue, ResolvesSumsAndCaps) {
    // The range must include 0 to 3, so that the expected 3 below comes from rounding and is not
    // cut off by the maximum.
    const auto stepped = find_mapped_fixture([](const ParameterDescriptor& d) {
        return d.scale == ParameterScale::Stepped && d.minimum <= 0.0f && d.maximum >= 3.0f;
    });
    // A maximum of exactly 20000 lies above the limit that 44100 Hz sets and leaves that limit
    // visible.
    const auto hertz = find_mapped_fixture(
        [](const ParameterDescriptor& d) { return d.unit == ParameterUnit::Hertz && d.maximum == 20000.0f; });
    ASSERT_TRUE(hertz.has_value());
    ValidatedModularGraph graph;
    graph.nodes.push_back(hertz->first);
    // Only slot 1 is nonzero, so an amount taken from another slot would add nothing.
    const std::array<double, 8> macros{0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (const bool precise : {false, true}) {
        SCOPED_TRACE(precise);
        const MappedValueHost bare{{}, &graph, precise};
        // At 44100 Hz the cap is 0.45 of the rate, 19845. With a NaN rate only the descriptor's
        // maximum remains. std::get throws for the other alternative, so these lines also check
        // that a float stays a float and a double stays a double.
        EXPECT_EQ(std::get<float>(apply_mapped_value(bare, 20000.0f, macros, 0, hertz->second, 44100.0f)), 19845.0f);
        EXPECT_EQ(std::get<float>(apply_mapped_value(bare, 20000.0f, macros, 0, hertz->second, NAN)), 20000.0f);
        EXPECT_EQ(std::get<double>(apply_mapped_value(bare, 1000.0, macros, 0, hertz->second, 44100.0f)), 1000.0);
        // One macro row: 1000 + 200 x 0.5.
        const MacroGroup group{1, {{200.0f, 0, hertz->second}}};
        const MappedValueHost mapped{std::span(&group, 1), &graph, precise};
        EXPECT_EQ(std::get<float>(apply_mapped_value(mapped, 1000.0f, macros, 0, hertz->second, 44100.0f)), 1100.0f);
    }
    // No stepped descriptor of the catalogue goes below 0: -2.5 clamps to
    // the minimum; 2.5, from 2 plus a macro's half, rounds away from zero.
    ASSERT_TRUE(stepped.has_value());
    ValidatedModularGraph steps;
    steps.nodes.push_back(stepped->first);
    // A depth of 1 times the macro's 0.5 adds a half, which turns the 2 passed in below into 2.5.
    // Rounding half to even would give 2, so the expected 3 tells the two rules apart.
    const MacroGroup half{1, {{1.0f, 0, stepped->second}}};
    const MappedValueHost plain{std::span(&half, 1), &steps, false};
    EXPECT_EQ(std::get<float>(apply_mapped_value(plain, 2.0f, macros, 0, stepped->second, 48000.0f)), 3.0f);
    // Read from the descriptor instead of written as 0, because the search above accepts a minimum
    // at or below 0. Rounding -2.5 away from zero gives -3, and the larger of that and the minimum
    // is what remains.
    const float minimum = node_parameter_names(stepped->first.kind)[stepped->second].minimum;
    const MappedValueHost bare{{}, &steps, false};
    EXPECT_EQ(std::get<float>(apply_mapped_value(bare, -2.5f, macros, 0, stepped->second, 48000.0f)),
              std::max(minimum, -3.0f));
}

}  // namespace
}  // namespace synth_core::modular
