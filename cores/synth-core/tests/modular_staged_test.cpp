// The modular instrument's checked frames and staged rendering: faults as
// values with their place, rollback to the frame's checkpoint, and the
// staged audio matching the plain render.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "support/wavetable_bank_builder.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/host/staging.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// Built on the first call and then shared: the static local keeps one bank, and later calls hand
// out the same pointer. Graphs built by separate calls therefore refer to one bank and yet remain
// separate programs, which the refusal case in CheckpointRoundTripIsBitIdentical relies on.
std::shared_ptr<const wavetable::WavetableBank> staged_test_bank() {
    static const auto bank = wavetable::testing::build_test_bank(
        {{{{0.0, -0.3}, {0.0, 0.15}, {0.0, -0.1}, {0.0, 0.075}}, {{0.25, 0.0}, {0.0, 0.0}, {0.1, 0.05}}},
         {4, 1},
         {32, 8},
         {}});
    return bank;
}

// A saw and a wavetable source into the output, with a unit delay
// feeding back and an Lfo on the level, so that checkpoints carry state.
// With `source_returns` the wavetable source is the return node itself,
// so that what it writes reaches the frame unclamped.
SharedModularGraph staged_graph(std::uint8_t oversampling, MonoSettings mode = {}, bool source_returns = false) {
    ModularGraphBuilder builder;
    builder.wavetable({WavetableId{3}, staged_test_bank()});
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .value("Level", 0.4)
        .fallback(0, InputFallback::Frequency);
    // Node 5 is the node the fault tests look for: a scripted failure in the wavetable branch is
    // reported with 5u as its place. Changing this id means changing the expected faults too.
    builder.add_node(NodeId{5}, kind::Wavetable{WavetableId{3}}).fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{5});
    // The oversampling argument is an exponent for the lane count: the tests below use 0 for one
    // lane, 1 for two lanes and 2 for four.
    builder.return_node(source_returns ? NodeId{5} : NodeId{2}).oversampling(oversampling).voice_mode(mode);
    auto graph = builder.build();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    return std::move(*graph);
}

// Filter, shaping, control and state kinds in one patch, for checkpoints.
SharedModularGraph staged_kinds_graph() {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .value("Level", 0.4)
        .fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::Filter{}).connect(0, NodeId{1});
    // Node 8 is named here before it is added further down. Connections are made by id, so the
    // order of the add_node calls does not have to follow the signal.
    builder.add_node(NodeId{3}, kind::Math{}).connect(0, NodeId{2}).connect(1, NodeId{8});
    builder.add_node(NodeId{4}, kind::Slew{}).connect(0, NodeId{3});
    builder.add_node(NodeId{5}, kind::UnitDelay{}).connect(0, NodeId{4});
    builder.add_node(NodeId{6}, kind::Lfo{}).value("Rate", 5.0);
    builder.add_node(NodeId{7}, kind::Envelope{});
    builder.add_node(NodeId{8}, kind::Noise{});
    builder.add_node(NodeId{9}, kind::Output{}).connect(0, NodeId{4}).connect(1, NodeId{5});
    builder.return_node(NodeId{9}).oversampling(1);
    auto graph = builder.build();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    return std::move(*graph);
}

// Builds at 48 kHz with a null budget, so nothing is charged anywhere. The staged storage is still
// cold on return; a test that steps frames must call prepare_staged_storage first, or begin_block
// stops the process. A failed build is recorded as a test failure and gives back null.
std::unique_ptr<ModularInstrument> staged_instrument(const SharedModularGraph& graph, std::uint64_t voices = 4) {
    auto built = ModularInstrument::build(graph, voices, 48000.0f, nullptr);
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : nullptr;
}

// Renders behind the wavetable branch: a small sample, or the chosen
// failure on a chosen voice, call and lane; optionally an infinite sample.
struct ScriptedSource final : CheckedFrameSource {
    std::uint32_t voice = 0;
    std::uint8_t lane = 0;
    // The largest 64-bit value stands for no failure, because frames_seen starts at 0 and does not
    // reach it in a test.
    std::uint64_t fail_on_frame = ~std::uint64_t{0};
    // Counts frames of the chosen voice, not calls. It belongs to the source and is outside the
    // instrument's checkpoint, so a frame replayed after a rollback is counted again.
    std::uint64_t frames_seen = 0;
    bool infinite = false;
    SourceFrameWork work{};
    // Is called per voice and lane. A failure returns before output is written. Otherwise the
    // result depends only on the arguments and the infinite flag, so replaying a frame with the
    // same inputs gives the same bits.
    std::optional<SourceRenderFailure> render_frame(CheckedRenderContext& context, std::uint32_t voice_index,
                                                    std::uint8_t lane_index, std::span<const float> inputs,
                                                    float& output) override {
        // Lane 0 opens a frame, so the count goes up once however many lanes follow, and it does
        // so before the failure test below. With lane = 2 and fail_on_frame = 3, the third frame
        // raises the count to 3 on lane 0, lane 1 passes and lane 2 fails.
        if (voice_index == voice && lane_index == 0) {
            ++frames_seen;
            RenderWorkTotals::add_frame_work(context.work, work);
        }
        // The test is for equality, so the failure happens once: the next frame's lane 0 moves the
        // count past fail_on_frame and rendering goes on.
        if (voice_index == voice && lane_index == lane && frames_seen == fail_on_frame) {
            return SourceRenderFailure{SourceRenderFailure::Kind::Phase};
        }
        // Infinity goes out for the chosen voice alone; other voices keep a small finite sample.
        // The empty check comes first because inputs[0] must not be read from an empty span.
        output = infinite && voice_index == voice ? std::numeric_limits<float>::infinity()
                                                  : 0.001f * (inputs.empty() ? 0.0f : std::sin(inputs[0]));
        return std::nullopt;
    }
};

// Goes through the ordinary render entry, which stays on the plain loop for the graphs in these
// tests, even with staged storage admitted. Its output can therefore serve as the reference for
// the staged driver.
std::vector<float> render_instrument_frames(ModularInstrument& instrument, std::size_t frames, std::vector<float>* right = nullptr) {
    std::vector<float> left(frames, 0.0f);
    std::vector<float> r(frames, 0.0f);
    instrument.render(left, r);
    if (right) {
        *right = r;
    }
    return left;
}

// The staged driver asked directly (the render entry takes it only for a
// graph with a Moment20 source).
std::vector<float> render_staged_frames(ModularInstrument& instrument, std::size_t frames) {
    // The right channel and the returned report are dropped. A caller that needs the outcome reads
    // last_report from the staged storage afterwards.
    std::vector<float> left(frames, 0.0f);
    std::vector<float> right(frames, 0.0f);
    (void)instrument.render_staged(left, right);
    return left;
}

TEST(CheckedFrame, SilentFaultingAndFadingVoices) {
    const SharedModularGraph graph = staged_graph(2);
    auto instrument = staged_instrument(graph, 2);
    instrument->prepare_staged_storage();
    // The test drives one voice directly, below the instrument's own step and commit. The
    // const_cast is needed because rendering and fading change the voice, while the accessor is
    // meant for reading.
    ModularVoice& voice = const_cast<ModularVoice&>(instrument->voice(0));
    CheckedRenderContext context;
    float left = 0.0f;
    float right = 0.0f;
    {
        SCOPED_TRACE("a silent voice writes nothing");
        // A silent voice is a success and not a fault: the result holds a value whose sounded flag
        // is false.
        auto frame = voice.render_checked_frame(left, right, context);
        ASSERT_TRUE(frame.has_value());
        EXPECT_FALSE(frame->sounded);
        EXPECT_EQ(left, 0.0f);
        EXPECT_EQ(right, 0.0f);
    }
    // The first note of the pool lands on voice 0, which is both the voice held above and the
    // default voice of ScriptedSource.
    instrument->note_on(60, 0.0f, 0.8f);
    ScriptedSource source;
    source.lane = 2;
    source.fail_on_frame = 3;
    context.source = &source;
    {
        SCOPED_TRACE("a fault in lane 2 of 4 names the node and no voice");
        // Frames 1 and 2 pass, which brings the source's count to 2, so the next call is the one
        // that fails.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(voice.render_checked_frame(left, right, context).has_value());
        }
        // The two good frames have written to these variables. Clearing them makes the zero checks
        // below prove that the failed frame added nothing, although its lanes 0 and 1 had already
        // rendered.
        left = 0.0f;
        right = 0.0f;
        auto frame = voice.render_checked_frame(left, right, context);
        ASSERT_FALSE(frame.has_value());
        // The voice field is empty because the voice was rendered on its own. In
        // FaultsRollBackAndReplayTheSameFrame, where the instrument steps the frame, the same kind
        // of fault carries the voice number.
        EXPECT_EQ(frame.error(), (InstrumentRenderFault{std::nullopt, 5u, std::uint8_t{2},
                                                        SourceRenderFailure{SourceRenderFailure::Kind::Phase}}));
        EXPECT_EQ(left, 0.0f);
        EXPECT_EQ(right, 0.0f);
    }
    context.source = nullptr;
    {
        SCOPED_TRACE("a voice fading out in this frame still writes it");
        voice.begin_fade_out();
        bool faded = false;
        // The bound of 48000 frames is one second at the rate staged_instrument uses, and it keeps
        // a fade that does not end from hanging the test.
        for (int i = 0; i < 48000 && !faded; ++i) {
            auto frame = voice.render_checked_frame(left, right, context);
            ASSERT_TRUE(frame.has_value());
            // Checked before sounding() is read, so it also covers the last frame: the voice stops
            // sounding during that call, yet the frame still reports that it sounded.
            ASSERT_TRUE(frame->sounded);
            faded = !voice.sounding();
            if (faded) {
                EXPECT_FALSE(voice.rendered());
            }
        }
        // Tells a finished fade from a loop that merely ran out of frames.
        EXPECT_TRUE(faded);
    }
}

TEST(StagedRendering, MatchesThePlainRenderAndRunsBlocksOf256) {
    for (const std::uint8_t oversampling : {0, 2}) {
        // The cast makes the trace show a number; a std::uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(oversampling));
        const SharedModularGraph graph = staged_graph(oversampling);
        auto plain = staged_instrument(graph);
        auto staged = staged_instrument(graph);
        staged->prepare_staged_storage();
        for (auto* instrument : {plain.get(), staged.get()}) {
            instrument->note_on(60, 0.0f, 0.8f);
            instrument->note_on(67, 0.0f, 0.5f);
        }
        std::vector<float> plain_right;
        std::vector<float> staged_right;
        const std::vector<float> expected = render_instrument_frames(*plain, 600, &plain_right);
        std::vector<float> left(600, 0.0f);
        // The output buffers are sized before the allocation scope opens, as the storage was
        // admitted earlier, so the count below belongs to render_staged alone.
        staged_right.assign(600, 0.0f);
        const test_support::AllocationScope scope;
        const StagedRenderReport report = staged->render_staged(left, staged_right);
        EXPECT_EQ(scope.counts().allocations, 0u) << "staging allocates nothing";
        EXPECT_TRUE(report.outcome.has_value());
        // The report covers the whole call, here 256 + 256 + 88 = 600 frames, while block_output
        // describes just the last block.
        EXPECT_EQ(report.frames, 600u);
        // The last block held 88 frames.
        EXPECT_EQ(staged->block_output().left.size(), 88u);
        EXPECT_EQ(staged->transport().frames, plain->transport().frames);
        for (std::size_t i = 0; i < 600; ++i) {
            // Staged and plain audio are compared within a tolerance because they come from
            // different render paths. The bit-exact comparisons in this file are between runs of
            // the same path.
            ASSERT_NEAR(left[i], expected[i], 1e-6f) << i;
            ASSERT_NEAR(staged_right[i], plain_right[i], 1e-6f) << i;
        }
    }
}

// Admitted staged storage changes the road only for a graph that needs it:
// a graph without a Moment20 source still renders through the plain loop
// (the staged driver never runs, so its report stays empty), with the same
// audio as an instrument without staged storage.
TEST(StagedRendering, OrdinaryGraphsKeepThePlainRoadOnceStaged) {
    const SharedModularGraph graph = staged_graph(1);
    auto plain = staged_instrument(graph);
    auto staged = staged_instrument(graph);
    staged->prepare_staged_storage();
    for (auto* instrument : {plain.get(), staged.get()}) {
        instrument->note_on(60, 0.0f, 0.8f);
    }
    const std::vector<float> expected = render_instrument_frames(*plain, 300);
    const std::vector<float> got = render_instrument_frames(*staged, 300);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Comparing the bits is stricter than comparing floats: 0.0 and -0.0 would differ, and
        // equal NaN patterns would match.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
    }
    EXPECT_EQ(staged->staged_storage()->last_report.frames, 0u);
    // One add_frame_work call takes counter 0 from 0 to 1, as BlockEdges shows, so a zero here
    // means no frame work was recorded in this report.
    EXPECT_EQ(staged->staged_storage()->last_report.work.counters[0], 0u);
    EXPECT_EQ(staged->transport().frames, 300u);
}

TEST(StagedRendering, BlockEdges) {
    const SharedModularGraph graph = staged_graph(0);
    auto instrument = staged_instrument(graph);
    instrument->prepare_staged_storage();
    {
        SCOPED_TRACE("a silent block commits zeros and advances the transport");
        // 300 frames do not fit in one block of 256, so the silent call runs a full block and then
        // one of 44.
        std::vector<float> left(300, 0.0f);
        std::vector<float> right(300, 0.0f);
        const StagedRenderReport report = instrument->render_staged(left, right);
        EXPECT_TRUE(report.outcome.has_value());
        EXPECT_TRUE(instrument->block_output().idle);
        EXPECT_EQ(instrument->transport().frames, 300u);
        EXPECT_EQ(std::count(left.begin(), left.end(), 0.0f), 300);
    }
    {
        SCOPED_TRACE("the 256th step and commit are accepted");
        instrument->note_on(60, 0.0f, 0.8f);
        // Starts from the transport the silent render left at frame 300. A block's length is fixed
        // here, and 256 is the largest accepted.
        instrument->begin_block(instrument->transport(), 256);
        for (int i = 0; i < 256; ++i) {
            // Steps and commits alternate: a step leaves a pending frame, and the commit appends
            // it to block_output, which is why 256 rounds end with 256 samples.
            ASSERT_TRUE(instrument->step_frame().outcome.has_value());
            instrument->commit_frame();
        }
        EXPECT_EQ(instrument->block_output().left.size(), 256u);
    }
    {
        SCOPED_TRACE("saturated work totals stay there");
        RenderWorkTotals totals;
        // One below the maximum, so adding 5 would wrap around to 3. The counter has to stop at
        // the maximum and set the saturated flag instead.
        totals.counters[3] = std::numeric_limits<std::uint64_t>::max() - 1;
        SourceFrameWork work;
        work.counts[2] = 5;
        // The wide figure has its own slot, 11, in the middle of the counters. So counts[2] lands
        // in slot 3, one further on, while counts[30] lies beyond the wide slot and lands in 32,
        // two further on.
        work.wide = 7;
        work.counts[30] = 9;
        RenderWorkTotals::add_frame_work(totals, work);
        EXPECT_EQ(totals.counters[0], 1u);
        EXPECT_EQ(totals.counters[3], std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(totals.counters[11], 7u);
        EXPECT_EQ(totals.counters[32], 9u);
        EXPECT_TRUE(totals.saturated);
    }
}

TEST(StagedRenderingDeathTest, ContractTexts) {
    // The threadsafe style runs the test again in a fresh child process for a death check, so the
    // setup before each check is repeated there. The parent's instruments are untouched by the
    // calls that die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SharedModularGraph graph = staged_graph(0);
    auto cold = staged_instrument(graph);
    EXPECT_DEATH(cold->begin_block(cold->transport(), 1), "cold staged storage");
    auto instrument = staged_instrument(graph);
    instrument->prepare_staged_storage();
    EXPECT_DEATH(instrument->begin_block(instrument->transport(), 257), "at most 256 frames");
    instrument->begin_block(instrument->transport(), 256);
    // Opening a block replaces the one before it, even when that one was not stepped. The limit is
    // now 1 frame, so the second step below is already outside the block.
    instrument->begin_block(instrument->transport(), 1);
    ASSERT_TRUE(instrument->step_frame().outcome.has_value());
    instrument->commit_frame();
    EXPECT_DEATH((void)instrument->step_frame(), "within its block");
    // A twin of the primary instrument is allowed; taking a twin from that twin is what stops the
    // process.
    const auto twin = ModularInstrument::cold_twin(*instrument, instrument->plan().voices);
    EXPECT_DEATH((void)ModularInstrument::cold_twin(*twin, instrument->plan().voices),
                 "a cold twin never builds twins of its own");
}

TEST(StagedRendering, FaultsRollBackAndReplayTheSameFrame) {
    // The wavetable node is the return node here, so the infinity written by the source reaches
    // the frame check.
    const SharedModularGraph graph = staged_graph(1, {}, true);
    auto instrument = staged_instrument(graph);
    instrument->prepare_staged_storage();
    ScriptedSource source;
    // The second note, 64, plays on voice 1. Voice 0 stays healthy throughout, which lets the end
    // of the test show that a fault costs one voice only.
    source.voice = 1;
    instrument->set_checked_source(&source);
    instrument->note_on(60, 0.0f, 0.8f);
    instrument->note_on(64, 0.0f, 0.8f);
    (void)render_staged_frames(*instrument, 40);
    {
        SCOPED_TRACE("an infinite frame is NonfiniteSample, and replays bit-equal");
        source.infinite = true;
        instrument->begin_block(instrument->transport(), 2);
        const StagedStep first = instrument->step_frame();
        ASSERT_FALSE(first.outcome.has_value());
        EXPECT_EQ(first.outcome.error().cause.kind, SourceRenderFailure::Kind::NonfiniteSample);
        // Although voice 1 alone wrote the infinity, a NonfiniteSample fault names no voice.
        EXPECT_FALSE(first.outcome.error().voice.has_value());
        // A failed step leaves the frame open. Rolling back returns to the state before it, so the
        // next step renders the same frame and not the one after.
        instrument->rollback_frame();
        source.infinite = false;
        const StagedStep again = instrument->step_frame();
        ASSERT_TRUE(again.outcome.has_value());
        // Taken as a copy, because the rollback and the third step below replace the pending frame
        // in the storage.
        const auto pending = *instrument->staged_storage()->pending;
        // A successful step can be rolled back too, as long as it has not been committed. The
        // third step must then give the same bits as the copy.
        instrument->rollback_frame();
        const StagedStep third = instrument->step_frame();
        ASSERT_TRUE(third.outcome.has_value());
        instrument->commit_frame();
        EXPECT_EQ(std::bit_cast<std::uint32_t>(instrument->block_output().left[0]),
                  std::bit_cast<std::uint32_t>(pending.first));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(instrument->block_output().right[0]),
                  std::bit_cast<std::uint32_t>(pending.second));
    }
    {
        SCOPED_TRACE("a node fault names its voice; the next render resets only that voice");
        // Counted from the current value because the replayed steps above raised frames_seen as
        // well. Two more frames pass and the third fails, hence the 2 frames in the report.
        source.fail_on_frame = source.frames_seen + 3;
        std::vector<float> left(64, 0.0f);
        std::vector<float> right(64, 0.0f);
        const StagedRenderReport report = instrument->render_staged(left, right);
        ASSERT_FALSE(report.outcome.has_value());
        EXPECT_EQ(report.outcome.error(), (InstrumentRenderFault{std::uint8_t{1}, 5u, std::uint8_t{0},
                                                                 SourceRenderFailure{SourceRenderFailure::Kind::Phase}}));
        EXPECT_EQ(report.frames, 2u);
        EXPECT_EQ(instrument->staged_storage()->last_report.frames, 2u);
        // The fault itself resets nothing: both voices still count as active until the next render
        // begins, which is where voice 1 is dropped.
        EXPECT_EQ(instrument->active_voice_count(), 2u);
        const std::vector<float> after = render_staged_frames(*instrument, 32);
        EXPECT_EQ(instrument->active_voice_count(), 1u);
        EXPECT_TRUE(instrument->staged_storage()->last_report.outcome.has_value());
        // Two samples are added up so that a single zero crossing in the remaining voice does not
        // fail the test.
        EXPECT_GT(std::abs(after[31]) + std::abs(after[10]), 0.0f);
    }
}

TEST(StagedRendering, CheckpointRoundTripIsBitIdentical) {
    struct Case {
        const char* name;
        SharedModularGraph graph;
        std::uint64_t voices;
    };
    MonoSettings mono;
    mono.law = 0;
    const Case cases[] = {
        {"pool of four, two lanes", staged_graph(1), 4},
        {"mono, four lanes", staged_graph(2, mono), 1},
        {"filter, math, slew, delay, Lfo, envelope and noise", staged_kinds_graph(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto live = staged_instrument(c.graph, c.voices);
        live->note_on(60, 0.0f, 0.8f);
        live->note_on(63, 0.0f, 0.6f);
        (void)render_instrument_frames(*live, 100);
        // The twin holds the state at frame 100. The live instrument goes on to frame 220, is set
        // back from the twin, and must then render the same 120 frames again.
        auto twin = ModularInstrument::cold_twin(*live, live->plan().voices);
        const std::vector<float> first = render_instrument_frames(*live, 120);
        {
            const test_support::AllocationScope scope;
            // The first argument is the destination and the second the source. A true result means
            // a refusal, so success reads as false.
            ASSERT_FALSE(ModularInstrument::copy_state_from(*live, *twin));
            EXPECT_EQ(scope.counts().allocations, 0u);
        }
        const std::vector<float> second = render_instrument_frames(*live, 120);
        for (std::size_t i = 0; i < first.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(first[i]), std::bit_cast<std::uint32_t>(second[i])) << i;
        }
    }
    {
        SCOPED_TRACE("instruments of different programs are refused");
        // Two calls build two graphs with the same content. They still count as different
        // programs, so matching settings are not enough for a state copy.
        auto a = staged_instrument(staged_graph(0));
        auto b = staged_instrument(staged_graph(0));
        // The note gives b an active voice that a lacks, so a copy that went ahead despite the
        // refusal would show in a's voice count.
        b->note_on(60, 0.0f, 0.8f);
        EXPECT_TRUE(ModularInstrument::copy_state_from(*a, *b));
        EXPECT_EQ(a->active_voice_count(), 0u);
    }
    {
        SCOPED_TRACE("a second admission reserves nothing");
        auto a = staged_instrument(staged_graph(0));
        a->prepare_staged_storage();
        const StagedStorage* first = a->staged_storage();
        const test_support::AllocationScope scope;
        const auto admitted = a->try_ensure_staged_storage();
        EXPECT_TRUE(admitted.has_value() && *admitted);
        EXPECT_EQ(scope.counts().allocations, 0u);
        EXPECT_EQ(a->staged_storage(), first);
    }
}

// Admission under a budget reserves the staged storage's planned size from
// the instrument's own budget, beside the instrument's reservation; a
// budget without room refuses with its figures and nothing changes.
TEST(StagedAdmission, ChargesTheStagedStorageToTheInstrumentsBudget) {
    const SharedModularGraph graph = staged_graph(0);
    const dsp_core::ResourceLimits roomy{std::uint64_t{1} << 40, 1u << 20};
    for (const bool mono : {false, true}) {
        SCOPED_TRACE(mono ? "mono" : "pool");
        const SharedModularGraph patch = staged_graph(0, mono ? MonoSettings{1, 24.0f, 36.0f, {1, 0, 1, 0}} : MonoSettings{});
        // Declared before the instrument that gets its address, so it also outlives it if an
        // assertion leaves the test early.
        const dsp_core::SynthesisMemoryBudget budget(roomy);
        auto built = ModularInstrument::build(patch, 3, 48000.0f, &budget);
        ASSERT_TRUE(built.has_value());
        ModularInstrument& instrument = **built;
        const StorageSize before = budget.reserved();
        const StorageSize own = instrument.reservation()->size();
        // The plan knows the staged size before anything is reserved, which lets the test demand
        // exact sums and not just growth.
        const StorageSize staged = instrument.plan().voices.staged;
        ASSERT_GT(staged.bytes, instrument.plan().voices.base.bytes);

        const auto admitted = instrument.try_ensure_staged_storage();
        ASSERT_TRUE(admitted.has_value());
        EXPECT_TRUE(*admitted);
        ASSERT_NE(instrument.staged_storage(), nullptr);
        ASSERT_TRUE(instrument.staged_reservation().has_value());
        EXPECT_EQ(instrument.staged_reservation()->size(), staged);
        EXPECT_EQ(budget.reserved(), (StorageSize{before.bytes + staged.bytes, before.allocations + staged.allocations}));
        // The staged share is held in a second reservation; the instrument's own one does not
        // grow.
        EXPECT_EQ(instrument.reservation()->size(), own);
        // A transfer of zero bytes and zero allocations asks for no room, so the answer depends on
        // whether both reservations belong to the same budget.
        EXPECT_TRUE(instrument.staged_reservation()->can_transfer(*instrument.reservation(), 0, 0).has_value())
            << "not on the instrument's budget";

        // Once admitted, both slots answer true and reserve nothing more.
        const StagedStorage* storage = instrument.staged_storage();
        {
            const test_support::AllocationScope scope;
            EXPECT_TRUE(instrument.ensure_staged_storage());
            const auto again = instrument.try_ensure_staged_storage();
            EXPECT_TRUE(again.has_value() && *again);
            EXPECT_EQ(scope.counts().allocations, 0u);
        }
        EXPECT_EQ(instrument.staged_storage(), storage);
        EXPECT_EQ(budget.reserved(), (StorageSize{before.bytes + staged.bytes, before.allocations + staged.allocations}));
        EXPECT_EQ(instrument.staged_reservation()->size(), staged);

        // Dropping the instrument gives both shares back.
        built->reset();
        // The instrument reference dangles from here on; only the budget may still be read.
        EXPECT_EQ(budget.reserved(), StorageSize{});
    }

    // One byte or one allocation too few: the budget's refusal, and the
    // instrument stays unstaged with its budget as it was.
    auto probe = ModularInstrument::build(graph, 3, 48000.0f, nullptr);
    // Built without a budget just to learn the planned sizes from which the tight limits are made.
    // It is used again at the end for the case with nothing to charge.
    ASSERT_TRUE(probe.has_value());
    const StorageSize total = (*probe)->plan().total;
    const StorageSize staged = (*probe)->plan().voices.staged;
    for (const bool bytes_short : {true, false}) {
        SCOPED_TRACE(bytes_short ? "a byte short" : "an allocation short");
        // One limit falls short by 1 while the other fits exactly, so each is tested alone. The
        // build itself needs just total and still succeeds; the refusal comes with the staged
        // share.
        const dsp_core::ResourceLimits tight{total.bytes + staged.bytes - (bytes_short ? 1 : 0),
                                             total.allocations + staged.allocations - (bytes_short ? 0 : 1)};
        const dsp_core::SynthesisMemoryBudget budget(tight);
        auto built = ModularInstrument::build(graph, 3, 48000.0f, &budget);
        ASSERT_TRUE(built.has_value());
        ModularInstrument& instrument = **built;
        // A sounding note before the refusal lets the last check show that the voices were left
        // alone.
        instrument.note_on(60, 0.0f, 0.8f);
        const StorageSize own = instrument.reservation()->size();
        const auto admitted = instrument.try_ensure_staged_storage();
        ASSERT_FALSE(admitted.has_value());
        const auto* limit = std::get_if<PreparationError::LimitExceeded>(&admitted.error().value);
        ASSERT_NE(limit, nullptr) << debug_string(admitted.error());
        // The refusal reports the full staged demand, not the missing byte or allocation, beside
        // what the budget already holds.
        EXPECT_EQ(limit->required, staged);
        EXPECT_EQ(limit->retained, total);
        EXPECT_EQ(limit->limits, tight);
        EXPECT_EQ(instrument.staged_storage(), nullptr);
        EXPECT_EQ(instrument.staged_renderer(), nullptr);
        EXPECT_FALSE(instrument.staged_reservation().has_value());
        EXPECT_EQ(budget.reserved(), total);
        EXPECT_EQ(instrument.reservation()->size(), own);
        EXPECT_EQ(instrument.active_voice_count(), 1u);
    }

    // Without a budget there is nothing to charge.
    ASSERT_TRUE((*probe)->try_ensure_staged_storage().has_value());
    EXPECT_NE((*probe)->staged_storage(), nullptr);
    EXPECT_FALSE((*probe)->staged_reservation().has_value());
}

TEST(StagedAdmissionDeathTest, SlotOneStopsOnARefusal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SharedModularGraph graph = staged_graph(0);
    // Uses the helper's default of 4 voices, the same number as the budgeted build below, so the
    // planned total fits that build exactly and leaves no room for staging.
    auto probe = staged_instrument(graph);
    const StorageSize total = probe->plan().total;
    const dsp_core::SynthesisMemoryBudget budget({total.bytes, total.allocations});
    auto built = ModularInstrument::build(graph, 4, 48000.0f, &budget);
    ASSERT_TRUE(built.has_value());
    // Where try_ensure_staged_storage returns the refusal as a value, this call ends the process,
    // so it suits callers that have already made sure of admission.
    EXPECT_DEATH((void)(*built)->ensure_staged_storage(), "modular staged storage must be admitted");
}

}  // namespace
}  // namespace synth_core::modular
