// The running effect graph: what instantiation allocates and builds, frame
// processing at the node boundaries, the builders' conversions, parameter
// control, the layout and hand-over tests, and reset and silence.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "graph_test_nodes.hpp"
#include "graph_test_runtime.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/non_finite.hpp"

namespace fx_core {
namespace {

using Tag = EffectKindTag;
using filter_core::StereoFrame;

using test_support::kInf;

// Input 0, then the nodes 1, 2, ... each fed by the previous at gain 1.
EffectGraphDocument runtime_chain(std::vector<EffectNode> nodes) {
    // With an empty list nothing is appended and the output stays at 0, the input itself.
    EffectGraphDocument document{{input()}, 18, 0};
    for (EffectNode& n : nodes) {
        // The position in the list becomes the identity. The input already takes position 0, so id
        // is at least 1 here and id - 1 cannot wrap.
        const auto id = static_cast<std::uint32_t>(document.nodes.size());
        n.identity = id;
        // Whatever identity and connections a node came with are replaced, so callers can build
        // nodes without caring about either.
        n.connections = {{id - 1, 1.0}};
        document.nodes.push_back(std::move(n));
        document.output = id;
    }
    return document;
}

// The node under test lands at index 1, behind the input, which is why the tests using this helper
// read r.nodes()[1].
EffectGraphRuntime single(EffectNode n, float rate = 48000.0f) { return runtime_of(runtime_chain({std::move(n)}), rate); }

// The basic kinds 1 to 11 in one runtime_chain, the last one a gain/pan that joins
// the runtime_chain's end with the graph input.
EffectGraphDocument every_basic_kind() {
    // Other tests address these nodes by position: 1 is the level, 3 the second filter band, 9 the
    // drive and 12 the gain/pan. Inserting or reordering entries means updating those indices too.
    EffectGraphDocument d = runtime_chain({node(0, plain(Tag::Level)), node(0, EffectNodeKind::filter_band(0)),
                                   node(0, EffectNodeKind::filter_band(4)), node(0, EffectNodeKind::echo(300.0f)),
                                   node(0, plain(Tag::PlateReverb)), node(0, plain(Tag::StereoBusImager)),
                                   node(0, plain(Tag::BusCompressor)), node(0, plain(Tag::Compressor)),
                                   node(0, EffectNodeKind::drive(1)), node(0, plain(Tag::Chorus)),
                                   node(0, EffectNodeKind::phaser(6)), node(0, plain(Tag::GainPan))});
    // This second input of the last node is the one compensate_last_join delays, and it is also
    // what limits this graph to a single stage cut.
    d.nodes.back().connections.push_back({0, 0.5});
    return d;
}

// Gives the last node's second input a compensation ring of `frames` frames,
// with the storage a compiled compensation counts: the ring and one record
// per input. (No basic kind has latency of its own.)
void compensate_last_join(CompiledEffectBus& bus, std::uint64_t frames) {
    // Call this between compilation and instantiation, since instantiation consumes the bus. A
    // failed ASSERT here returns from this helper alone and leaves the caller running with an
    // uncompensated bus.
    CompiledEffectNode& last = bus.nodes.back();
    ASSERT_EQ(last.compensation.size(), 0u);
    last.compensation = {{0, 0}, {frames, 8 * frames}};
    last.compensation_count = 2;
    // Both totals must grow with the plan, or the allocation test would compare against stale
    // figures. For 3 frames that is 24 bytes of ring plus two line records, made in two
    // allocations: one for the ring and one for the list of records. The undelayed first input
    // adds no ring.
    bus.state_bytes += 8 * frames + 2 * sizeof(CompensationLine);
    bus.state_allocations += 2;
}

StereoFrame run(EffectGraphRuntime& r, float left, float right) { return r.process_frame(left, right); }

// Checks two promises in turn: building a runtime allocates precisely the bytes and blocks that
// compilation announced, and afterwards processing, parameter changes, state hand-over and reset
// touch the heap not at all.
TEST(EffectGraphRuntime, InstantiationAllocatesExactlyWhatCompilationCounted) {
    CompiledEffectBus bus = compiled(every_basic_kind());
    compensate_last_join(bus, 3);
    // Both totals are copied out now because the bus is moved from below.
    const std::uint64_t bytes = bus.state_bytes;
    const std::uint64_t allocations = bus.state_allocations;
    // Declared outside the counted scope so that the runtime outlives it; the optional holds the
    // object in place and adds no allocation of its own to the count.
    std::optional<EffectGraphRuntime> runtime;
    {
        test_support::AllocationScope scope;
        runtime.emplace(EffectGraphRuntime::instantiate(std::move(bus)));
        // The counts are captured before the expectations run, so nothing the test framework does
        // can add to them.
        const test_support::AllocationCounts counts = scope.counts();
        EXPECT_EQ(counts.allocations, allocations);
        EXPECT_EQ(counts.bytes, bytes);
    }
    std::optional<EffectGraphRuntime> other(runtime_of(every_basic_kind()));
    std::vector<float> left(256), right(256);
    std::mt19937 noise(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = u(noise);
        right[i] = u(noise);
    }
    // The buffers, the second runtime and this key are all prepared before the next scope opens,
    // which leaves only runtime calls and passing assertions inside it.
    const std::uint8_t drive = key(EffectNodeKind::drive(1), "Drive");
    test_support::AllocationScope scope;
    ASSERT_TRUE(runtime->process_block(left, right).has_value());
    EXPECT_TRUE(runtime->set_parameter(9, drive, 6.0).found);
    EXPECT_TRUE(runtime->preview_parameter(9, drive, 7.0).found);
    ASSERT_TRUE(runtime->process_block(left, right).has_value());
    EXPECT_FALSE(runtime->is_silent());
    // The first argument receives state and the second gives it up. Here the giver has a
    // compensated join and the receiver has none, and the hand-over must still succeed. Both
    // objects are reset afterwards, so both must remain usable.
    EXPECT_TRUE(EffectGraphRuntime::adopt_state(*other, *runtime));
    runtime->reset();
    other->reset();
    EXPECT_TRUE(other->is_silent());
    EXPECT_EQ(scope.counts().allocations, 0u);
    EXPECT_EQ(scope.counts().frees, 0u);
}

TEST(EffectGraphRuntime, BuildsSlotsAndProcessorsAtTheirTargets) {
    // A coefficient of 1 makes a slot reach its target in one step. A zero smoothing time, a NaN
    // rate and an infinite rate all fall back to it, so no unusable coefficient reaches the ramps.
    EXPECT_EQ(SmoothedParameter::smoothing_coefficient(0.0, 48000.0), 1.0);
    EXPECT_EQ(SmoothedParameter::smoothing_coefficient(20.0, std::nan("")), 1.0);
    EXPECT_EQ(SmoothedParameter::smoothing_coefficient(20.0, kInf), 1.0);

    const EffectGraphRuntime r = runtime_of(every_basic_kind());
    EXPECT_EQ(r.tempo, 120.0);
    for (const EffectRuntimeNode& n : r.nodes()) {
        SCOPED_TRACE(static_cast<int>(n.kind));
        // The variant has to go into the rebuilt kind, because the number of descriptors depends
        // on it: filter band 0 has three parameters and filter band 4 has two.
        const EffectNodeKind kind{static_cast<Tag>(n.kind), n.variant};
        EXPECT_EQ(n.slots.size(), kind.descriptors().size());
        for (const ParameterSlot& s : n.slots) {
            EXPECT_EQ(s.current, s.target);
            // Demands equivalence in both directions: a slot jumps exactly when its smoothing time
            // is not positive. Writing the test as !(x > 0.0) also puts a NaN time on the jumping
            // side.
            EXPECT_EQ(s.coefficient == 1.0, !(s.smoothing_ms > 0.0)) << s.descriptor.name;
        }
        EXPECT_TRUE(n.storage_matches_layout());
    }
    // A high-pass band: frequency and q only, designed with gain 0.
    const EffectRuntimeNode& high_pass = r.nodes()[3];
    EXPECT_EQ(high_pass.slots.size(), 2u);
    EXPECT_EQ(std::get<3>(high_pass.processor)->gain_db(), 0.0);
    EXPECT_EQ(std::get<3>(high_pass.processor)->band_type(), 4);

    // The echo's offset and width, the plate's diffusions: no ramp at build.
    const EffectNodeKind echo = EffectNodeKind::echo(300.0f);
    const EffectGraphRuntime e = single(node(0, echo)
                                            .with_parameter(key(echo, "L/R offset"), 10.0)
                                            .with_parameter(key(echo, "Wet stereo width"), 1.6));
    const EchoKernel& kernel = std::get<4>(e.nodes()[1].processor)->kernel;
    // The offset is in milliseconds: 10 ms at 48000 frames per second is 10 * 48 = 480 samples,
    // present from the start instead of being glided to.
    EXPECT_DOUBLE_EQ(kernel.offset_samples(), 480.0);
    const EffectGraphRuntime p = single(node(0, plain(Tag::PlateReverb))
                                            .with_parameter(key(plain(Tag::PlateReverb), "Input diffusion"), 0.25)
                                            .with_parameter(key(plain(Tag::PlateReverb), "Tank diffusion"), 0.5));
    const PlateReverbKernel& plate = std::get<5>(p.nodes()[1].processor)->kernel;
    // Value and target are both compared, since equality of the two is what shows that no ramp is
    // pending. 0.25 and 0.5 are exact in binary, so plain equality holds after the conversion to
    // float.
    EXPECT_EQ(plate.input_diffusion, 0.25f);
    EXPECT_EQ(plate.input_diffusion_target, 0.25f);
    EXPECT_EQ(plate.tank_diffusion, 0.5f);
}

// A builder handed fewer values than its kind has descriptors stops the
// program: the frames read every one of a node's slots without clearing the
// rest of their list.
TEST(EffectGraphRuntime, BuildersRequireEveryParameterValue) {
    const struct {
        EffectNodeKind kind;
        const char* message;
    } rows[] = {{plain(Tag::GainPan), "gain/pan needs two parameter values"},
                {plain(Tag::Level), "level needs one parameter value"},
                {EffectNodeKind::filter_band(0), "filter band needs three parameter values"},
                {EffectNodeKind::filter_band(4), "filter band needs two parameter values"},
                {EffectNodeKind::echo(300.0f), "echo needs ten parameter values"},
                {plain(Tag::PlateReverb), "plate reverb needs nine parameter values"},
                {plain(Tag::StereoBusImager), "stereo bus imager needs eight parameter values"},
                {plain(Tag::BusCompressor), "bus compressor needs nine parameter values"},
                {plain(Tag::Compressor), "compressor needs sixteen parameter values"},
                {EffectNodeKind::drive(1), "drive needs two parameter values"},
                {plain(Tag::Chorus), "chorus needs seven parameter values"},
                {EffectNodeKind::phaser(4), "phaser needs four parameter values"}};
    // Each row compiles a valid one-node graph and then removes its last parameter value, so the
    // list is short by exactly one; the echo, for instance, arrives with nine values instead of
    // ten.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        CompiledEffectBus bus = compiled(runtime_chain({node(0, row.kind)}));
        bus.nodes.back().parameters.pop_back();
        // The statement runs in a child process, so the abort and the moved-from bus stay there.
        // The message is matched as a regular expression against what the child writes to its
        // error stream.
        EXPECT_DEATH((void)EffectGraphRuntime::instantiate(std::move(bus)), row.message);
    }
    // A storage plan that is not the one compilation gives the kind.
    for (const EffectNodeKind& kind : {plain(Tag::Level), EffectNodeKind::drive(1), EffectNodeKind::echo(300.0f)}) {
        SCOPED_TRACE(static_cast<int>(kind.number()));
        CompiledEffectBus bus = compiled(runtime_chain({node(0, kind)}));
        // None of the kinds in this loop is a phaser, so this shape contradicts the kind in each
        // round while the parameter list stays complete; the layout check is therefore the one
        // that must stop the program.
        bus.nodes.back().processor = PhaserShape{4, 32, 48000.0f};
        EXPECT_DEATH((void)EffectGraphRuntime::instantiate(std::move(bus)),
                     "the borrowed document retains its validated processor layout");
    }
}

TEST(EffectGraphRuntime, FramesAreBoundedAtEveryNode) {
    EffectGraphRuntime only_input = runtime_of(EffectGraphDocument{{input()}, 1, 0});
    // Four frames against five: the block must be refused with an error value, and both buffers
    // must come back untouched.
    std::vector<float> left(4, 1.0f), right(5, 2.0f);
    const auto refused = only_input.process_block(left, right);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()), "effect block has unequal stereo lengths");
    EXPECT_EQ(left, std::vector<float>(4, 1.0f));
    EXPECT_EQ(right, std::vector<float>(5, 2.0f));
    // Non-finite samples become 0 at the input node, channel by channel, so they cannot enter the
    // recursive state of later nodes.
    EXPECT_EQ(run(only_input, std::nanf(""), INFINITY), (StereoFrame{0.0f, 0.0f}));
    // Finite samples are limited to the range -1e6 to 1e6 instead of being zeroed.
    EXPECT_EQ(run(only_input, 2e6f, -2e6f), (StereoFrame{1e6f, -1e6f}));

    const EffectNodeKind gain_pan = plain(Tag::GainPan);
    // An input of 0.5 at level 0.5 gives 0.25. Balance 1 mutes the left side and -1 the right,
    // while the remaining side stays at 0.25; at the centre both sides keep the full 0.25, so
    // panning gives no boost.
    for (const auto& [balance, expected] : {std::pair{1.0, StereoFrame{0.0f, 0.25f}}, std::pair{-1.0, StereoFrame{0.25f, 0.0f}},
                                            std::pair{0.0, StereoFrame{0.25f, 0.25f}}}) {
        SCOPED_TRACE(balance);
        EffectGraphRuntime r = single(node(0, gain_pan)
                                          .with_parameter(key(gain_pan, "Level"), 0.5)
                                          .with_parameter(key(gain_pan, "Stereo balance"), balance));
        EXPECT_EQ(run(r, 0.5f, 0.5f), expected);
    }

    // Input 10 at 0 dB of drive: the cubic curve saturates at 2/3.
    const struct {
        std::uint8_t curve;
        float expected;
    } drives[] = {{0, 2.0f / 3.0f}, {1, std::tanh(3.0f)}, {2, 1.0f}, {3, 1.0f - std::exp(-6.0f)}};
    for (const auto& c : drives) {
        SCOPED_TRACE(static_cast<int>(c.curve));
        const EffectNodeKind drive = EffectNodeKind::drive(c.curve);
        EffectGraphRuntime r = single(node(0, drive)
                                          .with_parameter(key(drive, "Drive"), 0.0)
                                          .with_parameter(key(drive, "Output gain"), 0.5));
        // The input is far into saturation, and the expected values show that the curves are not
        // simply evaluated at 10: tanh(10) would round to 1.0f, whereas curve 1 must give tanh(3),
        // about 0.995. The output gain then halves the result, so the cubic curve yields 1/3. The
        // negated right channel checks that each curve is symmetric about zero.
        const StereoFrame out = run(r, 10.0f, -10.0f);
        EXPECT_FLOAT_EQ(out.left, 0.5f * c.expected);
        EXPECT_FLOAT_EQ(out.right, -0.5f * c.expected);
    }

    // Parallel dry/wet 0: the compressor passes its input unless it listens
    // to its sidechain.
    const EffectNodeKind compressor = plain(Tag::Compressor);
    for (const double listen : {0.0, 1.0}) {
        SCOPED_TRACE(listen);
        EffectGraphRuntime r = single(node(0, compressor)
                                          .with_parameter(key(compressor, "Parallel dry/wet"), 0.0)
                                          .with_parameter(key(compressor, "Threshold"), -40.0)
                                          .with_parameter(key(compressor, "Sidechain low cut"), 2000.0)
                                          .with_parameter(key(compressor, "Listen to sidechain"), listen));
        bool passed = true;
        for (int i = 0; i < 2000; ++i) {
            // 0.05 radians per frame is about 382 Hz at 48 kHz, well below the 2000 Hz sidechain
            // low cut, so the sidechain signal differs clearly from the input. The peak of 0.8
            // lies far above the -40 dB threshold, so the dry setting is tested against a
            // compressor that has work to do.
            const float x = 0.8f * std::sin(0.05f * static_cast<float>(i));
            const StereoFrame out = run(r, x, -x);
            // Exact equality is intended: a fully dry mix must return the input samples
            // themselves, not values close to them.
            passed = passed && out.left == x && out.right == -x;
        }
        // Without listening all 2000 frames must match; with listening at least one must differ.
        EXPECT_EQ(passed, listen == 0.0);
    }
}

TEST(EffectGraphRuntime, CompensationDelaysItsInputExactly) {
    // Input -> level -> gain/pan, which also takes the input through a ring
    // of 3 frames.
    EffectGraphDocument d = runtime_chain({node(0, plain(Tag::Level)), node(0, plain(Tag::GainPan))});
    d.nodes[2].connections.push_back({0, 1.0});
    // A level of 0 mutes the direct path, so whatever the gain/pan puts out has come through the
    // ring.
    d.nodes[1].parameters[key(plain(Tag::Level), "Level")] = 0.0;
    CompiledEffectBus bus = compiled(d);
    compensate_last_join(bus, 3);
    EffectGraphRuntime r = EffectGraphRuntime::instantiate(std::move(bus));
    // The reference stays bound to the running node, so the loop can watch the count change after
    // each frame.
    const CompensationLine& line = r.nodes()[2].lines[1];
    EXPECT_TRUE(r.nodes()[2].lines[0].ring.empty());
    const float in[] = {0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const float out[] = {0.0f, 0.0f, 0.0f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f};
    // The number of nonzero frames held in the ring after each step. The 0.5 enters at step 0 and
    // the 0.25 at step 1, giving 1 and 2; they leave at steps 3 and 4, giving 1 and 0.
    const std::uint64_t counts[] = {1, 2, 2, 1, 0, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(in); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run(r, in[i], in[i]).left, out[i]);
        EXPECT_EQ(line.nonzero_count, counts[i]);
        // Silence describes the state left behind, not the last sample: at step 4 the output is
        // still 0.25, but the ring is empty by then and the runtime already counts as silent.
        EXPECT_EQ(r.is_silent(), counts[i] == 0);
    }
}

TEST(EffectGraphRuntime, BuildersConvertTheirValues) {
    const std::vector<double> values = {0.4, 0.8, 0.5, 0.7, 0.35, 14.0, 6.0};
    const ChorusProcessor built = build_chorus_processor(4096, 48000.0f, values);
    // Calling the builder directly bypasses the clamping of the parameter slots. The settings keep
    // the raw 0.4, while the voice count derived from it rounds to 0 and is raised to 1.
    EXPECT_EQ(built.settings[0], 0.4f);
    EXPECT_EQ(built.left.settings().voices, 1u);  // 0 voices count as one

    const EffectNodeKind phaser = EffectNodeKind::phaser(4);
    const EffectGraphRuntime r = single(node(0, phaser).with_parameter(key(phaser, "Feedback"), 0.95));
    EXPECT_EQ(std::get<11>(r.nodes()[1].processor)->left.feedback, 0.95f);
    // The builder applies its own limits even when no slot has clamped the values: a feedback of
    // 0.99 becomes 0.95, a depth of 1.5 becomes 1, and negative values end at 0.
    const PhaserProcessor clamped = build_phaser_processor(4, 48000.0f, std::vector<double>{0.0, 1.5, 0.99, -1.0});
    EXPECT_EQ(clamped.right.feedback, 0.95f);
    EXPECT_EQ(clamped.right.depth, 1.0f);
    EXPECT_EQ(clamped.right.dry_wet, 0.0f);
    EXPECT_EQ(clamped.right.rate_hz, 0.0f);

    // The first value is 0.5 - 2^-26, halfway between 0.5f and the next float below it. Conversion
    // rounds the tie to 0.5f, which counts as on. One double step lower it rounds to the smaller
    // float, which counts as off, so the switch must be decided after the conversion to float.
    std::vector<double> bus = {0.4999999850988388, -20, 4, 10, 120, 6, 0, 0.95, 60};
    EXPECT_TRUE(BusCompressorKernel::from_parameters(bus, 48000.0f).on());
    bus[0] = std::nextafter(0.4999999850988388, 0.0);
    BusCompressorKernel off = BusCompressorKernel::from_parameters(bus, 48000.0f);
    EXPECT_FALSE(off.on());
    bus[0] = 1.0;
    // Updating must re-evaluate the switch on an existing kernel, not only when one is built.
    off.update_parameters(bus);
    EXPECT_TRUE(off.on());
    EXPECT_EQ(off.last_parameters()[0], 1.0f);
}

TEST(EffectGraphRuntime, ParametersAreClampedAndRounded) {
    const EffectNodeKind chorus = plain(Tag::Chorus);
    const std::uint8_t voices = key(chorus, "Voices");
    EffectGraphRuntime r = single(node(0, chorus));
    // Bound once and read through the whole loop; the key check below guards the assumption that
    // the voices come first in the slot list.
    const ParameterSlot& slot = r.nodes()[1].slots[0];
    ASSERT_EQ(slot.descriptor.key, voices);
    const struct {
        double value;
        ParameterResult result;
    } cases[] = {{2.5, {true, 3.0}}, {-7.0, {true, 1.0}}, {kInf, {false, kInf}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(r.preview_parameter(1, voices, c.value), c.result);
        const double before = slot.target;
        EXPECT_EQ(r.set_parameter(1, voices, c.value), c.result);
        EXPECT_EQ(slot.target, c.result.found ? c.result.value : before);
    }
    // An unknown node and an unknown key are reported through the result instead of stopping the
    // program.
    EXPECT_FALSE(r.set_parameter(7, voices, 1.0).found);
    EXPECT_FALSE(r.set_parameter(1, 200, 1.0).found);
}

TEST(EffectGraphRuntime, LayoutsAndCompatibility) {
    EffectGraphDocument d = runtime_chain({node(0, EffectNodeKind::echo(500.0f)), node(0, plain(Tag::Level))});
    d.nodes[2].parameters[key(plain(Tag::Level), "Level")] = 0.2;
    d.nodes[2].connections[0].gain = 0.0;
    const EffectGraphRuntime running = runtime_of(d);
    EXPECT_TRUE(running.layout_matches(d));
    EffectGraphDocument negative_zero = d;
    // 0.0 and -0.0 compare equal as numbers, so a match that sees the difference has to look at
    // the representation of the gain.
    negative_zero.nodes[2].connections[0].gain = -0.0;
    EXPECT_FALSE(running.layout_matches(negative_zero));
    EffectGraphDocument other_capacity = d;
    // A different echo capacity breaks the layout match, yet the hand-over test below shows that
    // such graphs are still compatible: compatibility is the looser of the two relations.
    other_capacity.nodes[1].kind = EffectNodeKind::echo(600.0f);
    EXPECT_FALSE(running.layout_matches(other_capacity));

    // A differing sample rate rules out a hand-over whichever side has it.
    EXPECT_FALSE(EffectGraphRuntime::is_compatible(runtime_of(d, 44100.0f), running));
    EXPECT_FALSE(EffectGraphRuntime::is_compatible(running, runtime_of(d, 44100.0f)));
    EXPECT_TRUE(EffectGraphRuntime::is_compatible(runtime_of(d), running));
}

TEST(EffectGraphRuntime, HandOverKeepsTheAudibleState) {
    // Echo -> level -> phaser; the replacement has a longer echo and a new
    // level.
    const EffectNodeKind level = plain(Tag::Level);
    EffectGraphDocument d = runtime_chain({node(0, EffectNodeKind::echo(500.0f)), node(0, level), node(0, EffectNodeKind::phaser(4))});
    d.nodes[2].parameters[key(level, "Level")] = 0.2;
    EffectGraphRuntime outgoing = runtime_of(d);
    outgoing.tempo = 96.0;
    // Moves the target from 0.2 to 0.6 in the running graph only; the document still says 0.2.
    outgoing.set_parameter(2, key(level, "Level"), 0.6);
    for (int i = 0; i < 4800; ++i) {
        run(outgoing, 0.5f, -0.5f);
    }
    const double outgoing_level = outgoing.nodes()[2].slots[0].current;
    // The glide must be caught midway. At either end, the carried-over value could not be told
    // apart from a freshly built or finished one.
    ASSERT_GT(outgoing_level, 0.2);
    ASSERT_LT(outgoing_level, 0.6);
    // The address is kept from before the hand-over, to prove later that the processor object
    // itself moved across and not a copy of its values.
    const PhaserProcessor* running_phaser = std::get<11>(outgoing.nodes()[3].processor).get();

    d.nodes[1].kind = EffectNodeKind::echo(600.0f);
    d.nodes[2].parameters[key(level, "Level")] = 0.8;
    EffectGraphRuntime incoming = runtime_of(d);
    const EchoProcessor* fresh_echo = std::get<4>(incoming.nodes()[1].processor).get();
    ASSERT_TRUE(EffectGraphRuntime::is_compatible(incoming, outgoing));
    // Nodes that pair up pass on their processors, while the echo with the changed capacity keeps
    // its own new, silent one. The tempo set on the old runtime comes along as well.
    ASSERT_TRUE(EffectGraphRuntime::adopt_state(incoming, outgoing));
    EXPECT_EQ(incoming.tempo, 96.0);
    EXPECT_EQ(std::get<11>(incoming.nodes()[3].processor).get(), running_phaser);
    EXPECT_EQ(std::get<4>(incoming.nodes()[1].processor).get(), fresh_echo);  // not paired
    EXPECT_TRUE(std::get<4>(incoming.nodes()[1].processor)->kernel.is_silent());
    const ParameterSlot& slot = incoming.nodes()[2].slots[0];
    // The slot combines both sides: it starts from the value last heard and heads for the new
    // document's target, so the level glides from there to 0.8 without a jump.
    EXPECT_EQ(slot.current, outgoing_level);
    EXPECT_EQ(slot.target, 0.8);
    run(incoming, 0.0f, 0.0f);
    // One frame moves the slot by its coefficient times the remaining distance, even when the
    // input is silent.
    EXPECT_DOUBLE_EQ(slot.current, outgoing_level + slot.coefficient * (0.8 - outgoing_level));
}

TEST(EffectGraphRuntime, EveryBasicKindFallsSilent) {
    const EffectNodeKind kinds[] = {plain(Tag::GainPan),   plain(Tag::Level),
                                    EffectNodeKind::filter_band(0), EffectNodeKind::filter_band(1),
                                    EffectNodeKind::filter_band(2), EffectNodeKind::filter_band(3),
                                    EffectNodeKind::filter_band(4), EffectNodeKind::echo(2000.0f),
                                    plain(Tag::PlateReverb), plain(Tag::StereoBusImager),
                                    plain(Tag::BusCompressor), plain(Tag::Compressor),
                                    EffectNodeKind::drive(0), plain(Tag::Chorus),
                                    EffectNodeKind::phaser(4)};
    constexpr std::size_t kBlock = 4800;
    std::vector<float> noise_left(48000), noise_right(48000);
    std::mt19937 noise(11);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (std::size_t i = 0; i < noise_left.size(); ++i) {
        noise_left[i] = u(noise);
        noise_right[i] = u(noise);
    }
    for (const EffectNodeKind& kind : kinds) {
        // Tens carry the kind and units the variant, so that a failure tells the five filter bands
        // apart.
        SCOPED_TRACE(kind.descriptors().empty() ? 0 : static_cast<int>(kind.number()) * 10 + kind.variant);
        EffectGraphRuntime r = single(node(0, kind));
        // Processing overwrites its buffers, so every kind starts from a fresh copy of the same
        // noise.
        std::vector<float> left = noise_left, right = noise_right;
        ASSERT_TRUE(r.process_block(left, right).has_value());
        std::size_t blocks = 0;
        std::vector<float> zeros_left(kBlock), zeros_right(kBlock);
        // The limit of 600 blocks of 4800 frames is 60 seconds at 48 kHz; a tail that never dies
        // out fails the expectation below instead of hanging the test.
        while (!r.is_silent() && blocks < 600) {
            // The buffers hold the previous block's output at this point. Without clearing them,
            // the tail would be fed back in as input.
            std::ranges::fill(zeros_left, 0.0f);
            std::ranges::fill(zeros_right, 0.0f);
            ASSERT_TRUE(r.process_block(zeros_left, zeros_right).has_value());
            ++blocks;
        }
        EXPECT_TRUE(r.is_silent()) << "after " << blocks << " blocks";
        // Sounds the node again so that reset has state to clear, and then expects silence at
        // once, without any decay.
        std::ranges::fill(left, 0.25f);
        std::ranges::fill(right, 0.25f);
        ASSERT_TRUE(r.process_block(left, right).has_value());
        r.reset();
        EXPECT_TRUE(r.is_silent());
    }
}

// Equal bit patterns of two frame lists.
bool same_samples(const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bytes tells 0.0 from -0.0, which == would not. The size test comes first so that
    // memcmp does not read past the shorter list.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(EffectGraphRuntime, BlocksGiveTheFramesBitForBit) {
    // process_block runs node by node over chunks; its samples must be
    // those of process_frame on each frame in turn, through every basic
    // kind (with a compensated join and a studio room), gliding parameters
    // set between blocks of awkward lengths, and a quiet tail.
    struct Case {
        const char* name;
        EffectGraphDocument document;
        bool compensate;
    };
    EffectGraphDocument with_room = every_basic_kind();
    // The room goes in between the two filter bands, which shifts every later node by one.
    // Identities and chain connections are therefore rewritten below, while the level stays node
    // 1.
    with_room.nodes.insert(with_room.nodes.begin() + 3, node(0, plain(Tag::Room)));
    for (std::uint32_t i = 0; i < with_room.nodes.size(); ++i) {
        with_room.nodes[i].identity = i;
        std::vector<EffectConnection>& connections = with_room.nodes[i].connections;
        if (i > 0 && connections.empty()) {
            connections.push_back({i - 1, 1.0});
        } else if (i > 0) {
            // Only the chain connection is renumbered. The gain/pan's second connection refers to
            // node 0, which has not moved, and must survive.
            connections[0] = {i - 1, 1.0};
        }
    }
    with_room.output = static_cast<std::uint32_t>(with_room.nodes.size() - 1);
    const Case cases[] = {
        {"every basic kind, compensated", every_basic_kind(), true},
        {"with a studio room", with_room, false},
    };
    // One pass covers 2768 frames, so the 4800 frames take two passes, with the final block cut to
    // 1264. That block starts at frame 3536 and runs through the end of the noise at 3800 into the
    // quiet tail.
    const std::size_t lengths[] = {1, 7, 64, 65, 500, 3, 128, 2000};
    std::mt19937 noise(83);
    std::uniform_real_distribution<float> u(-0.7f, 0.7f);
    std::vector<float> in_left(4800), in_right(4800);
    for (std::size_t i = 0; i < in_left.size(); ++i) {
        in_left[i] = i < 3800 ? u(noise) : 0.0f;
        in_right[i] = i < 3800 ? u(noise) : 0.0f;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two separate compilations, because instantiation consumes a bus and the two runtimes
        // must not share state.
        CompiledEffectBus first = compiled(c.document, 44100.0f);
        CompiledEffectBus second = compiled(c.document, 44100.0f);
        if (c.compensate) {
            compensate_last_join(first, 5);
            compensate_last_join(second, 5);
        }
        EffectGraphRuntime blocks = EffectGraphRuntime::instantiate(std::move(first));
        EffectGraphRuntime frames = EffectGraphRuntime::instantiate(std::move(second));
        std::vector<float> block_left = in_left, block_right = in_right;
        std::vector<float> frame_left = in_left, frame_right = in_right;
        const std::uint32_t level = 1;
        const std::uint8_t level_key = key(plain(Tag::Level), "Level");
        std::size_t at = 0;
        for (std::size_t k = 0; at < in_left.size(); ++k) {
            const std::size_t n = std::min(lengths[k % std::size(lengths)], in_left.size() - at);
            // Changes the level before blocks 1, 4, 7, 10 and 13, to 0.5, 0.8, 0.6, 0.4 and 0.7.
            // Both runtimes get the change ahead of the same frame, so their glides must run in
            // step across the block edges.
            if (k % 3 == 1) {
                const double value = 0.4 + 0.1 * static_cast<double>(k % 5);
                EXPECT_EQ(blocks.set_parameter(level, level_key, value), frames.set_parameter(level, level_key, value));
            }
            ASSERT_TRUE(blocks.process_block(std::span(block_left).subspan(at, n), std::span(block_right).subspan(at, n))
                            .has_value());
            for (std::size_t i = at; i < at + n; ++i) {
                const StereoFrame out = frames.process_frame(frame_left[i], frame_right[i]);
                frame_left[i] = out.left;
                frame_right[i] = out.right;
            }
            at += n;
        }
        EXPECT_TRUE(same_samples(block_left, frame_left));
        EXPECT_TRUE(same_samples(block_right, frame_right));
        for (std::size_t i = 0; i < blocks.outputs().size(); ++i) {
            // Each node's last stereo frame is compared as 64 raw bits, which catches a difference
            // inside the graph that the final output might hide.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(blocks.outputs()[i]), std::bit_cast<std::uint64_t>(frames.outputs()[i]))
                << "node " << i;
        }
        EXPECT_EQ(blocks.is_silent(), frames.is_silent());
    }
}

TEST(EffectGraphRuntime, StagesGiveTheBlocksOfTheWholeGraph) {
    // A graph cut into stages where it allows, the stages run on blocks of
    // awkward lengths as a pipeline runs them (stage s on block k - s, the
    // later stages first, so each stage's state moves on its own), gives
    // every sample, node output and silence (sounding here: the reverbs
    // ring on) of process_block on the blocks one after another; a join
    // with the graph input leaves one cut only.
    struct Case {
        const char* name;
        EffectGraphDocument document;
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {"a chain", runtime_chain({node(0, EffectNodeKind::filter_band(4)), node(0, plain(Tag::Chorus)),
                                   node(0, plain(Tag::PlateReverb)), node(0, plain(Tag::StereoBusImager)),
                                   node(0, EffectNodeKind::drive(1))}),
         {1, 2, 3, 4, 5}},
        {"every basic kind, joined with the input", every_basic_kind(), {1}},
    };
    const std::size_t lengths[] = {1, 7, 64, 65, 500, 3, 128, 256, 2000};
    std::mt19937 noise(29);
    std::uniform_real_distribution<float> u(-0.7f, 0.7f);
    std::vector<float> in_left(9000), in_right(9000);
    for (std::size_t i = 0; i < in_left.size(); ++i) {
        in_left[i] = i < 3000 ? u(noise) : 0.0f;
        in_right[i] = i < 3000 ? u(noise) : 0.0f;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EffectGraphRuntime whole = runtime_of(c.document, 44100.0f);
        EffectGraphRuntime staged = runtime_of(c.document, 44100.0f);
        EXPECT_EQ(staged.stage_cuts(), c.cuts);
        // Turns the cuts into stage limits: the chain's five cuts give 0 to 6 and six stages,
        // while the joined graph gives 0, 1, 13 and two stages.
        std::vector<std::size_t> bounds{0};
        bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
        bounds.push_back(staged.order().size());
        const std::size_t stages = bounds.size() - 1;

        std::vector<std::size_t> starts;
        for (std::size_t at = 0, k = 0; at < in_left.size(); ++k) {
            starts.push_back(at);
            at += std::min(lengths[k % std::size(lengths)], in_left.size() - at);
        }
        // A closing entry at the end of the signal lets starts[b + 1] - starts[b] give the length
        // of the last block too.
        starts.push_back(in_left.size());
        const std::size_t blocks = starts.size() - 1;
        std::vector<float> whole_left = in_left, whole_right = in_right;
        std::vector<float> staged_left = in_left, staged_right = in_right;
        std::vector<bool> whole_silent(blocks), staged_silent(blocks, true);
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t n = starts[b + 1] - starts[b];
            ASSERT_TRUE(whole.process_block(std::span(whole_left).subspan(starts[b], n),
                                            std::span(whole_right).subspan(starts[b], n))
                            .has_value());
            // Read right after each block, since the next block changes the state it describes.
            whole_silent[b] = whole.is_silent();
        }
        // The last block needs stages - 1 further steps to get through the remaining stages: 27
        // blocks in six stages take 32 steps.
        for (std::size_t step = 0; step < blocks + stages - 1; ++step) {
            // Counting down lets every stage work on the block its predecessor finished one step
            // earlier. At step 5, stage 2 handles block 3 while stage 0 takes up block 5. The s--
            // > 0 form ends cleanly at 0 with an unsigned counter.
            for (std::size_t s = stages; s-- > 0;) {
                // Skips stages whose first block has not arrived yet and those that have run out
                // of blocks. The first test also keeps the unsigned step - s from wrapping.
                if (step < s || step - s >= blocks) {
                    continue;
                }
                const std::size_t b = step - s;
                const std::size_t n = starts[b + 1] - starts[b];
                // Stages work in place: the samples one stage leaves in the block are the input of
                // the next, so a block's stages must run in order.
                ASSERT_TRUE(staged
                                .process_stage(std::span(staged_left).subspan(starts[b], n),
                                               std::span(staged_right).subspan(starts[b], n), bounds[s], bounds[s + 1])
                                .has_value());
                // A block counts as silent only if each stage was silent right after handling it.
                // The stages reach the same block at different steps, so the answer is gathered
                // piece by piece from an initial true.
                staged_silent[b] = staged_silent[b] && staged.stage_is_silent(bounds[s], bounds[s + 1]);
            }
        }
        EXPECT_TRUE(same_samples(staged_left, whole_left));
        EXPECT_TRUE(same_samples(staged_right, whole_right));
        EXPECT_EQ(staged_silent, whole_silent);
        EXPECT_FALSE(whole_silent.front());
        for (std::size_t i = 0; i < staged.outputs().size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(staged.outputs()[i]), std::bit_cast<std::uint64_t>(whole.outputs()[i]))
                << "node " << i;
        }
    }
}

}  // namespace
}  // namespace fx_core
