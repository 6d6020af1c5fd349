// The studio processors in the running graph: build and state over every
// studio node kind, what instantiation allocates, the stereo motion frame
// and the values the kinds derive when parameters are applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/studio_records.hpp"
#include "fx_core/graph/studio_stage.hpp"
#include "graph_test_runtime.hpp"
#include "test_support/allocation_counter.hpp"

namespace fx_core {
namespace {

using Tag = EffectKindTag;
using filter_core::StereoFrame;

// Frame counts in these tests assume this rate: 480 frames are 10 ms, 4800 are 100 ms and 48000
// are one second.
constexpr float kStudioRate = 48000.0f;

// Builds a straight line of nodes behind the graph input. Each id is the node count before the
// push, so it equals the node's index, and the single connection at gain 1.0 points to the node
// before it. The kind at position n of the list therefore sits at node n + 1, which is why the
// tests look for a lone kind at node 1. An empty list leaves the input as the output.
EffectGraphDocument studio_chain(const std::vector<EffectNodeKind>& kinds) {
    EffectGraphDocument document{{EffectNode{0, EffectNodeKind::plain(Tag::GraphInput), {}, {}}}, 18, 0};
    for (const EffectNodeKind& kind : kinds) {
        const auto id = static_cast<std::uint32_t>(document.nodes.size());
        document.nodes.push_back(EffectNode{id, kind, {}, {{id - 1, 1.0}}});
        document.output = id;
    }
    return document;
}

// Keeps descriptor order, so an index into the result is the position of the parameter's
// descriptor row. The short-list death test and the harmonic tremolo case both depend on that
// order.
std::vector<double> defaults(const EffectNodeKind& kind) {
    std::vector<double> values;
    for (const EffectParameterDescriptor& row : kind.descriptors()) {
        values.push_back(row.default_value);
    }
    return values;
}

// Dereferences the holder inside the node, so the reference names the processor object itself. Its
// address can then show which runtime owns which processor after a handover. The node must hold
// alternative 12, or std::get fails.
StudioProcessor& studio_of(EffectGraphRuntime& runtime, std::size_t node) {
    return *std::get<12>(runtime.nodes()[node].processor);
}

// Ties a graph node kind to the processor kind it must build, along with the text expected when
// the processor gets the wrong number of values. EXPECT_DEATH uses that text as a pattern on the
// dying process's output.
struct StudioRow {
    const char* name;
    EffectNodeKind kind;
    StudioEffectKind processor;
    const char* shape;
};

// The row order matters: studio_chain puts row i at node i + 1, and the allocation test addresses
// saturation by that number. Tremolo and auto-pan share the stereo motion processor, so the 23
// rows cover 22 processor kinds.
const std::vector<StudioRow>& studio_rows() {
    using K = StudioEffectKind;
    // A function-local static is built once, on the first call, and later calls return the same
    // vector. The worker threads of the silence test can read it together because nothing changes
    // it afterwards.
    static const std::vector<StudioRow> rows{
        {"stereo delay", EffectNodeKind::plain(Tag::StereoDelay), K::StereoDelay, "stereo delay descriptor shape"},
        {"room", EffectNodeKind::plain(Tag::Room), K::Room, "room descriptor shape"},
        {"de-esser", EffectNodeKind::plain(Tag::DeEsser), K::DeEsser, "de-esser descriptor shape"},
        {"transient shaper", EffectNodeKind::plain(Tag::TransientShaper), K::TransientShaper,
         "transient shaper descriptor shape"},
        {"tremolo", EffectNodeKind::plain(Tag::Tremolo), K::StereoMotion, "stereo motion descriptor shape"},
        {"auto-pan", EffectNodeKind::plain(Tag::AutoPan), K::StereoMotion, "stereo motion descriptor shape"},
        {"flanger", EffectNodeKind::plain(Tag::Flanger), K::Flanger, "flanger descriptor shape"},
        {"saturation", EffectNodeKind::plain(Tag::Saturation), K::Saturation, "saturation descriptor shape"},
        {"stereo chorus", EffectNodeKind::plain(Tag::StereoChorus), K::StereoChorus,
         "stereo chorus descriptor shape"},
        {"limiter", EffectNodeKind::plain(Tag::Limiter), K::Limiter, "limiter descriptor shape"},
        {"dynamic EQ", EffectNodeKind::plain(Tag::DynamicEq), K::DynamicEq, "dynamic EQ descriptor shape"},
        {"multiband", EffectNodeKind::plain(Tag::Multiband), K::Multiband, "multiband descriptor shape"},
        {"expander", EffectNodeKind::expander(3), K::Expander, "expander descriptor shape"},
        {"rotary speaker", EffectNodeKind::plain(Tag::RotarySpeaker), K::RotarySpeaker,
         "rotary speaker descriptor shape"},
        {"stereo phaser", EffectNodeKind::plain(Tag::StereoPhaser), K::StereoPhaser,
         "stereo phaser descriptor shape"},
        {"acoustic room", EffectNodeKind::plain(Tag::AcousticRoom), K::AcousticRoom,
         "acoustic room descriptor shape"},
        {"pattern delay", EffectNodeKind::plain(Tag::PatternDelay), K::PatternDelay,
         "pattern delay descriptor shape"},
        {"harmonic drive", EffectNodeKind::plain(Tag::HarmonicDrive), K::HarmonicDrive,
         "harmonic drive descriptor shape"},
        {"resonance", EffectNodeKind::plain(Tag::Resonance), K::Resonance, "resonance descriptor shape"},
        {"octave", EffectNodeKind::plain(Tag::Octave), K::Octave, "octave descriptor shape"},
        {"stereo detune", EffectNodeKind::plain(Tag::StereoDetune), K::StereoDetune,
         "stereo detune descriptor shape"},
        {"harmonic tremolo", EffectNodeKind::plain(Tag::HarmonicTremolo), K::HarmonicTremolo,
         "harmonic tremolo descriptor shape"},
        {"envelope filter", EffectNodeKind::plain(Tag::EnvelopeFilter), K::EnvelopeFilter,
         "envelope filter descriptor shape"},
    };
    return rows;
}

// Seeded noise at a peak of 0.5.
void feed_noise(EffectGraphRuntime& runtime, std::size_t frames, unsigned seed) {
    std::mt19937 noise(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (std::size_t i = 0; i < frames; ++i) {
        // The left sample is drawn in its own statement because C++ leaves the evaluation order of
        // call arguments open. Two draws inside one call could swap the channels between
        // compilers.
        const float l = u(noise);
        static_cast<void>(runtime.process_frame(l, u(noise)));
    }
}

// Frames of zeros until the runtime reports silent, checked every 10 ms;
// the frames it took, or nullopt past `limit`.
std::optional<std::size_t> frames_to_silence(EffectGraphRuntime& runtime, std::size_t limit) {
    // Silence is tested before each batch of zeros, so a runtime that is already silent gives 0
    // and other results are multiples of 480. A limit that is itself a multiple of 480 still gets
    // a final check at exactly that count.
    for (std::size_t done = 0; done <= limit; done += 480) {
        if (runtime.is_silent()) {
            return done;
        }
        for (int i = 0; i < 480; ++i) {
            static_cast<void>(runtime.process_frame(0.0f, 0.0f));
        }
    }
    return std::nullopt;
}

// Takes each kind through its life in a graph: refusal of a short value list, build, layout check,
// sound, reset and handover to a second runtime of the same document.
TEST(StudioRuntime, EveryStudioKindBuildsRunsResetsAndHandsOver) {
    ASSERT_EQ(studio_rows().size(), 23u);
    for (const StudioRow& row : studio_rows()) {
        SCOPED_TRACE(row.name);
        const std::uint8_t node_kind = row.kind.number();
        const std::vector<double> values = defaults(row.kind);
        // The descriptor table and the processor must agree on the parameter count. This is an
        // assertion because the next step removes one value from the list to make it wrong.
        ASSERT_EQ(values.size(), StudioProcessor::parameter_count(row.processor));
        const std::span<const double> short_values(values.data(), values.size() - 1);
        // One value too few must end the process with the kind's own message. The death runs in a
        // child process, so the loop carries on with the same row.
        EXPECT_DEATH(static_cast<void>(StudioProcessor::build(
                         studio_processor_config(node_kind, row.kind.variant, kStudioRate), short_values)),
                     row.shape);

        const EffectGraphDocument document = studio_chain({row.kind});
        EffectGraphRuntime runtime = runtime_of(document);
        StudioProcessor& studio = studio_of(runtime, 1);
        EXPECT_EQ(studio.kind, row.processor);
        if (row.processor == StudioEffectKind::StereoMotion) {
            // Both motion kinds run the same processor, so only the variant tells them apart: 1
            // for node kind 17 and 0 for the other. Asking for the layout under the sibling's
            // number must give tag 31, the same answer a wholly foreign kind gets below.
            EXPECT_EQ(studio.variant, node_kind == 17 ? 1 : 0);
            EXPECT_EQ(studio.storage_layout(node_kind == 17 ? 16 : 17).tag, 31);
        }
        EXPECT_TRUE(runtime.nodes()[1].storage_matches_layout());
        // Asks under a node kind that is never the row's own: 12 for every row except the one
        // numbered 12, which asks under 13.
        EXPECT_EQ(studio.storage_layout(static_cast<std::uint8_t>(node_kind == 12 ? 13 : 12)).tag, 31);

        // A tenth of a second of noise leaves state behind in the processor, so that the silence
        // after reset shows the reset cleared it.
        feed_noise(runtime, 4800, 1);
        runtime.reset();
        EXPECT_TRUE(runtime.is_silent());

        EffectGraphRuntime other = runtime_of(document);
        // Both addresses are taken before the handover. Afterwards they must have changed places,
        // which shows that adopt_state exchanges the processors themselves and does not copy their
        // contents. Each runtime still owns one processor at the end.
        const StudioProcessor* before = &studio_of(other, 1);
        const StudioProcessor* mine = &studio_of(runtime, 1);
        EXPECT_TRUE(EffectGraphRuntime::is_compatible(other, runtime));
        EXPECT_TRUE(EffectGraphRuntime::adopt_state(other, runtime));
        EXPECT_EQ(&studio_of(other, 1), mine);
        EXPECT_EQ(&studio_of(runtime, 1), before);
    }
}

// The frames of zeros after 1 s of noise until the kind's processor, at its
// defaults, reports silent (checked every 10 ms), or nullopt past 60 s. The
// processor runs alone: its slots already sit at their targets.
std::optional<std::size_t> studio_tail_frames(const EffectNodeKind& kind) {
    // The noise goes through the whole graph, which also gives the parameter slots a second to
    // reach their targets. The zeros then go straight to the processor, with the runtime's tempo
    // passed by hand. The runtime must outlive the loop because the processor and the slots belong
    // to it.
    EffectGraphRuntime runtime = runtime_of(studio_chain({kind}));
    feed_noise(runtime, 48000, 2);
    StudioProcessor& studio = studio_of(runtime, 1);
    const std::span<const ParameterSlot> slots = runtime.nodes()[1].slots;
    for (std::size_t done = 0; done <= 60 * 48000; done += 480) {
        if (studio.is_silent(slots)) {
            return done;
        }
        for (int i = 0; i < 480; ++i) {
            static_cast<void>(studio.process_frame(0.0f, 0.0f, runtime.tempo));
        }
    }
    return std::nullopt;
}

// The rooms, the delays and the harmonic drive take seconds each to fall
// silent under the sanitizers: the kinds share a few threads.
TEST(StudioRuntime, EveryStudioKindFallsSilentWithinAMinute) {
    // Fetching the rows here finishes the table's construction before a worker starts.
    const std::vector<StudioRow>& rows = studio_rows();
    std::vector<std::optional<std::size_t>> tails(rows.size());
    // Works as a ticket counter. Each post-increment hands out an index once, so no two workers
    // measure the same kind or write the same element of tails, and the vector needs no lock. A
    // worker stops when its ticket passes the last row.
    std::atomic<std::size_t> next{0};
    {
        // The jthread destructors join at the end of this block, so every tail is written before
        // the loop below reads it. Moving the vector out of the block would let that loop race
        // with the workers.
        std::vector<std::jthread> workers;
        // hardware_concurrency may return 0 when the count is unknown. The clamp turns that into
        // one worker and holds larger machines to four.
        for (unsigned t = 0; t < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++t) {
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < rows.size(); i = next++) {
                    tails[i] = studio_tail_frames(rows[i].kind);
                }
            });
        }
    }
    // The results are judged on the main thread once the workers are done, so a failure can name
    // its row.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(tails[i].has_value()) << rows[i].name << " still sounding after 60 s";
    }
}

TEST(StudioRuntime, StereoDelayStaysAudibleUntilItsSampleHasLeft) {
    EffectGraphRuntime runtime = runtime_of(studio_chain({EffectNodeKind::plain(Tag::StereoDelay)}));
    ASSERT_TRUE(runtime.is_silent());
    // A single sample on the left channel only is enough to make the runtime audible, while the
    // right input stays at zero.
    static_cast<void>(runtime.process_frame(0.5f, 0.0f));
    EXPECT_FALSE(runtime.is_silent());
    // The history holds 96291 frames: the sample is still inside it before
    // they have all passed.
    for (int i = 0; i < 96000; ++i) {
        static_cast<void>(runtime.process_frame(0.0f, 0.0f));
    }
    // The sample and the zeros make 96001 frames, 290 short of the history's length. Reporting
    // silence here would let a caller stop the graph while an echo is still to come.
    EXPECT_FALSE(runtime.is_silent());
    EXPECT_TRUE(frames_to_silence(runtime, 60 * 48000).has_value());
}

// Every studio kind, then a join of the studio_chain's end with the graph input,
// which waits for the studio_chain's latency on a compensation line.
EffectGraphDocument every_studio_kind() {
    std::vector<EffectNodeKind> kinds;
    for (const StudioRow& row : studio_rows()) {
        kinds.push_back(row.kind);
    }
    kinds.push_back(EffectNodeKind::plain(Tag::GainPan));
    EffectGraphDocument document = studio_chain(kinds);
    document.nodes.back().connections.push_back({0, 0.5});
    return document;
}

// Compares the memory promised by compilation with what instantiation really requests, then checks
// that running the graph requests nothing more.
TEST(StudioRuntime, InstantiationAllocatesExactlyWhatCompilationCounted) {
    CompiledEffectBus bus = compiled(every_studio_kind());
    ASSERT_GT(bus.output_latency, 0u);
    // There is one compensation entry for each incoming connection. Entry 1 belongs to the direct
    // path from the input, which has to be delayed to line up with the slower chain.
    ASSERT_EQ(bus.nodes.back().compensation.size(), 2u);
    EXPECT_GT(bus.nodes.back().compensation[1].delay_frames, 0u);
    // Both totals are copied out first because the bus is moved into instantiate below.
    const std::uint64_t bytes = bus.state_bytes;
    const std::uint64_t allocations = bus.state_allocations;
    // Declared outside the counting block so that the runtime outlives it. Only the construction
    // falls inside the count.
    std::optional<EffectGraphRuntime> runtime;
    {
        test_support::AllocationScope scope;
        runtime.emplace(EffectGraphRuntime::instantiate(std::move(bus)));
        EXPECT_EQ(scope.counts().allocations, allocations);
        EXPECT_EQ(scope.counts().bytes, bytes);
    }
    // The buffers, the noise and the parameter key are prepared before the second scope opens,
    // which keeps their own allocations out of the count.
    std::vector<float> left(512), right(512);
    std::mt19937 noise(5);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = u(noise);
        right[i] = u(noise);
    }
    const std::uint8_t drive = key(EffectNodeKind::plain(Tag::Saturation), "Drive");
    test_support::AllocationScope scope;
    ASSERT_TRUE(runtime->process_block(left, right).has_value());
    // Node 8 is the eighth row, saturation. The change lands between two blocks, so the second
    // block runs with a parameter on the move.
    EXPECT_TRUE(runtime->set_parameter(8, drive, 12.0).found);
    ASSERT_TRUE(runtime->process_block(left, right).has_value());
    EXPECT_FALSE(runtime->is_silent());
    runtime->reset();
    EXPECT_TRUE(runtime->is_silent());
    // The scope has been open since before the first block, so the zeros cover processing, a
    // parameter change, the silence query and the reset. Frees are counted too, since releasing
    // memory on the audio path is as unwelcome as requesting it.
    EXPECT_EQ(scope.counts().allocations, 0u);
    EXPECT_EQ(scope.counts().frees, 0u);
}

// Sets up a motion state without a graph. Variant 0 reads the fifth value as the right channel's
// phase, variant 1 as balance. The sample rate keeps its default of 48000 unless a test overwrites
// it.
StereoMotionState motion(std::uint8_t variant, std::array<double, 7> values) {
    StereoMotionState state;
    state.values = values;
    state.variant = variant;
    return state;
}

// Drives the motion state frame by frame, so the gains can be read directly from the output of a
// constant input of 1.
TEST(StudioRuntime, StereoMotionGainsAndRates) {
    // values: rate Hz, depth, shape, symmetry, right phase / balance, dry/wet, beats
    {
        SCOPED_TRACE("dry/wet 0 passes the input bit for bit");
        StereoMotionState s = motion(0, {5.0, 1.0, 0.7, 0.3, 90.0, 0.0, 0.0});
        // The shape, symmetry and phase are deliberately not neutral: with no wet share they must
        // leave no trace. Comparing bits catches rounding that a tolerance would hide, from a tiny
        // value to a huge one.
        for (const float x : {0.3f, -1.7e-20f, 1e30f}) {
            const auto [l, r] = s.process_frame(x, -x, 120.0);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(l), std::bit_cast<std::uint32_t>(x));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(r), std::bit_cast<std::uint32_t>(-x));
        }
    }
    {
        SCOPED_TRACE("depth 1 spans 0 to 1; right phase 180 opposes");
        StereoMotionState s = motion(0, {1.0, 1.0, 0.0, 0.5, 180.0, 1.0, 0.0});
        // At 100 frames per second and 1 Hz, the 100 frames below cover exactly one cycle, so both
        // extremes are visited.
        s.sample_rate_hz = 100.0f;
        // The starting values lie outside the range of the gain, so the first frame replaces both.
        float low = 2.0f, high = -1.0f;
        for (int i = 0; i < 100; ++i) {
            const auto [l, r] = s.process_frame(1.0f, 1.0f, 120.0);
            low = std::min(low, l);
            high = std::max(high, l);
            // Half a cycle apart, one channel's gain is one minus the other's, so for an input of
            // 1 the two outputs add up to 1 on every frame.
            EXPECT_NEAR(l + r, 1.0f, 1e-6f);
        }
        EXPECT_NEAR(low, 0.0f, 1e-6f);
        EXPECT_NEAR(high, 1.0f, 1e-6f);
    }
    {
        SCOPED_TRACE("auto-pan balance 1 depth 0");
        StereoMotionState s = motion(1, {1.0, 0.0, 0.0, 0.5, 1.0, 1.0, 0.0});
        const auto [l, r] = s.process_frame(1.0f, 1.0f, 120.0);
        EXPECT_EQ(l, 0.0f);
        // Full balance to the right gives gains of 0 and the square root of 2. Their squares add
        // up to 2, the same as two channels at gain 1, so the total power is kept.
        EXPECT_FLOAT_EQ(r, std::sqrt(2.0f));
    }
    // With beats set to 1 the tempo decides the rate and the 5 Hz value is ignored. 120 beats a
    // minute are 2 per second, hence 2 Hz. 3600 would be 60 Hz but is held at 30.
    for (const auto& [tempo, hz] : {std::pair{120.0, 2.0}, std::pair{3600.0, 30.0}}) {
        SCOPED_TRACE(tempo);
        StereoMotionState s = motion(0, {5.0, 1.0, 0.0, 0.5, 0.0, 1.0, 1.0});
        static_cast<void>(s.process_frame(1.0f, 1.0f, tempo));
        // The phase counts cycles from 0, so after one frame it equals the rate divided by the
        // sample rate, for example 2 / 48000.
        EXPECT_DOUBLE_EQ(s.phase, hz / 48000.0);
    }
}

// Reads derived values out of the kernels themselves. Where a runtime is used, a frame is
// processed before the read so that the parameters have been applied.
TEST(StudioRuntime, ApplicationDerivesTheKindsValues) {
    {
        SCOPED_TRACE("flanger feedback lowpass at a quarter of the rate");
        const EffectNodeKind kind = EffectNodeKind::plain(Tag::Flanger);
        EffectGraphDocument document = studio_chain({kind});
        document.nodes[1].parameters[key(kind, "Feedback lowpass")] = 12000.0;
        EffectGraphRuntime runtime = runtime_of(document);
        static_cast<void>(runtime.process_frame(0.0f, 0.0f));
        // For a one-pole lowpass y += a(x - y), half power at a quarter of the sample rate
        // requires a * a + 2a - 2 = 0. The positive root is sqrt(3) - 1, about 0.732.
        EXPECT_EQ(studio_kernel<FlangerKernel>(studio_of(runtime, 1))->lowpass_coefficient(),
                  static_cast<float>(std::sqrt(3.0) - 1.0));
    }
    {
        SCOPED_TRACE("harmonic tremolo division 3");
        std::vector<double> values = defaults(EffectNodeKind::plain(Tag::HarmonicTremolo));
        // Index 4 is the division choice, and choice 3 stands for two thirds of a beat. The
        // settings are derived straight from the value list, so no graph is needed.
        values[4] = 3.0;
        EXPECT_EQ(HarmonicTremoloSettings::from_parameters(values).division_beats, 2.0 / 3.0);
    }
    {
        SCOPED_TRACE("limiter ceiling 0 dBTP");
        const EffectNodeKind kind = EffectNodeKind::plain(Tag::Limiter);
        EffectGraphRuntime runtime = runtime_of(studio_chain({kind}));
        ASSERT_TRUE(runtime.set_parameter(1, key(kind, "True-peak ceiling"), 0.0).found);
        static_cast<void>(runtime.process_frame(0.0f, 0.0f));
        // A ceiling of 0 dB does not give a gain of 1: the kernel keeps about 0.17 dB in hand
        // below full scale.
        EXPECT_EQ(studio_kernel<LimiterKernel>(studio_of(runtime, 1))->ceiling_gain(), 0.98078525f);
    }
    {
        SCOPED_TRACE("transient shaper dry/wet alone");
        const EffectNodeKind kind = EffectNodeKind::plain(Tag::TransientShaper);
        EffectGraphRuntime runtime = runtime_of(studio_chain({kind}));
        static_cast<void>(runtime.process_frame(0.0f, 0.0f));
        // The kernel is held by reference, so the second round of reads sees its current state,
        // while the first round is kept as copies in the array.
        const TransientShaperKernel& k = *studio_kernel<TransientShaperKernel>(studio_of(runtime, 1));
        const std::array<float, 4> before{k.fast_coefficient(), k.slow_coefficient(), k.low_cut_coefficient(),
                                          k.output_gain()};
        ASSERT_TRUE(runtime.set_parameter(1, key(kind, "Dry/wet"), 0.25).found);
        static_cast<void>(runtime.process_frame(0.0f, 0.0f));
        const std::array<float, 4> after{k.fast_coefficient(), k.slow_coefficient(), k.low_cut_coefficient(),
                                         k.output_gain()};
        for (std::size_t i = 0; i < 4; ++i) {
            // Dry/wet has no part in these four values, so applying it must leave each one with
            // the same bits.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(after[i]), std::bit_cast<std::uint32_t>(before[i])) << i;
        }
    }
}

// Pins down how settings are brought into range: which inputs mean off, which are clamped and
// which fall back to a fixed value.
TEST(StudioStage, SanitisingAndSectionCorners) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Bass mono is off up to and including 20 Hz. Above that it is held between 60 and 220, so
    // 20.5 jumps to 60 and 300 drops to 220. Values that are not finite turn it off.
    const std::pair<float, float> bass_mono[] = {{20.0f, 0.0f}, {20.5f, 60.0f}, {30.0f, 60.0f}, {300.0f, 220.0f},
                                                 {kNaN, 0.0f}, {-kInf, 0.0f}, {150.0f, 150.0f}};
    for (const auto& [in, out] : bass_mono) {
        SCOPED_TRACE(in);
        StudioSettings s;
        s.bass_mono_hz = in;
        EXPECT_EQ(s.sanitized().bass_mono_hz, out);
    }
    // Mixes two kinds of bad input. Finite values go to the nearest limit, such as a ratio of 100
    // to 6, while NaN and infinities are replaced: minus infinity in the bell gives 0 and not the
    // lowest allowed gain. The flag and enabled fields pass through unchanged.
    StudioSettings wild;
    wild.reverb_return = kNaN;
    wild.reverb_decay = 5.0f;
    wild.mid_bell_db = -kInf;
    wild.width = 0.1f;
    wild.ceiling = kInf;
    wild.compressor_ratio = 100.0f;
    wild.flag = 7;
    wild.enabled = 2;
    const StudioSettings clean = wild.sanitized();
    EXPECT_EQ(clean.reverb_return, 0.16f);
    EXPECT_EQ(clean.reverb_decay, 0.92f);
    EXPECT_EQ(clean.mid_bell_db, 0.0f);
    EXPECT_EQ(clean.width, 0.5f);
    EXPECT_EQ(clean.ceiling, 0.94f);
    EXPECT_EQ(clean.compressor_ratio, 6.0f);
    EXPECT_EQ(clean.flag, 7);
    EXPECT_EQ(clean.enabled, 2);

    // Unlike bass mono, the channel's low cut is already on at exactly 20 Hz, and it ends at 260.
    const std::pair<float, float> high_pass[] = {{19.9f, 0.0f}, {20.0f, 20.0f}, {1000.0f, 260.0f}, {kNaN, 0.0f}};
    for (const auto& [in, out] : high_pass) {
        SCOPED_TRACE(in);
        // The extra parentheses are required because the preprocessor does not treat braces as
        // grouping and would split the macro arguments at their commas.
        EXPECT_EQ((StudioChannelSettings{2.0f, in, kNaN}.sanitized()), (StudioChannelSettings{1.0f, out, 0.0f}));
    }

    // The upper limit is 0.44 times the rate: 0.44 x 8000 = 3520.
    EXPECT_EQ(clamp_section_frequency(9500.0f, 8000.0f), 3520.0f);
    EXPECT_EQ(clamp_section_frequency(5.0f, 48000.0f), 20.0f);
    EXPECT_TRUE(std::isnan(clamp_section_frequency(kNaN, 48000.0f)));
    // At a rate of 45 the upper limit would be 19.8, below the lower limit of 20. No valid
    // frequency is left, so the call must end the process.
    EXPECT_DEATH(static_cast<void>(clamp_section_frequency(100.0f, 45.0f)), "0.44 x rate");
}

// Follows one channel through a series of settings, each step building on the state left by the
// last.
TEST(StudioStage, ChannelLowCutAndBalance) {
    StudioChannel channel(kStudioRate);
    EXPECT_EQ(channel.process_frame(0.25f, -0.5f), (StereoFrame{0.25f, -0.5f}));
    channel.apply_settings({0.0f, 100.0f, 0.5f});
    // A copy of the coefficients, kept to tell whether a later call designed the filter again.
    const filter_core::BiquadCoefficientsF32 at_100 = channel.high_pass;
    EXPECT_EQ(at_100, filter_core::biquad_high_pass_f32(100.0f, kStudioRate, 0.707f));
    // A move of 0.2 Hz is too small to design the section again, so both the coefficients and the
    // stored cutoff stay at 100. The next step, 0.3 Hz away from that stored value, does trigger a
    // new design.
    channel.apply_settings({0.0f, 100.2f, 0.5f});
    EXPECT_EQ(channel.high_pass, at_100);
    EXPECT_EQ(channel.high_pass_cutoff, 100.0f);
    channel.apply_settings({0.0f, 100.3f, 0.5f});
    EXPECT_NE(channel.high_pass, at_100);
    EXPECT_EQ(channel.high_pass_cutoff, 100.3f);
    // A cut turned off keeps its section for the next time it comes on.
    channel.apply_settings({0.0f, 0.0f, 0.5f});
    EXPECT_EQ(channel.high_pass_cutoff, 100.3f);

    StudioChannel low_rate(100.0f);
    low_rate.apply_settings({0.0f, 200.0f, 0.0f});
    // The requested 200 Hz is a valid setting but too high for this rate, so the section limit
    // applies: 0.44 x 100 = 44.
    EXPECT_EQ(low_rate.high_pass_cutoff, 44.0f);

    // Expected gains for balance -1, 0 and 1. Full balance raises the favoured side to 1.18 and
    // mutes the other, while the centre leaves both at 1.
    const std::array<float, 3> left{1.18f, 1.0f, 0.0f};
    const std::array<float, 3> right{0.0f, 1.0f, 1.18f};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i - 1);
        channel.apply_settings({static_cast<float>(i - 1), 0.0f, 0.0f});
        EXPECT_NEAR(channel.gain_left, left[i], 1e-7f);
        EXPECT_NEAR(channel.gain_right, right[i], 1e-7f);
    }
    // The loop ended at balance 1 with the low cut off, so the next frame is changed by the gain
    // alone: 0.5 x 1.18 = 0.59. The meter shows the same figure, so it reads the signal after the
    // gain.
    EXPECT_EQ(channel.gain_right, 1.18f);
    const StereoFrame out = channel.process_frame(0.5f, 0.5f);
    EXPECT_EQ(out.right, 0.59f);
    EXPECT_EQ(channel.meters.peak_right, 0.59f);
    channel.reset();
    EXPECT_EQ(channel.meters.peak_right, 0.0f);
}

// The stage takes the dry frame first and the reverb send second. Each block builds a new stage,
// so no reverb or limiter state carries over.
TEST(StudioStage, ReverbReturnBypassLimiterAndAllocation) {
    StudioSettings on;
    on.enabled = 1;
    {
        SCOPED_TRACE("disabled: clamped and metered only");
        StudioStage stage(kStudioRate);
        // While disabled, the stage clips the dry frame to plus or minus 1 and ignores the send,
        // although the send is at full level.
        EXPECT_EQ(stage.process_frame({1.5f, -2.0f}, {1.0f, 1.0f}), (StereoFrame{1.0f, -1.0f}));
        EXPECT_EQ(stage.meters.peak_right, 1.0f);
        EXPECT_FALSE(stage.reverb.active());
        EXPECT_EQ(stage.limiter_gain, 1.0f);
    }
    // The reverb runs only when the return is above 0.001. At exactly that level it stays idle and
    // its cost is saved.
    for (const auto& [level, runs] : {std::pair{0.001f, false}, std::pair{0.0011f, true}}) {
        SCOPED_TRACE(level);
        StudioStage stage(kStudioRate);
        StudioSettings s = on;
        s.reverb_return = level;
        stage.apply_settings(s);
        static_cast<void>(stage.process_frame({0.0f, 0.0f}, {0.5f, 0.5f}));
        EXPECT_EQ(stage.reverb.active(), runs);
    }
    {
        SCOPED_TRACE("the return carries the wet signal only");
        StudioStage stage(kStudioRate);
        StudioSettings s = on;
        s.reverb_return = 0.6f;
        stage.apply_settings(s);
        // Inside the plate's 20 ms predelay nothing wet has come back yet.
        for (int i = 0; i < 480; ++i) {
            const StereoFrame out = stage.process_frame({0.0f, 0.0f}, {0.5f, -0.25f});
            ASSERT_EQ(out, (StereoFrame{0.0f, 0.0f})) << i;
        }
        float loudest = 0.0f;
        // These 4800 frames reach well past the predelay, so the wet signal has to show up.
        for (int i = 0; i < 4800; ++i) {
            loudest = std::max(loudest, std::fabs(stage.process_frame({0.0f, 0.0f}, {0.5f, -0.25f}).left));
        }
        EXPECT_GT(loudest, 0.0f);
    }
    {
        SCOPED_TRACE("ceiling 0.94 over a steady peak of 2");
        StudioStage stage(kStudioRate);
        stage.apply_settings(on);
        const StereoFrame first = stage.process_frame({2.0f, 2.0f}, {});
        // A ceiling of 0.94 over a peak of 2 needs a gain of 0.47, and the limiter must be there
        // on the very first frame, with no overshoot let through.
        EXPECT_NEAR(stage.limiter_gain, 0.47f, 2e-3f);
        EXPECT_LE(std::fabs(first.left), 0.94f);
        test_support::AllocationScope scope;
        for (int i = 0; i < 4800; ++i) {
            // The sign flips on every frame and the channels oppose each other, so the limiter
            // must follow the absolute peak and not the signed value.
            const float x = (i % 2 == 0 ? 2.0f : -2.0f);
            const StereoFrame out = stage.process_frame({x, -x}, {x, x});
            ASSERT_LE(std::max(std::fabs(out.left), std::fabs(out.right)), 0.94f) << i;
        }
        // Switches on more processing in the middle of the stream. The ceiling must hold through
        // the change itself, since the stage is not reset in between.
        StudioSettings loud = on;
        loud.compressor_enabled = 1;
        loud.drive_amount = 1.0f;
        loud.bass_mono_hz = 120.0f;
        loud.low_shelf_db = 6.0f;
        stage.apply_settings(loud);
        for (int i = 0; i < 4800; ++i) {
            const StereoFrame out = stage.process_frame({2.0f, 1.0f}, {2.0f, 2.0f});
            ASSERT_LE(std::max(std::fabs(out.left), std::fabs(out.right)), 0.94f) << i;
        }
        stage.reset();
        EXPECT_EQ(stage.limiter_gain, 1.0f);
        EXPECT_TRUE(stage.reverb.is_silent());
        // The scope opened before the first loop, so the count takes in the processing, the new
        // settings and the reset.
        EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
    }
}

}  // namespace
}  // namespace fx_core
