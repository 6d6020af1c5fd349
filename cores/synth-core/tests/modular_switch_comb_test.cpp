// The binary32 sequential switch, the comb resonator, the binary64 tuning
// law, the native FM node's place in the binary32 dispatch and the musical
// clock node on the voice clock.
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "synth_core/modular_graph.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/nodes/oscillators/oscillator_nodes.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"
#include "synth/modular/nodes/utility/switch_comb_nodes.hpp"

namespace synth_core::modular {
namespace {

GraphNode switch_graph_node(bool clock, bool selection) {
    GraphNode node;
    node.inputs.resize(4 + 16);
    if (clock) node.inputs[0].connections.push_back({});
    if (selection) node.inputs[3].connections.push_back({});
    return node;
}

// Controls: stages, reset stage, direction, threshold, width, reset on
// note, gain, offset, then 16 channel gains.
std::vector<float> switch_controls(float stages, float direction = 0.0f) {
    std::vector<float> controls{stages, 0.0f, direction, 0.5f, 0.0f, 1.0f, 1.0f, 0.0f};
    controls.resize(8 + 16, 1.0f);
    return controls;
}

TEST(ModularSwitch, StagesClampAndRouteTheActiveChannel) {
    struct Case {
        const char* name;
        float stages;
        std::uint8_t count;
    };
    for (const Case& c : {Case{"zero is one stage", 0.0f, 1}, Case{"twenty is sixteen", 20.0f, 16},
                          Case{"three", 3.0f, 3}, Case{"NaN is one", std::numeric_limits<float>::quiet_NaN(), 1}}) {
        SCOPED_TRACE(c.name);
        const auto controls = switch_controls(c.stages);
        SwitchRuntime state = make_switch_node(switch_graph_node(true, false), controls);
        std::vector<float> inputs(4 + 16, 0.0f);
        for (std::size_t ch = 0; ch < 16; ++ch) inputs[4 + ch] = static_cast<float>(ch + 1);
        inputs[2] = 1.0f;  // gate
        std::vector<float> outputs(4 + 16);
        std::size_t wraps = 0;
        for (int edge = 0; edge < 2 * c.count; ++edge) {
            for (const float clock : {1.0f, 0.0f}) {
                inputs[0] = clock;
                std::fill(outputs.begin(), outputs.end(), 0.0f);
                switch_node_tick(state, inputs, controls, outputs);
                const auto stage = static_cast<std::size_t>(outputs[1]);
                ASSERT_LT(stage, c.count);
                EXPECT_EQ(outputs[0], static_cast<float>(stage + 1));
                EXPECT_EQ(outputs[4 + stage], 1.0f);
                wraps += outputs[3] == 1.0f ? 1 : 0;
            }
        }
        EXPECT_EQ(state.law.count, c.count);
        EXPECT_EQ(wraps, 2u);
    }

    // More active stages than channels: the stages past them route nothing.
    {
        std::vector<float> few = switch_controls(4);
        few.resize(8 + 2);
        GraphNode node = switch_graph_node(true, false);
        node.inputs.resize(4 + 2);
        SwitchRuntime state = make_switch_node(node, few);
        std::vector<float> inputs{0.0f, 0.0f, 1.0f, 0.0f, 5.0f, 6.0f}, outputs(6);
        std::vector<float> routed;
        for (int edge = 0; edge < 4; ++edge) {
            for (const float clock : {1.0f, 0.0f}) {
                inputs[0] = clock;
                std::fill(outputs.begin(), outputs.end(), 0.0f);
                switch_node_tick(state, inputs, few, outputs);
            }
            routed.push_back(outputs[0]);
        }
        EXPECT_EQ(routed, (std::vector<float>{6.0f, 0.0f, 0.0f, 5.0f}));
    }

    // A low gate activates no stage.
    const auto controls = switch_controls(4);
    SwitchRuntime state = make_switch_node(switch_graph_node(false, true), controls);
    std::vector<float> inputs(20, 1.0f), outputs(20, 0.0f);
    inputs[2] = 0.0f;
    switch_node_tick(state, inputs, controls, outputs);
    EXPECT_EQ(outputs[0], 0.0f);
    // The select input picks the stage when connected.
    inputs[2] = 1.0f;
    inputs[3] = 2.4f;
    switch_node_tick(state, inputs, controls, outputs);
    EXPECT_EQ(outputs[1], 2.0f);
}

std::vector<float> comb_controls(float feedback_or_decay) {
    // ratio, transpose, fine, feedback or decay, damping, excitation, gain, mix, clear
    return {1.0f, 0.0f, 0.0f, feedback_or_decay, 0.25f, 1.0f, 1.0f, 1.0f, 1.0f};
}

std::vector<double> comb_impulse_response(CombMode mode, float hz, float control3, std::size_t frames) {
    const auto controls = comb_controls(control3);
    CombRuntime comb = make_comb_node(kind::CombResonator{20, mode}, 48000.0f, controls);
    std::vector<float> inputs(9, 0.0f), outputs(10, 0.0f);
    inputs[1] = hz;
    std::vector<double> response(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        inputs[0] = i == 0 ? 1.0f : 0.0f;
        comb_node_tick(comb, inputs, controls, outputs);
        response[i] = outputs[0];
    }
    return response;
}

double comb_goertzel(const std::vector<double>& x, std::size_t from, std::size_t count, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / 48000.0;
    const double k = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = from; i < from + count; ++i) {
        const double s0 = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2));
}

TEST(ModularComb, DecayModeRingsAtItsFrequencyForItsDecay) {
    const std::vector<double> response = comb_impulse_response(CombMode::DecayPositive, 440.0f, 500.0f, 36000);
    // The strongest line over 50 to 4000 Hz, refined to 0.1 Hz.
    double best = 0.0, best_hz = 0.0;
    for (double hz = 50.0; hz <= 4000.0; hz += 5.0) {
        const double level = comb_goertzel(response, 0, 24000, hz);
        if (level > best) best = level, best_hz = hz;
    }
    const double coarse = best_hz;
    for (double hz = coarse - 5.0; hz <= coarse + 5.0; hz += 0.1) {
        const double level = comb_goertzel(response, 0, 24000, hz);
        if (level > best) best = level, best_hz = hz;
    }
    EXPECT_NEAR(best_hz, 440.0, 0.005 * 440.0);
    // The fundamental falls 60 dB over the decay target: the fall between
    // two windows 250 ms apart, scaled to 60 dB.
    const std::size_t window = 4800;
    const double early = comb_goertzel(response, 2400, window, 440.0);
    const double late = comb_goertzel(response, 2400 + 12000, window, 440.0);
    const double fall_db = 20.0 * std::log10(early / late);
    const double time_for_60_ms = 250.0 * 60.0 / fall_db;
    EXPECT_NEAR(time_for_60_ms, 500.0, 0.05 * 500.0);
}

// A comb is built with the settings of a base frequency of 440 Hz (its
// first update sees the frequency input at 440, every other input at 0),
// not those of a silent frame that would clamp it to its lowest tuning.
TEST(ModularComb, ConstructionSettlesOnA440HzBase) {
    const std::vector<float> controls{1.5f, 12.0f, 0.0f, 0.5f, 0.25f, 1.0f, 1.0f, 1.0f, 0.0f};
    const CombRuntime comb = make_comb_node(kind::CombResonator{20, CombMode::Feedback}, 48000.0f, controls);
    // 440 x 1.5, an octave up.
    EXPECT_EQ(comb.loop.requested_hz, 1320.0);
    EXPECT_EQ(comb.controls.frequency_hz, 1320.0);
    EXPECT_EQ(comb.tuning.semitone_bits, std::bit_cast<std::uint32_t>(12.0f));
    EXPECT_EQ(comb.filled, 0u);
}

TEST(ModularComb, FrequencyClampsTriggerAndNegativeMode) {
    struct Case {
        const char* name;
        float requested;
        float used;
    };
    for (const Case& c : {Case{"below the minimum", 10.0f, 20.0f}, Case{"above an eighth of the rate", 10000.0f, 6000.0f},
                          Case{"NaN", std::numeric_limits<float>::quiet_NaN(), 440.0f}}) {
        SCOPED_TRACE(c.name);
        const auto controls = comb_controls(0.5f);
        CombRuntime comb = make_comb_node(kind::CombResonator{20, CombMode::Feedback}, 48000.0f, controls);
        std::vector<float> inputs(9, 0.0f), outputs(10, 0.0f);
        inputs[1] = c.requested;
        comb_node_tick(comb, inputs, controls, outputs);
        EXPECT_EQ(outputs[9], c.used);
    }
    const CombMemoryLayout layout{48000.0, 2404, 2404 * 8, 20};
    const CombControls nan_controls{440.0, std::nan(""), 2.0, 10.0, 9.0, -9.0, 2.0};
    const CombControls clamped = sanitize_comb_controls(nan_controls, layout);
    EXPECT_EQ(clamped, (CombControls{440.0, 0.8, 0.95, 50.0, 4.0, -4.0, 1.0}));

    // A rising input 8 clears the history once; holding it high does not.
    const auto controls = comb_controls(0.9f);
    CombRuntime comb = make_comb_node(kind::CombResonator{20, CombMode::Feedback}, 48000.0f, controls);
    std::vector<float> inputs(9, 0.0f), outputs(10, 0.0f);
    inputs[1] = 1000.0f;
    inputs[0] = 1.0f;
    for (int i = 0; i < 200; ++i) {
        comb_node_tick(comb, inputs, controls, outputs);
        inputs[0] = 0.0f;
    }
    EXPECT_EQ(comb.filled, 200u);
    inputs[8] = 1.0f;
    comb_node_tick(comb, inputs, controls, outputs);
    EXPECT_EQ(comb.filled, 1u);
    comb_node_tick(comb, inputs, controls, outputs);
    EXPECT_EQ(comb.filled, 2u);

    // The negative decay mode resonates on odd harmonics only: at 400 Hz
    // its loop holds half a period, so 800 Hz is not a line.
    const std::vector<double> odd = comb_impulse_response(CombMode::DecayNegative, 400.0f, 500.0f, 24000);
    const double first = comb_goertzel(odd, 0, 24000, 400.0);
    const double second = comb_goertzel(odd, 0, 24000, 800.0);
    const double third = comb_goertzel(odd, 0, 24000, 1200.0);
    EXPECT_GT(first, 30.0 * second);
    EXPECT_GT(third, 30.0 * second);
}

// A noise burst into a comb and a switch: both build, render and start
// again on each note inside an instrument.
TEST(ModularComb, PlaysInsideAnInstrument) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Noise{});
    builder.add_node(NodeId{2}, kind::Envelope{}).fallback(0, InputFallback::Gate).value("Decay", 5.0).value("Sustain", 0.0);
    builder.add_node(NodeId{3}, kind::Vca{}).connect(0, NodeId{1}).connect(1, NodeId{2});
    builder.add_node(NodeId{4}, kind::CombResonator{20, CombMode::DecayPositive})
        .connect(0, NodeId{3})
        .fallback(1, InputFallback::Frequency)
        .value("Fundamental decay target", 200.0);
    builder.add_node(NodeId{5}, kind::SequentialSwitch{2}).fallback(2, InputFallback::One).connect(4, NodeId{4}).connect(5, NodeId{4});
    builder.add_node(NodeId{6}, kind::Output{}).connect(0, NodeId{5}).connect(1, NodeId{4});
    builder.return_node(NodeId{6});
    auto graph = builder.build();
    ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
    auto built = ModularInstrument::build(*graph, 2, 48000.0f, nullptr);
    ASSERT_TRUE(built.has_value());
    ModularInstrument& instrument = **built;
    std::vector<float> left(4800, 0.0f), right(4800, 0.0f);
    instrument.note_on(69, 0.0f, 1.0f);
    instrument.render(left, right);
    double energy = 0.0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
        energy += static_cast<double>(right[i]) * right[i];
    }
    EXPECT_GT(energy, 0.0);
    // The comb output reaches the left channel through the switch's one
    // active stage.
    EXPECT_EQ(left, right);
}

TEST(ModularBinary64Tuning, TransposeFineTuneAndTheClamp) {
    struct Case {
        const char* name;
        double transpose;
        double fine;
        double ratio;
    };
    for (const Case& c : {Case{"an octave", 12.0, 0.0, 2.0}, Case{"clamped at 192 semitones", 500.0, 0.0, 65536.0},
                          Case{"fine tune", 0.0, -1200.0, 0.5}}) {
        SCOPED_TRACE(c.name);
        Binary64Tuning tuning;
        const double inputs[] = {100.0, 0.0, 3.0};
        const double controls[] = {1.0, c.transpose, c.fine};
        EXPECT_EQ(tuning.frequency_wide(inputs, controls), 100.0 * c.ratio + 3.0);
        EXPECT_EQ(tuning.ratio, c.ratio);
        const float narrow_inputs[] = {100.0f, 0.0f, 3.0f};
        const float narrow_controls[] = {1.0f, static_cast<float>(c.transpose), static_cast<float>(c.fine)};
        Binary64Tuning same;
        EXPECT_EQ(same.frequency(narrow_inputs, narrow_controls), 100.0 * c.ratio + 3.0);
        Binary64Tuning mixed;
        EXPECT_EQ(mixed.frequency_mixed(inputs, narrow_controls), 100.0 * c.ratio + 3.0);
    }

    // One semitone up, the linear input cancelling the rounded product: a
    // single rounding leaves the product's rounding error, two would give 0.
    const double ratio = std::exp2(1.0 / 12.0);
    const double product = 440.0 * ratio;
    const double inputs[] = {440.0, 0.0, -product};
    const double controls[] = {1.0, 1.0, 0.0};
    Binary64Tuning tuning;
    const double residual = tuning.frequency_wide(inputs, controls);
    EXPECT_NE(residual, 0.0);
    EXPECT_EQ(residual, std::fma(440.0, ratio, -product));
    EXPECT_EQ(tuning.ratio, ratio);
}

TEST(ModularNativeFmDeathTest, Binary32DispatchRefusesTheNode) {
    NodeStorage storage;
    storage.kind = NodeStorageKind::NativeFm;
    float outputs[1] = {};
    EXPECT_DEATH(binary32_node_dispatch(storage, {}, PerformanceFrame{}, outputs),
                 "internal error: entered unreachable code: native FM requires the validated wide entry");
}

// A comb whose layout cannot be prepared (a minimum frequency below 20 Hz)
// stops its construction with the layout's text.
TEST(ModularCombDeathTest, AnUnpreparedLayoutStops) {
    const auto controls = comb_controls(0.5f);
    EXPECT_DEATH((void)make_comb_node(kind::CombResonator{19, CombMode::Feedback}, 48000.0f, controls),
                 "prepared comb construction and bounded internal sample rate");
}

// A comb recipe sized at one rate, built into a voice at another: the
// history would not be the one the reservation counted, so construction
// stops with the layout's text.
TEST(ModularCombDeathTest, ARecipeOfAnotherRateStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::CombResonator{20, CombMode::Feedback});
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{1});
    builder.return_node(NodeId{2});
    const auto graph = builder.build_graph();
    ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
    const auto recipe = compile_node_storage(graph->nodes[0], false, 48000.0f);
    ASSERT_TRUE(recipe.has_value());
    const NodeStorage same = persist_node_storage(graph->nodes[0], 1, *recipe, 48000.0f);
    EXPECT_EQ(std::get<CombRuntime>(same.state).history.size(), recipe->comb_layout->capacity);
    EXPECT_DEATH((void)persist_node_storage(graph->nodes[0], 1, *recipe, 44100.0f), "prepared comb layout");
}

std::unique_ptr<ModularInstrument> make_clock_instrument(std::uint8_t quadrature, double cycles) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::MusicalClock{}).value("Cycles / quarter", cycles).step_flag(quadrature);
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}, 1, 0.1).connect(1, NodeId{1}, 0, 0.1);
    builder.return_node(NodeId{2}).oversampling(1);
    auto graph = builder.build();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    auto built = ModularInstrument::build(*graph, 1, 48000.0f, nullptr);
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : nullptr;
}

TEST(ModularMusicalClock, FollowsTheVoiceClockLaneByLane) {
    auto instrument = make_clock_instrument(0, 1.0);
    ASSERT_TRUE(instrument);
    MusicalClock transport;
    transport.tempo = 120.0;
    transport.sample_rate = 48000.0;
    instrument->set_musical_clock(transport);
    instrument->note_on(60, 0.0f, 1.0f);
    std::vector<float> left(64, 0.0f), right(64, 0.0f);
    instrument->render(left, right);
    // Two lanes per frame: the voice clock counted 128 lanes at 96 kHz.
    const ModularVoice& voice = instrument->voice(0);
    EXPECT_TRUE(voice.uses_musical_clock());
    EXPECT_EQ(static_cast<std::uint64_t>(voice.clock().frames), 128u);
    EXPECT_EQ(voice.clock().sample_rate, 96000.0);
    // The last lane ticked at lane 127: two quarters a second.
    EXPECT_NEAR(voice.read_node_output(0, 0).value, 127.0 * 2.0 / 96000.0, 1e-7);
    EXPECT_EQ(voice.read_node_output(0, 1).value, 1.0f);  // below the duty 0.5
    EXPECT_EQ(voice.read_node_output(0, 4).value, 2.0f);
    EXPECT_EQ(voice.read_node_output(0, 5).value, 1.0f);
    instrument->render(left, right);
    EXPECT_EQ(static_cast<std::uint64_t>(voice.clock().frames), 256u);
    EXPECT_NEAR(voice.read_node_output(0, 0).value, 255.0 * 2.0 / 96000.0, 1e-7);
}

TEST(ModularMusicalClock, StoppedTransportAndQuadrature) {
    for (const std::uint8_t quadrature : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(static_cast<int>(quadrature));
        auto instrument = make_clock_instrument(quadrature, 1.0);
        ASSERT_TRUE(instrument);
        MusicalClock stopped;
        stopped.beats = 0.25;
        stopped.running = 0;
        instrument->set_musical_clock(stopped);
        instrument->note_on(60, 0.0f, 1.0f);
        std::vector<float> left(8, 0.0f), right(8, 0.0f);
        instrument->render(left, right);
        const ModularVoice& voice = instrument->voice(0);
        EXPECT_EQ(static_cast<std::uint64_t>(voice.clock().frames), 0u);
        EXPECT_EQ(voice.read_node_output(0, 0).value, 0.25f);
        EXPECT_EQ(voice.read_node_output(0, 1).value, 0.0f);
        EXPECT_EQ(voice.read_node_output(0, 5).value, 0.0f);
        EXPECT_FLOAT_EQ(voice.read_node_output(0, 2).value, 1.0f);
        EXPECT_NEAR(voice.read_node_output(0, 3).value, 0.0f, 1e-7);
    }
}

}  // namespace
}  // namespace synth_core::modular
