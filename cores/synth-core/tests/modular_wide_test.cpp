// The wide (binary64) render path: input gathering on both paths, the
// carrier's unit delays, return and checkpoint copy, the binary64
// dispatch, the precise pitch's glide and the laws only the wide path
// renders.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "support/wavetable_bank_builder.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/host/staging.hpp"
#include "synth/modular/runtime/checked_frame.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/wide.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// Builds small graphs by hand, renders a voice lane by lane, and compares the cells it leaves
// behind with values worked out in advance. A graph goes from builder to validated graph,
// optionally gets transport rows, is then shared, and is planned and given a voice by make_rig.
// Wide results are read from the voice's carrier, where wide_values holds the node outputs of the
// last lane in node order; read_node_output serves the binary32 path too. Some tests skip the
// voice and call the gathering, dispatch or pitch code directly, and the last one drives a whole
// instrument.
struct WideRig {
    SharedModularGraph graph;
    StoragePlan plan;
    NodeResources resources;
    // Declared last and so destroyed first, before the resources, plan and graph it was built
    // from. It is optional because it can be built only once the other three members are in place.
    std::optional<ModularVoice> voice;
};

// Plans storage at 48 kHz, reserves the node resources and builds one voice on them. The rig lives
// on the heap, so its members keep their addresses when the pointer is returned.
std::unique_ptr<WideRig> make_rig(const SharedModularGraph& graph) {
    auto plan = plan_modular_storage(*graph, 1, false, 48000.0f);
    EXPECT_TRUE(plan.has_value());
    NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
    // The voice starts empty and is emplaced on the next line, so that it is built from the rig's
    // own graph and plan and not from the locals, which are moved from or end with this function.
    auto rig = std::unique_ptr<WideRig>(new WideRig{graph.clone_strong(), *plan, std::move(resources), std::nullopt});
    rig->voice.emplace(rig->graph, rig->plan.voices, prepare_node_resources(rig->resources, rig->plan.resources), 0);
    return rig;
}

// Consumes the graph, so a test that wants to change it, for instance by adding transport rows,
// has to do so before this call.
SharedModularGraph share(ValidatedModularGraph graph) {
    auto shared = SharedModularGraph::share(std::move(graph));
    EXPECT_TRUE(shared.has_value()) << (shared ? "" : to_string(shared.error()));
    return std::move(*shared);
}

// Shortcut for graphs that need no change between building and sharing. Tests that add a transport
// call build_graph themselves and then share.
SharedModularGraph build(const ModularGraphBuilder& builder) {
    auto graph = builder.build_graph();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    return share(std::move(*graph));
}

// Transport rows that read every connection of every slot without delay.
void add_undelayed_transport(ValidatedModularGraph& graph) {
    // Rows are sized from the built graph: one entry per node, one read row per input slot, one
    // DelayedRead per connection. A default DelayedRead has no delay, so gathering through these
    // rows must give the same sums as gathering without them.
    TransportMetadata transport;
    transport.period = 8;
    transport.history_length = 8;
    transport.nodes.resize(graph.nodes.size());
    for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
        for (const InputSlot& slot : graph.nodes[n].inputs) {
            transport.nodes[n].reads.push_back({std::vector<DelayedRead>(slot.connections.size()), 0});
        }
    }
    graph.transport = transport;
}

// Throws the samples away. Callers look at the node outputs or the carrier afterwards, which hold
// the last lane rendered, so a test that needs every lane renders one frame at a time.
void render(ModularVoice& voice, std::size_t frames) {
    std::vector<float> left(frames), right(frames);
    voice.render(left, right);
}

// Constants 3 (node 1) and 1 (node 2) into the Output's left input with
// (gain, offset) (2, 0.5) and (-1, 0).
ModularGraphBuilder gathering_builder(bool wide) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Constant{}).value("Value", 3.0);
    builder.add_node(NodeId{2}, kind::Constant{}).value("Value", 1.0);
    // connect takes the input slot, the source node, its output, then gain and offset. The left
    // slot sums to 3 * 2 + 0.5 + 1 * -1 = 5.5; the right slot has no connection.
    builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{1}, 0, 2.0, 0.5).connect(0, NodeId{2}, 0, -1.0);
    builder.return_node(NodeId{3});
    if (wide) builder.wide_carrier();
    return builder;
}

// Runs the same graph through binary32 and binary64, with and without transport rows, and expects
// one answer from all four combinations.
TEST(ModularWidePath, AllFourGatheringsSumAlike) {
    for (const bool wide : {false, true}) {
        for (const bool timed : {false, true}) {
            SCOPED_TRACE(testing::Message() << (wide ? "binary64" : "binary32") << (timed ? " timed" : " untimed"));
            auto graph = gathering_builder(wide).build_graph();
            ASSERT_TRUE(graph.has_value());
            if (timed) add_undelayed_transport(*graph);
            auto rig = make_rig(share(std::move(*graph)));
            ModularVoice& voice = *rig->voice;
            ASSERT_EQ(voice.carrier().has_value(), wide);
            // The && keeps the carrier from being dereferenced on the binary32 path, where the
            // optional is empty. A wide transport exists only when the graph is both wide and
            // timed.
            ASSERT_EQ(wide && voice.carrier()->wide_transport.has_value(), wide && timed);
            voice.start(60, 0.0f, 1.0f);
            render(voice, 2);
            // The first argument is the node's position in the graph, so 2 is the node with id 3.
            EXPECT_EQ(voice.read_node_output(2, 0).value, 5.5f);
            EXPECT_EQ(voice.read_node_output(2, 1).value, 0.0f);
        }
    }
}

TEST(ModularWidePath, BinaryGatheringsCompensateAndMakeSafe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cells that connections point to by index. The NaN in cell 2 and the 3e6 in cell 1 feed
    // the cases that have to be made finite or clamped.
    const std::vector<double> values{1.0, 3e6, nan, 3.0};
    WidePerformanceFrame frame;
    frame.values = {220.0, 57.0, 1.0, 0.5, 0.0, 0.0, 0.0, 0.0};
    struct Case {
        const char* name;
        InputSlot slot;
        double plain;
        double compensated;
    };
    // A Connection is written as gain, source cell, offset: {2.0, 3, 0.5} reads cell 3 and adds 3
    // * 2 + 0.5.
    const auto connected = [](std::vector<Connection> connections) {
        InputSlot slot;
        slot.connections = std::move(connections);
        return slot;
    };
    // Near 1e16 binary64 values lie 2 apart, so 1e16 + 1 rounds back to 1e16 and the plain sum
    // ends at 0. The compensated sum must add its error term after the large terms cancel; folded
    // into -1e16, the 1 would be lost again. A NaN in one connection zeroes the slot, discarding
    // the valid 3.0 beside it, and 3e6 * 1e308 overflows, which also yields 0 and not the clamp
    // limit.
    const Case cases[] = {
        {"cancelling large terms", connected({{1e16, 0, 0.0}, {1.0, 0, 0.0}, {-1e16, 0, 0.0}}), 0.0, 1.0},
        {"5.5", connected({{2.0, 3, 0.5}, {-1.0, 0, 0.0}}), 5.5, 5.5},
        {"3e6 clamps", connected({{1.0, 1, 0.0}}), 1e6, 1e6},
        {"a NaN source gives 0 for the slot", connected({{1.0, 3, 0.0}, {1.0, 2, 0.0}}), 0.0, 0.0},
        {"an infinite sum gives 0", connected({{1e308, 1, 0.0}, {1e308, 1, 0.0}}), 0.0, 0.0},
    };
    TransportMetadata metadata;
    metadata.period = 4;
    metadata.history_length = 4;
    // The ring is as long as metadata.history_length and holds zeros. These cases read without
    // delay, so a sum taken from the ring by mistake would miss the expected 5.5 or 1e6.
    WideTransport transport{std::vector<double>(4, 0.0), 0, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<InputSlot> slots{c.slot};
        NodeTransport reads;
        reads.reads.push_back({std::vector<DelayedRead>(c.slot.connections.size()), 0});
        for (const bool compensated : {false, true}) {
            const double expected = compensated ? c.compensated : c.plain;
            // No case expects -1, so an output that was not written shows up as a mismatch.
            double untimed = -1.0;
            double timed = -1.0;
            gather_wide_inputs_untimed(slots, values, frame, std::span(&untimed, 1), compensated);
            gather_wide_inputs(slots, values, frame, std::span(&timed, 1), compensated, &transport, reads, metadata);
            EXPECT_EQ(untimed, expected) << compensated;
            EXPECT_EQ(timed, expected) << compensated;
        }
    }
    // Fallbacks, a copy of a slot that itself fell back, and a read one
    // lane back.
    std::vector<InputSlot> slots(5);
    // Slot 1 copies what slot 0 gathered, not its connections: slot 0 has none and falls back to
    // the 220 in the frame, and the copy must give 220 as well.
    slots[0].fallback = InputFallback::Frequency;
    slots[1].fallback = InputFallback::CopySlot;
    slots[1].copy_slot = 0;
    slots[2].fallback = InputFallback::Gate;
    slots[3].fallback = InputFallback::One;
    slots[4].connections.push_back({1.0, 3, 0.0});
    NodeTransport reads;
    // Slots without connections still need a row, since the rows are matched to slots by position.
    // Without these four, the delayed read would not line up with slot 4.
    for (std::size_t s = 0; s < 4; ++s) reads.reads.push_back({{}, 0});
    reads.reads.push_back({{DelayedRead{0, 1}}, 0});
    // From cursor 0, one lane back wraps to index 3 and gives 9. The other candidates differ: 7
    // would be the cell at the cursor, and 3 the present value of the source.
    transport.history = {7.0, 0.0, 0.0, 9.0};
    transport.cursor = 0;  // one lane back is the ring's last value
    std::vector<double> out(5, -1.0);
    gather_wide_inputs(slots, values, frame, out, true, &transport, reads, metadata);
    EXPECT_EQ(out, (std::vector<double>{220.0, 220.0, 1.0, 1.0, 9.0}));
    // Without a transport only fallbacks other than the gate are read.
    std::vector<InputSlot> unconnected(slots.begin(), slots.begin() + 2);
    gather_wide_inputs(unconnected, values, frame, out, true, nullptr, reads, metadata);
    EXPECT_EQ(out[1], 220.0);
    // The full slot list holds a gate fallback and a connection, which the two-slot list above
    // leaves out. Gathering it with a null transport must stop the process with this message.
    EXPECT_DEATH(gather_wide_inputs(slots, values, frame, out, true, nullptr, reads, metadata),
                 "compiled wide transport");
}

// Takes the cancelling sum through a built graph, to show that the second argument of wide_carrier
// reaches the gathering step.
TEST(ModularWidePath, ACompensatedWideGraphKeepsWhatCancels) {
    for (const bool compensated : {false, true}) {
        SCOPED_TRACE(compensated);
        ModularGraphBuilder builder;
        builder.add_node(NodeId{1}, kind::Constant{}).value("Value", 1.0);
        builder.add_node(NodeId{2}, kind::Output{})
            .connect(0, NodeId{1}, 0, 1e16)
            .connect(0, NodeId{1}, 0, 1.0)
            .connect(0, NodeId{1}, 0, -1e16);
        builder.return_node(NodeId{2}).wide_carrier(true, compensated);
        auto rig = make_rig(build(builder));
        rig->voice->start(60, 0.0f, 1.0f);
        render(*rig->voice, 1);
        // Cell 0 is the constant's output and cell 1 the Output node's left side. Its input is
        // 1e16 + 1 - 1e16, so the flag alone decides between 1 and 0.
        EXPECT_EQ(rig->voice->carrier()->wide_values[1], compensated ? 1.0 : 0.0);
    }
}

// The argument names the left cell and the right one is read just after it. With three values,
// start 1 gives cells 1 and 2, while start 2 would need a cell 3 and has to stop.
TEST(ModularWidePath, ReturnOnTheLastSlotIsARangeFailure) {
    const std::vector<double> values{0.25, 0.5, 0.75};
    const auto [left, right] = wide_return_sample(values, 1);
    EXPECT_EQ(left, 0.5f);
    EXPECT_EQ(right, 0.75f);
    EXPECT_DEATH(wide_return_sample(values, 2), "wide return slots within the values");
}

TEST(ModularWidePath, UnitDelaysHoldSafeValues) {
    // Input 0 of the delay: +inf - inf (NaN) or 2.5 from a constant.
    for (const SignalLaw law : {SignalLaw::Ordinary, SignalLaw::WideValue}) {
        for (const bool nan : {false, true}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(law) << (nan ? " NaN" : " 2.5"));
            ModularGraphBuilder builder;
            builder.add_node(NodeId{1}, kind::Constant{}).value("Value", nan ? 1000000.0 : 2.5);
            auto& delay = builder.add_node(NodeId{2}, kind::UnitDelay{}).laws({.signal = law});
            // 1000000 * 1e308 overflows to +inf and the second term to -inf, so the sum is NaN. It
            // must become 0 before the delay stores it, or the stored NaN would come out in a
            // later lane.
            if (nan) {
                delay.connect(0, NodeId{1}, 0, 1e308).connect(0, NodeId{1}, 0, -1e308);
            } else {
                delay.connect(0, NodeId{1});
            }
            builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{2}).connect(1, NodeId{2});
            builder.return_node(NodeId{3}).wide_carrier(true, false);
            auto rig = make_rig(build(builder));
            ModularVoice& voice = *rig->voice;
            voice.start(60, 0.0f, 1.0f);
            // A unit delay gives its input one lane late, so the first lane can't show it yet.
            // After three lanes the constant has passed through the delay and reached the Output
            // node.
            render(voice, 3);
            EXPECT_EQ(voice.carrier()->wide_values[1], nan ? 0.0 : 2.5);
            EXPECT_EQ(voice.carrier()->wide_values[2], nan ? 0.0 : 2.5);
        }
    }
}

// Each law gets its own rig, started at the same note, so the two series can be compared sample by
// sample.
TEST(ModularWidePath, OscillatorLawsTwoAndThree) {
    // Law 2 rounds the binary64 waveform to binary32, law 3 keeps it: the
    // two run the same phase, so law 2 is law 3 rounded.
    std::vector<double> samples[2];
    for (const std::uint8_t law : {std::uint8_t{2}, std::uint8_t{3}}) {
        ModularGraphBuilder builder;
        builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Sine})
            .laws({.oscillator = law})
            .fallback(0, InputFallback::Frequency);
        builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{1});
        builder.return_node(NodeId{2}).wide_carrier();
        auto rig = make_rig(build(builder));
        rig->voice->start(69, 0.0f, 1.0f);
        for (int n = 0; n < 200; ++n) {
            // One frame at a time, because the carrier keeps only the latest lane.
            render(*rig->voice, 1);
            samples[law - 2].push_back(rig->voice->carrier()->wide_values[0]);
        }
    }
    bool finer = false;
    for (std::size_t n = 0; n < samples[0].size(); ++n) {
        ASSERT_EQ(samples[0][n], static_cast<double>(static_cast<float>(samples[1][n]))) << n;
        // Without this the rounding check would also pass if law 3 produced binary32 values. At
        // least one sample has to carry bits that binary32 can't hold.
        finer = finer || samples[1][n] != samples[0][n];
        // The full sample: a 440 Hz sine from phase 0 in binary64.
        EXPECT_NEAR(samples[1][n], std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n) / 48000.0), 1e-12)
            << n;
    }
    EXPECT_TRUE(finer);
}

TEST(ModularWidePath, UtilityAndSlewComputeInBinary64) {
    // 1 + 1e-10 survives a Mixer, a Slew that jumps to it and an Output on
    // the wide path (binary32 controls widened); a Slew moving at 48000
    // per second steps 1 per lane on both paths.
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        ModularGraphBuilder builder;
        builder.add_node(NodeId{1}, kind::Constant{}).value("Value", 1.0);
        // Both slots read the constant 1, the second with gain 1e-10. The spacing of binary32 just
        // above 1 is about 1.2e-7, so there the sum rounds to exactly 1.
        builder.add_node(NodeId{2}, kind::Mixer{}).connect(0, NodeId{1}).connect(1, NodeId{1}, 0, 1e-10);
        builder.add_node(NodeId{3}, kind::Slew{SlewMode::Linear}).connect(0, NodeId{2}).fallback(2, InputFallback::One);
        // 48000 per second at 48000 lanes per second is 1 per lane. The target 10 is more than
        // three steps away, so the checked lanes give 1, 2 and 3 without reaching it.
        builder.add_node(NodeId{4}, kind::Slew{SlewMode::Linear})
            .value("Rise rate", 48000.0)
            .connect(0, NodeId{1}, 0, 10.0);
        builder.add_node(NodeId{5}, kind::Output{}).connect(0, NodeId{3}, 1).connect(1, NodeId{4}, 1);
        builder.return_node(NodeId{5}).wide_carrier(wide);
        auto rig = make_rig(build(builder));
        ModularVoice& voice = *rig->voice;
        voice.start(60, 0.0f, 1.0f);
        for (int lane = 1; lane <= 3; ++lane) {
            render(voice, 1);
            EXPECT_EQ(voice.read_node_output(3, 1).value, static_cast<float>(lane));
            EXPECT_EQ(voice.read_node_output(3, 2).value, 1.0f);
        }
        if (wide) {
            const std::vector<double>& values = voice.carrier()->wide_values;
            // Three stages are checked, so a loss can be placed: cell 1 is the Mixer, cell 3
            // output 1 of the first Slew, cell 12 the Output node's left side.
            EXPECT_EQ(values[1], 1.0 + 1e-10);
            EXPECT_EQ(values[3], 1.0 + 1e-10);
            EXPECT_EQ(values[12], 1.0 + 1e-10);
        } else {
            EXPECT_EQ(voice.read_node_output(4, 0).value, 1.0f);
        }
    }
}

// Builds the node row by hand, because the validator refuses binary64 FM with binary32 parameters.
// This reaches the dispatch branch that relies on that refusal.
TEST(ModularWidePath, NativeFmWithBinary32ControlsDies) {
    GraphNode row;
    row.id = NodeId{1};
    row.kind = kind::FmOperator{};
    row.laws = {.fm = FmArithmeticLaw::Binary64, .parameter = ParameterLaw::Binary64};
    // One zero for each parameter the kind declares, so the value list has the length the kind
    // calls for.
    row.values.values.assign(node_parameter_names(row.kind).size(), 0.0);
    row.inputs.resize(4);
    row.outputs = {0, 1};
    // Compiled first with binary64 parameters, which selects the native FM storage. The parameter
    // law is lowered only afterwards, so the recipe keeps that storage kind.
    auto recipe = compile_node_storage(row, false, 48000.0f);
    ASSERT_TRUE(recipe.has_value());
    ASSERT_EQ(recipe->storage_kind, NodeStorageKind::NativeFm);
    // The same node with binary32 controls, which no validated graph holds.
    row.laws.parameter = ParameterLaw::Binary32;
    // Row and recipe have to agree on the lowered law, and the recipe's wide controls must go too,
    // so that the storage below is made without wide values.
    recipe->laws.parameter = ParameterLaw::Binary32;
    recipe->controls.wide_values = false;
    NodeStorage storage = persist_node_storage(row, 1, *recipe, 48000.0f);
    // Confirms the setup before the death test: with wide values present, the dispatch would not
    // be in the state this test is about.
    ASSERT_FALSE(storage.controls.has_wide_values);
    const double inputs[4] = {440.0, 0.0, 0.0, 0.0};
    double output = 0.0;
    float scratch_in[4];
    float scratch_out[1];
    EXPECT_DEATH(precise_wide_dispatch(storage, inputs, WidePerformanceFrame{}, std::span(&output, 1), scratch_in,
                                       scratch_out),
                 "internal error: entered unreachable code: native FM requires the validated wide entry");
}

// An octave is 12 semitones, and 12 / 24 per second is half a second, or 24000 lanes at 48 kHz.
// Both sides of that boundary are checked.
TEST(ModularWidePath, MonoGlideSettlesAfter24000Lanes) {
    // A legato glide from 440 to 880 Hz at 24 semitones per second and
    // 48 kHz, as on the binary32 path.
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw}).fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{1});
    builder.return_node(NodeId{2}).voice_mode({1, 24.0f, 24.0f, {1, 0, 0, 0}}).wide_carrier();
    auto rig = make_rig(build(builder));
    ModularVoice& voice = *rig->voice;
    // On the wide path the glide belongs to the carrier's pitch, so the voice's own glide stays
    // empty.
    ASSERT_FALSE(voice.glide().has_value());
    // A reference, so the checks below see the state as each render leaves it.
    const PrecisePitch& pitch = voice.carrier()->pitch;
    ASSERT_TRUE(pitch.glide.has_value());
    HeldNote first;
    first.key = 69;
    first.velocity = 1.0f;
    // No legato flags: the first note starts on its pitch, settled, and becomes the base for the
    // glide that follows.
    voice.lifecycle_event(first, 0);
    render(voice, 10);
    EXPECT_TRUE(pitch.glide->settled);
    EXPECT_EQ(pitch.cached_frequency, 440.0);
    HeldNote second = first;
    second.key = 81;
    voice.lifecycle_event(second, lifecycle_legato | lifecycle_overlapping);
    // The glide is counted in semitones above base_hz, so the base stays at 440 and the target for
    // 880 is 12.
    EXPECT_EQ(pitch.glide->target, 12.0);
    EXPECT_EQ(pitch.glide->base_hz, 440.0);
    // One step is 24 / 48000 = 0.0005 semitones. After 23999 steps the glide stands near 11.9995,
    // unsettled and within the 1e-3 bound.
    render(voice, 23999);
    EXPECT_FALSE(pitch.glide->settled);
    EXPECT_LT(pitch.glide->current, 12.0);
    EXPECT_NEAR(pitch.glide->current, 12.0, 1e-3);
    render(voice, 1);
    // Exact equality: 0.0005 has no exact binary64 form, so the last step has to land on the
    // target and not on a running sum just beside it.
    EXPECT_EQ(pitch.glide->current, 12.0);
    EXPECT_TRUE(pitch.glide->settled);
    render(voice, 1);
    EXPECT_EQ(pitch.cached_frequency, 880.0);
    EXPECT_EQ(pitch.key_value, 81.0);
    // Three octaves take log2, a semitone log1p.
    PrecisePitch leap = PrecisePitch::create({1, 24.0f, 24.0f, {1, 0, 0, 0}}, 48000.0f);
    leap.start_note(69, false, 440.0, 0.0);
    leap.start_note(105, true, 3520.0, 0.0);
    EXPECT_DOUBLE_EQ(leap.glide->target, 36.0);
    // A start without legato sets the base back to 440. Otherwise the next interval would be
    // measured from the earlier notes and not as one semitone.
    leap.start_note(69, false, 440.0, 0.0);
    leap.start_note(70, true, 466.1637615180899, 0.0);
    EXPECT_NEAR(leap.glide->target, 1.0, 1e-12);
}

TEST(ModularWidePath, LawsOnlyTheWidePathRenders) {
    struct Row {
        const char* name;
        NodeKind node_kind;
        NodeLaws laws;
        const char* narrow;  // the binary32 graph's refusal; null: accepted
        const char* wide;    // the wide graph's
    };
    const NodeLaws native_filter{.parameter = ParameterLaw::Binary64, .native_filter = 1};
    const NodeLaws native_function{.parameter = ParameterLaw::Binary64, .native_function = 1};
    // A refusal text is matched as a part of the validator's reason, and null means the graph must
    // build and render. The two columns differ for laws that need the wide path and agree for
    // combinations refused on both.
    const Row rows[] = {
        {"native FM, legacy form", kind::FmOperator{},
         {.fm = FmArithmeticLaw::Binary64, .parameter = ParameterLaw::Binary64}, nullptr, nullptr},
        {"native FM with binary32 parameters", kind::FmOperator{}, {.fm = FmArithmeticLaw::Binary64},
         "needs binary64 parameters", "needs binary64 parameters"},
        {"native ladder", kind::LadderFilter{}, native_filter, "native filter law 1 of LadderFilter runs only on the wide path",
         nullptr},
        {"native state-variable filter", kind::StateVariableFilter{}, native_filter, "runs only on the wide path",
         nullptr},
        {"native filter with binary32 parameters", kind::LadderFilter{}, {.native_filter = 1},
         "native filter law 1 of LadderFilter needs binary64 parameters",
         "native filter law 1 of LadderFilter needs binary64 parameters"},
        {"native filter law 2", kind::LadderFilter{}, {.parameter = ParameterLaw::Binary64, .native_filter = 2},
         "is not 0 or 1", "is not 0 or 1"},
        {"native function", kind::FunctionGenerator{3}, native_function,
         "native function law 1 of FunctionGenerator runs only on the wide path", nullptr},
        {"wide sample-and-hold", kind::SampleHold{}, {.signal = SignalLaw::WideValue},
         "the wide value signal law of SampleHold runs only on the wide path", nullptr},
        {"wide switch with binary64 parameters", kind::SequentialSwitch{4},
         {.signal = SignalLaw::WideValue, .parameter = ParameterLaw::Binary64}, "runs only on the wide path",
         nullptr},
    };
    for (const Row& row : rows) {
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(testing::Message() << row.name << (wide ? " (wide)" : " (binary32)"));
            ModularGraphBuilder builder;
            builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw}).fallback(0, InputFallback::Frequency);
            builder.add_node(NodeId{2}, row.node_kind).laws(row.laws).connect(0, NodeId{1});
            // The node under test feeds the left side and the bare oscillator the right, so the
            // left buffer is the one that shows the node's output.
            builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{2}).connect(1, NodeId{1});
            builder.return_node(NodeId{3}).wide_carrier(wide);
            const auto graph = builder.build();
            const char* refusal = wide ? row.wide : row.narrow;
            if (refusal != nullptr) {
                ASSERT_FALSE(graph.has_value());
                EXPECT_NE(graph.error().reason.find(refusal), std::string::npos) << graph.error().reason;
                // A refused graph gives nothing to render.
                continue;
            }
            ASSERT_TRUE(graph.has_value()) << graph.error().reason;
            // What the validator accepts renders without a stop, notes,
            // resets and all.
            auto rig = make_rig(*graph);
            rig->voice->start(57, 0.0f, 1.0f);
            std::vector<float> left(64), right(64);
            rig->voice->render(left, right);
            // Rendering after the release, then again after a reset and a new note, takes the
            // accepted law through a whole note life and a restart.
            rig->voice->release();
            rig->voice->render(left, right);
            rig->voice->reset();
            rig->voice->start(64, 0.0f, 1.0f);
            rig->voice->render(left, right);
            // Each render overwrites the buffer, so this looks at the block after the reset. A NaN
            // left in the node's state by the reset would show here.
            for (const float v : left) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

TEST(ModularWidePath, CheckpointTwinsRenderAlike) {
    // A timed wide voice with a native filter and a wide delay: N lanes,
    // a copy into its twin, then M lanes of both bit for bit.
    ModularGraphBuilder builder;
    builder.precision(ValuePrecision::Binary32, true);
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .laws({.oscillator = 3})
        .fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::LadderFilter{})
        .laws({.parameter = ParameterLaw::Binary64, .native_filter = 1})
        .connect(0, NodeId{1});
    builder.add_node(NodeId{3}, kind::UnitDelay{}).laws({.signal = SignalLaw::WideValue}).connect(0, NodeId{2});
    builder.add_node(NodeId{4}, kind::Output{}).connect(0, NodeId{2}).connect(1, NodeId{3});
    builder.return_node(NodeId{4}).oversampling(1).voice_mode({1, 24.0f, 24.0f, {1, 0, 0, 0}}).wide_carrier();
    auto graph = builder.build_graph();
    ASSERT_TRUE(graph.has_value()) << graph.error().reason;
    add_undelayed_transport(*graph);
    // The Output's right slot reads the delay node three lanes back, within the history of 8. The
    // twin can match only if the transport ring is copied along with the node state.
    graph->transport->nodes[3].reads[1].connections[0].delay = 3;
    // Adds a tap on the delay node's output, the source the delayed read above needs from the
    // history.
    graph->transport->nodes[2].taps.push_back({graph->nodes[2].outputs.start, 0});
    auto rig = make_rig(share(std::move(*graph)));
    std::optional<ModularVoice> twin;
    // Shares graph and plan with the first voice but gets node resources of its own, so rendering
    // one does not advance the other.
    twin.emplace(rig->graph, rig->plan.voices, prepare_node_resources(rig->resources, rig->plan.resources), 0);
    ModularVoice& voice = *rig->voice;
    HeldNote first;
    first.key = 57;
    first.velocity = 1.0f;
    voice.lifecycle_event(first, 0);
    render(voice, 100);
    HeldNote second = first;
    second.key = 64;
    // From key 57 to 64 is 7 semitones, about 0.29 s at 24 per second. The copy comes 50 frames
    // later and the comparison lasts 150, so the pitch is still gliding and its state has to be
    // carried over.
    voice.lifecycle_event(second, lifecycle_legato | lifecycle_overlapping);
    render(voice, 50);
    // The result converts to true on failure, so false means that the copy went through. The twin
    // has rendered nothing before this.
    EXPECT_FALSE(twin->copy_checkpoint_state(voice));
    std::vector<float> a_left(150), a_right(150), b_left(150), b_right(150);
    voice.render(a_left, a_right);
    twin->render(b_left, b_right);
    EXPECT_EQ(a_left, b_left);
    EXPECT_EQ(a_right, b_right);
    // Cells and history are compared as well, since a difference there might reach the output only
    // in later frames.
    EXPECT_EQ(voice.carrier()->wide_values, twin->carrier()->wide_values);
    EXPECT_EQ(voice.carrier()->wide_transport->history, twin->carrier()->wide_transport->history);
}

TEST(ModularWidePath, CheckedLaneNamesTheFailingNode) {
    // The wavetable source behind the checked branch fails in lane 1 of
    // 2: the frame answers its node and lane, the cells stay as they were.
    struct FailingSource final : CheckedFrameSource {
        // 9 lies beyond the two lanes of a frame, so the source succeeds until the test picks a
        // lane.
        std::uint8_t failing_lane = 9;
        std::optional<SourceRenderFailure> render_frame(CheckedRenderContext&, std::uint32_t, std::uint8_t lane,
                                                        std::span<const float>, float& output) override {
            // A failure returns before the output is written; an empty optional means success.
            if (lane == failing_lane) return SourceRenderFailure{SourceRenderFailure::Kind::Phase};
            output = 0.25f;
            return std::nullopt;
        }
    };
    static const auto bank = wavetable::testing::build_test_bank(
        {{{{0.0, -0.3}, {0.0, 0.15}}, {{0.25, 0.0}, {0.0, 0.0}}}, {2, 1}, {32, 8}, {}});
    ModularGraphBuilder builder;
    builder.wavetable({WavetableId{3}, bank});
    // Ids 4 and 7 differ from the positions 0 and 1, so the fault check can tell an id from an
    // index.
    builder.add_node(NodeId{4}, kind::Wavetable{WavetableId{3}}).fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{7}, kind::Output{}).connect(0, NodeId{4}).connect(1, NodeId{4});
    builder.return_node(NodeId{7}).oversampling(1).wide_carrier();
    auto rig = make_rig(build(builder));
    ModularVoice& voice = *rig->voice;
    voice.start(60, 0.0f, 1.0f);
    FailingSource source;
    CheckedRenderContext context;
    context.source = &source;
    float left = -1.0f;
    float right = -1.0f;
    // A good frame first, to show that the source is really used: its 0.25 arrives in the
    // wavetable node's cell.
    const auto sounded = voice.render_checked_frame(left, right, context);
    ASSERT_TRUE(sounded.has_value());
    EXPECT_TRUE(sounded->sounded);
    EXPECT_NE(left, -1.0f);
    EXPECT_EQ(voice.carrier()->wide_values[0], 0.25);
    source.failing_lane = 1;
    // Refilled with the marker, so the checks after the fault can see whether the frame wrote to
    // them.
    left = right = -1.0f;
    const auto fault = voice.render_checked_frame(left, right, context);
    ASSERT_FALSE(fault.has_value());
    EXPECT_EQ(fault.error().node, std::optional<std::uint32_t>(4));
    EXPECT_EQ(fault.error().lane, std::optional<std::uint8_t>(1));
    // A voice rendered alone reports node and lane and leaves the voice field empty.
    EXPECT_FALSE(fault.error().voice.has_value());
    EXPECT_EQ(fault.error().cause.kind, SourceRenderFailure::Kind::Phase);
    // Lane 0 had succeeded, yet nothing of the failed frame is handed out: both samples keep the
    // marker.
    EXPECT_EQ(left, -1.0f);
    EXPECT_EQ(right, -1.0f);
    // The cell of the failing node reads 0, not the 0.25 that lane 0 put there.
    EXPECT_EQ(voice.carrier()->wide_values[0], 0.0);
}

// A wide instrument: a law-3 saw through the native ladder, a wavetable
// source, a wide unit delay fed back through a slew, an Lfo on the level.
SharedModularGraph wide_instrument_graph() {
    static const auto bank = wavetable::testing::build_test_bank(
        {{{{0.0, -0.3}, {0.0, 0.15}}, {{0.25, 0.0}, {0.0, 0.0}}}, {2, 1}, {32, 8}, {}});
    ModularGraphBuilder builder;
    builder.wavetable({WavetableId{3}, bank});
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .laws({.oscillator = 3})
        .value("Level", 0.4)
        .fallback(0, InputFallback::Frequency);
    // Node 5 closes a loop: ladder to slew to unit delay and back to the ladder at gain 0.25. The
    // unit delay makes it computable, since the ladder reads the value of the lane before.
    builder.add_node(NodeId{2}, kind::LadderFilter{})
        .laws({.parameter = ParameterLaw::Binary64, .native_filter = 1})
        .connect(0, NodeId{1})
        .connect(0, NodeId{5}, 0, 0.25);
    builder.add_node(NodeId{3}, kind::Wavetable{WavetableId{3}}).fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{4}, kind::Slew{SlewMode::Linear}).value("Rise rate", 2000.0).connect(0, NodeId{2});
    builder.add_node(NodeId{5}, kind::UnitDelay{}).laws({.signal = SignalLaw::WideValue}).connect(0, NodeId{4});
    builder.add_node(NodeId{6}, kind::Lfo{}).value("Rate", 5.0);
    builder.add_node(NodeId{7}, kind::Output{})
        .connect(0, NodeId{2})
        .connect(1, NodeId{3})
        .modulate("Gain", NodeId{6}, 0, 0.2);
    builder.return_node(NodeId{7}).oversampling(1).wide_carrier();
    return build(builder);
}

// Returns the left channel followed by the right, so right sample i sits at frames + i. The staged
// comparison relies on this layout.
std::vector<float> render_instrument(ModularInstrument& instrument, std::size_t frames) {
    std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
    instrument.render(left, right);
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

TEST(ModularWidePath, StagedAndCheckpointedInstruments) {
    const SharedModularGraph graph = wide_instrument_graph();
    auto plain = ModularInstrument::build(graph, 3, 48000.0f, nullptr);
    auto staged = ModularInstrument::build(graph, 3, 48000.0f, nullptr);
    ASSERT_TRUE(plain.has_value() && staged.has_value());
    (*staged)->prepare_staged_storage();
    // Both instruments get the same two notes, so any difference in the output comes from the way
    // they render.
    for (auto* instrument : {plain->get(), staged->get()}) {
        instrument->note_on(60, 0.0f, 0.8f);
        instrument->note_on(67, 0.0f, 0.5f);
    }
    const std::vector<float> expected = render_instrument(**plain, 300);
    // Allocated outside the counted scope, as these vectors would otherwise add to the count.
    std::vector<float> left(300, 0.0f), right(300, 0.0f);
    {
        const test_support::AllocationScope scope;
        const StagedRenderReport report = (*staged)->render_staged(left, right);
        EXPECT_EQ(scope.counts().allocations, 0u);
        EXPECT_TRUE(report.outcome.has_value());
    }
    double peak = 0.0;
    for (std::size_t i = 0; i < 300; ++i) {
        // Staged output has to match within 1e-6; exact bits are asked for only in the checkpoint
        // comparison further down.
        ASSERT_NEAR(left[i], expected[i], 1e-6f) << i;
        ASSERT_NEAR(right[i], expected[300 + i], 1e-6f) << i;
        peak = std::max(peak, std::abs(static_cast<double>(left[i])));
    }
    // Two silent renders would also agree, so the output must be clearly audible for the
    // comparison to mean anything.
    EXPECT_GT(peak, 0.01);
    // N frames, a checkpoint into the cold twin, M frames; back from the
    // twin, the same M frames bit for bit.
    ModularInstrument& live = **plain;
    auto twin = ModularInstrument::cold_twin(live, live.plan().voices);
    // The first argument is the destination. The twin takes the state at frame 300 and is not
    // rendered, so it keeps that state while the live instrument moves on.
    ASSERT_FALSE(ModularInstrument::copy_state_from(*twin, live));
    const std::vector<float> first = render_instrument(live, 200);
    {
        const test_support::AllocationScope scope;
        // Copies back the other way and so rewinds the live instrument by 200 frames. This
        // direction must not allocate.
        ASSERT_FALSE(ModularInstrument::copy_state_from(live, *twin));
        EXPECT_EQ(scope.counts().allocations, 0u);
    }
    const std::vector<float> second = render_instrument(live, 200);
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Comparing bits is stricter than ==, which takes 0 and -0 as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(first[i]), std::bit_cast<std::uint32_t>(second[i])) << i;
    }
}

}  // namespace
}  // namespace synth_core::modular
