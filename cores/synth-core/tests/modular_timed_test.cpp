// The timed render forms: delayed connections and a delayed gate read the
// voice's timing history, and the graph's transport metadata is checked;
// the voice's reset of the control families.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "synth_core/modular_graph.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// A lane counter (node 1 adds one to a unit delay of itself), a copy of it
// three lanes late (node 4) and the gate two lanes late (node 5).
ValidatedModularGraph make_timed_graph(std::uint8_t code) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Math{MathOperation::Add}).connect(0, NodeId{2}).fallback(1, InputFallback::One);
    builder.add_node(NodeId{2}, kind::UnitDelay{}).connect(0, NodeId{1});
    builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{4}, 0, 0.0).connect(1, NodeId{5}, 0, 0.0);
    builder.add_node(NodeId{4}, kind::Math{MathOperation::Add}).connect(0, NodeId{1});
    builder.add_node(NodeId{5}, kind::Math{MathOperation::Add}).fallback(0, InputFallback::Gate);
    builder.return_node(NodeId{3}).oversampling(code);
    auto graph = builder.build_graph();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    TransportMetadata transport;
    transport.period = 8;
    transport.history_length = 16;
    transport.gate_base = 8;
    transport.nodes.resize(graph->nodes.size());
    transport.nodes[0].taps.push_back({graph->nodes[0].outputs.start, 0});
    transport.nodes[3].reads.push_back({{DelayedRead{0, 3}}, 0});
    transport.nodes[4].reads.push_back({{}, 2});
    graph->transport = transport;
    return std::move(*graph);
}

TEST(ModularTimedLoop, DelayedConnectionsAndGate) {
    for (const std::uint8_t code : {std::uint8_t{0}, std::uint8_t{2}}) {
        SCOPED_TRACE(static_cast<int>(code));
        auto shared = SharedModularGraph::share(make_timed_graph(code));
        ASSERT_TRUE(shared.has_value()) << to_string(shared.error());
        auto built = ModularInstrument::build(*shared, 1, 48000.0f, nullptr);
        ASSERT_TRUE(built.has_value());
        ModularInstrument& instrument = **built;
        instrument.note_on(60, 0.0f, 1.0f);
        const ModularVoice& voice = instrument.voice(0);
        ASSERT_TRUE(voice.timing_history());
        const std::size_t lanes = std::size_t{1} << code;
        std::vector<float> left(1), right(1);
        std::vector<float> counter, late, gate;
        for (int frame = 0; frame < 6; ++frame) {
            instrument.render(left, right);
            counter.push_back(voice.read_node_output(0, 0));
            late.push_back(voice.read_node_output(3, 0));
            gate.push_back(voice.read_node_output(4, 0));
            // The write position moves once per lane.
            EXPECT_EQ(voice.timing_history()->write_position, (lanes * (frame + 1)) % 8);
        }
        for (std::size_t f = 0; f < counter.size(); ++f) {
            SCOPED_TRACE(f);
            const float lane = static_cast<float>((f + 1) * lanes);  // lanes rendered so far
            EXPECT_EQ(counter[f], lane);
            EXPECT_EQ(late[f], lane > 3.0f ? lane - 3.0f : 0.0f);
            EXPECT_EQ(gate[f], lane > 2.0f ? 1.0f : 0.0f);
        }
        // A reset clears the history.
        instrument.reset();
        EXPECT_EQ(voice.timing_history()->write_position, 0u);
    }
}

TEST(ModularTimedLoop, TransportMetadataIsChecked) {
    struct Case {
        const char* name;
        void (*breaks)(TransportMetadata&);
        const char* reason;
    };
    const Case cases[] = {
        {"period not a power of two", [](TransportMetadata& t) { t.period = 6; }, "a history period of 6"},
        {"ring past the history", [](TransportMetadata& t) { t.nodes[0].taps[0].base = 12; }, "records signal"},
        {"delay as long as the period", [](TransportMetadata& t) { t.nodes[3].reads[0].connections[0].delay = 8; },
         "reads 8 lanes back"},
        {"gate without its ring", [](TransportMetadata& t) { t.gate_base.reset(); }, "delays the gate"},
        {"a row short", [](TransportMetadata& t) { t.nodes.pop_back(); }, "transport rows for 4 nodes"},
        {"reads for a missing connection", [](TransportMetadata& t) { t.nodes[3].reads[0].connections.clear(); },
         "has 0 timed reads for 1 connections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ValidatedModularGraph graph = make_timed_graph(0);
        c.breaks(*graph.transport);
        const auto shared = SharedModularGraph::share(std::move(graph));
        ASSERT_FALSE(shared.has_value());
        EXPECT_NE(shared.error().reason.find(c.reason), std::string::npos) << shared.error().reason;
    }
}

TEST(ModularVoiceReset, ControlFamiliesStartOverWithoutAllocating) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::StepSequencer{})
        .value("Internal step clock", 40.0)
        .value("Steps", 4.0)
        .fallback(1, InputFallback::Gate);
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}, 0, 0.01).connect(1, NodeId{1}, 0, 0.01);
    builder.return_node(NodeId{2});
    auto graph = builder.build();
    ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
    auto built = ModularInstrument::build(*graph, 1, 48000.0f, nullptr);
    ASSERT_TRUE(built.has_value());
    ModularInstrument& instrument = **built;
    instrument.note_on(60, 0.0f, 1.0f);
    std::vector<float> left(2500), right(2500);
    instrument.render(left, right);
    const auto index = [&] { return std::get<StepClockRuntime>(instrument.voice(0).node(0).state).index; };
    EXPECT_EQ(index(), 2u);  // a step lasts 1200 frames at 40 Hz
    const test_support::AllocationScope scope;
    instrument.reset();
    EXPECT_EQ(index(), 0u);
    EXPECT_EQ(scope.counts().allocations, 0u);
}

}  // namespace
}  // namespace synth_core::modular
