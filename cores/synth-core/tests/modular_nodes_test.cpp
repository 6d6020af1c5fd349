// The control, noise, wide value and sample node families, driven node by
// node through their storage and the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "synth/modular/nodes/noise/noise_nodes.hpp"
#include "synth/modular/nodes/partials/partial_nodes.hpp"
#include "synth/modular/nodes/resources/node_resources.hpp"
#include "synth/modular/nodes/sample/sample_nodes.hpp"
#include "synth_core/compensated_phase.hpp"
#include "synth_core/prepared_sample.hpp"
#include "synth/modular/nodes/state/family_reset.hpp"
#include "synth/modular/nodes/state/family_rows.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// One node of the kind under test (id 2) beside a noise source (id 1) that
// its connected inputs read; the test hands the node its input values.
struct NodeRig {
    // The noise source is added first and the node under test second, so node() reads index 1.
    // Changing the add order in make_node_rig would make each test drive the noise source instead.
    ValidatedModularGraph graph;
    NodeStorageRecipe recipe;
    NodeStorage storage;
    // Kept beside the storage because twin() and family_node_reset need the same rate that the
    // recipe was compiled with.
    float rate = 48000.0f;
    std::vector<float> outputs;

    const GraphNode& node() const { return graph.nodes[1]; }
    // Runs one frame and returns a view of outputs, which the next tick of this rig overwrites. A
    // test that compares frames of one rig must copy the values out first, as the loops that push
    // into vectors do.
    std::span<const float> tick(std::span<const float> inputs) {
        binary32_node_dispatch(storage, inputs, PerformanceFrame{}, outputs);
        return outputs;
    }
    // Writes the value that the node reads on its next tick, past the builder and its checks, so a
    // test can store codes that are out of range, such as 7 for a capture mode. It leaves the
    // targets in rows32 alone; tests about note start set those separately. at() throws on a
    // column past the end.
    float& control(std::size_t column) { return storage.controls.values.at(column); }
    // Builds a fresh storage with the same arguments that make_node_rig used. It starts from the
    // initial state, not from where the live node stands; copy_node_storage_checkpoint carries
    // that over.
    NodeStorage twin() const { return persist_node_storage(node(), 1, recipe, rate); }
};

struct RigSettings {
    // Tests fill this struct by position, so the order of its fields matters: {{{"Note-start
    // seed", 99.0}}, {}, 0, 7} leaves step_flag at 0 and puts 7 in salt. A new field belongs at
    // the end.
    std::vector<std::pair<std::string, double>> values;
    // Input slots to mark as connected, each to the noise source. The samples that the node sees
    // there are still the ones the test hands to tick.
    std::vector<std::uint32_t> connected;
    std::uint8_t step_flag = 0;
    std::uint32_t salt = 0;
    float rate = 48000.0f;
    std::optional<ModularSample> sample = std::nullopt;
    SignalLaw signal = SignalLaw::Ordinary;
    std::optional<ModularSpectralBank> bank = std::nullopt;
};

NodeRig make_node_rig(const NodeKind& node_kind, const RigSettings& settings = {}) {
    // Goes from graph to recipe to storage in the order in which they depend on each other. The
    // checks are EXPECT because the ASSERT macros return without a value and cannot stand in a
    // function that returns a rig. The streamed graph.error() is evaluated just when the check
    // fails.
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Noise{});
    auto& draft = builder.add_node(NodeId{2}, node_kind);
    for (const auto& [label, value] : settings.values) {
        draft.value(label, value);
    }
    for (const std::uint32_t slot : settings.connected) {
        draft.connect(slot, NodeId{1});
    }
    NodeLaws laws;
    laws.signal = settings.signal;
    draft.step_flag(settings.step_flag).seed_salt(settings.salt).laws(laws);
    if (settings.sample) builder.sample(*settings.sample);
    if (settings.bank) builder.spectral_bank(*settings.bank);
    // The wide value signal law renders only on the wide path.
    builder.return_node(NodeId{1}).wide_carrier(settings.signal == SignalLaw::WideValue);
    auto graph = builder.build_graph();
    EXPECT_TRUE(graph.has_value()) << to_string(graph.error());
    NodeRig rig{std::move(*graph), {}, {}, settings.rate, {}};
    // The recipe is compiled from rig.node() since the local graph was moved into the rig two
    // lines above. Recipe and storage must use the same node and the same rate.
    auto recipe = compile_node_storage(rig.node(), false, settings.rate);
    EXPECT_TRUE(recipe.has_value());
    rig.recipe = *recipe;
    rig.storage = persist_node_storage(rig.node(), 1, rig.recipe, settings.rate);
    rig.outputs.assign(rig.node().outputs.count, 0.0f);
    return rig;
}

}  // namespace

// ----- Control nodes ------------------------------------------------------

TEST(ModularControlNodes, StepSequencerRunGateAndClocks) {
    const RigSettings four{{{"Steps", 4}}, {}};
    auto with_offsets = [](NodeRig& rig) {
        // Column 3 + k holds the pitch offset of step k. Offsets 1 to 4 make output 0 name the
        // playing step: 1 is step 0, 4 is step 3.
        for (int k = 0; k < 4; ++k) rig.control(3 + k) = static_cast<float>(k + 1);
    };
    {
        SCOPED_TRACE("run low never advances");
        NodeRig rig = make_node_rig(kind::StepSequencer{}, four);
        with_offsets(rig);
        // Input 0 is the clock and input 1 the run gate, here held low. 30000 frames are two and a
        // half steps of the internal 4 Hz clock (12000 frames each), and the clock input toggles
        // each frame, so an advance from either source would show.
        for (int i = 0; i < 30000; ++i) {
            const float in[2] = {i % 2 == 0 ? 1.0f : 0.0f, 0.0f};
            const auto out = rig.tick(in);
            ASSERT_EQ(out[0], 1.0f);
            ASSERT_EQ(out[1], 0.0f);
        }
    }
    {
        SCOPED_TRACE("step flag: the first edge plays step 0, the second step 1");
        RigSettings clocked = four;
        clocked.step_flag = 1;
        NodeRig rig = make_node_rig(kind::StepSequencer{}, clocked);
        with_offsets(rig);
        // Pairs of clock and run. The clock rises at frames 1, 4 and 6, which play steps 0, 1 and
        // 2 (values 1, 2, 3). Frame 2 holds the clock high and must not advance, and at frame 3
        // the gate falls with the clock. Frame 0 already shows the value 1 with the gate still at
        // 0.
        const float pattern[][2] = {{0, 1}, {1, 1}, {1, 1}, {0, 1}, {1, 1}, {0, 1}, {1, 1}};
        const float values[] = {1, 1, 1, 1, 2, 2, 3};
        const float gates[] = {0, 1, 1, 0, 1, 0, 1};
        for (std::size_t i = 0; i < std::size(pattern); ++i) {
            const auto out = rig.tick(pattern[i]);
            EXPECT_EQ(out[0], values[i]) << i;
            EXPECT_EQ(out[1], gates[i]) << i;
        }
    }
    {
        SCOPED_TRACE("internal 4 Hz clock at 48 kHz");
        NodeRig rig = make_node_rig(kind::StepSequencer{}, four);
        with_offsets(rig);
        const float in[2] = {0.0f, 1.0f};
        std::vector<int> step_lengths;
        std::vector<int> gate_lengths;
        float value = 1.0f;
        int length = 0;
        int gate = 0;
        // Nine periods of 12000 frames contain eight changes of value, at frames 12000 to 96000.
        // The ninth step has no change after it, so it is never pushed, which is why eight lengths
        // are expected.
        for (int i = 0; i < 12000 * 9; ++i) {
            const auto out = rig.tick(in);
            if (out[0] != value) {
                step_lengths.push_back(length);
                gate_lengths.push_back(gate);
                // Steps the expected value around the four offsets: 2 gives 2 + 1 = 3, and 4 gives
                // fmod(4, 4) + 1 = 1.
                EXPECT_EQ(out[0], std::fmod(value, 4.0f) + 1.0f);
                value = out[0];
                length = gate = 0;
            }
            ++length;
            // Adds one for each frame with the gate up. The gate must be open for 6000 of the
            // 12000 frames, half of each step.
            gate += out[1] == 1.0f;
        }
        ASSERT_EQ(step_lengths.size(), 8u);
        for (std::size_t k = 0; k < step_lengths.size(); ++k) {
            EXPECT_EQ(step_lengths[k], 12000) << k;
            EXPECT_EQ(gate_lengths[k], 6000) << k;
        }
    }
}

TEST(ModularControlNodes, HoldsCaptureOncePerEdgeAndModesOutOfRangeReadAsDefaults) {
    {
        SCOPED_TRACE("a held trigger captures once");
        NodeRig rig = make_node_rig(kind::SampleHold{});
        // The trigger is high on the very first frame and must capture 0.25, so the edge detector
        // has to start low. The last pair raises it to just 0.5, which must count as high too.
        const float first[2] = {0.25f, 1.0f};
        const float held[2] = {0.75f, 1.0f};
        const float fallen[2] = {0.5f, 0.0f};
        const float again[2] = {0.125f, 0.5f};
        EXPECT_EQ(rig.tick(first)[0], 0.25f);
        EXPECT_EQ(rig.tick(held)[0], 0.25f);
        EXPECT_EQ(rig.tick(fallen)[0], 0.25f);
        EXPECT_EQ(rig.tick(again)[0], 0.125f);
    }
    {
        SCOPED_TRACE("capture mode 7 is rising");
        const kind::SampleHoldBank bank{2};
        // Slot 1 is the shared clock. Connecting it lets one clock drive both channels while their
        // own clock inputs stay at 0.
        const RigSettings shared{{}, {1}};
        NodeRig rising = make_node_rig(bank, shared);
        NodeRig seven = make_node_rig(bank, shared);
        // Sets the mode of both channels out of range. The other rig keeps the default mode, so
        // equal outputs mean that code 7 is read as the default.
        seven.control(1) = 7.0f;
        seven.control(7) = 7.0f;
        // The clock rises at frames 1, 5 and 7, hence three captures. The channels are fed i and
        // -i, so the last capture, at frame 7, must leave 7 and -7 in their held outputs.
        const float clock[] = {0, 1, 1, 0, 0, 1, 0, 1};
        int captures = 0;
        for (std::size_t i = 0; i < std::size(clock); ++i) {
            // bank reset, shared clock, enable, then per channel signal, clock, reset
            const float in[9] = {0, clock[i], 1, static_cast<float>(i), 0, 0, -static_cast<float>(i), 0, 0};
            const auto a = rising.tick(in);
            const std::vector<float> expected(a.begin(), a.end());
            const auto b = seven.tick(in);
            EXPECT_EQ(std::vector<float>(b.begin(), b.end()), expected) << i;
            // Output 4 is 1 on the frames where channel 0 captures, and the clock held high at
            // frame 2 must not count again.
            captures += b[4] == 1.0f;
        }
        EXPECT_EQ(captures, 3);
        EXPECT_EQ(seven.outputs[2], 7.0f);
        EXPECT_EQ(seven.outputs[6], -7.0f);
    }
}

TEST(ModularControlNodes, TriggerDelayCouplingAndBusyCodesOutOfRange) {
    const kind::TriggerDelay delay{2};
    const RigSettings settings{{{"Delay (latched on arrival)", 1.0}, {"Pulse width (latched on arrival)", 2.0}},
                               {0, 5}};
    struct Case {
        const char* name;
        float coupling;
        float busy;
        float reference_coupling;
        float reference_busy;
    };
    const Case cases[] = {{"coupling 5 is parallel", 5, 1, 1, 1}, {"busy 3 is restart", 1, 3, 1, 1},
                          {"both", 5, 3, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference keeps the default codes, so equal frames show that an odd code is read as
        // the default. The third rig has coupling 0 and serves as contrast: had coupling no effect
        // on these inputs, the comparison of the other two would prove nothing.
        NodeRig odd = make_node_rig(delay, settings);
        NodeRig reference = make_node_rig(delay, settings);
        NodeRig independent = make_node_rig(delay, settings);
        odd.control(0) = c.coupling;
        // Columns 6 and 12 are the busy code of channel 0 and channel 1; the coupling in column 0
        // is shared by both.
        odd.control(6) = c.busy;
        odd.control(12) = c.busy;
        independent.control(0) = 0.0f;
        bool differs = false;
        int pulses = 0;
        for (int i = 0; i < 600; ++i) {
            // Triggers every 70 samples on channel 0, retriggering while busy.
            const float trigger = i % 70 < 3 ? 1.0f : 0.0f;
            // Channel 0 is triggered at input 2 and channel 1 at input 5. The second one fires at
            // frames 150, 350 and 550, out of step with the 70 frame period, so the coupling
            // between the channels shows in the outputs.
            const float in[8] = {0, 1, trigger, 0, 0, i % 200 == 150 ? 1.0f : 0.0f, 0, 0};
            const auto r = reference.tick(in);
            const std::vector<float> expected(r.begin(), r.end());
            const auto o = odd.tick(in);
            ASSERT_EQ(std::vector<float>(o.begin(), o.end()), expected) << i;
            const auto u = independent.tick(in);
            differs = differs || std::vector<float>(u.begin(), u.end()) != expected;
            pulses += o[1] == 1.0f;
        }
        EXPECT_TRUE(differs);
        // Channel 0 gets nine triggers in 600 frames. Asking for more than three frames with the
        // pulse up rules out a pass in which all rigs are silent.
        EXPECT_GT(pulses, 3);
    }
}

TEST(ModularControlNodes, ControlSequencerStepsAndSlewFlags) {
    {
        SCOPED_TRACE("zero active steps run one step; a reset step past the last active one is limited");
        const kind::ControlSequencer sequencer{8};
        NodeRig rig = make_node_rig(sequencer, {{{"Internal rate", 1000.0}}, {}});
        rig.control(1) = 0.0f;
        std::vector<float> in(15, 0.0f);
        in[2] = 1.0f;
        // At 1000 Hz a step lasts 48 frames, so 1000 frames would pass through about 20 steps.
        // With zero active steps read as one, the index in output 3 stays 0 and the flag of step 0
        // in output 10 stays 1.
        for (int i = 0; i < 1000; ++i) {
            const auto out = rig.tick(in);
            ASSERT_EQ(out[3], 0.0f) << i;
            ASSERT_EQ(out[10], 1.0f) << i;
        }
        rig.control(1) = 4.0f;
        rig.control(2) = 9.0f;
        NodeStorage& storage = rig.storage;
        // Note start reads targets while control() writes current values, so columns 1 and 2 are
        // set in both places. Levelling each row first leaves no other pending change; then rows
        // 1, 2 and 6 get their targets, row 6 being the switch that makes note start apply the
        // reset step.
        for (auto& row : storage.controls.rows32) row.target = row.current;
        storage.controls.rows32[1].target = 4.0f;
        storage.controls.rows32[2].target = 9.0f;
        storage.controls.rows32[6].target = 1.0f;
        family_note_start(storage, rig.node());
        const auto out = rig.tick(in);
        // Reset step 9 with 4 active steps is limited to index 3, the last active one. Its flag is
        // output 10 + 3 = 13.
        EXPECT_EQ(out[3], 3.0f);
        EXPECT_EQ(out[13], 1.0f);
    }
    {
        SCOPED_TRACE("slew: jump follows the target, hold stays");
        NodeRig rig = make_node_rig(kind::Slew{SlewMode::Linear}, {{{"Rise rate", 48.0}, {"Fall rate", 48.0}}, {}});
        const float targets[] = {0.5f, -3.0f, 7.25f, 1e-3f};
        for (const float target : targets) {
            // Input 2 is the jump flag and input 3 the hold flag. With jump set, the output must
            // equal the target exactly in the same frame, however far away it is.
            const float in[6] = {target, 0, 1, 0, 0, 0};
            const auto out = rig.tick(in);
            EXPECT_EQ(out[1], target);
        }
        // Without jump or hold the slew moves by 48 / 48000 = 0.001 per frame. The last jump left
        // it at 0.001, so one frame toward 0 lands there but for rounding. The held frames below
        // must repeat this value bit for bit.
        float in[6] = {0.0f, 0, 0, 0, 0, 0};
        const float before = rig.tick(in)[1];
        EXPECT_NEAR(before, 0.0f, 1e-9f);
        for (const float target : targets) {
            in[0] = target;
            in[3] = 1.0f;
            const auto out = rig.tick(in);
            EXPECT_EQ(out[1], before);
            EXPECT_EQ(out[4], 0.0f);
        }
        in[3] = 0.0f;
        in[0] = 1.0f;
        const auto moving = rig.tick(in);
        EXPECT_EQ(moving[2], 1.0f);
        // The release of hold must resume from the held value: one frame of rise adds 0.001 on the
        // way to 1, and output 2 reports the rise.
        EXPECT_NEAR(moving[1], before + 0.001f, 1e-6f);
    }
}

// ----- Noise nodes --------------------------------------------------------

namespace {

// |H| of the bilinear cascade at f Hz.
double bilinear_magnitude(const BilinearNoiseSpectrum& spectrum, double hz) {
    // z1 is the unit delay at this frequency, exp(-j 2 pi hz / rate). Each section is first order,
    // (b0 + b1 z1) / (1 + a1 z1), and a cascade multiplies its sections, so the product of the
    // complex responses gives the whole response and abs its gain.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / spectrum.sample_rate);
    std::complex<double> h = 1.0;
    for (std::uint32_t i = 0; i < spectrum.count; ++i) {
        const auto& s = spectrum.sections[i];
        h *= (s.b0 + s.b1 * z1) / (1.0 + s.a1 * z1);
    }
    return std::abs(h);
}

}  // namespace

TEST(ModularNoiseNodes, BilinearSpectrumShapes) {
    const NoiseSpectrumControls pink;
    const auto designed = BilinearNoiseSpectrum::create(12, pink, 48000.0f);
    EXPECT_NEAR(bilinear_magnitude(designed, 1000.0), 1.0, 1e-9);
    // Gain change in dB from 100 Hz to 10 kHz, divided by the octaves between them, log2(100) =
    // 6.64. Pink noise falls by half its power per octave, which is -3.0103 dB, or -20 dB over
    // this span. The second check narrows the flat side, so slopes from about -3.51 to -2.9 pass.
    const double slope = 20.0 * std::log10(bilinear_magnitude(designed, 10000.0) / bilinear_magnitude(designed, 100.0)) /
                         std::log2(100.0);
    EXPECT_NEAR(slope, -3.0103, 0.5);
    EXPECT_LT(slope, -2.9);
    // The section count is limited to 1 to 32, so a request for 0 still designs one section and a
    // request for 40 gets 32.
    EXPECT_EQ(BilinearNoiseSpectrum::create(0, pink, 48000.0f).count, 1u);
    EXPECT_EQ(BilinearNoiseSpectrum::create(40, pink, 48000.0f).count, 32u);
    // At a rate of 8000 Hz the upper corner of 20000 and the reference of 9000 both lie beyond the
    // band. Both are brought down to 0.45 x 8000 = 3600 Hz.
    const auto narrow = BilinearNoiseSpectrum::create(8, NoiseSpectrumControls{-3.0f, 20.0f, 20000.0f, 9000.0f}, 8000.0f);
    EXPECT_EQ(narrow.controls.high_hz, 3600.0f);
    EXPECT_EQ(narrow.controls.reference_hz, 3600.0f);

    // Slope 0: every zero on its pole, the shaped sample is the white one.
    NodeRig rig = make_node_rig(kind::ColoredNoise{16}, {{{"Bilinear spectrum slope", 0.0}}, {}});
    const float in[6] = {0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 2000; ++i) {
        const auto out = rig.tick(in);
        // Output 1 is the shaped sample and output 2 the white one. Comparing the bits is stricter
        // than ==, which would accept -0 for 0.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[1]), std::bit_cast<std::uint32_t>(out[2])) << i;
    }
}

TEST(ModularNoiseNodes, SeedsTriggersAndTheGeneratorAgainstAReference) {
    // The salt fills the upper 32 bits and the seed value the lower 32. A negative or NaN value
    // gives 0 and one too large gives 0xffffffff, so a bad value cannot spill into the salt.
    // 16777215 is 2^24 - 1 and exact in binary32.
    EXPECT_EQ(noise_seed(0, 16777215.0f), 16777215u);
    EXPECT_EQ(noise_seed(3, -1.0f), std::uint64_t{3} << 32);
    EXPECT_EQ(noise_seed(0, NAN), 0u);
    EXPECT_EQ(noise_seed(0, 1e12f), 0xffffffffu);

    // The first 16 outputs from the seed 16777215, by an independent route.
    const char* script =
        "/usr/bin/python3 -c \"\n"
        "M=(1<<64)-1\n"
        "def mix(z):\n"
        " z=((z^(z>>30))*0xbf58476d1ce4e5b9)&M; z=((z^(z>>27))*0x94d049bb133111eb)&M; return z^(z>>31)\n"
        "s=[mix((16777215+k*0x9e3779b97f4a7c15)&M) for k in range(1,5)]\n"
        "rotl=lambda x,k:((x<<k)|(x>>(64-k)))&M\n"
        "for _ in range(16):\n"
        " r=(rotl((s[0]+s[3])&M,23)+s[0])&M; t=(s[1]<<17)&M; s[2]^=s[0]; s[3]^=s[1]; s[1]^=s[2]; s[0]^=s[3]; s[2]^=t; s[3]=rotl(s[3],45)\n"
        " print(r)\n"
        "\"";
    FILE* pipe = popen(script, "r");
    ASSERT_NE(pipe, nullptr);
    NoiseSource source;
    source.reseed(16777215u);
    for (int i = 0; i < 16; ++i) {
        unsigned long long expected = 0;
        // If the script cannot run, nothing arrives to be parsed and fscanf does not return 1, so
        // the test stops here instead of comparing with 0.
        ASSERT_EQ(std::fscanf(pipe, "%llu", &expected), 1);
        EXPECT_EQ(xoshiro256_next(source.generator), expected) << i;
    }
    // pclose waits for the shell and returns its status, so a script that prints its numbers and
    // then fails is still caught.
    EXPECT_EQ(pclose(pipe), 0);

    // A held trigger reseeds once; a second edge repeats the sequence.
    NodeRig rig = make_node_rig(kind::ColoredNoise{4}, {{{"Note-start seed", 99.0}}, {}, 0, 7});
    float in[6] = {1, 0, 0, 0, 0, 1};
    std::vector<float> first;
    for (int i = 0; i < 64; ++i) first.push_back(rig.tick(in)[2]);
    NoiseSource reference;
    reference.reseed(noise_seed(7, 99.0f));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(first[i], white_noise_sample(reference.generator)) << i;
    // One frame with the trigger low rearms the edge detector. It also draws one more sample, so
    // the sequence can repeat only if the next edge really reseeds.
    in[0] = 0.0f;
    rig.tick(in);
    in[0] = 1.0f;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(rig.tick(in)[2], first[i]) << i;
}

// ----- Sample nodes -------------------------------------------------------

namespace {

// A recording of `frames` frames whose left channel is its frame index and
// right channel a 440 Hz sine.
ModularSample make_ramp_sample(std::uint64_t frames, std::uint32_t rate = 48000, double reference = 440.0) {
    auto recording = std::make_shared<SampleFrames>();
    recording->sample_rate = rate;
    for (std::uint64_t i = 0; i < frames; ++i) {
        // The frame index is exact in binary32 up to 2^24, far above the lengths used here.
        recording->left.push_back(static_cast<float>(i));
        recording->right.push_back(static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / rate)));
    }
    return ModularSample{SampleId{1}, PreparedSample::make(recording, {}, false), reference};
}

// Inputs of a SamplePlayer at 440 Hz with the gate high.
std::array<float, 10> player_inputs() { return {440.0f, 0, 0, 0, 0, 1, 0, 0, 1, 0}; }

}  // namespace

TEST(ModularSampleNodes, PlayerSpeedDirectionAndPosition) {
    RigSettings settings;
    // 4000 frames leave room for each case: at 4 frames per tick, 200 ticks read about 800 frames,
    // and the backward case starts at 0.5, near frame 2000, and goes back about 200.
    settings.sample = make_ramp_sample(4000);
    struct Case {
        const char* name;
        float speed;
        float mode;
        float note_start;
        double step;  // frames per output sample
    };
    const Case cases[] = {{"speed 6 plays at 4", 6, 0, 0, 4}, {"speed 1", 1, 0, 0, 1}, {"speed -1 backwards", -1, 1, 0.5f, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRig rig = make_node_rig(kind::SamplePlayer{SampleId{1}}, settings);
        rig.control(4) = c.speed;
        rig.control(8) = c.mode;
        rig.control(7) = c.note_start;
        const auto in = player_inputs();
        std::vector<double> places;
        // Output 2 is the position divided by the last frame index, so multiplying by 3999 gives
        // frames again. Near 0.5 a binary32 value is resolved to about 6e-8, or 2.4e-4 frames
        // after scaling, which is why the steps are compared to within 1e-3.
        for (int i = 0; i < 200; ++i) places.push_back(rig.tick(in)[2] * 3999.0);
        for (int i = 10; i < 200; ++i) ASSERT_NEAR(places[i] - places[i - 1], c.step, 1e-3) << i;
        EXPECT_EQ(rig.outputs[3], 1.0f);
    }
    {
        SCOPED_TRACE("output 2 runs from 0 at the first frame to 1 at the last");
        NodeRig rig = make_node_rig(kind::SamplePlayer{SampleId{1}}, settings);
        const auto in = player_inputs();
        EXPECT_EQ(rig.tick(in)[2], 0.0f);
        float last = 0.0f;
        // The first tick read frame 0 and these 3998 ticks read frames 1 to 3998, so the last one
        // gives 3998 / 3999, just below 1. The tick after the loop reads frame 3999 and must give
        // exactly 1.
        for (int i = 1; i < 3999; ++i) last = rig.tick(in)[2];
        EXPECT_LT(last, 1.0f);
        EXPECT_EQ(rig.tick(in)[2], 1.0f);
    }
}

TEST(ModularSampleNodes, GranularLaunchesOnlyOnTheTriggerWithoutDensity) {
    RigSettings settings;
    settings.sample = make_ramp_sample(4000);
    settings.values = {{"Grain density", 0.0}, {"Grain duration", 5.0}};
    NodeRig rig = make_node_rig(kind::Granular{SampleId{1}, 8}, settings);
    std::array<float, 12> in{440.0f, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    int launches = 0;
    for (int i = 0; i < 4800; ++i) {
        // The trigger rises at frames 0, 1000, 2000, 3000 and 4000 and stays up for five frames,
        // so counting levels instead of edges would give 25. The gate is high for the first half
        // to show that with density 0 it launches nothing by itself and that triggers work in
        // either state.
        in[8] = (i % 1000) < 5 ? 1.0f : 0.0f;  // five trigger edges
        in[7] = i < 2400 ? 1.0f : 0.0f;
        launches += rig.tick(in)[3] == 1.0f;
    }
    EXPECT_EQ(launches, 5);
    // With density, the gate alone launches; gate low and no trigger, none.
    rig.control(8) = 200.0f;
    in[8] = 0.0f;
    launches = 0;
    for (int i = 0; i < 4800; ++i) launches += rig.tick(in)[3] == 1.0f;
    EXPECT_EQ(launches, 0);
    in[7] = 1.0f;
    for (int i = 0; i < 4800; ++i) launches += rig.tick(in)[3] == 1.0f;
    EXPECT_NEAR(launches, 20, 1);
}

TEST(ModularSampleNodes, GrainWindowRequirement) {
    // The values fit a budget of 128 slots per grain with the capacity rounded up to a power of
    // two: 4 gives 512, 5 counts as 8 and gives 1024, and 64 gives 8192. A capacity of 3 has no
    // budget.
    EXPECT_EQ(grain_slot_budget(3), 0u);
    EXPECT_EQ(grain_slot_budget(4), 512u);
    EXPECT_EQ(grain_slot_budget(5), 1024u);
    EXPECT_EQ(grain_slot_budget(64), 8192u);
    std::vector<float> controls;
    // Collects the defaults in column order, so the variants below can change one column each by
    // its index.
    for (const auto& d : node_parameter_names(kind::Granular{SampleId{1}, 4})) controls.push_back(d.default_value);
    const auto hann = prepare_grain_window_requirement(4, controls, 48000.0f);
    ASSERT_TRUE(hann.has_value());
    // The default cloud asks for a Hann window of 4800 values, which is 100 ms at 48 kHz. Each
    // variant below changes one thing that can take the request away.
    EXPECT_TRUE(same_grain_geometry(*hann, GrainWindowGeometry{4800, 0.5f, 0.5f, GrainWindowShape::Hann}));
    auto triangle = controls;
    triangle[18] = 1.0f;
    EXPECT_FALSE(prepare_grain_window_requirement(4, triangle, 48000.0f).has_value());
    auto spread = controls;
    spread[15] = 0.5f;
    EXPECT_FALSE(prepare_grain_window_requirement(4, spread, 48000.0f).has_value());
    auto dense = controls;
    // The slots needed are rate x capacity / density, rounded up, and a prepared window is
    // requested only when they exceed the budget. The same density is tried with both capacities:
    // 3072 of 8192 and 192 of 512 both fit. Density 90 needs 48000 x 64 / 90 = 34133.3, so 34134
    // slots, and does not fit.
    dense[8] = 1000.0f;  // 48000 x 64 / 1000 = 3072 slots fit the budget of 8192
    EXPECT_FALSE(prepare_grain_window_requirement(64, dense, 48000.0f).has_value());
    EXPECT_FALSE(prepare_grain_window_requirement(4, dense, 48000.0f).has_value());  // 192 of 512
    dense[8] = 90.0f;  // 34134 slots exceed 8192
    EXPECT_TRUE(prepare_grain_window_requirement(64, dense, 48000.0f).has_value());
}

// Equal geometries share one window at no cost; past 65536 values the
// crossing node gets the rest and later ones none.
TEST(ModularSampleNodes, GranularWindowsInThePlan) {
    ModularGraphBuilder builder;
    builder.sample(make_ramp_sample(64));
    // Grants are handed out in node order until 65536 values are used. The first takes 24000 and
    // the second shares it at no cost. The third wants 48000 and gets the remaining 41536, which
    // leaves nothing for the last two.
    const double durations[] = {500.0, 500.0, 1000.0, 600.0, 300.0};  // 24000, shared, 48000, 28800, 14400 values
    for (std::uint32_t i = 0; i < std::size(durations); ++i) {
        builder.add_node(NodeId{i + 1}, kind::Granular{SampleId{1}, 4}).value("Grain duration", durations[i]);
    }
    builder.return_node(NodeId{1});
    const auto graph = builder.build_graph();
    ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
    const auto plan = plan_modular_storage(*graph, 1, false, 48000.0f);
    ASSERT_TRUE(plan.has_value());
    const auto& rows = plan->resources.windows;
    ASSERT_EQ(rows.size(), 5u);
    using Kind = GrainResourceRow::Kind;
    EXPECT_EQ(rows[0].kind, Kind::Window);
    EXPECT_EQ(rows[0].granted, 24000u);
    EXPECT_EQ(rows[1].kind, Kind::Shared);
    // shared_with is a position in the rows and not a node id: the ids start at 1, and 0 means the
    // first row.
    EXPECT_EQ(rows[1].shared_with, 0u);
    EXPECT_EQ(rows[1].granted, 0u);
    EXPECT_EQ(rows[2].kind, Kind::Window);
    EXPECT_EQ(rows[2].granted, 65536u - 24000u);
    EXPECT_EQ(rows[3].kind, Kind::Absent);
    EXPECT_EQ(rows[4].kind, Kind::Absent);
    // The total counts a shared window once: 24000 + 41536 = 65536.
    EXPECT_EQ(plan->resources.window_values, 65536u);
}

// The program's prepared windows bind the clouds: grains read the table
// (a partial grant reads it as far as it goes) and sound the same bits as a
// cloud computing its windows.
TEST(ModularSampleNodes, GranularCloudsReadThePlannedWindow) {
    ModularGraphBuilder builder;
    builder.sample(make_ramp_sample(4000));
    builder.add_node(NodeId{1}, kind::Granular{SampleId{1}, 4}).value("Grain duration", 1200.0);  // 57600 values
    builder.add_node(NodeId{2}, kind::Granular{SampleId{1}, 4}).value("Grain duration", 400.0);   // the last 7936
    builder.return_node(NodeId{1});
    const auto graph = builder.build_graph();
    ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
    const auto plan = plan_modular_storage(*graph, 1, false, 48000.0f);
    ASSERT_TRUE(plan.has_value());
    // Each step takes the result of the one before: the plan, the reserved resources, the prepared
    // resources, then one binding per node. The locals stay in scope while the bound clouds run.
    const NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
    const PreparedNodeResources prepared = prepare_node_resources(resources, plan->resources);
    // 1200 ms at 48 kHz are 57600 values. The second node wants 19200 and gets 65536 - 57600 =
    // 7936, so its grains read a table that ends before their window does.
    const std::uint64_t counts[] = {57600, 7936};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const GraphNode& node = graph->nodes[i];
        const NodeStorageRecipe& recipe = plan->voices.recipes[i];
        const GrainWindowBinding binding = prepared.grain_window_binding(i);
        // The tag is checked before the shared part of the binding is read, since that part is
        // meant for this case.
        ASSERT_EQ(binding.tag, 1u);
        EXPECT_EQ(binding.shared.count, counts[i]);
        // The two storages are built with equal arguments except for the binding, so a difference
        // in their outputs can come only from where the window values are read.
        NodeStorage bound = persist_node_storage(node, 5, recipe, 48000.0f, nullptr, binding);
        NodeStorage computing = persist_node_storage(node, 5, recipe, 48000.0f);
        // A reference into the bound storage, so it follows the cloud as the loop runs. The
        // storage must not be moved or rebuilt while it is in use.
        const GrainCloud& cloud = std::get<BoxedState<GranularRuntime>>(bound.state)->cloud;
        ASSERT_TRUE(cloud.window_cache.bound());
        std::array<float, 12> in{440.0f, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
        std::array<float, 5> a{};
        std::array<float, 5> b{};
        int prepared_grains = 0;
        double energy = 0.0;
        for (int frame = 0; frame < 4000; ++frame) {
            binary32_node_dispatch(bound, in, PerformanceFrame{}, a);
            binary32_node_dispatch(computing, in, PerformanceFrame{}, b);
            for (std::size_t k = 0; k < a.size(); ++k) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(a[k]), std::bit_cast<std::uint32_t>(b[k])) << frame;
            }
            energy += static_cast<double>(a[1]) * a[1];
            if (frame % 500 == 0) {
                // Counts grains that really read the prepared table. Without this the bit
                // comparison would also pass if the bound cloud ignored its table and computed
                // each window like the other one.
                for (const GrainSlot& slot : cloud.slots) prepared_grains += slot.active && slot.window.prepared;
            }
        }
        EXPECT_GT(prepared_grains, 0);
        EXPECT_GT(energy, 1.0);
    }
}

TEST(ModularSampleNodes, UnplayableSamplesAreRefusedWithAReason) {
    // Built by hand because this case needs a prepared sample whose recording exists but holds no
    // frames.
    auto empty = std::make_shared<PreparedSample>();
    empty->frames = std::make_shared<SampleFrames>();
    struct Case {
        const char* name;
        std::optional<ModularSample> sample;
        const char* reason;
    };
    const Case cases[] = {
        {"no sample", std::nullopt, "SampleId(1) is not bound to a sample"},
        {"reference 0", make_ramp_sample(16, 48000, 0.0), "reference frequency 0 Hz"},
        {"reference NaN", make_ramp_sample(16, 48000, NAN), "reference frequency nan Hz"},
        {"reference infinite", make_ramp_sample(16, 48000, INFINITY), "reference frequency inf Hz"},
        {"zero frames", ModularSample{SampleId{1}, empty, 440.0}, "a sample region requires source frames"},
        {"source rate 0", make_ramp_sample(16, 0), "has the source rate 0 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both kinds that read a sample must refuse it at build time, so a bad sample stops in
        // build_graph and does not reach the planning or rendering of either kind.
        for (const NodeKind& node_kind : {NodeKind{kind::SamplePlayer{SampleId{1}}}, NodeKind{kind::Granular{SampleId{1}, 4}}}) {
            ModularGraphBuilder builder;
            builder.add_node(NodeId{3}, node_kind);
            if (c.sample) builder.sample(*c.sample);
            builder.return_node(NodeId{3});
            const auto graph = builder.build_graph();
            ASSERT_FALSE(graph.has_value());
            // Looks for a part of the reason, since the full text may say more around it. The
            // failed check prints the whole reason.
            EXPECT_NE(graph.error().reason.find(c.reason), std::string::npos) << graph.error().reason;
        }
    }
}

namespace {

// Frequency from the first to the last rising zero crossing (interpolated).
double crossing_frequency(std::span<const float> x, double rate) {
    // A negative position marks that no crossing has been seen. cycles starts at -1 because n
    // crossings enclose n - 1 periods, so the first one brings it to 0.
    double first = -1.0;
    double last = -1.0;
    int cycles = -1;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            // Places the crossing on the straight line between the two samples: -0.25 followed by
            // 0.75 crosses 0.25 of a sample after the first. The strict test on the earlier sample
            // keeps the divisor from being 0.
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = at;
            last = at;
            ++cycles;
        }
    }
    // Fewer than two crossings enclose no period and give 0, which also avoids dividing by last -
    // first = 0.
    return cycles > 0 ? cycles * rate / (last - first) : 0.0;
}

}  // namespace

// Node-level stand-ins for the rendered patches: a step sequencer on its
// internal 4 Hz clock drives an oscillator's pitch; a sine recorded at
// 44.1 kHz with root key 60 is played at key 72 at 48 kHz; a granular node
// over it stays finite and sounding while the gate is held.
TEST(ModularSampleNodes, SequencedPitchAndSamplePitch) {
    NodeRig sequencer = make_node_rig(kind::StepSequencer{}, {{{"Steps", 4}}, {}});
    // Offsets in semitones, one per step. Four steps of 12000 frames at 4 Hz fill the 48000 frames
    // rendered below, so each offset sounds once.
    const float offsets[] = {0.0f, 7.0f, 12.0f, -5.0f};
    for (int k = 0; k < 4; ++k) sequencer.control(3 + k) = offsets[k];
    NodeRig oscillator = make_node_rig(kind::Oscillator{OscillatorShape::Sine}, {{{"Level", 1.0}}, {}});
    std::vector<float> sound;
    const float run[2] = {0.0f, 1.0f};
    for (int i = 0; i < 48000; ++i) {
        const float pitch = sequencer.tick(run)[0];
        const float in[4] = {220.0f, pitch, 0.0f, 0.0f};
        sound.push_back(oscillator.tick(in)[0]);
    }
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const double expected = 220.0 * std::exp2(offsets[k] / 12.0);
        // Leaves out 200 frames at either end of the step, so no change of pitch falls into the
        // measured part. For step 1 that is frames 12200 to 23799, expected at 220 x 2^(7/12) =
        // 329.6 Hz. A semitone is about 6 percent, so the 1 percent limit tells neighbouring notes
        // apart.
        const double measured = crossing_frequency(std::span<const float>(sound).subspan(12000 * k + 200, 11600), 48000.0);
        EXPECT_NEAR(measured / expected, 1.0, 0.01);
    }

    // Key 60 is 261.6 Hz and key 72 an octave above it, 523.3 Hz. The 440 Hz sine must therefore
    // sound at 880 Hz, which needs a step of 2 x 44100 / 48000 = 1.8375 source frames per output
    // frame. Leaving out the rate conversion would put it near 958 Hz, far outside the 0.5 percent
    // allowed.
    const double root = 440.0 * std::exp2((60 - 69) / 12.0);
    RigSettings settings;
    settings.sample = make_ramp_sample(22050, 44100, root);
    NodeRig player = make_node_rig(kind::SamplePlayer{SampleId{1}}, settings);
    std::vector<float> right;
    auto in = player_inputs();
    in[0] = static_cast<float>(440.0 * std::exp2((72 - 69) / 12.0));
    for (int i = 0; i < 20000; ++i) right.push_back(player.tick(in)[1]);
    EXPECT_NEAR(crossing_frequency(std::span<const float>(right).subspan(100, 19000), 48000.0) / 880.0, 1.0, 0.005);

    // Reuses the sample and its root key, so the cloud plays the recording an octave up as well.
    // Here just finite and audible output is asked for, since the grains overlap.
    settings.values = {{"Grain density", 80.0}};
    NodeRig granular = make_node_rig(kind::Granular{SampleId{1}, 16}, settings);
    std::array<float, 12> gate{in[0], 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    double energy = 0.0;
    for (int i = 0; i < 24000; ++i) {
        const auto out = granular.tick(gate);
        ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
        energy += out[0] * out[0] + out[1] * out[1];
    }
    EXPECT_GT(energy, 1.0);
}

// ----- Wide value adapters and shared laws ---------------------------------

TEST(ModularWideValues, SwitchControlsAreReadSaturatedAndClamped) {
    struct Case {
        const char* name;
        // In order: stage count, reset stage, direction code, threshold and hysteresis, matching
        // the five control columns copied into the rig.
        std::array<float, 5> parameters;
        std::uint8_t count;
        std::uint8_t start;
        SequenceDirection direction;
        float threshold;
        float width;
    };
    const Case cases[] = {
        {"stages 0 run one", {0, 0, 0, 0.5f, 0}, 1, 0, SequenceDirection::Forward, 0.5f, 0},
        {"stages 20 run 16", {20, 0, 1, 0.5f, 0}, 16, 0, SequenceDirection::Reverse, 0.5f, 0},
        {"reset stage 9 of 4", {4, 9, 2, 0.5f, 0}, 4, 3, SequenceDirection::PingPong, 0.5f, 0},
        {"direction 3, NaN threshold, hysteresis 40", {4, 1, 3, NAN, 40}, 4, 1, SequenceDirection::Forward, 0.5f, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same five numbers are read from binary32 and from binary64, and both readers must
        // reach the same stage count and direction.
        const PhysicalControlValues values = physical_control_values(c.parameters);
        const std::array<double, 5> wide{c.parameters[0], c.parameters[1], c.parameters[2], c.parameters[3],
                                         c.parameters[4]};
        const PhysicalControlValues from_wide = physical_control_values_wide(wide);
        EXPECT_EQ(values.stages, from_wide.stages);
        EXPECT_EQ(values.direction, from_wide.direction);
        RigSettings settings;
        settings.signal = SignalLaw::WideValue;
        NodeRig rig = make_node_rig(kind::SequentialSwitch{16}, settings);
        // Stores the raw values past the builder, then resets the adapter so that its step law is
        // derived again from them. The law is read after the reset, since before it the settings
        // would still be those of the build.
        std::copy(c.parameters.begin(), c.parameters.end(), rig.storage.controls.values.begin());
        auto& adapter = std::get<WideValueAdapter>(rig.storage.state);
        adapter.reset_binary32(rig.storage.controls.values);
        const StepIndexState& law = std::get<WideSwitch>(adapter.family).law;
        EXPECT_EQ(law.count, c.count);
        EXPECT_EQ(law.index, c.start);
        EXPECT_EQ(law.direction, c.direction);
        EXPECT_EQ(law.threshold, c.threshold);
        EXPECT_EQ(law.width, c.width);
    }
}

// The binary64 path agrees with the binary32 nodes on binary32 inputs.
TEST(ModularWideValues, WideTicksAgreeWithTheBinary32Ticks) {
    struct Case {
        const char* name;
        NodeKind node_kind;
        std::vector<std::uint32_t> connected;
    };
    const Case cases[] = {
        {"SampleHold", kind::SampleHold{}, {}},
        {"SampleHoldBank", kind::SampleHoldBank{3}, {1, 7}},
    };
    // Carried on from one case to the next, so the input sequence is fixed for the test but
    // differs between the cases.
    std::uint32_t noise = 12345;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigSettings narrow{{}, c.connected};
        RigSettings wide = narrow;
        wide.signal = SignalLaw::WideValue;
        NodeRig plain = make_node_rig(c.node_kind, narrow);
        NodeRig adapter = make_node_rig(c.node_kind, wide);
        ASSERT_EQ(adapter.storage.kind, NodeStorageKind::WideValue);
        const std::size_t inputs = plain.node().inputs.size();
        std::vector<float> in(inputs);
        std::vector<double> wide_in(inputs);
        std::vector<double> wide_out(plain.outputs.size());
        std::vector<float> scratch_in(inputs);
        std::vector<float> scratch_out(plain.outputs.size());
        for (int frame = 0; frame < 500; ++frame) {
            for (std::size_t k = 0; k < inputs; ++k) {
                noise = noise * 1664525u + 1013904223u;
                // Every third input gets a signal: the upper 24 bits of the state scaled by 2^-20
                // and shifted by 8, which covers -8 up to just below 8 and is exact in binary32.
                // The other inputs get a bit, 0 or 1. Widening is then exact as well, so both
                // paths see equal values and the outputs can be compared without a tolerance.
                in[k] = (k % 3 == 0) ? static_cast<float>(noise >> 8) * 0x1p-20f - 8.0f : ((noise >> 29) & 1 ? 1.0f : 0.0f);
                wide_in[k] = in[k];
            }
            const auto narrow_out = plain.tick(in);
            // The wide path has binary32 scratch buffers handed in by the caller, sized like the
            // inputs and outputs.
            precise_wide_dispatch(adapter.storage, wide_in, PerformanceFrame{}, wide_out, scratch_in, scratch_out);
            for (std::size_t k = 0; k < wide_out.size(); ++k) {
                ASSERT_EQ(static_cast<float>(wide_out[k]), narrow_out[k]) << frame << " output " << k;
            }
        }
    }
}

TEST(ModularWideValues, SlewStepsAndCompensatedPhaseEdges) {
    double error = 0.0;
    double value = 0.0;
    const double limited[] = {0.3, 0.6, 0.9, 1.0};
    for (const double expected : limited) {
        // Moves at most 0.3 per call and carries the rounding error along in error. The fourth
        // step would reach 1.2 and must stop at exactly 1, with the carried error back at 0 so
        // that nothing leaks into the next move.
        value = step_toward_target(0.3, StepLawMode::RateLimited, error, value, 1.0);
        EXPECT_NEAR(value, expected, 1e-15);
    }
    EXPECT_EQ(value, 1.0);
    EXPECT_EQ(error, 0.0);
    EXPECT_EQ(step_toward_target(0.0, StepLawMode::RateLimited, error, 0.0, 1.0), 0.0);
    value = 0.0;
    double expected = 0.0;
    // Each step halves the distance to 1, so the value is 1 - 2^-n. Sixty steps run past the
    // point, after 53, where binary64 can no longer hold that difference, and the value must
    // settle on 1 without passing it.
    for (int i = 0; i < 60; ++i) {
        value = step_toward_target(0.5, StepLawMode::OnePole, error, value, 1.0);
        expected = expected + (1.0 - expected) * 0.5;
        ASSERT_EQ(value, expected);
        ASSERT_LE(value, 1.0);
    }

    CompensatedPhase slow{0.9, 0.0, 1.0};
    // 0.9 + 0.2 passes 1 and leaves 0.1. The wrap falls at (1 - 0.9) / 0.2 = 0.5 of the step. The
    // phase is kept as a high and a low part, so their sum is what is compared.
    const PhaseAdvance once = advance_compensated_phase(slow, 0.2, 1.0);
    EXPECT_TRUE(once.wrapped);
    EXPECT_EQ(once.direction, 1);
    EXPECT_NEAR(once.wrap_time, 0.5, 0x1p-52);
    EXPECT_NEAR(slow.high + slow.low, 0.1, 0x1p-55);
    CompensatedPhase fast{0.9, 0.0, 1.0};
    // A step longer than one cycle takes off just one: 0.9 + 2.5 - 1 = 2.4. The wrap time is 0.1 /
    // 2.5 = 0.04, and the phase reported after the wrap is limited to the largest binary64 value
    // below 1.
    const PhaseAdvance big = advance_compensated_phase(fast, 2.5, 1.0);
    EXPECT_TRUE(big.wrapped);
    EXPECT_NEAR(big.wrap_time, 0.04, 1e-15);
    EXPECT_NEAR(fast.high + fast.low, 2.4, 1e-15);
    EXPECT_EQ(big.after, 0.9999999999999999);
}

// Note start follows each node's reset-on-note target.
TEST(ModularFamilyCheckpoints, NoteStartFollowsTheResetOnNoteTargets) {
    {
        SCOPED_TRACE("shaped noise restarts its sequence");
        NodeRig rig = make_node_rig(kind::ColoredNoise{4}, {{{"Restart history on note", 1.0}}, {}});
        const float in[6] = {0, 0, 0, 0, 0, 1};
        std::vector<float> first;
        for (int i = 0; i < 32; ++i) first.push_back(rig.tick(in)[1]);
        family_note_start(rig.storage, rig.node());
        for (int i = 0; i < 32; ++i) ASSERT_EQ(rig.tick(in)[1], first[i]) << i;
    }
    for (const double restart : {0.0, 1.0}) {
        SCOPED_TRACE(restart);
        NodeRig slew = make_node_rig(kind::Slew{SlewMode::Linear},
                                     {{{"Reset on note", restart}, {"Reset value", 0.25}}, {}});
        const float jump[6] = {3.0f, 0, 1, 0, 0, 0};
        slew.tick(jump);
        family_note_start(slew.storage, slew.node());
        // The hold flag keeps the slew where note start left it, so this frame shows the state
        // itself: 0.25 after a reset, else the 3 it jumped to.
        const float hold[6] = {3.0f, 0, 0, 1, 0, 0};
        EXPECT_EQ(slew.tick(hold)[1], restart > 0.5 ? 0.25f : 3.0f);

        NodeRig bank = make_node_rig(kind::SampleHoldBank{1}, {{{"Reset hold bank on note", restart}}, {1}});
        const float capture[6] = {0, 1, 1, 5.0f, 0, 0};
        bank.tick(capture);
        family_note_start(bank.storage, bank.node());
        // The clock is low here and the signal is now 6, so a capture by mistake would give 6,
        // which is neither of the two expected values.
        const float quiet[6] = {0, 0, 1, 6.0f, 0, 0};
        // A cleared bank starts again from its reset value; a kept one holds.
        EXPECT_EQ(bank.tick(quiet)[2], restart > 0.5 ? 0.0f : 5.0f);
    }
}

// The voice's note-start and reset rows that read more than a switch: the
// step clock restarts at every note; the shaped noise clears its trigger
// latch with its history; the partial nodes restart their envelopes from
// the current controls and their phases from the target of "Note start
// phase" (the ratios current), and a reset brings the start phases back and
// clears every partial envelope.
TEST(ModularFamilyCheckpoints, NoteStartAndResetRowsOfTheVoice) {
    {
        SCOPED_TRACE("the step clock restarts at every note");
        NodeRig rig = make_node_rig(kind::StepSequencer{}, {{{"Steps", 4}}, {}});
        const float in[2] = {0.0f, 1.0f};
        for (int i = 0; i < 20000; ++i) rig.tick(in);  // 4 Hz: past the first step
        // A reference into the rig's state, read before and after note start. 20000 frames pass
        // the boundary at 12000, so the index is above 0 and the reset has something to undo.
        const auto& clock = std::get<StepClockRuntime>(rig.storage.state);
        ASSERT_GT(clock.index, 0u);
        family_note_start(rig.storage, rig.node());
        EXPECT_EQ(clock.index, 0u);
        EXPECT_FALSE(clock.started);
    }
    {
        SCOPED_TRACE("the shaped noise clears its trigger latch");
        NodeRig rig = make_node_rig(kind::ColoredNoise{4}, {{{"Restart history on note", 1.0}}, {}});
        const float high[6] = {1, 0, 0, 0, 0, 1};
        rig.tick(high);
        const auto& noise = *std::get<BoxedState<NoiseAdapter>>(rig.storage.state);
        ASSERT_TRUE(noise.latch);
        family_note_start(rig.storage, rig.node());
        // With the latch down, a trigger that is still held into the new note counts as a fresh
        // edge and reseeds again.
        EXPECT_FALSE(noise.latch);
    }
    {
        SCOPED_TRACE("additive: phases from the start phase's target, envelopes from the current values");
        NodeRig rig = make_node_rig(kind::Additive{1}, {{{"Restart phase on note", 1.0},
                                                          {"Partial frequency ratio", 2.0},
                                                          {"Attack", 40.0}},
                                                         {}});
        NodeControlStorage& c = rig.storage.controls;
        // These targets are set while the current values stay as they were, which tells apart what
        // note start reads from where. The phase target 0.375 with the current ratio 2 gives 0.75;
        // with the ratio's target 3 it would be frac(1.125) = 0.125. The attack must likewise stay
        // at its current 40 and not become 900.
        c.rows32[5].target = 0.375f;  // "Note start phase", not reached yet
        c.rows32[7].target = 3.0f;    // the ratio moving away
        c.rows32[12].target = 900.0f; // the attack moving away
        family_note_start(rig.storage, rig.node());
        const auto& partial = std::get<BoxedState<PartialAdapter>>(rig.storage.state)->partials[0];
        EXPECT_EQ(partial.phase, 0.75);  // frac(2 x 0.375)
        EXPECT_EQ(partial.law.settings.attack_ms, 40.0f);
        EXPECT_EQ(partial.law.stage, ContourStage::Delay);
        // A reset: the same start phase, every envelope idle at level 0.
        std::array<float, 5> in{1000.0f, 0, 0, 0, 0};
        // 100 frames of a 2000 Hz partial move the phase by 4.17 cycles, away from 0.75, so the
        // check after the reset cannot pass by standing still.
        for (int i = 0; i < 100; ++i) rig.tick(in);
        ASSERT_TRUE(family_node_reset(rig.storage, rig.node(), rig.rate));
        EXPECT_EQ(partial.phase, 0.75);
        EXPECT_EQ(partial.law.stage, ContourStage::Idle);
        EXPECT_EQ(partial.law.level, 0.0);
    }
    {
        SCOPED_TRACE("spectral: the pending start phase is the target; a reset clears the envelopes");
        RigSettings settings;
        settings.values = {{"Restart phase on note", 1.0}, {"Attack", 40.0}};
        // One frame with one partial of ratio 2, sine coefficient 0 and cosine coefficient 1. The
        // initializer follows the field order that test_spectral_bank also uses.
        settings.bank = ModularSpectralBank{SpectrumId{2}, {{{0.0, 1.0, 1.0, 0.0, 2.0f, 0.0f, 1.0f}}}};
        NodeRig rig = make_node_rig(kind::SpectralMorph{1, SpectrumId{2}, SpectralInterpolation::Polar}, settings);
        NodeControlStorage& c = rig.storage.controls;
        c.rows32[5].target = 0.25f;
        c.rows32[16].target = 900.0f;  // the first partial's attack moving away
        family_note_start(rig.storage, rig.node());
        const auto& spectral = *std::get<BoxedState<SpectralAdapter>>(rig.storage.state);
        // Unlike the additive node, this one notes the start phase and a pending flag at note
        // start instead of setting phases, because the ratios depend on the morph and are worked
        // out on the next tick.
        EXPECT_EQ(spectral.note_start_phase, 0.25f);
        EXPECT_TRUE(spectral.restart_pending);
        EXPECT_EQ(spectral.partials.partials[0].law.settings.attack_ms, 40.0f);
        EXPECT_EQ(spectral.partials.partials[0].law.stage, ContourStage::Delay);
        std::array<float, 6> in{300.0f, 0, 0, 0, 0, 0};
        for (int i = 0; i < 100; ++i) rig.tick(in);
        ASSERT_TRUE(family_node_reset(rig.storage, rig.node(), rig.rate));
        EXPECT_TRUE(spectral.restart_pending);
        EXPECT_EQ(spectral.partials.partials[0].law.stage, ContourStage::Idle);
        EXPECT_EQ(spectral.partials.partials[0].law.level, 0.0);
    }
}

// ----- Partial nodes ------------------------------------------------------

namespace {

// A bank whose record (frame f, partial i) has ratio i + 1 + f / 4, sine
// coefficient 1 / (i + 1 + f) and cosine coefficient f / 3 - i / 5; c0
// and c1 give the binary32 cosine mix between a frame and the next.
ModularSpectralBank test_spectral_bank(std::size_t frames, std::size_t partials) {
    ModularSpectralBank bank{SpectrumId{2}, {}};
    for (std::size_t f = 0; f < frames; ++f) {
        auto& frame = bank.frames.emplace_back();
        for (std::size_t i = 0; i < partials; ++i) {
            const double sine = 1.0 / static_cast<double>(i + 1 + f);
            const double cosine = static_cast<double>(f) / 3.0 - static_cast<double>(i) / 5.0;
            frame.push_back({sine, cosine, 0.0, 0.0, static_cast<float>(i + 1) + static_cast<float>(f) / 4.0f,
                             static_cast<float>(sine), static_cast<float>(cosine)});
        }
    }
    // Runs after the first pass because each record needs the cosine of the frame after it. c0 + s
    // x c1 is this frame's cosine at s = 0 and the next one's at s = 1. The last frame has no
    // successor and uses itself, so its c1 is 0.
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t i = 0; i < partials; ++i) {
            SpectralPartial& p = bank.frames[f][i];
            const float next = f + 1 < frames ? bank.frames[f + 1][i].cosine32 : p.cosine32;
            p.c0 = p.cosine32;
            p.c1 = static_cast<double>(next) - static_cast<double>(p.cosine32);
        }
    }
    return bank;
}

// Collects output 0 under constant inputs. The rig keeps its state, so a second call goes on from
// where the first one stopped.
std::vector<float> render_partial_node(NodeRig& rig, std::span<float> in, int frames) {
    std::vector<float> out;
    for (int i = 0; i < frames; ++i) out.push_back(rig.tick(in)[0]);
    return out;
}

}  // namespace

// The band limit, its fade and the envelope amount, against a sine summed
// in the test.
TEST(ModularPartialNodes, AdditiveBandLimitFadeAndEnvelopeAmount) {
    // The fade depends on the size of the frequency in cycles per sample: 1 up to 0.4, 0 from
    // 0.45, and 0.5 halfway between at 0.425. The sign plays no part.
    EXPECT_EQ(partial_band_fade(0.4), 1.0);
    EXPECT_NEAR(partial_band_fade(0.425), 0.5, 1e-12);
    EXPECT_EQ(partial_band_fade(-0.45), 0.0);
    EXPECT_EQ(wrap_partial_phase(1.25), 0.25);
    EXPECT_EQ(wrap_partial_phase(-0.25), 0.75);
    EXPECT_EQ(wrap_partial_phase(NAN), 0.0);
    // Against the library sine of the rounded argument 2 pi t, whose own
    // error grows with |t|.
    double near = 0.0;
    double far = 0.0;
    for (int k = -40000; k <= 40000; ++k) {
        const double t = k * 0.0123456789 + (k % 7) * 1e-9;
        const double error = std::abs(partial_sine(t) - std::sin(2.0 * std::numbers::pi * t));
        (std::abs(t) < 4.0 ? near : far) = std::max(std::abs(t) < 4.0 ? near : far, error);
    }
    EXPECT_LT(near, 1e-13);
    EXPECT_LT(far, 1e-12);
    EXPECT_NEAR(partial_sine(0.25), 1.0, 4e-16);
    EXPECT_LE(std::abs(partial_sine(-0.25)), 1.0);
    EXPECT_EQ(partial_sine(INFINITY), 0.0);
    struct Case {
        const char* name;
        float f0;
        float second_level;  // a partial of ratio 2
        float amount;
        double gain;  // of the first partial's sine
    };
    const Case cases[] = {
        {"11 kHz: ratio 1 sounds, ratio 2 (0.46 cycles) is skipped", 11000.0f, 1.0f, 0.0f, 1.0},
        {"halfway between 0.4 and 0.45 cycles: faded to 0.5", 20400.0f, 0.0f, 0.0f, 0.5},
        {"envelope amount 0 ignores the idle envelope", 1000.0f, 0.0f, 0.0f, 1.0},
        {"envelope amount 1 follows it (silent with the gate low)", 1000.0f, 0.0f, 1.0f, 0.0},
        {"envelope amount 0.5 keeps half", 1000.0f, 0.0f, 0.5f, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRig rig = make_node_rig(kind::Additive{2});
        // Offsets within the block of a partial: 0 is the ratio, 1 the signed level and 3 the
        // envelope amount. The second partial starts partial_control_block columns later and gets
        // ratio 2, so at 11000 Hz it lies at 22000 / 48000 = 0.458, beyond the fade.
        rig.control(additive_partial_head + 1) = 1.0f;
        rig.control(additive_partial_head + 3) = c.amount;
        rig.control(additive_partial_head + partial_control_block) = 2.0f;
        rig.control(additive_partial_head + partial_control_block + 1) = c.second_level;
        std::array<float, 5> in{c.f0, 0, 0, 0, 0};
        const auto out = render_partial_node(rig, in, 300);
        const double d = static_cast<double>(c.f0) / 48000.0;
        // The expected phase is stepped and wrapped like the node's own, from 0. With the gate low
        // the envelope stays at 0, so the gain is 1 minus the envelope amount, times the fade.
        double p = 0.0;
        for (std::size_t n = 0; n < out.size(); ++n) {
            ASSERT_NEAR(out[n], c.gain * std::sin(2.0 * std::numbers::pi * p), 2e-6) << n;
            p = wrap_partial_phase(p + d);
        }
    }
    {
        SCOPED_TRACE("start phases frac(ratio x note start phase), back at note start when asked");
        NodeRig rig = make_node_rig(kind::Additive{2}, {{{"Note start phase", 0.375},
                                                          {"Restart phase on note", 1.0},
                                                          {"Partial signed level #2", 1.0}},
                                                         {}});
        std::array<float, 5> in{1.0f, 0, 0, 0, 0};  // 1 Hz: the phases barely move
        // Ratios 1 and 2 start at 0.375 and 0.75, so the sum is 0.707 - 1 = -0.293. The 1000 ticks
        // in between move the first phase by 0.02 cycles, enough to fail the second check if note
        // start did not bring the phases back.
        const double first = std::sin(2.0 * std::numbers::pi * 0.375) + std::sin(2.0 * std::numbers::pi * 0.75);
        EXPECT_NEAR(rig.tick(in)[0], first, 1e-6);
        for (int i = 0; i < 1000; ++i) rig.tick(in);
        family_note_start(rig.storage, rig.node());
        EXPECT_NEAR(rig.tick(in)[0], first, 1e-6);
    }
    {
        SCOPED_TRACE("the gate raises a full envelope through its attack");
        NodeRig rig = make_node_rig(kind::Additive{1}, {{{"Partial envelope amount", 1.0}, {"Attack", 1.0}}, {}});
        std::array<float, 5> in{1000.0f, 0, 0, 0, 1.0f};
        const auto out = render_partial_node(rig, in, 480);
        float peak = 0.0f;
        // The attack of 1 ms takes 48 frames, so from frame 96 on the envelope is past it. The 384
        // frames left hold eight periods of the sine, so its crest is among them.
        for (std::size_t n = 96; n < out.size(); ++n) peak = std::max(peak, std::abs(out[n]));
        EXPECT_GT(peak, 0.95f);  // early in the 150 ms decay toward the sustain 0.7
        EXPECT_LE(peak, 1.0f);
        // At full level the second sample would already be sin(2 pi / 48) = 0.13, so a value below
        // 0.01 shows that the attack starts from silence.
        EXPECT_LT(std::abs(out[1]), 0.01f);
    }
}

// A one-frame bank ignores the scan; equal scan ends ignore the morph
// input; s = 1 reads the last frame exactly; between frames the binary32
// cosine mix through c0 and c1 follows the binary64 mix.
TEST(ModularPartialNodes, SpectralMorphFramesAndScan) {
    const kind::SpectralMorph polar{3, SpectrumId{2}, SpectralInterpolation::Polar};
    auto rig_of = [](kind::SpectralMorph k, ModularSpectralBank bank, std::vector<std::pair<std::string, double>> values) {
        RigSettings settings;
        settings.values = std::move(values);
        settings.bank = std::move(bank);
        // Slot 5 is the morph input. It is connected so that the values which render_with_cv puts
        // there take part.
        settings.connected = {5};
        return make_node_rig(k, settings);
    };
    std::array<float, 6> in{300.0f, 0, 0, 0, 0, 0};
    auto render_with_cv = [&](NodeRig& rig, float cv) {
        // Writes into the shared inputs, so the value stays in place for later blocks until the
        // next call sets it.
        in[5] = cv;
        return render_partial_node(rig, in, 400);
    };
    {
        SCOPED_TRACE("one frame");
        NodeRig low = rig_of(polar, test_spectral_bank(1, 3), {{"Morph position", 0.0}});
        NodeRig high = rig_of(polar, test_spectral_bank(1, 3), {{"Morph position", 1.0}});
        EXPECT_EQ(render_with_cv(low, 0.0f), render_with_cv(high, 0.7f));
    }
    {
        SCOPED_TRACE("equal scan ends");
        NodeRig a = rig_of(polar, test_spectral_bank(4, 3), {{"Scan start", 0.3}, {"Scan end", 0.3}});
        NodeRig b = rig_of(polar, test_spectral_bank(4, 3), {{"Scan start", 0.3}, {"Scan end", 0.3}});
        EXPECT_EQ(render_with_cv(a, 0.0f), render_with_cv(b, 0.9f));
    }
    for (const auto interpolation : {SpectralInterpolation::Polar, SpectralInterpolation::Cartesian}) {
        SCOPED_TRACE(interpolation == SpectralInterpolation::Polar ? "s = 1, polar" : "s = 1, cartesian");
        kind::SpectralMorph k{3, SpectrumId{2}, interpolation};
        NodeRig last = rig_of(k, test_spectral_bank(3, 3), {{"Morph position", 1.0}});
        ModularSpectralBank alone = test_spectral_bank(3, 3);
        // Leaves just the third frame. A one-frame bank ignores the scan, so this rig gives the
        // pure sound of that frame, and the morph at 1 must match it exactly, with no trace of the
        // frame before.
        alone.frames.erase(alone.frames.begin(), alone.frames.begin() + 2);
        NodeRig single = rig_of(k, alone, {});
        EXPECT_EQ(render_with_cv(last, 0.0f), render_with_cv(single, 0.0f));
    }
    {
        SCOPED_TRACE("the first tick derives the phases from the morphed ratios");
        ModularSpectralBank bank{SpectrumId{2}, {{{0.0, 1.0, 1.0, 0.0, 2.0f, 0.0f, 1.0f}}}};
        NodeRig rig = rig_of({1, SpectrumId{2}, SpectralInterpolation::Polar}, bank, {{"Note start phase", 0.25}});
        in = {1.0f, 0, 0, 0, 0, 0};
        EXPECT_NEAR(rig.tick(in)[0], -1.0f, 1e-6);  // cos(2 pi frac(2 x 0.25))
        // Restores the pitch for the block below, which shares the same input array.
        in[0] = 300.0f;
    }
    {
        SCOPED_TRACE("between frames");
        // With three frames evenly spread, 0.3 x 2 = 0.6 lies between the first frame and the
        // second, so both interpolations have to mix.
        NodeRig narrow = rig_of(polar, test_spectral_bank(3, 3), {{"Morph position", 0.3}});
        NodeRig wide = rig_of({3, SpectrumId{2}, SpectralInterpolation::Cartesian}, test_spectral_bank(3, 3),
                              {{"Morph position", 0.3}});
        const auto a = render_with_cv(narrow, 0.0f);
        const auto b = render_with_cv(wide, 0.0f);
        double energy = 0.0;
        for (std::size_t n = 0; n < a.size(); ++n) {
            ASSERT_NEAR(a[n], b[n], 1e-5) << n;
            energy += static_cast<double>(a[n]) * a[n];
        }
        EXPECT_GT(energy, 10.0);
    }
}

TEST(ModularPartialNodes, UnusableSpectralBanksAreRefusedWithAReason) {
    ModularSpectralBank short_frame = test_spectral_bank(3, 4);
    // Takes one partial from the second frame, leaving 3 where the node plays 4. The reason must
    // name that frame by its index, 1.
    short_frame.frames[1].pop_back();
    struct Case {
        const char* name;
        std::optional<ModularSpectralBank> bank;
        const char* reason;
    };
    const Case cases[] = {
        {"no bank", std::nullopt, "SpectrumId(2) is not bound to a spectral bank"},
        {"another id", ModularSpectralBank{SpectrumId{7}, test_spectral_bank(2, 4).frames},
         "SpectrumId(2) is not bound to a spectral bank"},
        {"zero frames", ModularSpectralBank{SpectrumId{2}, {}}, "spectral bank SpectrumId(2) has no frames"},
        {"fewer partials than the node", short_frame,
         "frame 1 of spectral bank SpectrumId(2) has 3 partials where the node plays 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModularGraphBuilder builder;
        builder.add_node(NodeId{3}, kind::SpectralMorph{4, SpectrumId{2}, SpectralInterpolation::Polar});
        if (c.bank) builder.spectral_bank(*c.bank);
        builder.return_node(NodeId{3});
        const auto graph = builder.build_graph();
        ASSERT_FALSE(graph.has_value());
        EXPECT_NE(graph.error().reason.find(c.reason), std::string::npos) << graph.error().reason;
    }
}

// A repeated label's later columns by "LABEL #k"; payload names; a grain
// capacity outside 1..64 refused by the validator, not left to planning.
TEST(ModularPatchNames, RepeatedLabelsPayloadNamesAndGrainCapacity) {
    ModularGraphBuilder builder;
    // The bare label is the first column and "#k" the k-th, so the offsets start at column 3 and
    // "#k" lands in column 2 + k: "#3" in 5 and "#32" in 34. Column 4 was not named and stays at
    // 0.
    builder.add_node(NodeId{1}, kind::StepSequencer{})
        .value("Step pitch offset", 1.0)
        .value("Step pitch offset #3", 3.0)
        .value("Step pitch offset #32", 32.0);
    builder.return_node(NodeId{1});
    const auto graph = builder.build_graph();
    ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
    const auto& values = graph->nodes[0].values.values;
    EXPECT_EQ(values[3], 1.0);
    EXPECT_EQ(values[4], 0.0);
    EXPECT_EQ(values[5], 3.0);
    EXPECT_EQ(values[34], 32.0);
    ModularGraphBuilder beyond;
    // The label has 32 columns, so "#33" names none and the build must fail rather than write into
    // a neighbouring control.
    beyond.add_node(NodeId{1}, kind::StepSequencer{}).value("Step pitch offset #33", 1.0);
    beyond.return_node(NodeId{1});
    EXPECT_FALSE(beyond.build_graph().has_value());

    struct Case {
        const char* kind;
        const char* field;
        const char* name;
        // Empty where with_payload must turn down the name for that kind; otherwise the
        // description that the resulting kind must give.
        std::optional<std::string> described;
    };
    const Case cases[] = {
        {"Oscillator", "waveform", "Sine", "Oscillator { waveform: Sine }"},
        {"Filter", "mode", "Highpass", "Filter { mode: Highpass }"},
        {"LadderFilter", "mode", "Bandpass", std::nullopt},
        {"Lfo", "shape", "Triangle", "Lfo { shape: Triangle }"},
        {"FunctionGenerator", "mode", "Gated", "FunctionGenerator { segments: 0, mode: Gated }"},
        {"Vca", "mode", "Linear", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto named = with_payload(*node_kind_from_name(c.kind), c.field, c.name);
        ASSERT_EQ(named.has_value(), c.described.has_value());
        if (named) {
            EXPECT_EQ(describe(*named), *c.described);
        }
    }

    ModularGraphBuilder empty_cloud;
    empty_cloud.sample(make_ramp_sample(64));
    // with_count sets the capacity to 0 without a check of its own, so the refusal has to come
    // from build_graph. The sample is bound, so that the capacity is the fault found.
    empty_cloud.add_node(NodeId{1}, with_count(kind::Granular{SampleId{1}, 4}, 0));
    empty_cloud.return_node(NodeId{1});
    const auto refused = empty_cloud.build_graph();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().reason.find("a grain capacity of 0 (1..64)"), std::string::npos) << refused.error().reason;
}

// ----- Checkpoints --------------------------------------------------------

// A live state copied into its twin renders the same bits without
// allocating.
TEST(ModularFamilyCheckpoints, TwinsRenderIdenticalBits) {
    struct Case {
        const char* name;
        NodeKind node_kind;
        RigSettings settings;
    };
    const Case cases[] = {
        {"StepSequencer", kind::StepSequencer{}, {{{"Internal step clock", 40.0}}, {}}},
        {"SampleHoldBank", kind::SampleHoldBank{3}, {{}, {1, 4}}},
        {"TriggerDelay", kind::TriggerDelay{2}, {{{"Delay (latched on arrival)", 0.1}}, {0, 5}}},
        {"ControlSequencer", kind::ControlSequencer{4}, {{{"Internal rate", 900.0}}, {}}},
        {"Slew linear", kind::Slew{SlewMode::Linear}, {}},
        {"Slew exponential", kind::Slew{SlewMode::Exponential}, {}},
        {"ColoredNoise", kind::ColoredNoise{8}, {}},
        {"PhysicalNoise", kind::PhysicalNoise{8}, {}},
        {"SamplePlayer", kind::SamplePlayer{SampleId{1}}, {{}, {}, 0, 0, 48000.0f, make_ramp_sample(500)}},
        {"wide SampleHoldBank", kind::SampleHoldBank{2}, {{}, {1}, 0, 0, 48000.0f, std::nullopt, SignalLaw::WideValue}},
        {"wide SequentialSwitch", kind::SequentialSwitch{4}, {{}, {0}, 0, 0, 48000.0f, std::nullopt, SignalLaw::WideValue}},
        {"Additive", kind::Additive{4},
         {{{"Partial signed level", 0.5}, {"Partial envelope amount", 0.5}}, {4}}},
        {"SpectralMorph", kind::SpectralMorph{3, SpectrumId{2}, SpectralInterpolation::Polar},
         {{{"Morph position", 0.4}}, {5}, 0, 0, 48000.0f, std::nullopt, SignalLaw::Ordinary, test_spectral_bank(3, 3)}},
        {"Granular", kind::Granular{SampleId{1}, 16},
         {{{"Grain density", 900.0}, {"Grain duration", 2.0}, {"Birth-pitch spread", 300.0}}, {}, 0, 0, 48000.0f,
          make_ramp_sample(500)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRig rig = make_node_rig(c.node_kind, c.settings);
        const std::size_t inputs = rig.node().inputs.size();
        std::vector<float> in(inputs, 0.0f);
        auto drive = [&](int frame) {
            for (std::size_t k = 0; k < inputs; ++k) {
                // Each input is high for 3 of 7 frames and shifted by its index, so that edges
                // fall on different frames: input 0 is high on frames 0 to 2, input 1 on 6, 0 and
                // 1. Between them it rests at 0, 0.25 or 0.5.
                in[k] = ((frame + static_cast<int>(k)) % 7 < 3) ? 1.0f : 0.25f * static_cast<float>(k % 3);
            }
        };
        // Brings the live node well into its run so that its state differs from a fresh one. Wide
        // kinds skip this loop and get their 100 frames further down, once the binary64 buffers
        // exist.
        for (int frame = 0; frame < 100 && rig.storage.kind != NodeStorageKind::WideValue; ++frame) {
            drive(frame);
            rig.tick(in);
        }
        // Building a state allocates exactly what its recipe counts.
        const test_support::AllocationScope building;
        NodeStorage twin = rig.twin();
        // The counts are read before the vectors below are made, since those allocate too and
        // would be added to the scope.
        EXPECT_EQ(building.counts().allocations, rig.recipe.size.allocations);
        EXPECT_EQ(building.counts().bytes, rig.recipe.size.bytes);
        std::vector<float> twin_out(rig.outputs.size());
        const bool wide = rig.storage.kind == NodeStorageKind::WideValue;
        std::vector<double> wide_in(inputs);
        std::vector<double> wide_live(rig.outputs.size());
        std::vector<double> wide_twin(rig.outputs.size());
        std::vector<float> scratch_in(inputs);
        std::vector<float> scratch_out(rig.outputs.size());
        // Frames of both paths: the wide kinds run on the binary64 path only.
        auto run = [&](NodeStorage& storage, std::vector<double>& wide_out, std::span<float> out) {
            if (!wide) {
                binary32_node_dispatch(storage, in, PerformanceFrame{}, out);
                return;
            }
            std::copy(in.begin(), in.end(), wide_in.begin());
            precise_wide_dispatch(storage, wide_in, PerformanceFrame{}, wide_out, scratch_in, scratch_out);
            // Narrows the wide result so that both paths end in the same binary32 buffers and
            // share one comparison.
            std::transform(wide_out.begin(), wide_out.end(), out.begin(), [](double v) { return static_cast<float>(v); });
        };
        for (int frame = 0; frame < 100 && wide; ++frame) {
            drive(frame);
            run(rig.storage, wide_live, rig.outputs);
        }
        const test_support::AllocationScope scope;
        // The twin is the destination. It has seen no frames yet, so without this copy it would
        // start 100 frames behind. The scope opened just before covers the copy and the 64 frames
        // after it; the buffers and the twin itself were made earlier and do not count.
        ASSERT_TRUE(copy_node_storage_checkpoint(twin, rig.storage));
        for (int frame = 100; frame < 164; ++frame) {
            drive(frame);
            std::span<const float> live = rig.outputs;
            if (wide) {
                run(rig.storage, wide_live, rig.outputs);
            } else {
                live = rig.tick(in);
            }
            // The twin gets the same inputs as the live node, right after it and before drive
            // changes them. Running on for 64 frames also catches state that was missed by the
            // copy and shows up later.
            run(twin, wide_twin, twin_out);
            for (std::size_t k = 0; k < twin_out.size(); ++k) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(live[k]), std::bit_cast<std::uint32_t>(twin_out[k]))
                    << frame << " output " << k;
            }
        }
        EXPECT_EQ(scope.counts().allocations, 0u);
    }
}

}  // namespace synth_core::modular
