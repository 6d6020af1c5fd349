// The timed render forms: delayed connections and a delayed gate read the
// voice's timing history, and the graph's transport metadata is checked;
// the voice's reset of the control and sample families.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "synth_core/modular_graph.hpp"
#include "synth_core/prepared_sample.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// A lane counter (node 1 adds one to a unit delay of itself), a copy of it
// three lanes late (node 4) and the gate two lanes late (node 5).
ValidatedModularGraph make_timed_graph(std::uint8_t code) {
    // Ids and list positions differ by one: ids 1 to 5 are rows 0 to 4 in the graph's node list,
    // in the transport rows below and in read_node_output.
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Math{MathOperation::Add}).connect(0, NodeId{2}).fallback(1, InputFallback::One);
    builder.add_node(NodeId{2}, kind::UnitDelay{}).connect(0, NodeId{1});
    // The scale of 0 keeps both delayed nodes connected to the output while nothing of them is
    // heard; the tests read the node outputs directly.
    builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{4}, 0, 0.0).connect(1, NodeId{5}, 0, 0.0);
    // Input 1 has neither a connection nor a fallback and adds nothing, so this node passes on
    // what input 0 reads.
    builder.add_node(NodeId{4}, kind::Math{MathOperation::Add}).connect(0, NodeId{1});
    builder.add_node(NodeId{5}, kind::Math{MathOperation::Add}).fallback(0, InputFallback::Gate);
    builder.return_node(NodeId{3}).oversampling(code);
    auto graph = builder.build_graph();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    TransportMetadata transport;
    // A history of 16 holds two rings of one period each: the counter's in slots 0 to 7 and the
    // gate's in slots 8 to 15.
    transport.period = 8;
    transport.history_length = 16;
    transport.gate_base = 8;
    // One row per graph node, and a row left empty has no taps and no timed reads. Sharing refuses
    // a table that is a row short.
    transport.nodes.resize(graph->nodes.size());
    transport.nodes[0].taps.push_back({graph->nodes[0].outputs.start, 0});
    // The entry for input 0 holds as many timed reads as the input has connections, here one, read
    // 3 lanes back.
    transport.nodes[3].reads.push_back({{DelayedRead{0, 3}}, 0});
    // Input 0 of node 5 has no connection, so its list stays empty and the 2 delays its gate
    // fallback instead.
    transport.nodes[4].reads.push_back({{}, 2});
    // Set after the builder has finished, so checking the metadata falls to
    // SharedModularGraph::share.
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
        // The history is dereferenced in the loop below, so a voice built without one must stop
        // the test here.
        ASSERT_TRUE(voice.timing_history());
        // 1 lane per frame at code 0 and 4 at code 2.
        const std::size_t lanes = std::size_t{1} << code;
        std::vector<float> left(1), right(1);
        std::vector<float> counter, late, gate;
        for (int frame = 0; frame < 6; ++frame) {
            instrument.render(left, right);
            // The value read is that of the frame's last lane, so at code 2 the counter samples go
            // 4, 8, 12.
            counter.push_back(voice.read_node_output(0, 0).value);
            late.push_back(voice.read_node_output(3, 0).value);
            gate.push_back(voice.read_node_output(4, 0).value);
            // The write position moves once per lane.
            EXPECT_EQ(voice.timing_history()->write_position, (lanes * (frame + 1)) % 8);
        }
        for (std::size_t f = 0; f < counter.size(); ++f) {
            SCOPED_TRACE(f);
            const float lane = static_cast<float>((f + 1) * lanes);  // lanes rendered so far
            EXPECT_EQ(counter[f], lane);
            // Lane n reads what lane n - 3 wrote: at lane 4 the counter is 4 and the late copy 1.
            // Up to lane 3 the read falls before the note and gives 0.
            EXPECT_EQ(late[f], lane > 3.0f ? lane - 3.0f : 0.0f);
            // The note's gate is 1 from lane 1 on and arrives two lanes later: still 0 at lane 2,
            // and 1 from lane 3. At code 2 the first frame already ends on lane 4, so its sample
            // is 1.
            EXPECT_EQ(gate[f], lane > 2.0f ? 1.0f : 0.0f);
        }
        // A reset clears the history.
        instrument.reset();
        // Six frames leave the position at 6 for code 0 and at 24 % 8 = 0 for code 2; after the
        // reset both start at slot 0.
        EXPECT_EQ(voice.timing_history()->write_position, 0u);
    }
}

TEST(ModularTimedLoop, TransportMetadataIsChecked) {
    struct Case {
        const char* name;
        // Each function spoils one rule of metadata that is otherwise accepted, so the refusal can
        // be pinned to that rule.
        void (*breaks)(TransportMetadata&);
        const char* reason;
    };
    // With a period of 8 and a history of 16, a ring at slot 12 would end at 20. A read 8 lanes
    // back lands on the slot that belongs to the present lane, so a delay must stay below the
    // period. Dropping one of the five rows leaves 4, and a cleared list leaves 0 reads for the
    // one connection of node 4.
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
        // A new graph for each row, as the breaking function edits it in place and share takes it
        // by move.
        ValidatedModularGraph graph = make_timed_graph(0);
        c.breaks(*graph.transport);
        const auto shared = SharedModularGraph::share(std::move(graph));
        ASSERT_FALSE(shared.has_value());
        // The reason only has to contain the row's text; all of it is printed on a mismatch.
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
    // 2500 frames cover two whole steps and 100 frames of the third, so the index goes 0, 1, 2 and
    // is not read on a step boundary.
    std::vector<float> left(2500), right(2500);
    instrument.render(left, right);
    // Looked up anew on each call, so it also shows the runtime as the reset leaves it.
    const auto index = [&] { return std::get<StepClockRuntime>(instrument.voice(0).node(0).state).index; };
    EXPECT_EQ(index(), 2u);  // a step lasts 1200 frames at 40 Hz
    // Opened after the render, so only the reset and the read of the index that follows fall
    // inside.
    const test_support::AllocationScope scope;
    instrument.reset();
    EXPECT_EQ(index(), 0u);
    EXPECT_EQ(scope.counts().allocations, 0u);
}

// A SamplePlayer (left) and a Granular cloud with random births (right)
// over a 440 Hz sine, neither with a gate input of its own (so the cloud
// launches one 100 ms grain per note); `restart` is their "Restart on
// note".
std::unique_ptr<ModularInstrument> make_sample_pair(double restart) {
    auto recording = std::make_shared<SampleFrames>();
    recording->sample_rate = 48000;
    for (int i = 0; i < 24000; ++i) {
        const auto v = static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
        recording->left.push_back(v);
        recording->right.push_back(v);
    }
    ModularGraphBuilder builder;
    // The 440 Hz given here is the pitch of the recorded sine, so key 69 plays it at its own
    // speed.
    builder.sample(ModularSample{SampleId{1}, PreparedSample::make(recording, {}, false), 440.0});
    builder.add_node(NodeId{1}, kind::SamplePlayer{SampleId{1}})
        .value("Restart on note", restart)
        .fallback(0, InputFallback::Frequency)
        .fallback(8, InputFallback::One);
    builder.add_node(NodeId{2}, kind::Granular{SampleId{1}, 8})
        .value("Restart on note", restart)
        .value("Grain density", 200.0)
        .value("Birth-position spread", 0.5)
        .value("Birth-pitch spread", 300.0)
        .fallback(0, InputFallback::Frequency)
        .fallback(11, InputFallback::One);
    // Left carries the player alone and right the cloud's output 1, so each channel of the render
    // tests one node.
    builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{2}, 1);
    builder.return_node(NodeId{3});
    auto graph = builder.build();
    EXPECT_TRUE(graph.has_value()) << to_string(graph.error());
    auto built = ModularInstrument::build(*graph, 1, 48000.0f, nullptr);
    EXPECT_TRUE(built.has_value());
    // EXPECT does not leave the function, so a failed build returns null and the tests assert on
    // the pointer first.
    return built ? std::move(*built) : nullptr;
}

std::vector<float> render_both(ModularInstrument& instrument, std::size_t frames) {
    std::vector<float> left(frames), right(frames);
    instrument.render(left, right);
    // Left first, then right: frame i of the right channel is at frames + i.
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Gate-less sample nodes start with the note; a reset brings them back to
// where a new instrument starts (cursor, grains, random births), so the
// next note plays the first one again, although neither restarts on notes.
TEST(ModularVoiceReset, SampleFamiliesStartOverWithTheNote) {
    auto instrument = make_sample_pair(0.0);
    ASSERT_TRUE(instrument);
    instrument->note_on(69, 0.0f, 1.0f);
    const std::vector<float> first = render_both(*instrument, 2400);
    double left = 0.0, right = 0.0;
    for (std::size_t i = 0; i < 2400; ++i) {
        left += first[i] * first[i];
        right += first[2400 + i] * first[2400 + i];
    }
    // Sums of squares show that each channel sounds; otherwise the comparison of two takes further
    // down could pass on silence.
    EXPECT_GT(left, 1.0);
    EXPECT_GT(right, 1.0);
    const auto player = [&]() -> const SamplePlayer& {
        return std::get<SamplePlayerRuntime>(instrument->voice(0).node(0).state).player;
    };
    const auto cloud = [&]() -> const GrainCloud& {
        return std::get<BoxedState<GranularRuntime>>(instrument->voice(0).node(1).state)->cloud;
    };
    // Key 69 moves the cursor by one sample frame per output frame, so 2400 frames bring it to
    // about 2400. The 100 ms grain lasts 4800 frames and is still active.
    EXPECT_GT(player().position, 2000.0);
    EXPECT_GT(cloud().stats.active, 0u);
    {
        // The scope covers the reset alone, since the renders around it allocate their result
        // vectors.
        const test_support::AllocationScope scope;
        instrument->reset();
        EXPECT_EQ(scope.counts().allocations, 0u);
    }
    EXPECT_FALSE(player().started);
    EXPECT_EQ(player().position, 0.0);
    EXPECT_EQ(cloud().stats.active, 0u);
    EXPECT_FALSE(cloud().started);
    instrument->note_on(69, 0.0f, 1.0f);
    // Exact equality over both channels needs the cloud's random births to start from the same
    // state, as well as the cursor.
    EXPECT_EQ(render_both(*instrument, 2400), first);

    // With "Restart on note" a note on the sounding voice takes the cursor
    // back to the start.
    auto restarting = make_sample_pair(1.0);
    ASSERT_TRUE(restarting);
    restarting->note_on(69, 0.0f, 1.0f);
    render_both(*restarting, 1000);
    restarting->note_on(69, 0.0f, 1.0f);
    render_both(*restarting, 1);
    // One frame after the restart the cursor is at 1; without the restart it would be near 1001.
    EXPECT_EQ(std::get<SamplePlayerRuntime>(restarting->voice(0).node(0).state).player.position, 1.0);
}

}  // namespace
}  // namespace synth_core::modular
