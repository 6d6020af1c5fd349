// The modular voice, its render loop, the utility nodes and the modular
// instrument behind the instrument contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <tuple>
#include <limits>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include "dsp_core/memory.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth_core/prepared_sample.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/nodes/utility/utility_nodes.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/storage/voice_storage.hpp"
#include "synth/modular/nodes/resources/node_resources.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// A voice of a built graph with everything it holds on to.
struct VoiceRig {
    // Members are destroyed in reverse order, so the voice goes first, before the graph, plan and
    // resources it was built from.
    SharedModularGraph graph;
    StoragePlan plan;
    NodeResources resources;
    std::optional<ModularVoice> voice;
};

std::unique_ptr<VoiceRig> make_voice_rig(const ModularGraphBuilder& builder, float rate = 48000.0f,
                                         std::uint32_t voice_index = 0) {
    auto shared = builder.build();
    EXPECT_TRUE(shared.has_value()) << (shared ? "" : to_string(shared.error()));
    auto plan = plan_modular_storage(**shared, 1, false, rate);
    EXPECT_TRUE(plan.has_value());
    NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
    // The rig goes to the heap with no voice yet, and the voice is then built from the rig's own
    // members. Whatever it refers to there keeps its address when the pointer is returned.
    auto rig = std::unique_ptr<VoiceRig>(new VoiceRig{shared->clone_strong(), *plan, std::move(resources), std::nullopt});
    // The voice index enters the seeds of the nodes, so two rigs of one graph with different
    // indices can start their noise differently.
    rig->voice.emplace(rig->graph, rig->plan.voices, prepare_node_resources(rig->resources, rig->plan.resources),
                       voice_index);
    return rig;
}

// A lane counter: Math adds 1 to a unit delay of itself every lane.
ModularGraphBuilder make_lane_counter_builder(std::uint8_t code) {
    // The unit delay makes the loop between nodes 1 and 2 possible: the sum of a lane reads the
    // sum of the lane before, so lane n gives n. The output takes it at scale 0 and stays silent.
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Math{MathOperation::Add}).connect(0, NodeId{2}).fallback(1, InputFallback::One);
    builder.add_node(NodeId{2}, kind::UnitDelay{}).connect(0, NodeId{1});
    builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{1}, 0, 0.0).connect(1, NodeId{1}, 0, 0.0);
    builder.return_node(NodeId{3}).oversampling(code);
    return builder;
}

// Default MonoSettings give a polyphonic patch. In the node list the saw is 0 and the output 1,
// and among the saw's controls Level is index 3; the tests further down use these numbers
// directly.
ModularGraphBuilder make_saw_builder(MonoSettings mode = {}) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .value("Level", 0.5)
        .fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{1});
    builder.return_node(NodeId{2}).voice_mode(mode);
    return builder;
}

// The sound is thrown away; callers look at the voice's state or its node outputs afterwards.
void render_frames(ModularVoice& voice, std::size_t frames) {
    std::vector<float> left(frames), right(frames);
    voice.render(left, right);
}

TEST(ModularUtility, TicksByKind) {
    // These are the values the Performance node hands out, in this order. In the render tests
    // below output 0 is the frequency, 2 the gate and 3 the velocity.
    const std::array<float, 8> performance{440.0f, 69.0f, 1.0f, 0.5f, 0.1f, 0.2f, -2.0f, 0.3f};
    struct Case {
        const char* name;
        NodeKind node_kind;
        std::vector<float> inputs;
        std::vector<float> controls;
        std::vector<float> expected;
    };
    // Mixer: 1 x 1 + 2 x 0.5 - 3 x 1 + 4 x 2 = 7. Vca: the level input and the second control add
    // to 0.5, which times gain 3 and input 2 gives 3; with curve 2 a level of 0.5 becomes about
    // 0.27. Math applies scale and offset last, (5 - 2) x 2 + 1 = 7. Minimum passes over a NaN
    // operand, and clamp uses the magnitude of its bound, so 5 against -2 gives 2. Output pans to
    // sqrt(2) on one side and 0 on the other.
    const Case cases[] = {
        {"mixer", kind::Mixer{}, {1, 2, 3, 4}, {1, 0.5f, -1, 2}, {1 + 1 - 3 + 8.0f}},
        {"vca linear", kind::Vca{}, {2, 0.25f}, {3, 0.25f, 0}, {2 * 0.5f * 3}},
        {"vca curve", kind::Vca{}, {1, 0.5f}, {1, 0, 2},
         {static_cast<float>(std::expm1(1.0) / std::expm1(2.0))}},
        {"vca closed", kind::Vca{}, {1, -0.5f}, {1, 0, 0}, {0}},
        {"vca NaN level", kind::Vca{}, {1, nan_value}, {1, 0, 0}, {0}},
        {"math subtract", kind::Math{MathOperation::Subtract}, {5, 2}, {2, 1}, {7}},
        {"math minimum NaN", kind::Math{MathOperation::Minimum}, {nan_value, 2}, {1, 0}, {2}},
        {"math maximum", kind::Math{MathOperation::Maximum}, {-3, 2}, {1, 0}, {2}},
        {"math absolute", kind::Math{MathOperation::Absolute}, {-3, 9}, {1, 0}, {3}},
        {"math clamp", kind::Math{MathOperation::Clamp}, {5, -2}, {1, 0}, {2}},
        {"constant", kind::Constant{}, {}, {7.5f}, {7.5f}},
        {"output centre", kind::Output{}, {0.5f, -0.5f}, {2, 0}, {1, -1}},
        {"output left", kind::Output{}, {1, 1}, {1, -1}, {std::sqrt(2.0f), 0}},
        {"performance", kind::Performance{}, {}, {}, {440, 69, 1, 0.5f, 0.1f, 0.2f, -2, 0.3f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The controls are passed twice: once to make the state and again with the tick.
        UtilityRuntime state = make_utility_node(c.node_kind, c.controls);
        // The row decides how many outputs the node gets: two for the output node, eight for
        // performance and one for the others.
        std::vector<float> outputs(c.expected.size(), 0.0f);
        utility_node_tick(state, c.inputs, c.controls, performance, outputs);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            EXPECT_NEAR(outputs[i], c.expected[i], 1e-6f) << "output " << i;
        }
    }
    // Noise is not a utility node, so making a utility state of it must stop the program.
    EXPECT_DEATH(make_utility_node(kind::Noise{}, {}), "construction bound an ordinary utility node");
    UtilityRuntime clamp = make_utility_node(kind::Math{MathOperation::Clamp}, std::vector<float>{1, 0});
    std::array<float, 1> out{};
    // Minimum skips a NaN operand, but a NaN bound leaves clamp with no range to work in, and the
    // tick stops the program.
    EXPECT_DEATH(utility_node_tick(clamp, std::vector<float>{1, nan_value}, std::vector<float>{1, 0}, performance, out),
                 "clamp bounds");
}

TEST(ModularRenderLoop, LanesPerCodeAndUnitDelays) {
    for (const std::uint8_t code : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(code));
        auto rig = make_voice_rig(make_lane_counter_builder(code));
        rig->voice->start(60, 0.0f, 1.0f);
        render_frames(*rig->voice, 10);
        // Ten frames of 1, 2 and 4 lanes count to 10, 20 and 40. The comparison can be exact
        // because floats hold small whole numbers exactly.
        EXPECT_EQ(rig->voice->read_node_output(0, 0).value, 10.0f * static_cast<float>(1u << code));
        EXPECT_TRUE(rig->voice->rendered());
    }
    // Two unit delays in series delay by two lanes in either list order: the
    // constant steps to 1 after the first lane through its smoother target.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        ModularGraphBuilder builder;
        // Only the ids are swapped; the signal still goes through first and then second. The
        // output keeps index 3 in both runs, having the highest id and being added last.
        const NodeId first{reversed ? 3u : 2u};
        const NodeId second{reversed ? 2u : 3u};
        builder.add_node(NodeId{1}, kind::Performance{});
        // Output 2 of Performance is the gate, and its step at the note start is what the delays
        // pass on.
        builder.add_node(first, kind::UnitDelay{}).connect(0, NodeId{1}, 2);
        builder.add_node(second, kind::UnitDelay{}).connect(0, first);
        // Input 0 sees the signal after both delays, input 1 after one.
        builder.add_node(NodeId{4}, kind::Output{}).connect(0, second).connect(1, first);
        builder.return_node(NodeId{4});
        auto rig = make_voice_rig(builder);
        rig->voice->start(60, 0.0f, 1.0f);
        // Three calls of one frame follow, and a frame is one lane here, so the outputs can be
        // read after each lane.
        std::vector<float> left(3), right(3);
        // The gate is 1 from the first lane: one delay shows it in lane 2,
        // two delays in lane 3 (before the envelope's gain).
        rig->voice->render(std::span(left).first(1), std::span(right).first(1));
        EXPECT_EQ(rig->voice->read_node_output(3, 0).value, 0.0f);
        EXPECT_EQ(rig->voice->read_node_output(3, 1).value, 0.0f);
        rig->voice->render(std::span(left).first(1), std::span(right).first(1));
        EXPECT_EQ(rig->voice->read_node_output(3, 0).value, 0.0f);
        EXPECT_EQ(rig->voice->read_node_output(3, 1).value, 1.0f);
        rig->voice->render(std::span(left).first(1), std::span(right).first(1));
        EXPECT_EQ(rig->voice->read_node_output(3, 0).value, 1.0f);
    }
}

TEST(ModularRenderLoop, PitchClampsAndSafeSignals) {
    ModularGraphBuilder builder;
    // In list order Performance is node 0, the constant 1, the product 2 and the sum 3; these are
    // the indices read below.
    builder.add_node(NodeId{1}, kind::Performance{});
    builder.add_node(NodeId{2}, kind::Constant{}).value("Value", 1000000.0);
    builder.add_node(NodeId{3}, kind::Math{MathOperation::Multiply}).connect(0, NodeId{2}).fallback(1, InputFallback::One)
        .value("Scale", 16.0);
    // Three connections: 2 x 1e6 - 1, 0.5 x 1e6, 3 x 1e6 + 1 summed, then
    // made safe.
    builder.add_node(NodeId{4}, kind::Math{MathOperation::Add})
        .connect(0, NodeId{3}, 0, 1.0)
        .connect(1, NodeId{1}, 3, 2.0, -1.0)
        .connect(1, NodeId{1}, 3, 0.5, 0.0)
        .connect(1, NodeId{1}, 3, 3.0, 1.0);
    builder.add_node(NodeId{5}, kind::Output{}).connect(0, NodeId{4}).connect(1, NodeId{4});
    builder.return_node(NodeId{5});
    auto rig = make_voice_rig(builder);
    ModularVoice& voice = *rig->voice;
    struct Case {
        const char* name;
        std::uint8_t key;
        float cents;
        float velocity;
        float pitch;
        float hz;
        float velocity_taken;
    };
    // 20000 cents are 200 semitones, held to 96, so pitch() is 60 + 96 = 156 while the frequency
    // is taken from 150. NaN cents count as 0 and key 200 as 127. Velocity is held to the range 0
    // to 1, with NaN as 0.
    const Case cases[] = {
        // 96 semitones above the key; the note is clamped to 150 before the
        // exponential.
        {"cents 20000", 60, 20000.0f, 0.5f, 156.0f, 440.0f * std::exp2((150.0f - 69.0f) / 12.0f), 0.5f},
        {"cents NaN", 60, nan_value, -1.0f, 60.0f, 440.0f * std::exp2(-9.0f / 12.0f), 0.0f},
        {"key 200", 200, 0.0f, 3.0f, 127.0f, 440.0f * std::exp2(58.0f / 12.0f), 1.0f},
        {"velocity NaN", 69, 0.0f, nan_value, 69.0f, 440.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no reset between the rows: each start takes key, cents and velocity anew on a
        // voice that may already be sounding, and one frame is enough for them to reach
        // Performance.
        voice.start(c.key, c.cents, c.velocity);
        render_frames(voice, 1);
        EXPECT_EQ(voice.pitch(), c.pitch);
        EXPECT_EQ(voice.velocity(), c.velocity_taken);
        // The tolerance is relative, as the spacing of floats grows with the frequency.
        EXPECT_NEAR(voice.read_node_output(0, 0).value, c.hz, c.hz * 1e-6f);
        EXPECT_EQ(voice.read_node_output(0, 3).value, c.velocity_taken);
        // 1.6e7 reaches its consumer as 1e6; the connections sum
        // (2v - 1) + 0.5v + (3v + 1) = 5.5v.
        EXPECT_EQ(voice.read_node_output(2, 0).value, 1000000.0f);
        // With velocity 0.5 the sum would be 1000002.75, and the cap brings it back to 1e6.
        EXPECT_NEAR(voice.read_node_output(3, 0).value, std::min(1000000.0f, 1000000.0f + 5.5f * c.velocity_taken), 0.1f);
    }
    // A NaN bend makes the note NaN: it sounds at 440 Hz.
    voice.set_channel_values({nan_value, 0, 0, 0});
    voice.start(60, 0.0f, 1.0f);
    render_frames(voice, 2);
    EXPECT_EQ(voice.read_node_output(0, 0).value, 440.0f);
}

TEST(ModularVoice, SerialsFadeAndRelease) {
    auto rig = make_voice_rig(make_saw_builder());
    ModularVoice& voice = *rig->voice;
    EXPECT_FALSE(voice.sounding());
    // A new voice holds serial 0. At the largest 64-bit value a start has no next serial to give,
    // so the voice loses its serial and does not wrap to 0; a further start does not bring one
    // back.
    EXPECT_EQ(voice.note_serial(), std::optional<std::uint64_t>(0));
    voice.set_note_serial(std::numeric_limits<std::uint64_t>::max());
    voice.start(60, 0.0f, 1.0f);
    EXPECT_EQ(voice.note_serial(), std::nullopt);
    voice.start(60, 0.0f, 1.0f);
    EXPECT_EQ(voice.note_serial(), std::nullopt);
    render_frames(voice, 64);
    // All sound off: the 145th faded frame resets the voice.
    voice.begin_fade_out();
    EXPECT_TRUE(voice.cut_off());
    // The fade is rendered in pieces that end on its edges: 144 frames after which the voice still
    // sounds, the single frame that finishes it, and 55 frames that must stay silent.
    std::vector<float> left(200, 0.0f), right(200, 0.0f);
    voice.render(std::span(left).first(144), std::span(right).first(144));
    EXPECT_TRUE(voice.sounding());
    voice.render(std::span(left).subspan(144, 1), std::span(right).subspan(144, 1));
    EXPECT_FALSE(voice.sounding());
    // The reset at the end of the fade clears rendered and puts the fade level back to 1, so a
    // later start is not heard at a faded level.
    EXPECT_FALSE(voice.rendered());
    EXPECT_EQ(voice.fade_level(), 1.0f);
    voice.render(std::span(left).subspan(145), std::span(right).subspan(145));
    for (std::size_t i = 145; i < 200; ++i) {
        ASSERT_EQ(left[i], 0.0f) << i;
    }
    // A released voice sounds until its envelope ends, then stops mid-block.
    voice.start(60, 0.0f, 1.0f);
    render_frames(voice, 480);
    voice.release();
    EXPECT_TRUE(voice.releasing());
    // One second is longer than the release of this patch, so the voice stops inside the block and
    // the rest of the buffer stays at 0.
    std::vector<float> tail(48000, 0.0f), tail_right(48000, 0.0f);
    voice.render(tail, tail_right);
    EXPECT_FALSE(voice.sounding());
    EXPECT_EQ(tail.back(), 0.0f);
    // An empty buffer renders nothing and leaves rendered as it was.
    voice.start(60, 0.0f, 1.0f);
    // The left buffer has 0 frames and the right one 48000. rendered has been false since the
    // voice stopped in the tail, and a start alone does not set it.
    voice.render({}, tail_right);
    EXPECT_FALSE(voice.rendered());
}

TEST(ModularVoice, NodeSeedsByVoiceAndSalt) {
    // The seeds are written out so that a change to the mixing shows here, since it would change
    // what a seeded node such as Noise starts with. Each argument on its own gives a different
    // seed.
    EXPECT_EQ(node_voice_seed(0, 0), 2654435769u);
    EXPECT_EQ(node_voice_seed(0, 1), 467448787u);
    EXPECT_EQ(node_voice_seed(1, 0), 1013904243u);
    EXPECT_EQ(node_voice_seed(1, 1), 3112515865u);
    // The noise node of voice 1 starts from its seed.
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Noise{}).seed_salt(1);
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{1});
    builder.return_node(NodeId{2});
    auto rig = make_voice_rig(builder, 48000.0f, 1);
    // Read before any start, so the seed is already set by building the voice, with voice index 1
    // and salt 1 as in the fourth value above.
    EXPECT_EQ(std::get<WhiteNoiseRuntime>(rig->voice->node(0).state).state, 3112515865u);
}

TEST(ModularVoice, GlideLawsAndLegato) {
    struct Case {
        const char* name;
        MonoSettings given;
        MonoSettings taken;
    };
    // A rate that its law cannot take replaces the whole setting, switches included, as the first
    // two rows show. Law 0 has its rates replaced by 24 and 36 but keeps its switches, and a valid
    // law 2 stays as it is.
    const Case cases[] = {
        {"law 1 rise 2e9", {1, 2e9f, 10.0f, {0, 1, 0, 1}}, {0, 24.0f, 36.0f, {1, 0, 1, 0}}},
        {"law 2 fall 0.005", {2, 10.0f, 0.005f, {0, 0, 0, 0}}, {0, 24.0f, 36.0f, {1, 0, 1, 0}}},
        {"law 0", {0, 5.0f, 7.0f, {0, 1, 0, 2}}, {0, 24.0f, 36.0f, {0, 1, 0, 2}}},
        {"law 2 kept", {2, 10.0f, 20.0f, {1, 0, 0, 0}}, {2, 10.0f, 20.0f, {1, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checked_glide_law(c.given), c.taken);
    }
    // A legato glide from 440 to 880 Hz at 24 semitones per second settles
    // after 24000 lanes at 48 kHz.
    auto rig = make_voice_rig(make_saw_builder({1, 24.0f, 24.0f, {1, 0, 0, 0}}));
    ModularVoice& voice = *rig->voice;
    HeldNote first;
    first.key = 69;
    first.velocity = 1.0f;
    voice.lifecycle_event(first, 0);
    render_frames(voice, 10);
    // current is in semitones from key 69: 0 for this note and 12 for key 81. The first note has
    // nothing to glide from and is in place at once.
    EXPECT_EQ(voice.glide()->current, 0.0);
    HeldNote second = first;
    second.key = 81;
    voice.lifecycle_event(second, lifecycle_legato | lifecycle_overlapping);
    // 12 semitones at 24 per second take half a second, which is 24000 lanes. After 23999 the
    // glide is one step of 0.0005 short, within the 1e-3 allowed.
    render_frames(voice, 23999);
    EXPECT_LT(voice.glide()->current, 12.0);
    EXPECT_NEAR(voice.glide()->current, 12.0, 1e-3);
    render_frames(voice, 1);
    // The last step must land on 12 exactly and not on a rounded sum of steps.
    EXPECT_EQ(voice.glide()->current, 12.0);
    // Without the glide bit and with glide on overlapping notes only it jumps.
    auto jumping = make_voice_rig(make_saw_builder({1, 24.0f, 24.0f, {1, 0, 1, 0}}));
    // The third switch is on in this patch, and the second note carries the legato flag but not
    // the overlapping one, so one frame is enough to reach 12.
    jumping->voice->lifecycle_event(first, 0);
    jumping->voice->lifecycle_event(second, lifecycle_legato);
    render_frames(*jumping->voice, 1);
    EXPECT_EQ(jumping->voice->glide()->current, 12.0);
}

TEST(ModularVoice, NoteStartActionsAndControlWrites) {
    // "Restart phase on note": 0.4 keeps the phase, 0.5 restarts it at
    // "Note start phase", -0.25 wrapping to 0.75.
    struct Case {
        const char* name;
        double restart;
        double phase;
        float expected;  // NaN: the phase the oscillator had
    };
    const Case cases[] = {{"switch off", 0.4, 0.5, nan_value}, {"switch on", 0.5, 0.5, 0.5f},
                          {"wrapped", 1.0, -0.25, 0.75f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModularGraphBuilder builder = make_saw_builder();
        auto rig = make_voice_rig(builder);
        // The phase is read straight from the oscillator's state, because the action of a note
        // shows there before anything is rendered.
        const auto phase_of = [&] { return std::get<OscillatorRuntime>(rig->voice->node(0).state).oscillator.phase; };
        // Control 6 is the restart switch and control 5 the start phase. Both are written before
        // the first start.
        rig->voice->set_control_value(0, 6, static_cast<float>(c.restart));
        rig->voice->set_control_value(0, 5, static_cast<float>(c.phase));
        rig->voice->start(60, 0.0f, 1.0f);
        // An odd number of frames moves the phase away from where the note began, so that a kept
        // phase and a restarted one can be told apart.
        render_frames(*rig->voice, 37);
        const float before = phase_of();
        // A retrigger while sounding reads the row targets, not the smoothed values.
        rig->voice->start(62, 0.0f, 1.0f);
        // No frame is rendered after the second start, so the start itself must place the phase.
        // For the row with NaN the phase read just before has to come through unchanged.
        EXPECT_EQ(phase_of(), std::isnan(c.expected) ? before : c.expected);
    }
    // A NaN write changes no target but marks the smoother active.
    auto rig = make_voice_rig(make_saw_builder());
    // A reference into the voice, so the checks below see each write as it lands.
    const NodeControlStorage& controls = rig->voice->node(0).controls;
    rig->voice->start(60, 0.0f, 1.0f);
    // A tenth of a second lets the smoothers arrive, and a settled smoother has its bit in
    // active_low cleared.
    render_frames(*rig->voice, 4800);
    ASSERT_EQ(controls.active_low, 0u);
    rig->voice->set_control_value(0, 3, nan_value);
    EXPECT_EQ(controls.rows32[3].target, 0.5f);
    // One bit per control row: after the write only bit 3, the Level row, is set.
    EXPECT_EQ(controls.active_low, std::uint64_t{1} << 3);
    // The literal without an f is a double and so asks for a 64-bit write, which a node with
    // 32-bit controls answers by stopping the program.
    EXPECT_DEATH(rig->voice->set_control_value(0, 3, 0.5), "Binary32 variant");
}

// A checkpoint copy between twins that disagree on a law bound by the
// program stops with the text that names that law: the storage kinds that
// stand for a precision or law of their node, an oscillator's numerics, an
// Lfo's phase law, a utility kind and the parameter domain.
void copy_spoiled_twin(std::size_t node, const std::function<void(NodeStorage&)>& spoil) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .value("Level", 0.5)
        .fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::Lfo{});
    builder.add_node(NodeId{3}, kind::Vca{}).connect(0, NodeId{1}).connect(1, NodeId{2});
    builder.add_node(NodeId{4}, kind::Output{}).connect(0, NodeId{3}).connect(1, NodeId{3});
    builder.return_node(NodeId{4});
    auto graph = builder.build();
    // When this fails the function returns early, nothing dies, and the EXPECT_DEATH around the
    // call reports it.
    ASSERT_TRUE(graph.has_value());
    auto plan = plan_modular_storage(**graph, 2, false, 48000.0f);
    ASSERT_TRUE(plan.has_value());
    const NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
    const PreparedNodeResources prepared = prepare_node_resources(resources, plan->resources);
    // Both storages come from one plan and one set of prepared resources and are built with voice
    // indices 0 and 1. Their laws agree until spoil changes the twin, so the copy can only stop on
    // what spoil did.
    ModularVoiceStorage live = build_voice_storage(*graph, plan->voices, prepared, 0);
    ModularVoiceStorage twin = build_voice_storage(*graph, plan->voices, prepared, 1);
    spoil(twin.nodes.at(node));
    (void)copy_node_checkpoint_state(twin, live);
}

TEST(ModularVoiceDeathTest, CheckpointMismatchesNameTheirLaw) {
    // This style runs the test binary again for each death check instead of only forking, so the
    // child starts as a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string prefix = "internal error: entered unreachable code: checkpoint ";
    struct Row {
        const char* text;
        std::size_t node;
        std::function<void(NodeStorage&)> spoil;
    };
    // Node 0 is the saw, 1 the Lfo and 2 the Vca. The first five rows change only the storage tag
    // and leave the state alone, and the tag decides which text the copy stops with. The numerics
    // row does the opposite: it swaps the state under an unchanged tag.
    const Row rows[] = {
        {"node kind", 1, [](NodeStorage& n) { n.kind = NodeStorageKind::Svf; }},
        {"native FM law", 0, [](NodeStorage& n) { n.kind = NodeStorageKind::NativeFm; }},
        {"filter law", 0, [](NodeStorage& n) { n.kind = NodeStorageKind::NativeWideLadder; }},
        {"function law", 0, [](NodeStorage& n) { n.kind = NodeStorageKind::NativeFunction; }},
        {"signal precision", 0, [](NodeStorage& n) { n.kind = NodeStorageKind::WideValue; }},
        {"parameter domain", 0, [](NodeStorage& n) {
             // The flag is set together with an array of the same length as values, so the twin
             // looks like a complete wide storage and the copy must stop on the domain itself.
             n.controls.has_wide_values = true;
             n.controls.wide_values.assign(n.controls.values.size(), 0.0);
         }},
        {"oscillator numerics", 0, [](NodeStorage& n) { n.state = ShapeOscillatorRuntime{}; }},
        {"LFO phase law", 1, [](NodeStorage& n) { std::get<LfoRuntime>(n.state).lfo_law = 1; }},
        {"utility kind", 2, [](NodeStorage& n) { std::get<UtilityRuntime>(n.state).kind = UtilityKind::Mixer; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The text is looked for as a pattern in the child's error output, so the prefix and the
        // row's law must appear there together.
        EXPECT_DEATH(copy_spoiled_twin(row.node, row.spoil), prefix + row.text);
    }
}

TEST(ModularVoice, EnvelopeNodeGateAndNote) {
    // An unconnected gate starts at every note; a connected one (here held
    // at 0) is not started by a note.
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Envelope{})
        .value("Attack", 0.5)
        .value("Sustain", 0.5)
        .fallback(0, InputFallback::Gate);
    builder.add_node(NodeId{2}, kind::Constant{}).value("Value", 0.5);
    // Scaled by 0, the constant holds this gate at 0 through a real connection. The envelope has
    // to stay at rest although the voice's own note gate is on.
    builder.add_node(NodeId{3}, kind::Envelope{}).connect(0, NodeId{2}, 0, 0.0);
    builder.add_node(NodeId{4}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{3});
    builder.return_node(NodeId{4});
    auto rig = make_voice_rig(builder);
    ModularVoice& voice = *rig->voice;
    voice.start(60, 0.0f, 1.0f);
    // One millisecond at 48 kHz, enough for the short attack to carry the first envelope past 0.9.
    render_frames(voice, 48);
    EXPECT_GT(voice.read_node_output(0, 0).value, 0.9f);
    EXPECT_EQ(voice.read_node_output(2, 0).value, 0.0f);
    // Writing sustain reconfigures the law at once from the new target.
    voice.set_control_value(0, 2, 0.25f);
    // Control 2 is Sustain. The adapter's own copy has to change before another frame is rendered.
    EXPECT_EQ(std::get<EnvelopeAdapter>(voice.node(0).state).controls[2], 0.25f);
    // A full second with the note still held gives the envelope time to settle on the new sustain.
    render_frames(voice, 48000);
    EXPECT_NEAR(voice.read_node_output(0, 0).value, 0.25f, 1e-3f);
    // A gate at exactly 0.5 counts as on.
    ModularGraphBuilder gated;
    gated.add_node(NodeId{1}, kind::Constant{}).value("Value", 0.5);
    gated.add_node(NodeId{2}, kind::Envelope{}).connect(0, NodeId{1});
    gated.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{2}).connect(1, NodeId{2});
    gated.return_node(NodeId{3});
    auto gate_rig = make_voice_rig(gated);
    gate_rig->voice->start(60, 0.0f, 1.0f);
    render_frames(*gate_rig->voice, 480);
    // The envelope can only be above 0.5 if the constant 0.5 opened its gate; a comparison that
    // needs more than 0.5 would leave it at 0.
    EXPECT_GT(gate_rig->voice->read_node_output(1, 0).value, 0.5f);
    gate_rig->voice->reset();
    // The reset puts the law back to Idle even though the gate input is still held by the
    // constant.
    EXPECT_EQ(std::get<EnvelopeAdapter>(gate_rig->voice->node(1).state).law.stage(), EnvelopeStage::Idle);
}

// The instrument built by the factory from a shared graph.
std::unique_ptr<SynthInstrument> make_modular_fixture(const ModularGraphBuilder& builder, std::uint64_t polyphony,
                                                      const dsp_core::SynthesisMemoryBudget* budget = nullptr) {
    auto shared = builder.build();
    EXPECT_TRUE(shared.has_value());
    // The spec owns a strong clone of the shared graph, so the local handle can go at the end of
    // the function.
    InstrumentSpec description{ModularSpec{polyphony, std::make_shared<const SharedModularGraph>(shared->clone_strong())}};
    auto built = make_instrument(description, budget, false, 48000.0f);
    EXPECT_TRUE(built.has_value());
    // A refused build becomes null here, and the callers assert on the pointer before they use it.
    return built ? std::move(*built) : nullptr;
}

// The factory wraps the modular instrument in a NoteHoldInstrument, so two casts are needed. They
// are casts of references: another type throws std::bad_cast and does not give null.
ModularInstrument& modular_of(SynthInstrument& instrument) {
    return dynamic_cast<ModularInstrument&>(dynamic_cast<NoteHoldInstrument&>(instrument).inner());
}

TEST(ModularInstrument, NotesControlsLatencyAndTransport) {
    auto instrument = make_modular_fixture(make_saw_builder(), 4);
    ASSERT_TRUE(instrument);
    ModularInstrument& modular = modular_of(*instrument);
    EXPECT_EQ(modular.voice_count(), 4u);
    EXPECT_TRUE(instrument->is_idle());
    // A key above 127 is taken as 127, which is the key to ask for and to release afterwards.
    instrument->note_on(200, 0.0f, 1.0f);
    EXPECT_TRUE(instrument->key_is_active(127));
    EXPECT_EQ(instrument->active_voice_count(), 1u);
    // 0.003 x 127 is about 0.4, less than half a step of a velocity byte.
    instrument->note_on(127, 0.0f, 0.003f);  // a zero velocity byte releases
    EXPECT_TRUE(modular.voice(0).releasing());
    // A voice in its release still counts as active.
    EXPECT_EQ(instrument->active_voice_count(), 1u);
    // Buffers of 100 and 64 frames render 64.
    std::vector<float> left(100, 0.0f), right(64, 0.0f);
    instrument->note_on(60, 0.0f, 1.0f);
    instrument->render(left, right);
    EXPECT_NE(left[63], 0.0f);
    EXPECT_EQ(left[64], 0.0f);
    // The transport moves by the 64 frames that were rendered, not by the 100 of the longer
    // buffer.
    EXPECT_EQ(modular.transport().frames, 64u);
    // NaN turns to 0, and the values after the first are held to the range 0 to 1, so 500 becomes
    // 1 and -3 becomes 0.
    EXPECT_TRUE(instrument->set_performance_controls({nan_value, 500.0f, -3.0f, 0.25f}));
    EXPECT_EQ(modular.controls(), (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.25f}));
    EXPECT_TRUE(instrument->set_performance_controls({500.0f, 0, 0, 0}));
    // The first value has a wider range of its own: 500 is held to 120.
    EXPECT_EQ(modular.controls()[0], 120.0f);
    // Identified notes.
    IdentifiedNote note;
    note.note_id = 7;
    note.key = 64;
    note.velocity = 0.8f;
    EXPECT_TRUE(instrument->identified_note_event(TrackMessage::identified_start(note)));
    EXPECT_TRUE(instrument->identified_note_active(7));
    // The release goes by the note id alone, with neither key nor velocity.
    EXPECT_TRUE(instrument->identified_note_event(TrackMessage::identified_release(7)));
    // Transport: another rate folds its frames into beats; NaN and zero
    // rates drop the frames and keep the beats.
    MusicalClock clock;
    clock.frames = 44100;
    clock.beats = 1.0;
    clock.sample_rate = 44100.0;
    // 44100 frames at 44100 Hz are one second, or 2 beats at 120 per minute; with the clock's own
    // 1.0 that makes 3. The instrument keeps its rate of 48000, so frames counted at another rate
    // are turned into beats and the frame count starts at 0.
    instrument->set_musical_clock(clock);
    EXPECT_EQ(modular.transport().frames, 0u);
    EXPECT_DOUBLE_EQ(modular.transport().beats, 3.0);
    EXPECT_EQ(modular.transport().sample_rate, 48000.0);
    for (const double rate : {std::numeric_limits<double>::quiet_NaN(), 0.0}) {
        clock.sample_rate = rate;
        instrument->set_musical_clock(clock);
        EXPECT_EQ(modular.transport().frames, 0u);
        EXPECT_EQ(modular.transport().beats, 1.0);
        EXPECT_EQ(modular.transport().sample_rate, 48000.0);
    }
    clock.sample_rate = 48000.0;
    clock.tempo = std::numeric_limits<double>::infinity();
    instrument->set_musical_clock(clock);
    // A tempo that is not finite is replaced by 120 and not passed on to the transport.
    EXPECT_EQ(modular.transport().tempo, 120.0);
    EXPECT_EQ(instrument->latency_samples(), 0.0f);
    instrument->all_sound_off();
    std::vector<float> quiet(1000, 0.0f), quiet_right(1000, 0.0f);
    // The fade of a cut voice ends with its 145th frame, so 1000 frames leave the instrument idle.
    instrument->render(quiet, quiet_right);
    EXPECT_TRUE(instrument->is_idle());

    // Each tuple holds the oversampling code, the graph's transport latency and the latency to
    // report. Neither instrument has played a note, so the value must be known from the build
    // alone.
    for (const auto& [code, metadata, latency] : {std::tuple{1, 0, 19.0f}, std::tuple{2, 64, 25.0f}}) {
        SCOPED_TRACE(code);
        auto oversampled = make_modular_fixture(
            make_saw_builder().oversampling(static_cast<std::uint8_t>(code)).transport_latency(metadata), 1);
        ASSERT_TRUE(oversampled);
        EXPECT_EQ(oversampled->latency_samples(), latency);
    }
}

TEST(ModularInstrument, UnmappedKeysMonoAndBudget) {
    auto shared = make_saw_builder().build_graph();
    ASSERT_TRUE(shared.has_value());
    ValidatedModularGraph graph = *shared;
    // A table entry of 0 leaves key 61 without a pitch. The edit is made on the plain graph, and
    // share then has to accept it.
    graph.key_table[61] = 0.0;
    auto unmapped = SharedModularGraph::share(graph);
    ASSERT_TRUE(unmapped.has_value());
    InstrumentSpec description{ModularSpec{2, std::make_shared<const SharedModularGraph>(unmapped->clone_strong())}};
    auto built = make_instrument(description, nullptr, false, 48000.0f);
    ASSERT_TRUE(built.has_value());
    SynthInstrument& instrument = **built;
    instrument.note_on(61, 0.0f, 1.0f);
    EXPECT_EQ(instrument.active_voice_count(), 0u);
    IdentifiedNote note;
    note.key = 61;
    note.velocity = 1.0f;
    // The caller is told by the return value that the unmapped key started no note.
    EXPECT_FALSE(instrument.identified_note_event(TrackMessage::identified_start(note)));

    // A mono patch under polyphony 4 plays one note at a time.
    auto mono = make_modular_fixture(make_saw_builder({0, 0.0f, 0.0f, {1, 0, 1, 0}}), 4);
    ASSERT_TRUE(mono);
    EXPECT_TRUE(modular_of(*mono).mono());
    mono->note_on(57, 0.0f, 1.0f);
    // The newer key takes over the one voice while 57 is still held, so letting 64 go brings 57
    // back.
    mono->note_on(64, 0.0f, 1.0f);
    EXPECT_EQ(mono->active_voice_count(), 1u);
    EXPECT_TRUE(mono->key_is_active(64));
    EXPECT_FALSE(mono->key_is_active(57));
    mono->note_off(64);
    EXPECT_TRUE(mono->key_is_active(57));

    // The budget admits the plan's total; one byte short is LimitExceeded
    // and changes nothing.
    const auto plan = plan_modular_storage(**make_saw_builder().build(), 2, false, 48000.0f);
    ASSERT_TRUE(plan.has_value());
    // The spare allocations leave the byte limit as the one that refuses the build.
    const dsp_core::SynthesisMemoryBudget tight(
        dsp_core::ResourceLimits{plan->total.bytes - 1, plan->total.allocations + 10});
    const auto before = tight.reserved();
    auto refused = make_instrument(InstrumentSpec{ModularSpec{2, std::make_shared<const SharedModularGraph>(
                                                                    make_saw_builder().build()->clone_strong())}},
                                   &tight, false, 48000.0f);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<PreparationError::LimitExceeded>(refused.error().value));
    EXPECT_EQ(tight.reserved(), before);
    const dsp_core::SynthesisMemoryBudget exact(dsp_core::ResourceLimits{plan->total.bytes, plan->total.allocations});
    {
        // The inner block ends the instrument's life before the last check, which expects its
        // whole reservation to be returned.
        auto admitted = make_modular_fixture(make_saw_builder(), 2, &exact);
        ASSERT_TRUE(admitted);
        EXPECT_EQ(exact.reserved(), plan->total);
    }
    EXPECT_EQ(exact.reserved(), (dsp_core::StorageSize{}));
}

TEST(ModularInstrument, NothingAllocatesAfterTheBuild) {
    for (const bool mono : {false, true}) {
        SCOPED_TRACE(mono);
        // The second run uses a gliding mono patch, so that the mono bank and its glide are held
        // to the same rule as the voice pool.
        ModularGraphBuilder builder = make_saw_builder(mono ? MonoSettings{1, 48.0f, 48.0f, {1, 0, 0, 0}} : MonoSettings{});
        builder.oversampling(1);
        builder.add_node(NodeId{3}, kind::Envelope{}).fallback(0, InputFallback::Gate);
        auto instrument = make_modular_fixture(builder, 4);
        ASSERT_TRUE(instrument);
        std::vector<float> left(16, 0.0f), right(16, 0.0f);
        // The names and the parameter key are looked up ahead of the scope, so that whatever the
        // lookup allocates is not counted.
        const auto names = node_parameter_names(kind::Oscillator{OscillatorShape::Saw});
        const auto level = std::find_if(names.begin(), names.end(), [](const auto& d) { return d.label == "Level"; });
        ASSERT_NE(level, names.end());
        const ParameterKey level_key = ParameterKey::make(NodeId{1}, level->id, 0);
        const auto update = [&](const HostUpdate& u) { instrument->handle_event(InstrumentEvent{ModularEvent::of(u)}); };
        // Nothing may allocate from here on. The buffers, the key and the update function
        // therefore exist already and are reused in all rounds.
        const test_support::AllocationScope scope;
        for (int i = 0; i < 1000; ++i) {
            // Keys run over two octaves, 48 to 71, and only one note in three gets a note off, so
            // with four voices new notes soon meet voices that are in use.
            const auto key = static_cast<std::uint8_t>(48 + i % 24);
            instrument->note_on(key, 0.0f, 0.8f);
            instrument->set_performance_controls({static_cast<float>(i % 5), 0.5f, 0.0f, 0.25f});
            const float step = static_cast<float>(i % 7) / 7.0f;
            update(HostUpdate{SetParameter32{step, level_key}});
            update(HostUpdate{SetEnvelope{HostEnvelope{1.0f + step, 20.0f, step, 30.0f, 1.0f, 0.5f}}});
            update(HostUpdate{SetCommonParameter{static_cast<double>(i % 3), 16}});
            update(HostUpdate{SetCommonParameter{static_cast<double>(i % 2 + 1), 11}});
            instrument->render(left, right);
            if (i % 3 == 0) instrument->note_off(key);
            // Cuts everything at i = 0, 97, 194 and so on, so that fades and starts after a cut
            // are part of the run.
            if (i % 97 == 0) instrument->all_sound_off();
        }
        instrument->reset();
        EXPECT_EQ(scope.counts().allocations, 0u);
    }
}

TEST(ModularInstrument, SawPeaksAtBothKeys) {
    auto instrument = make_modular_fixture(make_saw_builder(), 4);
    ASSERT_TRUE(instrument);
    instrument->note_on(57, 0.0f, 1.0f);
    instrument->note_on(64, 0.0f, 1.0f);
    std::vector<float> left(48000, 0.0f), right(48000, 0.0f);
    // 48000 frames are 187 blocks of 256 and one of 128, so the last block has to be shorter.
    for (std::size_t at = 0; at < left.size(); at += 256) {
        const std::size_t n = std::min<std::size_t>(256, left.size() - at);
        instrument->render(std::span(left).subspan(at, n), std::span(right).subspan(at, n));
    }
    // One bin of a Fourier sum at the given frequency, returned as a magnitude. The first 4800
    // frames are left out so that the attack does not blur the peaks.
    const auto power = [&](double hz) {
        std::complex<double> sum{};
        for (std::size_t i = 4800; i < left.size(); ++i) {
            sum += static_cast<double>(left[i]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * i / 48000.0);
        }
        return std::abs(sum);
    };
    // Keys 57 and 64 sound at 220 and about 329.63 Hz. 275 Hz lies between them and is a harmonic
    // of neither, so it serves as the floor to compare with.
    const double a = power(220.0);
    const double e = power(329.6276);
    EXPECT_GT(a, 100.0 * power(275.0));
    EXPECT_GT(e, 100.0 * power(275.0));
    // One oscillator feeds both inputs of the output node, so the channels match exactly.
    EXPECT_EQ(left, right);
}

// What a voice costs under a budget is what the plan counts for it: its
// node storages and arrays, its output return (the plain pair's filters at
// every oversampling code) and its record in the pool or the mono bank's
// box. Instruments of one and of three voices, and a mono one, differ in
// what their builds allocate by exactly the differences of their plans.
TEST(ModularInstrument, EachVoiceSpendsWhatThePlanCounts) {
    struct Spending {
        dsp_core::StorageSize planned;
        dsp_core::StorageSize spent;
    };
    // The limits, 2^30 bytes and 2^20 allocations, are there for the accounting and are meant to
    // be far above what these small patches need.
    const dsp_core::SynthesisMemoryBudget budget(dsp_core::ResourceLimits{1u << 30, 1u << 20});
    // The build's allocations without those of the plan it makes for itself.
    const auto spend = [&](const SharedModularGraph& shared, std::uint32_t voices) {
        const auto plan = plan_modular_storage(*shared, voices, false, 48000.0f);
        EXPECT_TRUE(plan.has_value());
        // The build makes a plan of its own, and a plan does not count the allocations of
        // planning. Running the same planning alone gives the amount to take off.
        const test_support::AllocationCounts planning = [&] {
            const test_support::AllocationScope scope;
            (void)plan_modular_storage(*shared, voices, false, 48000.0f);
            return scope.counts();
        }();
        const test_support::AllocationScope scope;
        auto built = ModularInstrument::build(shared, voices, 48000.0f, &budget);
        EXPECT_TRUE(built.has_value());
        const auto counts = scope.counts();
        return Spending{plan->total, {counts.bytes - planning.bytes, counts.allocations - planning.allocations}};
    };
    // Taking differences cancels the costs that do not depend on the voices, such as the
    // instrument's own box, so only what the voices add is compared.
    const auto expect_same_difference = [](const Spending& a, const Spending& b) {
        EXPECT_EQ(b.spent.bytes - a.spent.bytes, b.planned.bytes - a.planned.bytes);
        EXPECT_EQ(b.spent.allocations - a.spent.allocations, b.planned.allocations - a.planned.allocations);
    };
    for (const std::uint8_t code : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(code));
        const auto make = [&](MonoSettings mode) {
            ModularGraphBuilder builder = make_saw_builder(mode);
            builder.oversampling(code);
            builder.add_node(NodeId{3}, kind::Envelope{}).fallback(0, InputFallback::Gate);
            auto shared = builder.build();
            EXPECT_TRUE(shared.has_value());
            return std::move(*shared);
        };
        const SharedModularGraph poly = make(MonoSettings{});
        const SharedModularGraph mono = make(MonoSettings{1, 48.0f, 48.0f, {1, 0, 0, 0}});
        const Spending one = spend(poly, 1);
        expect_same_difference(one, spend(poly, 3));
        // Both builds have one voice, so this difference is what the mono bank and its glide cost
        // against the pool.
        expect_same_difference(one, spend(mono, 1));

        // One voice alone allocates its storages and its return.
        const auto plan = plan_modular_storage(*poly, 3, false, 48000.0f);
        ASSERT_TRUE(plan.has_value());
        // The plan is for three voices, yet its voice and voice_return sizes are for one, which is
        // what a single voice must match. The resources are prepared ahead of the scope, so they
        // do not enter the count.
        const NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
        const PreparedNodeResources prepared = prepare_node_resources(resources, plan->resources);
        const test_support::AllocationScope scope;
        const ModularVoice voice(poly, plan->voices, prepared, 0);
        EXPECT_EQ(scope.counts().bytes, plan->voices.voice.bytes + plan->voices.voice_return.bytes);
        EXPECT_EQ(scope.counts().allocations, plan->voices.voice.allocations + plan->voices.voice_return.allocations);
    }
}

// A sample for the granular rows: a short ramp.
ModularSample budget_ramp_sample() {
    auto recording = std::make_shared<SampleFrames>();
    recording->sample_rate = 48000;
    for (int i = 0; i < 2048; ++i) {
        // Left repeats every 64 frames and right every 48, so the two channels differ.
        recording->left.push_back(static_cast<float>(i % 64) / 64.0f);
        recording->right.push_back(static_cast<float>(i % 48) / 48.0f);
    }
    return ModularSample{SampleId{1}, PreparedSample::make(recording, {}, false), 440.0};
}

// The saw with an envelope, and what a row of the budget table adds: grain
// windows (their own, or one shared by equal geometries) or macros routed
// to parameters.
struct BudgetPatch {
    const char* name;
    std::uint32_t granular = 0;  // Granular nodes of one geometry: one window
    bool second_geometry = false;  // one more Granular node with a window of its own
    bool macros = false;
    bool staged = false;  // the staged storage admitted after the build
    // Compared as text with the names of the modes. A name that no mode has, such as "none", keeps
    // the row from being played at all.
    const char* played = nullptr;  // the bank that plays the rounds after the build (none: every bank)
    bool bank_template = false;  // a bank's template: its prepared plan is part of the plan
    bool moment = false;  // a Moment20 wavetable source: its template, kernels and eager staged storage
    bool reconstructed = false;  // an FM operator with a reconstructed source: tables and return kernels
};

SharedModularGraph budget_patch(const BudgetPatch& patch, MonoSettings mode, std::uint8_t code) {
    ModularGraphBuilder builder = make_saw_builder(mode);
    builder.oversampling(code);
    builder.add_node(NodeId{3}, kind::Envelope{}).fallback(0, InputFallback::Gate);
    // Ids from 10 on keep the granular nodes clear of the ids 1 to 3 of the saw, the output and
    // the envelope. In the node list they follow directly, from index 3.
    const std::uint32_t grains = patch.granular + (patch.second_geometry ? 1 : 0);
    if (grains > 0) {
        builder.sample(budget_ramp_sample());
    }
    for (std::uint32_t i = 0; i < grains; ++i) {
        // The grain duration sets the window's geometry here: nodes with 20 can share one window,
        // and the extra node with 35 needs its own.
        const double duration = i < patch.granular ? 20.0 : 35.0;
        builder.add_node(NodeId{10 + i}, kind::Granular{SampleId{1}, 4}).value("Grain duration", duration);
    }
    if (patch.reconstructed) {
        builder.add_node(NodeId{20}, kind::FmOperator{})
            .laws({.source = SourceLaw::Reconstructed20})
            .fallback(0, InputFallback::Frequency);
    }
    if (patch.macros) {
        builder.macro(7, 0, 0.25f).macro(9, 3, 0.5f).macro(11, 1, 0.0f);
    }
    // Static, so the bank is built on the first call and shared by the graphs of later calls. The
    // template and the wavetable source use the same one.
    static const auto bank = wavetable::testing::build_test_bank(
        {{{{0.25, 0.0}, {0.0, 0.125}, {0.0625, 0.0}, {0.0, 0.03125}}}, {4, 2}, {32, 32}, {}});
    if (patch.bank_template) {
        builder.add_template(WavetableTemplate{2, bank});
    }
    if (patch.moment) {
        builder.wavetable({WavetableId{5}, bank});
        builder.add_node(NodeId{21}, kind::Wavetable{WavetableId{5}})
            .laws({.source = SourceLaw::Moment20})
            .fallback(0, InputFallback::Frequency);
    }
    // build_graph gives a graph that can still be edited, which the macro targets below need; they
    // go in before share checks the result.
    auto graph = builder.build_graph();
    EXPECT_TRUE(graph.has_value()) << to_string(graph.error());
    if (patch.macros) {
        // A parameter's column is its position in the node's list of names. Level has to be found,
        // as a position past the end would name no parameter.
        const auto level_column = [&](std::size_t node) {
            const auto names = node_parameter_names(graph->nodes[node].kind);
            const auto level = std::find_if(names.begin(), names.end(), [](const auto& d) { return d.label == "Level"; });
            EXPECT_NE(level, names.end());
            return static_cast<std::uint64_t>(level - names.begin());
        };
        // Two rows, one row, none.
        graph->macros[0].targets = {{0.5, 0, level_column(0)}, {0.25, 2, 0}};
        // A target row holds an amount, a node index and a parameter column. The amount may be
        // negative, and two macros may aim at the same parameter, here the level of the saw.
        graph->macros[1].targets = {{-0.25, 0, level_column(0)}};
    }
    auto shared = SharedModularGraph::share(std::move(*graph));
    EXPECT_TRUE(shared.has_value());
    return std::move(*shared);
}

// Taken member by member. b is a part of a that should not count, so none of its numbers may be
// larger than that of a.
test_support::AllocationCounts minus(const test_support::AllocationCounts& a, const test_support::AllocationCounts& b) {
    return {a.allocations - b.allocations, a.bytes - b.bytes, a.frees - b.frees};
}

// A whole build under a budget allocates exactly what its plan counts, to
// the byte and the allocation, besides the plan it keeps and the
// instrument's own box (the owner's allocation, outside the plan); the
// budget holds exactly the plan's total while the instrument lives, the
// instrument's own share being the plan's mutable share. Grain windows
// (shared ones at no cost), macro groups, the tables and return kernels
// of a reconstructed source and an admitted staged storage with its cold
// twin are counted like the rest. One byte or one
// allocation short is refused as LimitExceeded, the budget unchanged.
// Playing afterwards (notes, renders, host updates) allocates nothing.
TEST(ModularInstrument, ABuildUnderABudgetAllocatesExactlyThePlan) {
    struct Mode {
        const char* name;
        MonoSettings mode;
        std::uint32_t voices;
    };
    const Mode modes[] = {{"one voice", MonoSettings{}, 1},
                          {"three voices", MonoSettings{}, 3},
                          {"mono", MonoSettings{1, 48.0f, 48.0f, {1, 0, 0, 0}}, 1}};
    // Each row plays at code 0 on one bank (the saw on all three) to stay
    // cheap.
    const BudgetPatch patches[] = {
        {"saw and envelope"},
        {"a granular node", 1, false, false, false, "three voices"},
        {"two granular nodes sharing a window, a third with its own", 2, true, false, false, "mono"},
        {"macros", 0, false, true, false, "mono"},
        {"staged storage with grains and macros", 2, false, true, true, "one voice"},
        {"a bank's template", 0, false, false, false, "one voice", true},
        // Its rendering (checked frames only) allocates nothing either: the
        // Moment20 instrument tests play it.
        {"a Moment20 wavetable source", 0, false, false, false, "none", false, true},
        {"a reconstructed FM operator", 0, false, false, false, "three voices", false, false, true}};
    const auto names = node_parameter_names(kind::Oscillator{OscillatorShape::Saw});
    const auto level = std::find_if(names.begin(), names.end(), [](const auto& d) { return d.label == "Level"; });
    ASSERT_NE(level, names.end());
    const ParameterKey level_key = ParameterKey::make(NodeId{1}, level->id, 0);
    for (const std::uint8_t code : {0, 1, 2}) {
        for (const BudgetPatch& patch : patches) {
            for (const Mode& m : modes) {
                SCOPED_TRACE(testing::Message() << patch.name << ", " << m.name << " at code " << static_cast<int>(code));
                const SharedModularGraph shared = budget_patch(patch, m.mode, code);
                const auto plan = plan_modular_storage(*shared, m.voices, false, 48000.0f);
                ASSERT_TRUE(plan.has_value());
                if (patch.granular > 0) {  // nodes 10 and on follow the saw, the output and the envelope
                    using Kind = GrainResourceRow::Kind;
                    // Window rows are found by node index. The first granular node owns a window,
                    // the second with equal geometry is marked as shared, and the one with the
                    // longer grain owns a window again.
                    ASSERT_EQ(plan->resources.windows.at(3).kind, Kind::Window);
                    if (patch.granular > 1) {
                        ASSERT_EQ(plan->resources.windows.at(4).kind, Kind::Shared);
                    }
                    if (patch.second_geometry) {
                        ASSERT_EQ(plan->resources.windows.at(5).kind, Kind::Window);
                    }
                }
                // Measured for each combination, because what planning allocates can depend on the
                // graph and the number of voices.
                const test_support::AllocationCounts planning = [&] {
                    const test_support::AllocationScope scope;
                    (void)plan_modular_storage(*shared, m.voices, false, 48000.0f);
                    return scope.counts();
                }();
                const dsp_core::StorageSize total = plan->total;
                // Zero for the rows that admit no staged storage, so the sums below hold for both
                // kinds of row.
                const dsp_core::StorageSize staged = patch.staged ? plan->voices.staged : dsp_core::StorageSize{};

                // The first limit lacks one byte and the second one allocation, with the other
                // measure sufficient each time, so both are shown to be enforced.
                for (const dsp_core::ResourceLimits short_limits :
                     {dsp_core::ResourceLimits{total.bytes - 1, total.allocations},
                      dsp_core::ResourceLimits{total.bytes, total.allocations - 1}}) {
                    const dsp_core::SynthesisMemoryBudget tight(short_limits);
                    auto refused = ModularInstrument::build(shared, m.voices, 48000.0f, &tight);
                    ASSERT_FALSE(refused.has_value());
                    const auto* exceeded = std::get_if<PreparationError::LimitExceeded>(&refused.error().value);
                    ASSERT_NE(exceeded, nullptr);
                    // The error gives the whole need in both measures, whichever of the two was
                    // short, and the refused build leaves nothing reserved.
                    EXPECT_EQ(exceeded->required, total);
                    EXPECT_EQ(tight.reserved(), dsp_core::StorageSize{});
                }

                // Room for the build and, in the staged rows, for the admission that comes after
                // it out of the same budget.
                const dsp_core::SynthesisMemoryBudget exact(
                    dsp_core::ResourceLimits{total.bytes + staged.bytes, total.allocations + staged.allocations});
                // Declared outside the block so that the instrument outlives the counting scope
                // and can be played further down.
                std::unique_ptr<ModularInstrument> instrument;
                {
                    const test_support::AllocationScope scope;
                    auto built = ModularInstrument::build(shared, m.voices, 48000.0f, &exact);
                    ASSERT_TRUE(built.has_value());
                    instrument = std::move(*built);
                    const test_support::AllocationCounts spent = minus(scope.counts(), planning);
                    EXPECT_EQ(spent.bytes - sizeof(ModularInstrument), total.bytes);
                    EXPECT_EQ(spent.allocations - 1, total.allocations);
                }
                EXPECT_EQ(exact.reserved(), total);
                ASSERT_TRUE(instrument->reservation().has_value());
                // The budget as a whole holds the total, but the reservation kept by the
                // instrument is only the mutable share; the remainder is held apart from it.
                EXPECT_EQ(instrument->reservation()->size(), plan->mutable_share);

                if (patch.staged) {
                    // The admission plans once more, then spends exactly the
                    // staged size; a budget a byte or an allocation short
                    // refuses it and keeps what the build holds.
                    const auto voices = static_cast<std::uint32_t>(instrument->voice_count());
                    const test_support::AllocationCounts staging_plan = [&] {
                        const test_support::AllocationScope scope;
                        (void)plan_voice_storage(*shared, voices, shared->voice_mode, 48000.0f);
                        return scope.counts();
                    }();
                    for (const bool bytes_short : {true, false}) {
                        const dsp_core::SynthesisMemoryBudget tight(
                            {total.bytes + staged.bytes - (bytes_short ? 1 : 0),
                             total.allocations + staged.allocations - (bytes_short ? 0 : 1)});
                        // The build itself fits, as only the staged part is one unit short. The
                        // refusal can therefore come only from the admission.
                        auto other = ModularInstrument::build(shared, m.voices, 48000.0f, &tight);
                        ASSERT_TRUE(other.has_value());
                        const auto admitted = (*other)->try_ensure_staged_storage();
                        ASSERT_FALSE(admitted.has_value());
                        const auto* exceeded = std::get_if<PreparationError::LimitExceeded>(&admitted.error().value);
                        ASSERT_NE(exceeded, nullptr);
                        // The request names the staged size alone, since the build's total is
                        // already reserved.
                        EXPECT_EQ(exceeded->required, staged);
                        EXPECT_EQ(tight.reserved(), total);
                    }
                    const test_support::AllocationScope scope;
                    const auto admitted = instrument->try_ensure_staged_storage();
                    // Two things are asked: that the budget did not refuse, and that the bool
                    // inside is true, which a result without an error does not promise by itself.
                    ASSERT_TRUE(admitted.has_value() && *admitted);
                    const test_support::AllocationCounts spent = minus(scope.counts(), staging_plan);
                    EXPECT_EQ(spent.bytes, staged.bytes);
                    EXPECT_EQ(spent.allocations, staged.allocations);
                    EXPECT_EQ(exact.reserved(), (dsp_core::StorageSize{total.bytes + staged.bytes,
                                                                       total.allocations + staged.allocations}));
                    ASSERT_NE(instrument->staged_storage(), nullptr);
                }
                // Played at one code: NothingAllocatesAfterTheBuild plays at code 1.
                if (code == 0 && (patch.played == nullptr || std::string_view(patch.played) == m.name)) {
                    // The buffers and the update function are made before the scope opens, so the
                    // thousand rounds have nothing of the test's own to count.
                    std::vector<float> left(16, 0.0f), right(16, 0.0f);
                    const auto update = [&](const HostUpdate& u) {
                        instrument->handle_event(InstrumentEvent{ModularEvent::of(u)});
                    };
                    const test_support::AllocationScope scope;
                    for (int i = 0; i < 1000; ++i) {
                        const auto key = static_cast<std::uint8_t>(48 + i % 24);
                        instrument->note_on(key, 0.0f, 0.8f);
                        const float step = static_cast<float>(i % 7) / 7.0f;
                        update(HostUpdate{SetParameter32{step, level_key}});
                        update(HostUpdate{SetEnvelope{HostEnvelope{1.0f + step, 20.0f, step, 30.0f, 1.0f, 0.5f}}});
                        // Macro 7 is the one with two targets, and one of them is the level that
                        // the parameter update writes in the same round, so both ways of moving it
                        // are used together.
                        if (patch.macros) {
                            update(HostUpdate{SetMacro32{7, step}});
                        }
                        instrument->render(left, right);
                        if (i % 3 == 0) instrument->note_off(key);
                    }
                    instrument->all_sound_off();
                    instrument->reset();
                    EXPECT_EQ(scope.counts().allocations, 0u);
                }
                // This resets the pointer and destroys the instrument, unlike the
                // instrument->reset() above, which only starts its voices over. The budget must be
                // empty afterwards, an admitted staged storage included.
                instrument.reset();
                EXPECT_EQ(exact.reserved(), dsp_core::StorageSize{});
            }
        }
    }
}

}  // namespace
}  // namespace synth_core::modular
