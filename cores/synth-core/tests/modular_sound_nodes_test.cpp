// The sound-making modular nodes driven one at a time through their node
// storage and dispatch: filters and shapers, oscillators, the contour
// envelope and the function generator.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string_view>
#include <vector>

#include "fft_core/radix2_fft.hpp"
#include "synth/modular/nodes/control/control_storage.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"
#include "synth/modular/nodes/state/sound_note_start.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// Drives single sound nodes without a graph or an instrument. A list of labelled values becomes a
// GraphNode row, the row is compiled into a NodeStorage, and each tick sends inputs and a
// performance frame through the dispatch. The storage keeps its state between ticks, so the number
// and order of ticks are part of most tests, and writing to its controls changes the running node.
// Tests compare outputs, or the runtime state inside the storage, with closed formulas, a twin
// node, the other precision or MPFR. The last ones cover note starts, resets and copied state.
struct SoundValue {
    std::string_view label;
    double value = 0.0;
};

// A node row of `kind` with the catalogue defaults and the given values.
GraphNode sound_node_row(NodeKind node_kind, std::initializer_list<SoundValue> values = {}, NodeLaws laws = {}) {
    GraphNode node;
    node.kind = node_kind;
    node.laws = laws;
    // Defaults go in first, in catalogue order, so that a parameter's index in the list is also
    // its column in the values.
    for (const ParameterDescriptor& d : node_parameter_names(node_kind)) {
        node.values.values.push_back(d.default_value);
    }
    const auto list = node_parameter_names(node_kind);
    for (const SoundValue& v : values) {
        bool found = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].label == v.label) {
                node.values.values[i] = v.value;
                found = true;
                break;
            }
        }
        // Without this check a mistyped label would leave the default in place, and the test would
        // run with a setting it did not ask for.
        EXPECT_TRUE(found) << v.label;
    }
    if (const auto ports = node_ports(node_kind)) {
        // The inputs need their full count here because tests later patch one by index, such as
        // inputs[8] of the sync oscillator.
        node.inputs.resize(ports->inputs);
        node.outputs.count = ports->outputs;
    }
    return node;
}

// Compiles the recipe first and builds the storage from it; both calls take the same rate, so
// sample counts and frequency limits belong to one clock.
NodeStorage sound_storage(const GraphNode& node, float rate = 48000.0f) {
    const auto recipe = compile_node_storage(node, false, rate);
    EXPECT_TRUE(recipe.has_value());
    return persist_node_storage(node, 7, *recipe, rate);
}

// The control column of a label.
std::size_t sound_column(const NodeKind& node_kind, std::string_view label) {
    const auto list = node_parameter_names(node_kind);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Columns are looked up by label because kinds place their controls differently. A miss
        // records a failure and returns column 0, so the test goes on but cannot pass.
        if (list[i].label == label) return i;
    }
    ADD_FAILURE() << label;
    return 0;
}

// values[1] carries the key that filters track. The default of 60 is the centre of key tracking,
// where the tracking amount has no effect.
PerformanceFrame sound_frame(float key = 60.0f) {
    PerformanceFrame frame;
    frame.values[1] = key;
    return frame;
}

// One tick with the given inputs (padded with zeros to the kind's ports).
std::vector<float> sound_tick(NodeStorage& storage, const NodeKind& node_kind, std::vector<float> inputs,
                              const PerformanceFrame& frame = sound_frame()) {
    const NodePorts ports = *node_ports(node_kind);
    // Dispatch is given a full set of inputs, so short lists are filled with zeros; the max keeps
    // a longer list from being cut. The kind serves only to size the ports here, since mode and
    // laws already live in the storage.
    inputs.resize(std::max<std::size_t>(inputs.size(), ports.inputs), 0.0f);
    std::vector<float> out(ports.outputs, 0.0f);
    binary32_node_dispatch(storage, inputs, frame, out);
    return out;
}

// ----- Oscillators ------------------------------------------------------------

ShapeLaw shape_law_at(OscillatorShape shape, double hz, double phase) {
    // The phase is in cycles, and the next sample is taken at this very phase, before the law
    // advances. The tests below rely on that when they compare a single sample with a formula.
    ShapeLaw law = ShapeLaw::create(48000.0, shape);
    law.set_frequency_f64(hz);
    law.set_phase(phase);
    return law;
}

TEST(ModularOscillatorNodes, EdgeCases) {
    // Pulse width from control 4 + input 3, in every oscillator law.
    for (const std::uint8_t law : {0, 1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "law " << int(law));
        NodeLaws laws;
        laws.oscillator = law;
        const kind::Oscillator k{OscillatorShape::Pulse};
        NodeStorage storage = sound_storage(sound_node_row(k, {{"Pulse width", 0.5}}, laws));
        // The laws keep their state in two different runtime types, so the width is read from
        // whichever one the storage holds.
        auto width = [&] {
            if (const auto* s = std::get_if<ShapeOscillatorRuntime>(&storage.state)) return s->law.pulse_width;
            return static_cast<double>(std::get<OscillatorRuntime>(storage.state).oscillator.pulse_width);
        };
        // 0.5 - 0.49 gives 0.01, below the lower limit, so the width ends at 0.05.
        sound_tick(storage, k, {440.0f, 0, 0, -0.49f});
        EXPECT_NEAR(width(), 0.05, 1e-7);
        // A NaN must not stick in the state or leave the previous 0.05 standing; the width returns
        // to 0.5.
        sound_tick(storage, k, {440.0f, 0, 0, std::numeric_limits<float>::quiet_NaN()});
        EXPECT_EQ(width(), 0.5);
    }
    // The saw next to the wrap and far from it.
    {
        const double hz = 480.0;  // dt = 0.01
        ShapeLaw after = shape_law_at(OscillatorShape::Saw, hz, 0.004);
        const double e = 0.004;
        const double g = e / 0.01;
        // Here g = 0.4 of a step has passed since the wrap. The plain saw is 2 x 0.004 - 1 =
        // -0.992 and the correction 2g - g x g - 1 = -0.36 is taken off it. The ones cancel,
        // leaving 0.008 - 0.8 + 0.16 = -0.632.
        EXPECT_NEAR(shape_law_sample(after), 2 * e - 2 * g + g * g, 1e-12);
        ShapeLaw before = shape_law_at(OscillatorShape::Saw, hz, 0.996);
        // The mirror image, 0.4 of a step before the wrap: -0.008 + 0.8 - 0.16 = +0.632.
        EXPECT_NEAR(shape_law_sample(before), 2 * -e - 2 * -g - g * g, 1e-12);
        ShapeLaw far = shape_law_at(OscillatorShape::Saw, hz, 0.3);
        // 0.3 is further than one step of 0.01 from the wrap, so no correction applies and the
        // comparison can be exact.
        EXPECT_EQ(shape_law_sample(far), 2 * 0.3 - 1);
    }
    // A pulse of width 0.1 at phase 0.7.
    {
        ShapeLaw law = shape_law_at(OscillatorShape::Pulse, 480.0, 0.7);
        law.pulse_width = 0.1;
        // Phase 0.7 is past the falling edge at 0.1 and more than a step from the wrap, so the low
        // level comes out without any correction.
        EXPECT_EQ(shape_law_sample(law), -1.0);
    }
    // The triangle stays within [-1, 1] under a wild frequency, and its
    // integrator clamp drops the compensation.
    {
        ShapeLaw law = shape_law_at(OscillatorShape::Triangle, 1000.0, 0.0);
        std::mt19937 random(23);
        std::uniform_real_distribution<double> hz(0.0, 21600.0);
        for (int n = 0; n < 20000; ++n) {
            // A new frequency every 50 samples, up to 0.45 x 48000 = 21600 Hz, leaves the
            // integrator with a level that does not suit the new slope. That is what drives it
            // towards its limits.
            if (n % 50 == 0) law.set_frequency_f64(hz(random));
            const double v = shape_law_sample(law);
            ASSERT_LE(std::abs(v), 1.0) << n;
            if (std::abs(law.triangle) == 2.0) {
                ASSERT_EQ(law.triangle_compensation, 0.0);
            }
        }
        ShapeLaw pinned = shape_law_at(OscillatorShape::Triangle, 21600.0, 0.1);
        // Just below the limit of 2 and with a rising step, so a single sample takes the
        // integrator over it. The clamp must land on exactly 2 and clear the small remainder,
        // which would otherwise be carried into the next addition.
        pinned.triangle = 1.9999;
        pinned.triangle_compensation = 1e-17;
        shape_law_sample(pinned);
        EXPECT_EQ(pinned.triangle, 2.0);
        EXPECT_EQ(pinned.triangle_compensation, 0.0);
    }
}

TEST(ModularOscillatorNodes, PreciseLawsHoldTheirPhase) {
    // Law 3 on the precise path: a 440 Hz sine for one second, no drift.
    NodeLaws laws;
    laws.oscillator = 3;
    const GraphNode row = sound_node_row(kind::Oscillator{OscillatorShape::Sine}, {{"Note start phase", 0.25}}, laws);
    NodeStorage storage = sound_storage(row);
    // No note start is called: the fresh storage already begins at the start phase, and the
    // reference counts from 0.25 at n = 0.
    auto& state = std::get<ShapeOscillatorRuntime>(storage.state);
    const double controls[5] = {1.0, 0.0, 0.0, 1.0, 0.5};
    const double inputs[4] = {440.0, 0.0, 0.0, 0.0};
    double worst = 0.0;
    for (int n = 0; n < 48000; ++n) {
        double out = 0.0;
        shape_oscillator_tick_precise(state, inputs, controls, std::span(&out, 1));
        // The reference phase comes from n directly and not from a running sum, so error that
        // builds up over the 440 cycles can come only from the node.
        const double exact = std::sin(2 * std::numbers::pi * (0.25 + 440.0 * n / 48000.0));
        worst = std::max(worst, std::abs(out - exact));
    }
    EXPECT_LT(worst, 1e-9);
}

TEST(ModularOscillatorNodes, UnisonAndLfo) {
    // One oscillator: position 0, so detune and spread change nothing; its
    // pan offset alone sets the gains.
    {
        const kind::Unison k{UnisonWaveform::Saw, 1};
        NodeStorage plain = sound_storage(sound_node_row(k, {{"Outer unison detune", 0}, {"Symmetric stereo spread", 0}}));
        NodeStorage wide = sound_storage(sound_node_row(k, {{"Outer unison detune", 300}, {"Symmetric stereo spread", 1}}));
        for (int n = 0; n < 500; ++n) {
            const auto a = sound_tick(plain, k, {220.0f});
            // Inputs 4 and 5 are driven as well, on top of the different controls, and the outputs
            // must still be equal to the last bit.
            const auto b = sound_tick(wide, k, {220.0f, 0, 0, 0, 50.0f, 0.5f});
            ASSERT_EQ(a, b) << n;
        }
        const auto& voice = std::get<UnisonRuntime>(plain.state).voices[0];
        EXPECT_EQ(voice.position, 0.0);
        // At the centre both gains are 1. Full right gives 0 and the square root of 2, so the sum
        // of the squared gains stays 2.
        EXPECT_EQ(voice.left, 1.0);
        EXPECT_EQ(voice.right, 1.0);
        const std::size_t pan = sound_column(k, "Oscillator pan offset");
        // Written into the running storage, so the next tick recomputes the gains from it.
        plain.controls.values[pan] = 1.0f;
        sound_tick(plain, k, {220.0f});
        EXPECT_EQ(std::get<UnisonRuntime>(plain.state).voices[0].left, 0.0);
        EXPECT_EQ(std::get<UnisonRuntime>(plain.state).voices[0].right, std::sqrt(2.0));
    }
    // Five voices spread evenly from -1 to +1, summed into the two sides.
    {
        const kind::Unison k{UnisonWaveform::Sine, 5};
        NodeStorage storage = sound_storage(sound_node_row(k));
        const auto out = sound_tick(storage, k, {220.0f});
        const auto& voices = std::get<UnisonRuntime>(storage.state).voices;
        double left = 0.0;
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(voices[i].position, -1.0 + 0.5 * i);
            // Outputs 0 and 1 are the two sides and the voices' own signals follow from 2 on.
            // Weighting each signal with its left gain and adding them up must therefore rebuild
            // output 0.
            left += out[2 + i] * voices[i].left;
        }
        EXPECT_NEAR(out[0], left, 1e-6);
    }
    // Lfo rates: 100 runs at 40 Hz, NaN at 1 Hz; rate 0 under law 1 holds.
    for (const std::uint8_t law : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "LFO law " << int(law));
        NodeLaws laws;
        laws.lfo = law;
        const kind::Lfo k{LfoShape::Triangle};
        struct Row {
            float rate;
            double hz;
        };
        for (const Row row : {Row{100.0f, 40.0}, Row{std::numeric_limits<float>::quiet_NaN(), 1.0}, Row{0.0f, 0.0}}) {
            NodeStorage storage = sound_storage(sound_node_row(k, {}, laws));
            storage.controls.values[0] = row.rate;
            std::vector<float> out;
            // The first sample is taken at phase 0, so the 300th has moved 299 steps. At 40 Hz
            // that is a phase of 0.249, still on the rising half, and the expected value is -1 +
            // 0.9967 = -0.0033.
            for (int n = 0; n < 300; ++n) out.push_back(sound_tick(storage, k, {})[0]);
            // The triangle from phase 0: -1 + 4 x phase on the rising half.
            EXPECT_NEAR(out[299], -1.0 + 4.0 * row.hz * 299 / 48000.0, 1e-4) << row.rate;
        }
    }
}

// A 1237 Hz band-limited saw against a naive one: the power off the
// harmonic grid (aliases), DC aside.
TEST(ModularOscillatorNodes, BandLimitedSawAliasesLess) {
    // The transform is radix 2, so the length is a power of two. One bin is 48000 / 16384 = 2.93
    // Hz wide.
    const std::size_t n = 16384;
    const double hz = 1237.0;
    const kind::Oscillator k{OscillatorShape::Saw};
    NodeStorage storage = sound_storage(sound_node_row(k));
    std::vector<float> blep(n);
    std::vector<float> naive(n);
    for (std::size_t i = 0; i < n; ++i) {
        blep[i] = sound_tick(storage, k, {static_cast<float>(hz)})[0];
        // The naive saw has the same frequency and starts at phase 0; its phase is worked out from
        // i, so it does not drift over the block.
        const double p = std::fmod(hz * static_cast<double>(i) / 48000.0, 1.0);
        naive[i] = static_cast<float>(2 * p - 1);
    }
    auto off_grid_power = [&](const std::vector<float>& x) {
        std::vector<float> re(n);
        std::vector<float> im(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = 2 * std::numbers::pi * static_cast<double>(i) / n;
            // 1237 Hz does not fall on a bin centre, so without a window the harmonics would leak
            // across the spectrum and hide the aliases. This four-term window keeps each harmonic
            // within a few bins.
            const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
            re[i] = static_cast<float>(x[i] * w);
        }
        fft_core::radix2_fft(re, im, n, -1.0f);
        double power = 0.0;
        const double bin_hz = 48000.0 / n;
        // Starting at bin 8 leaves out DC and its leakage. The upper half mirrors the lower for a
        // real signal and would add nothing.
        for (std::size_t b = 8; b < n / 2; ++b) {
            const double f = b * bin_hz;
            const double harmonic = std::round(f / hz) * hz;
            // Skips 8 bins, about 23 Hz, on either side of a harmonic. The 20th harmonic, 24740
            // Hz, folds to 23260 Hz; the nearest grid point is 19 x 1237 = 23503 Hz, 243 Hz away,
            // so that alias is counted.
            if (std::abs(f - harmonic) <= 8 * bin_hz) continue;
            power += static_cast<double>(re[b]) * re[b] + static_cast<double>(im[b]) * im[b];
        }
        return power;
    };
    // A ratio of powers, hence the factor 10; the 10 dB required below means a tenth of the naive
    // saw's alias power.
    const double gain_db = 10 * std::log10(off_grid_power(naive) / off_grid_power(blep));
    EXPECT_GT(gain_db, 10.0);
    RecordProperty("alias_reduction_db", std::to_string(gain_db));
}

// The sync oscillator with a fast leader (a wrap every few samples).
struct SyncFixture {
    // Must stay declared before the storage: members are initialised in this order, and the
    // storage is built from k.
    kind::SyncOscillator k{OscillatorShape::Saw};
    NodeStorage storage;

    explicit SyncFixture(double mode, bool connected = false, std::initializer_list<SoundValue> values = {})
        : storage(sound_storage(sync_row(k, mode, connected, values))) {}
    // Static, because it runs inside the constructor's initialiser list, before the storage
    // exists.
    static GraphNode sync_row(const NodeKind& k, double mode, bool connected, std::initializer_list<SoundValue> values) {
        GraphNode row = sound_node_row(k, values);
        // Mode and ratio are written by column after the labelled values, so they replace whatever
        // a label set there.
        row.values.values[11] = mode;
        row.values.values[7] = 0.37;  // follower at 0.37 x the leader
        // An empty connection is enough to mark input 8 as patched. The node then follows that
        // input, whose value still comes from tick().
        if (connected) row.inputs[8].connections.push_back(Connection{});
        return row;
    }
    std::vector<float> tick(float trigger = 0, float position = 0, float restart = 0) {
        // The leader runs at 9000 / 48000 = 0.1875 cycles per sample and wraps about every 5.3
        // samples. Input 8 is the trigger, 9 its position and 11 the restart.
        return sound_tick(storage, k, {9000.0f, 0, 0, 0, 0, 0, 0, 0, trigger, position, 0, restart});
    }
};

TEST(ModularOscillatorNodes, SyncEventsAndModes) {
    {
        SCOPED_TRACE("input 8 unconnected: every leader wrap syncs");
        SyncFixture f(1);
        int wraps = 0;
        for (int n = 0; n < 2000; ++n) {
            const auto out = f.tick();
            // Output 4 flags a leader wrap and output 6 a sync; with input 8 free the two must
            // agree on every sample, quiet ones included.
            ASSERT_EQ(out[6], out[4]) << n;
            wraps += out[4] != 0.0f;
        }
        // 2000 x 0.1875 gives about 375 wraps. The bound makes sure the loop above compared real
        // events and not just zeros.
        EXPECT_GT(wraps, 300);
    }
    {
        SCOPED_TRACE("input 8 connected, never triggered: no sync");
        SyncFixture f(1, true);
        int wraps = 0;
        for (int n = 0; n < 2000; ++n) {
            const auto out = f.tick();
            // The leader goes on wrapping, but a patched input 8 takes over as the source of
            // syncs.
            ASSERT_EQ(out[6], 0.0f) << n;
            wraps += out[4] != 0.0f;
        }
        EXPECT_GT(wraps, 300);
    }
    for (const float position : {1.5f, std::numeric_limits<float>::quiet_NaN(), 0.25f}) {
        SCOPED_TRACE(testing::Message() << "trigger at position " << position);
        SyncFixture f(1, true);
        // One tick with the trigger low, so that the next one is a rising edge.
        f.tick();
        const auto out = f.tick(1.0f, position);
        // A position beyond 1 or a NaN causes no sync at all, and output 7 stays 0; with 0.25 it
        // reports that position.
        EXPECT_EQ(out[6], position == 0.25f ? 1.0f : 0.0f);
        EXPECT_EQ(out[7], position == 0.25f ? 0.25f : 0.0f);
    }
    {
        SCOPED_TRACE("a restart edge: start phases, two free samples");
        SyncFixture f(1, false, {{"Note start phase", 0.875}, {"Following note start phase", 0.125}});
        // Moves both phases away from their start values, so that finding them there afterwards is
        // the restart's doing.
        for (int n = 0; n < 37; ++n) f.tick();
        const auto first = f.tick(0, 0, 1.0f);
        EXPECT_EQ(first[2], 0.875f);
        EXPECT_EQ(first[3], 0.125f);
        EXPECT_EQ(first[6], 0.0f);
        // 0.875 + 0.1875 = 1.0625, so the leader wraps in this very sample. Output 6 is 0 all the
        // same, because a restart holds syncs back for two samples.
        EXPECT_EQ(first[4], 1.0f) << "the leader wraps from 0.875 at 9 kHz, unsynced";
        // The restart input is still high. Only its edge counts, so this is the second free sample
        // and not a new restart.
        const auto second = f.tick(0, 0, 1.0f);
        EXPECT_EQ(second[6], 0.0f);
        int synced = 0;
        // 20 samples hold at least three leader wraps, enough to show that syncing comes back.
        for (int n = 0; n < 20; ++n) synced += f.tick()[6] != 0.0f;
        EXPECT_GT(synced, 0);
    }
    // Mode controls truncate and are limited to 3.
    struct Pair {
        double given;
        double runs_as;
    };
    // 2.7 is cut to 2 and not rounded to 3, and 7 is limited to 3. Each is compared sample by
    // sample with a node given the whole number.
    for (const Pair pair : {Pair{2.7, 2}, Pair{7, 3}}) {
        SCOPED_TRACE(testing::Message() << "mode " << pair.given);
        SyncFixture a(pair.given, false, {{"Soft circular phase pull", 0.5}});
        SyncFixture b(pair.runs_as, false, {{"Soft circular phase pull", 0.5}});
        bool reversed = false;
        for (int n = 0; n < 500; ++n) {
            const auto x = a.tick();
            ASSERT_EQ(x, b.tick()) << n;
            // Output 8 turns negative while the follower runs backwards, which the final check
            // allows in mode 2 and no other mode tried here.
            reversed |= x[8] < 0.0f;
        }
        EXPECT_EQ(reversed, pair.runs_as == 2);
    }
}

// ----- Filters and shapers -------------------------------------------------

double tracked_cutoff(const NodeStorage& storage) {
    // Reads the cutoff the section ended up with, after tracking and limiting, so at least one
    // tick has to run first.
    if (const auto* svf = std::get_if<SvfNodeRuntime>(&storage.state)) return svf->section.cutoff_hz();
    if (const auto* sv = std::get_if<StateVariableRuntime>(&storage.state)) return sv->section.cutoff_hz();
    if (const auto* ladder = std::get_if<LadderRuntime>(&storage.state)) return ladder->section.parameters().cutoff_hz;
    ADD_FAILURE() << "no filter state";
    return 0.0;
}

TEST(ModularFilterNodes, KeyTrackingAndCutoffLimits) {
    struct Row {
        const char* name;
        float key;
        double tracking;
        double cutoff;
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The tracked cutoff is cutoff x 2^(tracking x (key - 60) / 12). Key 72 with tracking -2 gives
    // 1000 x 2^-2 = 250 Hz, and the upper limit is 0.45 x 48000 = 21600 Hz.
    const Row rows[] = {
        {"key 60 tracking 1", 60, 1, 1000, 1000},   {"key 60 tracking -2", 60, -2, 1000, 1000},
        {"key 72 tracking 1", 72, 1, 1000, 2000},   {"key 72 tracking -2", 72, -2, 1000, 250},
        {"above 0.45 x rate", 60, 0, 30000, 21600}, {"NaN cutoff", 60, 0, nan, 1000},
    };
    const NodeKind kinds[] = {kind::Filter{}, kind::StateVariableFilter{}, kind::LadderFilter{}};
    for (const NodeKind& k : kinds) {
        const std::string_view cutoff_label = node_parameter_names(k)[0].label;
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << node_kind_name(k.index()) << ": " << row.name);
            NodeStorage storage = sound_storage(sound_node_row(k, {{"Key tracking around MIDI 60", row.tracking}}));
            // Column 0 is the cutoff in all three kinds although its label differs. Writing it
            // after the build also sends the NaN through the tick's own handling and not through
            // the row.
            storage.controls.values[0] = static_cast<float>(row.cutoff);
            sound_tick(storage, k, {0.25f}, sound_frame(row.key));
            // The ladder's section keeps binary32 parameters, and its own
            // default for a non-finite cutoff, 1200 Hz.
            const bool ladder = std::holds_alternative<kind::LadderFilter>(k);
            const double expected = !ladder                   ? row.expected
                                    : std::isnan(row.cutoff) ? 1200.0
                                                             : static_cast<double>(static_cast<float>(row.expected));
            EXPECT_NEAR(tracked_cutoff(storage), expected, 1e-9 * expected) << cutoff_label;
        }
    }
}

std::vector<float> sound_noise(std::size_t n, std::uint32_t seed, float amplitude = 1.0f) {
    // Fixed seeds make the noise the same on every run with the same library, so a failing sample
    // index can be found again.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = d(random);
    return x;
}

TEST(ModularFilterNodes, ModesTapsAndIdentities) {
    const std::vector<float> x = sound_noise(2000, 3);
    // Filter: any mode beyond band-pass is the high-pass.
    {
        NodeStorage high = sound_storage(sound_node_row(kind::Filter{FilterMode::Highpass}));
        NodeStorage five = sound_storage(sound_node_row(kind::Filter{static_cast<FilterMode>(5)}));
        NodeStorage low = sound_storage(sound_node_row(kind::Filter{FilterMode::Lowpass}));
        // Guards the comparison: if the modes gave equal output on this noise, the match between
        // mode 5 and the high-pass would prove nothing.
        bool differs_from_low = false;
        for (const float v : x) {
            const float a = sound_tick(high, kind::Filter{}, {v})[0];
            const float b = sound_tick(five, kind::Filter{}, {v})[0];
            differs_from_low |= sound_tick(low, kind::Filter{}, {v})[0] != a;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b));
        }
        EXPECT_TRUE(differs_from_low);
    }
    // State-variable outputs: notch = low + high, all-pass = notch - unit
    // band-pass, all under one output gain.
    {
        const kind::StateVariableFilter k;
        NodeStorage storage =
            sound_storage(sound_node_row(k, {{"Output gain", 6}, {"Q", 3}, {"Cutoff", 900}}));
        for (const float v : x) {
            const auto out = sound_tick(storage, k, {v});
            // Outputs 1 and 3 are low and high, 4 the notch, 5 the all-pass and 6 the unit
            // band-pass. The tolerance grows with the value because the sums are rounded in
            // binary32.
            ASSERT_NEAR(out[4], out[1] + out[3], 1e-5 * (1 + std::abs(out[4])));
            ASSERT_NEAR(out[5], out[4] - out[6], 1e-5 * (1 + std::abs(out[5])));
        }
    }
    // Ladder slopes: 9 dB/oct halfway between the one- and two-pole taps,
    // 30 and NaN as 24.
    {
        const kind::LadderFilter k;
        const std::size_t slope = sound_column(k, "Output tap slope");
        auto make = [&](float value) {
            NodeStorage s = sound_storage(sound_node_row(k, {{"Stage cutoff / resonance tuning", 700}}));
            // Set on the running controls, so that 30 and NaN meet the limits applied during a
            // tick.
            s.controls.values[slope] = value;
            return s;
        };
        NodeStorage nine = make(9.0f);
        NodeStorage thirty = make(30.0f);
        NodeStorage nan = make(std::numeric_limits<float>::quiet_NaN());
        for (const float v : x) {
            const auto a = sound_tick(nine, k, {v});
            const auto b = sound_tick(thirty, k, {v});
            const auto c = sound_tick(nan, k, {v});
            // Output 0 is the chosen slope and outputs 1 to 4 the pole taps. 9 dB lies midway
            // between 6 and 12, so taps 1 and 2 weigh 0.5 each.
            ASSERT_NEAR(a[0], 0.5f * (a[1] + a[2]), 1e-6f * (1 + std::abs(a[0])));
            // Slopes of 30 and NaN must be the four-pole tap itself, not a blend close to it,
            // hence the exact comparison.
            ASSERT_EQ(b[0], b[4]);
            ASSERT_EQ(c[0], c[4]);
        }
    }
    // The bank at dry/wet 0 passes the raw input times the output gain.
    {
        const kind::FilterBank k;
        NodeStorage storage = sound_storage(sound_node_row(k, {{"Dry/wet", 0}, {"Output gain", -6}}));
        const float gain = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
        for (const float v : x) {
            // Exact equality leaves no room for even a trace of the wet path at dry/wet 0.
            ASSERT_EQ(sound_tick(storage, k, {v})[0], v * gain);
        }
    }
}

TEST(ModularFilterNodes, WavefolderMeansAndReset) {
    const kind::Wavefolder k;
    struct Row {
        const char* name;
        float input;
        float drive;
        double folded;
        float sign;
    };
    // Constant inputs: the second sample sees u = u_prev.
    const Row rows[] = {{"input 1, drive 0.5", 1.0f, 0.5f, 0.5, 1.0f}, {"input 4, drive 0.5", 4.0f, 0.5f, 0.0, -1.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NodeStorage storage = sound_storage(sound_node_row(k, {{"Fold drive", row.drive}}));
        // The first tick moves u away from the initial history. The second then averages over an
        // interval of no length, where dividing by the difference is impossible and the fold value
        // itself must come out.
        sound_tick(storage, k, {row.input});
        const auto out = sound_tick(storage, k, {row.input});
        EXPECT_DOUBLE_EQ(out[1], row.folded);
        EXPECT_EQ(out[3], row.sign);
    }
    // A jump of u by 10 in one sample: (F(10) - F(0)) / 10.
    {
        NodeStorage storage = sound_storage(sound_node_row(k, {{"Fold drive", 10}}));
        // The fold repeats every 4, and a full period adds no area. From 0 to 10 only the last
        // stretch, 8 to 10, counts: a triangle of area 1, so the mean is 1 / 10.
        EXPECT_FLOAT_EQ(sound_tick(storage, k, {1.0f})[1], 0.1f);
        EXPECT_DOUBLE_EQ(wavefolder_mean(0.0, 10.0), 0.1);
    }
    // One corner: the two-piece mean, and in general the antiderivative
    // difference on any short interval.
    EXPECT_DOUBLE_EQ(wavefolder_mean(0.5, 1.5), 0.75);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> start(-9.0, 9.0);
    // Corners of the fold lie 2 apart, so an interval shorter than 2 holds one at most. The lower
    // bound keeps the division in the reference from blowing up its rounding error.
    std::uniform_real_distribution<double> width(1e-3, 1.999);
    for (int i = 0; i < 2000; ++i) {
        const double a = start(random);
        const double b = a + width(random);
        const double exact = (wavefolder_fold_integral(b) - wavefolder_fold_integral(a)) / (b - a);
        ASSERT_NEAR(wavefolder_mean(a, b), exact, 1e-12) << a << " .. " << b;
        // The mean does not depend on direction, so a falling input must give the same result as a
        // rising one.
        ASSERT_NEAR(wavefolder_mean(b, a), exact, 1e-12);
    }
    // A held reset clears the history on its first sample only.
    {
        NodeStorage storage = sound_storage(sound_node_row(k));
        sound_tick(storage, k, {1.0f});
        EXPECT_EQ(sound_tick(storage, k, {1.0f})[2], 1.0f);
        // The reset makes the previous value 0, so output 2 is the mean of 0 and 1. With the reset
        // still held, the next sample has its history back and gives 1.
        EXPECT_EQ(sound_tick(storage, k, {1.0f, 0, 0, 0, 0, 1.0f})[2], 0.5f);
        EXPECT_EQ(sound_tick(storage, k, {1.0f, 0, 0, 0, 0, 1.0f})[2], 1.0f);
    }
}

// The binary64 ticks against the binary32 ones over a one-second sweep.
TEST(ModularFilterNodes, PreciseTicksFollowTheBinary32Ones) {
    const double rate = 48000.0;
    const int frames = 48000;
    auto sweep = [&](int n) {
        const double t = n / rate;
        // The derivative of the bracket is 20 + 9980 t, so the sweep rises from 20 Hz to 10 kHz
        // within the second.
        return 0.5 * std::sin(2 * std::numbers::pi * (20.0 * t + 0.5 * 9980.0 * t * t));
    };
    {
        LadderRuntime narrow = make_ladder_node(0, 48000.0f);
        LadderRuntime wide = make_ladder_node(0, 48000.0f);
        const float controls[8] = {1500.0f, 0.6f, 0.0f, 3.0f, 1.0f, 0.0f, 18.0f, 0.0f};
        double wide_controls[8];
        std::copy(std::begin(controls), std::end(controls), wide_controls);
        double worst = 0.0;
        for (int n = 0; n < frames; ++n) {
            const float in[4] = {static_cast<float>(sweep(n)), 0, 0, 0};
            // The wide node gets the input already rounded to binary32. Both thus see the same
            // numbers, and the difference measures their arithmetic alone.
            const double wide_in[4] = {in[0], 0, 0, 0};
            float out[8];
            double wide_out[8];
            ladder_tick(narrow, 60.0f, in, controls, out);
            ladder_tick_precise(wide, 60.0, wide_in, wide_controls, wide_out);
            // Covers every output, so the taps and helper outputs have to agree as well as the
            // main one.
            for (int i = 0; i < 8; ++i) worst = std::max(worst, std::abs(wide_out[i] - out[i]));
        }
        EXPECT_LT(worst, 1e-3);
    }
    {
        StateVariableRuntime narrow = make_state_variable_node(48000.0f);
        StateVariableRuntime wide = make_state_variable_node(48000.0f);
        const float controls[8] = {1500.0f, 4.0f, 0.0f, 1.0f, 0.5f, 0.25f, 0.0f, 0.0f};
        double wide_controls[8];
        std::copy(std::begin(controls), std::end(controls), wide_controls);
        double worst = 0.0;
        for (int n = 0; n < frames; ++n) {
            const float in[4] = {static_cast<float>(sweep(n)), 0, 0, 0};
            const double wide_in[4] = {in[0], 0, 0, 0};
            float out[7];
            double wide_out[7];
            state_variable_tick(narrow, 60.0f, in, controls, out);
            state_variable_tick_precise(wide, 60.0, wide_in, wide_controls, wide_out);
            // Same comparison for the state-variable filter, over its seven outputs.
            for (int i = 0; i < 7; ++i) worst = std::max(worst, std::abs(wide_out[i] - out[i]));
        }
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(ModularFilterNodes, ValidatorRefusesWhatHasNoRow) {
    NodeLaws native;
    // These two kinds have no storage row for the native filter law, so the row must be refused
    // and not run under another law.
    native.native_filter = 1;
    EXPECT_FALSE(node_has_storage_row(sound_node_row(kind::LadderFilter{}, {}, native)).has_value());
    EXPECT_FALSE(node_has_storage_row(sound_node_row(kind::StateVariableFilter{}, {}, native)).has_value());
    const auto mode = node_has_storage_row(sound_node_row(kind::LadderFilter{static_cast<LadderMode>(2)}));
    // Has to be an ASSERT: reading error() is only allowed when the result holds no value.
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(mode.error(), "ladder mode 2 has no tap row (0 low-pass, 1 high-pass)");
    EXPECT_TRUE(node_has_storage_row(sound_node_row(kind::LadderFilter{LadderMode::Highpass})).has_value());
}

// ----- Contour envelope ---------------------------------------------------

struct ContourFixture {
    kind::ContourEnvelope k;
    NodeStorage storage;

    explicit ContourFixture(std::initializer_list<SoundValue> values)
        : storage(sound_storage(sound_node_row(kind::ContourEnvelope{}, values))) {}
    float tick(float gate) { return sound_tick(storage, k, {gate})[0]; }
    // Changes the running node, so the next tick sees the new value in whatever stage the envelope
    // is.
    void set(std::string_view label, float value) { storage.controls.values[sound_column(k, label)] = value; }
    const ContourLaw& law() const { return std::get<ContourRuntime>(storage.state).law; }
};

TEST(ModularContourEnvelope, StagesAndTimes) {
    {
        SCOPED_TRACE("all times 0: sustain at once");
        ContourFixture f({{"Delay", 0}, {"Attack", 0}, {"Hold", 0}, {"Decay", 0}, {"Sustain", 0.4}});
        // Stages of no length take no sample: the first tick already passes through attack, hold
        // and decay to 0.4.
        EXPECT_FLOAT_EQ(f.tick(1.0f), 0.4f);
        EXPECT_EQ(f.law().stage, ContourStage::Sustain);
    }
    {
        SCOPED_TRACE("attack 10 ms: 480 samples of 1/480");
        ContourFixture f({{"Attack", 10}, {"Decay", 100}});
        // 10 ms at 48 kHz are 480 samples, and tick n gives n / 480. The 480th lands on exactly 1
        // and already reports the stage that follows.
        for (int n = 1; n < 480; ++n) {
            ASSERT_NEAR(f.tick(1.0f), n / 480.0, 1e-6) << n;
            ASSERT_EQ(f.law().stage, ContourStage::Attack);
        }
        EXPECT_EQ(f.tick(1.0f), 1.0f);
        EXPECT_EQ(f.law().stage, ContourStage::Hold);
    }
    {
        SCOPED_TRACE("attack 0.01 ms: one sample");
        ContourFixture f({{"Attack", 0.01}});
        // 0.01 ms is 0.48 of a sample; a time above 0 still takes one sample.
        EXPECT_EQ(f.law().stage_samples(0.01f), 1u);
        EXPECT_EQ(f.tick(1.0f), 1.0f);
    }
    {
        SCOPED_TRACE("a gate falling at level 0 goes idle without a release");
        ContourFixture f({{"Delay", 100}, {"Reset envelope level on gate", 1}});
        // The delay lasts 4800 samples, so the gate falls with the level still at 0 and nothing to
        // release.
        for (int n = 0; n < 10; ++n) EXPECT_EQ(f.tick(1.0f), 0.0f);
        f.tick(0.0f);
        EXPECT_EQ(f.law().stage, ContourStage::Idle);
    }
    {
        SCOPED_TRACE("a new sustain glides along the decay");
        ContourFixture f({{"Attack", 0}, {"Decay", 10}, {"Sustain", 0.7}});
        // 480 samples of decay are over well before 600, so the new sustain arrives in the sustain
        // stage.
        for (int n = 0; n < 600; ++n) f.tick(1.0f);
        ASSERT_EQ(f.law().stage, ContourStage::Sustain);
        f.set("Sustain", 0.3f);
        float level = 0.0f;
        // The way from 0.7 to 0.3 takes one more decay of 480 samples. Half of it is done at 240,
        // at 0.5.
        for (int n = 1; n <= 480; ++n) {
            level = f.tick(1.0f);
            if (n == 240) {
                EXPECT_NEAR(level, 0.5f, 1e-5f);
            }
        }
        EXPECT_FLOAT_EQ(level, 0.3f);
    }
    {
        SCOPED_TRACE("a new release time restarts the release from the current level");
        ContourFixture f({{"Attack", 0}, {"Decay", 0}, {"Sustain", 0.8}, {"Release", 20}});
        f.tick(1.0f);
        float level = 0.0f;
        // 20 ms are 960 samples, so 480 of them bring 0.8 down to 0.4.
        for (int n = 0; n < 480; ++n) level = f.tick(0.0f);
        EXPECT_NEAR(level, 0.4f, 1e-5f);
        f.set("Release", 40.0f);  // 1920 samples, 1440 of them left
        // The rest of the way, from 0.4 to 0, is spread over the 1440 samples left, which puts 0.2
        // at 720. The last one must reach exactly 0 and go idle.
        for (int n = 1; n <= 1440; ++n) {
            level = f.tick(0.0f);
            if (n == 720) {
                EXPECT_NEAR(level, 0.2f, 1e-5f);
            }
        }
        EXPECT_EQ(level, 0.0f);
        EXPECT_EQ(f.law().stage, ContourStage::Idle);
        // Shorter than the time already spent: one sample left.
        ContourFixture g({{"Attack", 0}, {"Decay", 0}, {"Sustain", 0.8}, {"Release", 20}});
        g.tick(1.0f);
        for (int n = 0; n < 480; ++n) g.tick(0.0f);
        g.set("Release", 5.0f);
        EXPECT_EQ(g.tick(0.0f), 0.0f);
    }
    {
        SCOPED_TRACE("a retrigger during the release without reset rises from there");
        ContourFixture f({{"Attack", 10}, {"Decay", 0}, {"Sustain", 0.8}, {"Release", 20}});
        // 480 samples of attack and no decay, so the envelope rests at 0.8 before the release
        // halves it.
        for (int n = 0; n < 500; ++n) f.tick(1.0f);
        float level = 0.0f;
        for (int n = 0; n < 480; ++n) level = f.tick(0.0f);
        const float from = level;
        EXPECT_NEAR(from, 0.4f, 1e-5f);
        // The attack keeps its full 480 samples and covers only what is missing: 0.6 / 480 =
        // 0.00125 per sample. This tick and the 479 below reach 1.
        EXPECT_NEAR(f.tick(1.0f), from + (1.0f - from) / 480.0f, 1e-5f);
        EXPECT_EQ(f.law().stage, ContourStage::Attack);
        for (int n = 0; n < 479; ++n) level = f.tick(1.0f);
        EXPECT_EQ(level, 1.0f);
    }
    {
        SCOPED_TRACE("curvature +8: slow start, fast end");
        ContourFixture f({{"Attack", 10}, {"Attack curvature", 8}});
        float level = 0.0f;
        for (int n = 0; n < 240; ++n) level = f.tick(1.0f);
        // The curve is expm1(c x) / expm1(c). Halfway through with c = 8 this is 53.6 / 2980,
        // about 0.018, against 0.5 for a straight attack.
        EXPECT_NEAR(level, std::expm1(4.0) / std::expm1(8.0), 1e-9);
    }
}

TEST(ModularContourEnvelope, CurveCacheChangesNothing) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> time(0.0f, 8.0f);
    std::uniform_real_distribution<float> curve(-8.0f, 8.0f);
    std::vector<float> controls(11);
    const auto defaults = node_parameter_names(kind::ContourEnvelope{});
    for (std::size_t i = 0; i < controls.size(); ++i) controls[i] = defaults[i].default_value;
    ContourRuntime cached = make_contour_node(controls, 48000.0f, true);
    // Differs from the node above only in its last argument, so a difference in output can come
    // only from the cache.
    ContourRuntime plain = make_contour_node(controls, 48000.0f, false);
    float a = 0.0f;
    float b = 0.0f;
    for (int n = 0; n < 20000; ++n) {
        // 97 and the 300 samples between gate changes have no common factor, so new values arrive
        // at many different points of the stages.
        if (n % 97 == 0) {
            for (int i : {0, 1, 2, 3, 5}) controls[i] = time(random);
            for (int i : {6, 7, 8}) controls[i] = std::round(curve(random));  // repeats hit the cache
            // Column 4 is the sustain level, not a time, and is scaled into 0 to 1.
            controls[4] = time(random) / 8.0f;
        }
        const float gate = (n / 300) % 2 == 0 ? 1.0f : 0.0f;
        contour_tick(cached, std::span(&gate, 1), controls, std::span(&a, 1));
        contour_tick(plain, std::span(&gate, 1), controls, std::span(&b, 1));
        // Compares bits, so that even a zero of the other sign counts as a change.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b)) << n;
    }
}

// ----- Function generator ------------------------------------------------------

struct MsegSegmentValues {
    double duration_ms;
    double target;
    double curvature = 0.0;
};

// A FunctionGenerator node through its storage; parameters by column.
struct FunctionFixture {
    // Must come before the storage, which is built from it. The segment count is taken from the
    // number of rows, so the two cannot disagree.
    NodeKind k;
    NodeStorage storage;

    FunctionFixture(FunctionGeneratorMode mode, std::vector<MsegSegmentValues> rows,
                    std::initializer_list<SoundValue> values = {})
        : k(kind::FunctionGenerator{static_cast<std::uint8_t>(rows.size()), mode}),
          storage(sound_storage(function_row(k, rows, values))) {}
    static GraphNode function_row(const NodeKind& k, const std::vector<MsegSegmentValues>& rows,
                                  std::initializer_list<SoundValue> values) {
        GraphNode node = sound_node_row(k, values);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Segments start at column 10 and take three columns each: segment 1 has its duration
            // in 13, its target in 14 and its curvature in 15.
            node.values.values[10 + 3 * i] = rows[i].duration_ms;
            node.values.values[11 + 3 * i] = rows[i].target;
            node.values.values[12 + 3 * i] = rows[i].curvature;
        }
        return node;
    }
    std::vector<float> tick(float gate, float trigger = 0, float reset = 0, float freeze = 0) {
        return sound_tick(storage, k, {gate, trigger, reset, freeze});
    }
    void set(std::size_t column, float value) { storage.controls.values[column] = value; }
    const MsegEngine& engine() const { return std::get<FunctionNodeRuntime>(storage.state).engine; }
};

TEST(ModularFunctionGenerator, SegmentsHoldsLoopsAndRelease) {
    using M = FunctionGeneratorMode;
    {
        SCOPED_TRACE("a zero-length segment passes in the sample it is entered");
        FunctionFixture f(M::OneShot, {{0, 0.75}, {10, 0}}, {{"Restart level: current / initial", 0}});
        // One tick does two things: it finishes segment 0 at 0.75 and takes the first of the 480
        // steps towards 0. Waiting a sample would give 0.75 on output 1.
        const auto out = f.tick(1.0f);
        EXPECT_EQ(out[5], 1.0f);
        EXPECT_NEAR(out[1], 0.75f - 0.75f / 480.0f, 1e-6f);
        EXPECT_EQ(out[3], 2.0f);
    }
    {
        SCOPED_TRACE("an always-loop of zero lengths stalls; a change or a gate restarts it");
        FunctionFixture f(M::OneShot, {{0, 0.5}, {0, 0.25}},
                          {{"Loop: off / while gate / always", 2}, {"Last loop segment (inclusive)", 1}});
        // Going round such a loop uses up no time, so the engine has to stop by itself within the
        // tick. It stays on the last target, 0.25, and raises output 8.
        const auto out = f.tick(1.0f);
        EXPECT_EQ(out[8], 1.0f);
        EXPECT_EQ(out[1], 0.25f);
        EXPECT_EQ(f.tick(0.0f)[8], 1.0f) << "a falling gate keeps an always-loop stalled";
        f.set(10 + 3, 10.0f);  // segment 1 now lasts 10 ms
        const auto moving = f.tick(0.0f);
        EXPECT_EQ(moving[8], 0.0f);
        EXPECT_EQ(moving[4], 1.0f);
        EXPECT_EQ(f.engine().state, MsegState::Running);
    }
    for (const M mode : {M::OneShot, M::Gated}) {
        SCOPED_TRACE(mode == M::OneShot ? "hold, one-shot" : "hold, gated");
        FunctionFixture f(mode, {{1, 1}, {1, 0.5}, {1, -1}},
                          {{"Hold after segment: 0 off, 1..count", 1}, {"Release segment (count completes)", 2}});
        // The first segment lasts 48 samples, so after 100 the engine waits on its target of 1.
        for (int n = 0; n < 100; ++n) f.tick(1.0f);
        auto out = f.tick(1.0f);
        EXPECT_EQ(f.engine().state, MsegState::Holding);
        EXPECT_EQ(out[2], 1.0f);
        EXPECT_EQ(out[1], 1.0f);
        out = f.tick(0.0f);
        // Letting go of the gate ends the hold in two ways: one-shot goes on with segment 1, gated
        // jumps to release segment 2 and is marked as released.
        EXPECT_EQ(f.engine().index, mode == M::OneShot ? 1 : 2);
        EXPECT_EQ(f.engine().released, mode == M::Gated);
    }
    {
        SCOPED_TRACE("a release segment equal to the count finishes at the current value");
        FunctionFixture f(M::Gated, {{10, 1}, {10, 0}}, {{"Release segment (count completes)", 2}});
        float level = 0.0f;
        for (int n = 0; n < 240; ++n) level = f.tick(1.0f)[1];
        // Two segments have the indexes 0 and 1, so release segment 2 has nothing to play. The
        // generator finishes in this tick and keeps its level, without a jump to any target.
        const auto out = f.tick(0.0f);
        EXPECT_EQ(out[7], 1.0f);
        EXPECT_EQ(out[1], level);
    }
    for (const double restart : {0.0, 1.0}) {
        SCOPED_TRACE(testing::Message() << "restart level " << restart);
        FunctionFixture f(M::OneShot, {{10, 1}},
                          {{"Restart level: current / initial", restart}, {"Initial value", -0.5}});
        // The gate falls at 300, before the 480 samples are over. A one-shot runs to its end
        // regardless, and the low gate makes the next tick a rising edge.
        for (int n = 0; n < 600; ++n) f.tick(n < 300 ? 1.0f : 0.0f);
        ASSERT_EQ(f.engine().value, 1.0);
        f.tick(1.0f);
        // Restart 0 begins the new curve at the present value, 1; restart 1 goes back to the
        // initial value.
        EXPECT_EQ(f.engine().curve_start, restart == 0.0 ? 1.0 : -0.5);
    }
}

TEST(ModularFunctionGenerator, CurvesAndTimeChanges) {
    using M = FunctionGeneratorMode;
    {
        SCOPED_TRACE("curvature 0: a straight line onto the target");
        FunctionFixture f(M::OneShot, {{10, 0.3}}, {{"Initial value", -0.7}});
        for (int n = 1; n < 480; ++n) ASSERT_NEAR(f.tick(1.0f)[1], -0.7 + n / 480.0, 1e-6) << n;
        const auto last = f.tick(1.0f);
        // The target is stored as a binary32 control, so the engine lands on 0.3f widened to
        // double, not on 0.3.
        EXPECT_EQ(f.engine().value, static_cast<double>(0.3f));
        EXPECT_EQ(last[5], 1.0f);
        EXPECT_EQ(last[7], 1.0f);
    }
    {
        SCOPED_TRACE("curvature +8 at half time");
        FunctionFixture f(M::OneShot, {{10, 1, 8}});
        for (int n = 0; n < 240; ++n) f.tick(1.0f);
        EXPECT_NEAR(f.engine().value, std::expm1(4.0) / std::expm1(8.0), 1e-12);
    }
    {
        SCOPED_TRACE("a new time multiplier mid-segment: no jump, the new length");
        FunctionFixture f(M::OneShot, {{10, 1}});
        double level = 0.0;
        for (int n = 0; n < 240; ++n) level = f.tick(1.0f)[1];
        f.set(1, 2.0f);  // 960 samples now, 240 of them spent
        const double next = f.tick(1.0f)[1];
        // Half the way is left and 960 - 240 = 720 samples to cover it, so the step is 0.5 / 720.
        EXPECT_NEAR(next - level, (1.0 - level) / 720.0, 1e-6);
        EXPECT_EQ(f.engine().length, 960u);
        // One tick was spent above; 718 more must still be running, and the one after them is the
        // 720th and last.
        for (int n = 0; n < 718; ++n) {
            f.tick(1.0f);
            ASSERT_EQ(f.engine().state, MsegState::Running) << n;
        }
        EXPECT_EQ(f.tick(1.0f)[7], 1.0f);
    }
}

// MPFR references: the exact value rounded to binary64, subnormals included.
struct MsegMpfr {
    mpfr_t v;
    // 200 bits hold a double exactly and leave a wide margin over the 53 bits under test.
    MsegMpfr() { mpfr_init2(v, 200); }
    ~MsegMpfr() { mpfr_clear(v); }
    // An mpfr_t owns its memory. A copied wrapper would share it, and both destructors would clear
    // it.
    MsegMpfr(const MsegMpfr&) = delete;
    MsegMpfr& operator=(const MsegMpfr&) = delete;
};

// (hi + lo) x 2^-512 to the nearest multiple of 2^-1074, ties to even.
double mpfr_subnormal_round(double hi, double lo) {
    MsegMpfr x;
    MsegMpfr y;
    mpfr_set_d(x.v, hi, MPFR_RNDN);
    mpfr_set_d(y.v, lo, MPFR_RNDN);
    mpfr_add(x.v, x.v, y.v, MPFR_RNDN);
    // 562 = 1074 - 512: one step of the subnormal grid becomes the unit, so rounding to the grid
    // is rounding to an integer.
    mpfr_mul_2si(x.v, x.v, 562, MPFR_RNDN);  // in units of 2^-1074 after the 2^-512
    mpfr_rint(x.v, x.v, MPFR_RNDN);
    // The test's values stay within 2^52 units, so the integer fits a double and the scaling back
    // adds no second rounding.
    return std::ldexp(mpfr_get_d(x.v, MPFR_RNDN), -1074);
}

TEST(ModularFunctionGenerator, ScaledRoundingMatchesMpfr) {
    std::mt19937_64 random(2024);
    // Seen on the grid, these exponents run from 2^-38 of a step, which rounds to zero, up to
    // nearly 2^52 steps, where a double holds little more than the half.
    std::uniform_int_distribution<int> exponent(-600, -511);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    for (int i = 0; i < 2000; ++i) {
        double hi = std::ldexp(mantissa(random), exponent(random)) * (i % 2 == 0 ? 1 : -1);
        double lo = 0.0;
        if (i % 4 == 1) {
            // An exact tie on the grid: an odd number of half units.
            const double units = std::floor(std::ldexp(std::abs(hi), 562));
            // units stays below 2^52, so units + 0.5 is still exact, and lo remains 0. The sum is
            // then a true tie.
            hi = std::copysign(std::ldexp(units + 0.5, -562), hi);
        } else {
            // At most an eighth of the last place of hi, so it cannot change hi, yet it decides
            // the rounding when hi alone looks like a tie.
            lo = std::ldexp(mantissa(random) - 1.5, std::ilogb(hi) - 54);
        }
        const DoubleDouble pair = two_sum(hi, lo);
        SCOPED_TRACE(testing::Message() << std::hexfloat << pair.hi << " + " << pair.lo);
        // The comparison below is on bits, where +0 and -0 differ, so a result of zero is given
        // the sign of the high part first.
        const double expected = mpfr_subnormal_round(pair.hi, pair.lo);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(dd_round_scaled(pair.hi, pair.lo)),
                  std::bit_cast<std::uint64_t>(std::abs(expected) == 0.0 ? std::copysign(0.0, pair.hi) : expected));
    }
    // The small-curvature exception: a tie goes the exact curve's way.
    const double tie = std::ldexp(3.5, -562);
    // After the scaling by 2^-512 the value is 3.5 grid steps. Down gives 3 and Up gives 4; with
    // no rule the tie goes to the even 4.
    EXPECT_EQ(dd_round_scaled(tie, 0.0, TieRule::Down), std::ldexp(3.0, -1074));
    EXPECT_EQ(dd_round_scaled(tie, 0.0, TieRule::Up), std::ldexp(4.0, -1074));
    EXPECT_EQ(dd_round_scaled(tie, 0.0), std::ldexp(4.0, -1074));
}

TEST(ModularFunctionGenerator, WideCurvesFollowMpfr) {
    const std::uint64_t length = 48000;
    struct Row {
        double s;
        double t;
        double c;
    };
    std::vector<Row> rows;
    for (const double c : {0x1p-8, -0x1p-8, 1.0, -1.0, 8.0, -8.0}) {
        rows.push_back({0.25, -0.75, c});
        rows.push_back({0.0, 3e-310, c});  // a segment inside the subnormals
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.s << " -> " << row.t << ", c = " << row.c);
        MsegCurve curve;
        solve_mseg_curve(curve, length, row.s, row.t, row.c);
        MsegMpfr e;
        MsegMpfr denominator;
        MsegMpfr span;
        mpfr_set_d(denominator.v, row.c, MPFR_RNDN);
        mpfr_expm1(denominator.v, denominator.v, MPFR_RNDN);
        mpfr_set_d(span.v, row.t, MPFR_RNDN);
        mpfr_sub_d(span.v, span.v, row.s, MPFR_RNDN);
        double worst = 0.0;
        for (std::uint64_t n = 1; n <= length; ++n) {
            // The curve is a recurrence, so it must be stepped for every n. Only the costly MPFR
            // check is limited to every 29th sample and the last.
            const double value = curve.step();
            if (n % 29 != 0 && n != length) continue;
            // Builds s + (t - s) x expm1(c n / length) / expm1(c) from n alone, so no error is
            // carried over from one sample to the next.
            mpfr_set_d(e.v, row.c, MPFR_RNDN);
            mpfr_mul_ui(e.v, e.v, static_cast<unsigned long>(n), MPFR_RNDN);
            mpfr_div_ui(e.v, e.v, static_cast<unsigned long>(length), MPFR_RNDN);
            mpfr_expm1(e.v, e.v, MPFR_RNDN);
            mpfr_div(e.v, e.v, denominator.v, MPFR_RNDN);
            mpfr_mul(e.v, e.v, span.v, MPFR_RNDN);
            mpfr_add_d(e.v, e.v, row.s, MPFR_RNDN);
            // Has to be read before e is overwritten with the error below.
            const double exact = mpfr_get_d(e.v, MPFR_RNDN);
            mpfr_sub_d(e.v, e.v, value, MPFR_RNDN);  // against the unrounded curve
            mpfr_div(e.v, e.v, span.v, MPFR_RNDN);  // relative to |t - s|, before any rounding
            worst = std::max(worst, std::abs(mpfr_get_d(e.v, MPFR_RNDN)));
            if (row.s == 0.0) {
                // Inside the subnormals: on the grid, within one step of the
                // exact curve rounded (the recurrence itself is not exact).
                ASSERT_LE(std::abs(value - exact), 0x1p-1074) << n;
                ASSERT_EQ(std::fmod(value, 0x1p-1074), 0.0);
            }
        }
        EXPECT_LT(worst, 1e-14);
    }
    // Equal start and target: the target every sample.
    MsegCurve flat;
    solve_mseg_curve(flat, 100, 0.3, 0.3, 2.0);
    for (int n = 0; n < 100; ++n) ASSERT_EQ(flat.step(), 0.3);
}

TEST(ModularFunctionGenerator, WideNodeFollowsTheBinary32One) {
    const kind::FunctionGenerator k{3, FunctionGeneratorMode::Gated};
    GraphNode row = FunctionFixture::function_row(k, {{20, 1, 3}, {30, 0.25, -2}, {50, 0, 0.001}},
                                                   {{"Release segment (count completes)", 2}});
    NodeStorage narrow = sound_storage(row);
    // The first two arguments are the mode and the segment count, matching the kind above. This
    // engine takes the row's doubles, while the narrow node uses its binary32 controls.
    WideFunctionNodeRuntime wide = make_wide_function_node(1, 3, row.values.values, 48000.0f);
    std::vector<double> parameters = row.values.values;
    double worst = 0.0;
    for (int n = 0; n < 6000; ++n) {
        // The segments last 960, 1440 and 2400 samples, so the gate falls during the third. Even
        // if that one starts anew, it is over by 3000 + 2400 = 5400, before the loop ends.
        const float gate = n < 3000 ? 1.0f : 0.0f;
        const auto a = sound_tick(narrow, k, {gate});
        const double in[5] = {gate, 0, 0, 0, 0};
        double b[9];
        wide_function_node_tick(wide, in, parameters, b);
        for (int i = 0; i < 9; ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_EQ(wide.engine.state, MsegState::Finished);
}

// ----- Note start and reset -------------------------------------------------

TEST(ModularSoundNodes, NoteStartActionsAndResets) {
    struct Row {
        const char* name;
        std::uint8_t law;
        double restart;
        double start;
        double expected;  // the phase after the note start; -1: kept
    };
    // The switch counts as on from 0.5 upwards. A negative start phase is wrapped into the cycle,
    // so -0.25 is expected as 0.75.
    const Row rows[] = {{"switch 0.4 keeps", 0, 0.4, 0.25, -1},  {"switch 0.5 restarts", 0, 0.5, 0.25, 0.25},
                        {"-0.25 gives 0.75", 0, 1, -0.25, 0.75}, {"law 1 restarts", 1, 1, 0.125, 0.125},
                        {"law 3 restarts", 3, 1, -0.25, 0.75}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NodeLaws laws;
        laws.oscillator = row.law;
        const GraphNode node = sound_node_row(kind::Oscillator{OscillatorShape::Saw},
                                              {{"Restart phase on note", row.restart}, {"Note start phase", row.start}},
                                              laws);
        NodeStorage storage = sound_storage(node);
        // 33 samples at 1000 Hz move the phase by 0.6875 cycles, so a phase found at its start
        // value means a restart.
        for (int n = 0; n < 33; ++n) sound_tick(storage, node.kind, {1000.0f});
        auto phase = [&] {
            if (const auto* s = std::get_if<ShapeOscillatorRuntime>(&storage.state)) {
                // This runtime keeps its phase in units of its period; the division brings it to
                // cycles, as in the other one.
                return s->law.phase_hi / s->law.period;
            }
            return static_cast<double>(std::get<OscillatorRuntime>(storage.state).oscillator.phase);
        };
        const double before = phase();
        ASSERT_TRUE(sound_node_note_start(storage, node));
        EXPECT_NEAR(phase(), row.expected < 0 ? before : row.expected, 1e-9);
    }
    {
        SCOPED_TRACE("an unconnected contour gate starts at note start; a connected one waits");
        GraphNode node = sound_node_row(kind::ContourEnvelope{}, {{"Attack", 0}, {"Decay", 0}, {"Sustain", 0.5}});
        NodeStorage free = sound_storage(node);
        sound_node_note_start(free, node);
        // The latch is set: a high gate (the voice's own) does not start it twice.
        EXPECT_FLOAT_EQ(sound_tick(free, node.kind, {1.0f})[0], 0.5f);
        // The same row again, now with its gate patched: the note start must leave the envelope
        // idle until that gate rises.
        node.inputs[0].connections.push_back(Connection{});
        NodeStorage gated = sound_storage(node);
        sound_node_note_start(gated, node);
        EXPECT_EQ(std::get<ContourRuntime>(gated.state).law.stage, ContourStage::Idle);
    }
    {
        SCOPED_TRACE("resets clear filter memories and LFO phases");
        const GraphNode filter = sound_node_row(kind::Filter{});
        NodeStorage storage = sound_storage(filter);
        // A constant input charges the filter's memories, so that the reset has something to
        // clear.
        for (int n = 0; n < 10; ++n) sound_tick(storage, filter.kind, {1.0f});
        ASSERT_TRUE(sound_node_reset(storage, filter));
        EXPECT_EQ(std::get<SvfNodeRuntime>(storage.state).section.ic1eq(), 0.0f);
        const GraphNode lfo = sound_node_row(kind::Lfo{}, {{"Restart on note", 0}});
        NodeStorage wobble = sound_storage(lfo);
        for (int n = 0; n < 10; ++n) sound_tick(wobble, lfo.kind, {});
        sound_node_note_start(wobble, lfo);
        // With the switch off a note start leaves the phase where the ten ticks brought it. A
        // reset ignores the switch and sets it to 0.
        EXPECT_GT(std::get<LfoRuntime>(wobble.state).phase, 0.0f);
        sound_node_reset(wobble, lfo);
        EXPECT_EQ(std::get<LfoRuntime>(wobble.state).phase, 0.0f);
    }
}

// Note-start rows of the voice: a function generator whose gate and
// trigger are not patched starts with every note (its controls reloaded),
// in both precisions, even when its gate fallback stays high through a
// retrigger; a patched gate leaves it to its edges. A unison with "Restart
// phase on note" on restarts its phases from the targets of the start
// phase, the phase span and each restart phase offset, at note start and at
// a reset.
TEST(ModularSoundNodes, FunctionAndUnisonNoteStarts) {
    for (const std::uint8_t law : {0, 1}) {
        SCOPED_TRACE(law == 0 ? "binary32 function" : "native function");
        const kind::FunctionGenerator k{2, FunctionGeneratorMode::OneShot};
        GraphNode node = FunctionFixture::function_row(k, {{1, 1}, {1, 0}}, {});
        node.laws.native_function = law;
        if (law == 1) node.laws.parameter = ParameterLaw::Binary64;  // the native engine's binary64 controls
        NodeStorage storage = sound_storage(node);
        ASSERT_EQ(storage.kind, law == 0 ? NodeStorageKind::Function : NodeStorageKind::NativeFunction);
        // The two precisions keep their engines in different runtime types, so state and index are
        // read through these helpers.
        const auto engine_state = [&] {
            return law == 0 ? std::get<FunctionNodeRuntime>(storage.state).engine.state
                            : std::get<WideFunctionNodeRuntime>(storage.state).engine.state;
        };
        const auto engine_index = [&] {
            return law == 0 ? std::get<FunctionNodeRuntime>(storage.state).engine.index
                            : std::get<WideFunctionNodeRuntime>(storage.state).engine.index;
        };
        if (law == 1) {
            // The node runs on the wide path; here its engine ticks alone.
            auto& wide = std::get<WideFunctionNodeRuntime>(storage.state);
            const double gate[5] = {1, 0, 0, 0, 0};
            double out[9];
            for (int n = 0; n < 200; ++n) wide_function_node_tick(wide, gate, storage.controls.wide_values, out);
        } else {
            // The two segments take 96 samples together, so 200 finish the run. The gate never
            // falls, so no later edge could start it again: the restart below is the note start's
            // work.
            for (int n = 0; n < 200; ++n) sound_tick(storage, node.kind, {1.0f});  // the gate stays high
        }
        ASSERT_EQ(engine_state(), MsegState::Finished);
        ASSERT_TRUE(sound_node_note_start(storage, node));
        EXPECT_EQ(engine_state(), MsegState::Running);
        EXPECT_EQ(engine_index(), 0);

        GraphNode gated = node;
        // With the gate patched, the note start still succeeds but does not start the engine,
        // which waits for an edge.
        gated.inputs[0].connections.push_back(Connection{});
        NodeStorage waits = sound_storage(gated);
        ASSERT_TRUE(sound_node_note_start(waits, gated));
        EXPECT_EQ(law == 0 ? std::get<FunctionNodeRuntime>(waits.state).engine.state
                           : std::get<WideFunctionNodeRuntime>(waits.state).engine.state,
                  MsegState::Idle);
    }
    {
        SCOPED_TRACE("unison phases from the targets");
        const kind::Unison k{UnisonWaveform::Saw, 3};
        const GraphNode node = sound_node_row(k, {{"Restart phase on note", 1.0}});
        NodeStorage storage = sound_storage(node);
        for (int n = 0; n < 50; ++n) sound_tick(storage, k, {440.0f});
        // Targets set, smoothers not moved: start phase 0.25, span 0.5, the
        // third oscillator's offset 0.125. Positions -1, 0, 1.
        storage.controls.rows32[5].target = 0.25f;
        // Only the target is written, not the current value. The note start must therefore read
        // targets, or it would begin from the old settings.
        storage.controls.rows32[9].target = 0.5f;
        storage.controls.rows32[15 + 12].target = 0.125f;
        const auto& voices = std::get<UnisonRuntime>(storage.state).voices;
        const float expected[3] = {0.0f, 0.25f, 0.625f};  // -0.25 + 0.25, 0.25, 0.25 + 0.25 + 0.125
        ASSERT_TRUE(sound_node_note_start(storage, node));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(voices[i].oscillator.phase, expected[i]) << i;
            // The triangle's integrator has to begin at the level that belongs to the phase: phase
            // 0.25 gives 0 and 0.625 gives 0.5.
            EXPECT_EQ(voices[i].oscillator.triangle_state, 1.0f - 4.0f * std::abs(expected[i] - 0.5f)) << i;
        }
        for (int n = 0; n < 50; ++n) sound_tick(storage, k, {440.0f});
        storage.controls.rows32[6].target = 0.0f;  // switched off: a note keeps the phases
        const float running = voices[1].oscillator.phase;
        sound_node_note_start(storage, node);
        // The phase may be anything after 50 samples; what counts is that the note start did not
        // touch it.
        EXPECT_EQ(voices[1].oscillator.phase, running);
        sound_node_reset(storage, node);  // a reset restarts them whatever the switch
        EXPECT_EQ(voices[1].oscillator.phase, 0.25f);
    }
}

// The state-variable filter and the filter bank take exactly their
// catalogue's 8 and 34 controls.
TEST(ModularSoundNodesDeathTest, FixedControlArraysMatchTheCatalogue) {
    for (const NodeKind& k : {NodeKind{kind::StateVariableFilter{}}, NodeKind{kind::FilterBank{}}}) {
        SCOPED_TRACE(describe(k));
        const GraphNode node = sound_node_row(k);
        NodeStorage storage = sound_storage(node);
        // One control more than the catalogue has. The tick must stop the program rather than read
        // an array of the wrong size.
        storage.controls.values.push_back(0.0f);
        EXPECT_DEATH(sound_tick(storage, k, {0.5f}), "compiled node control storage matches its catalog");
    }
}

// ----- Checkpoints -----------------------------------------------------------

// Copy a running node into its twin; both then render the same 64 frames
// bit for bit, without allocating; building it allocates its recipe.
TEST(ModularSoundNodes, CheckpointTwinsRenderAlike) {
    struct Row {
        const char* name;
        GraphNode node;
    };
    const std::vector<Row> rows = {
        {"Filter", sound_node_row(kind::Filter{FilterMode::Bandpass}, {{"Resonance", 0.8}})},
        {"StateVariableFilter", sound_node_row(kind::StateVariableFilter{}, {{"Q", 5}})},
        {"LadderFilter", sound_node_row(kind::LadderFilter{LadderMode::Highpass}, {{"Output tap slope", 15}})},
        {"FilterBank", sound_node_row(kind::FilterBank{}, {{"Dry/wet", 0.7}})},
        {"Wavefolder", sound_node_row(kind::Wavefolder{}, {{"Fold drive", 5}})},
        {"ContourEnvelope", sound_node_row(kind::ContourEnvelope{}, {{"Attack", 1}, {"Decay", 1}})},
        {"Oscillator law 0", sound_node_row(kind::Oscillator{OscillatorShape::Triangle})},
        {"Oscillator law 2", sound_node_row(kind::Oscillator{OscillatorShape::Pulse}, {}, NodeLaws{.oscillator = 2})},
        {"Lfo law 1", sound_node_row(kind::Lfo{}, {{"Rate", 7}}, NodeLaws{.lfo = 1})},
        {"Unison", sound_node_row(kind::Unison{UnisonWaveform::Saw, 3})},
        {"SyncOscillator", sound_node_row(kind::SyncOscillator{OscillatorShape::Pulse})},
        {"MultiWaveOscillator cubic", sound_node_row(kind::MultiWaveOscillator{}, {{"Sync mode: free / hard / reverse / soft", 3}},
                                                     NodeLaws{.oscillator = 3})},
        {"FunctionGenerator", FunctionFixture::function_row(kind::FunctionGenerator{2, FunctionGeneratorMode::Gated},
                                                            {{1, 1, 2}, {2, -1, -3}},
                                                            {{"Loop: off / while gate / always", 2}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Building allocates exactly what the recipe counts (voice arrays
        // and segment rows included).
        const auto recipe = compile_node_storage(row.node, false, 48000.0f);
        ASSERT_TRUE(recipe.has_value());
        {
            // Opened after the recipe was compiled, so the compiler's own allocations do not count
            // towards the node's.
            const test_support::AllocationScope building;
            const NodeStorage built = persist_node_storage(row.node, 7, *recipe, 48000.0f);
            EXPECT_EQ(building.counts().allocations, recipe->size.allocations);
            EXPECT_EQ(building.counts().bytes, recipe->size.bytes);
        }
        NodeStorage live = sound_storage(row.node);
        // Built from the same row and so with buffers of the same size, which lets the copy below
        // run without allocating.
        NodeStorage twin = sound_storage(row.node);
        const NodePorts ports = *node_ports(row.node.kind);
        const std::vector<float> x = sound_noise(200 * ports.inputs, 5, 0.6f);
        std::vector<float> a(ports.outputs);
        std::vector<float> b(ports.outputs);
        const PerformanceFrame frame = sound_frame(64.0f);
        // Only the live node runs here. The twin stays at its start, so it can match later only
        // through the copied state.
        for (int n = 0; n < 100; ++n) {
            binary32_node_dispatch(live, std::span(x).subspan(n * ports.inputs, ports.inputs), frame, a);
        }
        // The output buffers and the noise are allocated before this point, leaving only the copy
        // and the ticks to be counted.
        const test_support::AllocationScope scope;
        ASSERT_TRUE(copy_node_storage_checkpoint(twin, live));
        for (int n = 100; n < 164; ++n) {
            const auto in = std::span(x).subspan(n * ports.inputs, ports.inputs);
            // Calls the dispatch directly, because sound_tick makes new vectors on each call and
            // would spoil the count.
            binary32_node_dispatch(live, in, frame, a);
            binary32_node_dispatch(twin, in, frame, b);
            // Compares bytes, so zeros of different sign would be told apart, and equal NaNs would
            // not be taken for a difference.
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << n;
        }
        EXPECT_EQ(scope.counts().allocations, 0u);
    }
}

}  // namespace
}  // namespace synth_core::modular
