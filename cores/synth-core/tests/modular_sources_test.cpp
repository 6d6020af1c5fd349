// The source nodes under their laws, the graph's grants of laws and banks,
// the resources a reconstructed program builds, and the graph return.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <functional>
#include <string>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp_core/memory.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth/modular/nodes/resources/node_resources.hpp"
#include "synth/modular/nodes/sources/source_nodes.hpp"
#include "synth/modular/nodes/sources/source_rows.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/output/graph_return.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

namespace pr = phase_reconstruction;

constexpr float source_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float source_inf = std::numeric_limits<float>::infinity();

// Built on the first call and kept in a function-local static, so the tests that bind through it
// share one backing. The returned reference stays valid for the rest of the run, which lets
// callers pass its address to the bind functions.
const dsp_core::SharedBacking& source_test_plan() {
    static const dsp_core::SharedBacking plan = pr::make_reconstructed_phase_plan();
    return plan;
}

// Two frames of complex partials, with two entries in each of the lists that follow them.
// Moment20SourcesTakeTemplateSlots relies on this shape when it expects 2 mip records for the
// bank.
std::shared_ptr<const wavetable::WavetableBank> source_test_bank() {
    static const auto bank = wavetable::testing::build_test_bank(
        {{{{0.0, -0.3}, {0.0, 0.15}, {0.0, -0.1}, {0.0, 0.075}}, {{0.25, 0.0}, {0.0, 0.0}, {0.1, 0.05}}},
         {4, 1},
         {32, 8},
         {}});
    return bank;
}

// Inputs: base frequency, pitch, linear frequency, phase modulation (and
// morph for the wavetable); controls in the kinds' column order.
struct SourceFrame {
    // One vector serves both kinds: the fifth entry is the morph, and the sine is handed the same
    // five values although four are enough for it, as TwinsRenderAlikeWithoutAllocating shows. The
    // native FM node takes binary64 values, so its tests carry arrays of their own.
    std::vector<float> inputs{440.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<float> controls{1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f};
};

// Each block binds a fresh source, renders at most a few frames and reads the stored phase, since
// that shows wrapping, clamping and fallback directly. Law 0 keeps the phase in the runtime's own
// field; law 1 keeps it in the kernel's state, so the two are read in different ways.
TEST(SourceNodes, LawCases) {
    struct StartRow {
        const char* name;
        float start;
        double phase;
    };
    // A start phase wraps into [0, 1): 1.25 loses its whole part and gives 0.25, and -0.25 comes
    // round from below to 0.75. NaN starts at 0. The values are exact in binary, so the checks
    // need no tolerance.
    for (const StartRow& row : {StartRow{"1.25", 1.25f, 0.25}, StartRow{"-0.25", -0.25f, 0.75},
                                StartRow{"NaN", source_nan, 0.0}}) {
        SCOPED_TRACE(row.name);
        const auto kernel = bind_reconstructed_law(1, &source_test_plan(), row.start, 48000.0f);
        EXPECT_EQ(kernel.kernel->state().phase, row.phase);
        EXPECT_EQ(kernel.law_flag, 1u);
        // The plain sine and the wavetable are held to the finite rows only; the NaN row applies
        // to the reconstructed sine and the native FM node.
        if (std::isfinite(row.start)) {
            EXPECT_EQ(bind_reconstructed_law(0, nullptr, row.start, 48000.0f).phase, row.phase);
            EXPECT_EQ(bind_moment_law(source_test_bank(), 0, row.start, 48000.0f).phase, row.phase);
        }
        // Bound at 0.5, which is none of the expected phases, so a reset that did nothing would
        // fail in each row.
        auto reset = bind_native_fm_law(1, &source_test_plan(), 48000.0f, 0.5);
        reset_native_fm_phase(reset, static_cast<double>(row.start));
        EXPECT_EQ(reset.kernel->state().phase, row.phase);
        // The native FM node takes its start phase in binary64; a
        // non-finite one counts as 0 under either law.
        const auto legacy_fm = bind_native_fm_law(0, nullptr, 48000.0f, static_cast<double>(row.start));
        EXPECT_EQ(legacy_fm.phase, row.phase);
        EXPECT_EQ(legacy_fm.law_flag, 0u);
        auto legacy_reset = bind_native_fm_law(0, nullptr, 48000.0f, 0.5);
        reset_native_fm_phase(legacy_reset, static_cast<double>(row.start));
        EXPECT_EQ(legacy_reset.phase, row.phase);
    }
    struct RateRow {
        const char* name;
        float rate;
        float stored;
    };
    // Finite rates are clamped to a range: 4000 rises to 8000 and 2e6 falls to 1536000. Infinity
    // is not clamped to the upper end but replaced by 48000.
    for (const RateRow& row : {RateRow{"4000", 4000.0f, 8000.0f}, RateRow{"2e6", 2e6f, 1536000.0f},
                               RateRow{"+inf", source_inf, 48000.0f}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bind_reconstructed_law(1, &source_test_plan(), 0.0f, row.rate).kernel->state().rate, row.stored);
    }

    // Above 0.45 x rate a source advances at hi, below -0.45 x rate at lo;
    // the native FM node's bound is the binary64 product.
    struct AdvanceRow {
        const char* name;
        float frequency;
        double increment;
        double wide_increment;
    };
    // The bound is 0.45 x 48000 = 21600 Hz, so a clamped source moves 21600 / 48000 = 0.45 of a
    // period per frame.
    const float hi = 0.45f * 48000.0f;
    const double wide_hi = 0.45 * 48000.0;
    // Each source starts at phase 0 and renders one frame, so the phase left behind is the
    // increment itself. Upwards that is 0.45; downwards -0.45 wraps to 1 - 0.45 = 0.55.
    for (const AdvanceRow& row : {AdvanceRow{"30 kHz", 30000.0f, static_cast<double>(hi) / 48000.0, wide_hi / 48000.0},
                                  AdvanceRow{"-30 kHz", -30000.0f, 1.0 - static_cast<double>(hi) / 48000.0,
                                             1.0 - wide_hi / 48000.0}}) {
        SCOPED_TRACE(row.name);
        SourceFrame frame;
        frame.inputs[0] = row.frequency;
        auto sine = bind_reconstructed_law(0, nullptr, 0.0f, 48000.0f);
        (void)render_sine_source(sine, frame.inputs, frame.controls, 48000.0f);
        EXPECT_DOUBLE_EQ(sine.phase, row.increment);
        auto table = bind_moment_law(source_test_bank(), 0, 0.0f, 48000.0f);
        (void)render_wavetable_source(table, frame.inputs, frame.controls, 48000.0f);
        EXPECT_DOUBLE_EQ(table.phase, row.increment);
        // The native FM phase is compared exactly against the binary64 expression, while the two
        // sources fed with binary32 inputs are allowed a few units in the last place.
        auto fm = bind_native_fm_law(0, nullptr, 48000.0f, 0.0);
        const double fm_inputs[] = {static_cast<double>(row.frequency), 0.0, 0.0, 0.0};
        const double fm_controls[] = {1.0, 0.0, 0.0, 1.0, 0.0};
        (void)render_native_fm(fm, fm_inputs, fm_controls);
        EXPECT_EQ(fm.phase, row.wide_increment);
    }
    {
        SCOPED_TRACE("native FM LegacyPoint: phase 0.25 gives sin(pi / 2), then a quarter period further");
        // The sample is read before the phase moves. 1.25 wraps to 0.25, the first call returns
        // sin(pi / 2) = 1, and 12000 / 48000 = 0.25 then brings the phase to 0.5. The second call
        // reads sin(pi), which is not exactly 0 in binary64, hence the small tolerance.
        auto fm = bind_native_fm_law(0, nullptr, 48000.0f, 1.25);
        EXPECT_EQ(fm.phase, 0.25);
        const double inputs[] = {12000.0, 0.0, 0.0, 0.0};
        const double controls[] = {1.0, 0.0, 0.0, 1.0, 0.0};
        EXPECT_EQ(render_native_fm(fm, inputs, controls), 1.0);
        EXPECT_EQ(fm.phase, 0.5);
        EXPECT_NEAR(render_native_fm(fm, inputs, controls), 0.0, 1e-15);
    }
    {
        SCOPED_TRACE("native FM: a NaN frequency plays 440 Hz");
        // This differs from the sine and the wavetable, which hold their phase on a NaN frequency:
        // here the node substitutes 440 Hz and keeps moving.
        auto fm = bind_native_fm_law(0, nullptr, 48000.0f, 0.0);
        const double inputs[] = {std::nan(""), 0.0, 0.0, 0.0};
        const double controls[] = {1.0, 0.0, 0.0, 1.0, 0.0};
        (void)render_native_fm(fm, inputs, controls);
        EXPECT_DOUBLE_EQ(fm.phase, 440.0 / 48000.0);
    }
    {
        SCOPED_TRACE("an infinite read phase gives 0 and the phase still advances");
        SourceFrame frame;
        // Only the phase modulation input is infinite. The modulation shifts the read position and
        // must not reach the stored phase, or the source could never recover once the input became
        // finite again.
        frame.inputs[3] = source_inf;
        auto table = bind_moment_law(source_test_bank(), 0, 0.0f, 48000.0f);
        EXPECT_EQ(render_wavetable_source(table, frame.inputs, frame.controls, 48000.0f), 0.0f);
        EXPECT_DOUBLE_EQ(table.phase, 440.0 / 48000.0);
    }
    {
        SCOPED_TRACE("a NaN frequency keeps the phase; the sample reads the old one");
        SourceFrame frame;
        frame.inputs[0] = source_nan;
        // Phase 0.25 reads sin(pi / 2) = 1, so the sample proves that the old phase was used.
        // Adding a NaN increment would leave the phase NaN for good, which is why it has to be
        // dropped.
        auto sine = bind_reconstructed_law(0, nullptr, 0.25f, 48000.0f);
        EXPECT_FLOAT_EQ(render_sine_source(sine, frame.inputs, frame.controls, 48000.0f), 1.0f);
        EXPECT_EQ(sine.phase, 0.25);
        auto table = bind_moment_law(source_test_bank(), 0, 0.25f, 48000.0f);
        (void)render_wavetable_source(table, frame.inputs, frame.controls, 48000.0f);
        EXPECT_EQ(table.phase, 0.25);
    }
    {
        SCOPED_TRACE("a reset clears primed and the decimator");
        SourceFrame frame;
        auto sine = bind_reconstructed_law(1, &source_test_plan(), 0.0f, 48000.0f);
        // Enough frames to prime the kernel and put history in its decimator, so that the reset
        // has something to clear.
        for (int i = 0; i < 40; ++i) (void)render_sine_source(sine, frame.inputs, frame.controls, 48000.0f);
        // The reference is taken before the reset and read after it, so the reset has to work in
        // place on the same state object.
        pr::SharedSourceState& s = sine.kernel->state();
        EXPECT_TRUE(s.primed);
        reset_sine_source_phase(sine, 0.5f);
        EXPECT_FALSE(s.primed);
        EXPECT_EQ(s.phase, 0.5);
        const pr::DecimatorState zero{};
        // A byte comparison covers the whole decimator state, so a field added later has to be
        // cleared by the reset as well.
        EXPECT_EQ(std::memcmp(s.decimator.get(), &zero, sizeof(zero)), 0);
    }
}

// Renders both laws from the same start phase and compares them after shifting the plain output by
// the latency. Code that changes the reconstruction's length has to change the 56 here too.
TEST(SourceNodes, ReconstructedSineFollowsThePlainSineLate) {
    // A 1 kHz sine at 48 kHz: the reconstructed road is the same sine, 56
    // samples late.
    SourceFrame frame;
    frame.inputs[0] = 1000.0f;
    auto plain = bind_reconstructed_law(0, nullptr, 0.0f, 48000.0f);
    auto rebuilt = bind_reconstructed_law(1, &source_test_plan(), 0.0f, 48000.0f);
    std::vector<float> a, b;
    for (int i = 0; i < 400; ++i) {
        a.push_back(render_sine_source(plain, frame.inputs, frame.controls, 48000.0f));
        b.push_back(render_sine_source(rebuilt, frame.inputs, frame.controls, 48000.0f));
    }
    double worst = 0.0;
    // The first 200 frames are left out so that the start-up of the reconstruction does not count;
    // the earliest plain sample read is then a[144]. At 1 kHz neighbouring samples differ by up to
    // about 0.13, so a latency wrong by one sample would miss the 1e-3 bound by far.
    for (std::size_t i = 200; i < 400; ++i) worst = std::max(worst, std::abs(double(b[i]) - double(a[i - 56])));
    EXPECT_LT(worst, 1e-3);
}

// Checks that assigning one runtime to another is a full checkpoint: after it both must give equal
// output for equal input. The states are taken by value, so each call works on its own pair. A
// failed ASSERT leaves only this helper, and the calling test goes on to its next pair.
template <class State, class Render>
void expect_twin_renders_alike(State live, State twin, Render render) {
    // Moves the live state well away from its start, so the assignment has to carry running phase
    // and filter history and not just the initial values.
    for (int i = 0; i < 100; ++i) (void)render(live, i);
    // Opened before the assignment, so the copy itself must also manage without allocating: the
    // twin has to reuse the storage it got when it was bound.
    test_support::AllocationScope scope;
    twin = live;
    // The frame index starts again at 0 here, which makes the input jump, but both states receive
    // the same index and so the same input. Equality is exact, with no tolerance.
    for (int i = 0; i < 64; ++i) {
        const auto x = render(live, i);
        const auto y = render(twin, i);
        ASSERT_EQ(std::bit_cast<decltype(x)>(x), std::bit_cast<decltype(y)>(y)) << i;
    }
    // Only the live state runs on. The zero below therefore covers the assignment, the 64 paired
    // frames and these 1000.
    for (int i = 0; i < 1000; ++i) (void)render(live, i);
    EXPECT_EQ(scope.counts().allocations, 0u);
}

TEST(SourceNodes, TwinsRenderAlikeWithoutAllocating) {
    SourceFrame frame;
    // A changing modulation input keeps the trajectory from staying linear.
    const auto sine = [&](SineSourceRuntime& s, int i) {
        std::array<float, 4> in{523.0f, 0.0f, 0.0f, std::sin(0.01f * static_cast<float>(i))};
        return render_sine_source(s, in, frame.controls, 48000.0f);
    };
    // The morph input moves by 0.001 per frame and reaches 0.999 in the longest loop, so the copy
    // is tested while the position between the bank's two frames is changing.
    const auto table = [&](WavetableSourceRuntime& s, int i) {
        std::array<float, 5> in{523.0f, 0.0f, 0.0f, 0.2f, 0.001f * static_cast<float>(i)};
        return render_wavetable_source(s, in, frame.controls, 48000.0f);
    };
    const auto fm = [&](Fm64SourceRuntime& s, int i) {
        std::array<double, 4> in{523.0, 0.0, 0.0, std::sin(0.01 * i)};
        std::array<double, 7> controls{1.0, 0.0, 0.0, 1.0, 2.0, 0.0, 0.0};
        return render_native_fm(s, in, controls);
    };
    {
        SCOPED_TRACE("sine LegacyPoint");
        // In each pair the live state is bound at 0.1 and the twin at 0. Without a working
        // assignment the two would sound different, so equal output cannot come from equal
        // construction.
        expect_twin_renders_alike(bind_reconstructed_law(0, nullptr, 0.1f, 48000.0f),
                                  bind_reconstructed_law(0, nullptr, 0.0f, 48000.0f), sine);
    }
    {
        SCOPED_TRACE("sine Reconstructed20");
        expect_twin_renders_alike(bind_reconstructed_law(1, &source_test_plan(), 0.1f, 48000.0f),
                                  bind_reconstructed_law(1, &source_test_plan(), 0.0f, 48000.0f), sine);
    }
    {
        SCOPED_TRACE("wavetable LegacyPoint");
        expect_twin_renders_alike(bind_moment_law(source_test_bank(), 0, 0.1f, 48000.0f),
                                  bind_moment_law(source_test_bank(), 0, 0.0f, 48000.0f), table);
    }
    {
        SCOPED_TRACE("native FM LegacyPoint");
        expect_twin_renders_alike(bind_native_fm_law(0, nullptr, 48000.0f, 0.1),
                                  bind_native_fm_law(0, nullptr, 48000.0f, 0.0), fm);
    }
    {
        SCOPED_TRACE("native FM Reconstructed20");
        expect_twin_renders_alike(bind_native_fm_law(1, &source_test_plan(), 48000.0f, 0.1),
                                  bind_native_fm_law(1, &source_test_plan(), 48000.0f, 0.0), fm);
    }
}

// Pins the texts with which binding and assignment stop. The law numbers are 0 for LegacyPoint, 1
// for Reconstructed20 and 2 for Moment20; the sine takes 0 or 1, the wavetable 0 or 2, the native
// FM node 0 or 1.
TEST(SourceNodesDeathTest, BindingAndCheckpointTexts) {
    // The threadsafe style runs each dying statement in a freshly started copy of the test
    // program, so threads in the parent cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)bind_reconstructed_law(2, &source_test_plan(), 0.0f, 48000.0f),
                 "compiler restricts Moment20 to wavetables");
    // Law 1 cannot run without its plan, and the missing plan is reported at binding instead of in
    // the first rendered frame.
    EXPECT_DEATH((void)bind_reconstructed_law(1, nullptr, 0.0f, 48000.0f), "prepared reconstructed phase source plan");
    EXPECT_DEATH((void)bind_moment_law(source_test_bank(), 1, 0.0f, 48000.0f),
                 "compiler restricts Reconstructed20 to FM");
    EXPECT_DEATH((void)bind_native_fm_law(2, &source_test_plan(), 48000.0f, 0.0),
                 "internal error: entered unreachable code: native FM does not grant Moment20");
    // The same text with and without a plan shows that the law is refused before the plan is
    // looked at.
    EXPECT_DEATH((void)bind_native_fm_law(2, nullptr, 48000.0f, 0.0),
                 "internal error: entered unreachable code: native FM does not grant Moment20");
    EXPECT_DEATH((void)bind_native_fm_law(1, nullptr, 48000.0f, 0.0), "prepared native FM reconstruction plan");
    // Assignment never changes a runtime's law: the twin must have been bound under the same law
    // as the live state. Here a plain twin meets a reconstructed source; the native FM case below
    // goes the other way round.
    EXPECT_DEATH(
        {
            auto twin = bind_reconstructed_law(0, nullptr, 0.0f, 48000.0f);
            const auto live = bind_reconstructed_law(1, &source_test_plan(), 0.0f, 48000.0f);
            twin = live;
        },
        "checkpoint construction source law");
    EXPECT_DEATH(
        {
            auto twin = bind_native_fm_law(1, &source_test_plan(), 48000.0f, 0.0);
            const auto live = bind_native_fm_law(0, nullptr, 48000.0f, 0.0);
            twin = live;
        },
        "checkpoint program binds native FM source law");
}

// The shared test program. Only the carrier, node 2, takes the given law; the modulator keeps the
// default one. Node 2 feeds both output inputs, so left and right carry the same signal, and its
// level of 0.25 sets the peak that ReconstructedProgramReservesItsKernelsExactly checks.
ModularGraphBuilder fm_pair_builder(SourceLaw carrier) {
    // A sine at ratio 2 into the phase input of a sine at ratio 3.
    ModularGraphBuilder builder;
    // Input 0 is the base frequency. Nothing is connected to it, so the fallback supplies the
    // voice's frequency, which the ratio then scales.
    builder.add_node(NodeId{1}, kind::FmOperator{}).value("Frequency ratio", 2.0).fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::FmOperator{})
        .laws({.source = carrier})
        .value("Frequency ratio", 3.0)
        .value("Phase modulation index", 4.0)
        .value("Level", 0.25)
        .fallback(0, InputFallback::Frequency)
        .connect(3, NodeId{1});
    builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{2}).connect(1, NodeId{2});
    builder.return_node(NodeId{3});
    return builder;
}

// Every row adds its node to a pair that is accepted by itself, so a refusal can only come from
// the addition. Node 5 is connected to nothing, and the accepted rows show that this alone is no
// reason to refuse a graph.
TEST(SourceNodes, GraphGrantsLawsAndBanks) {
    struct Row {
        const char* name;
        void (*add)(ModularGraphBuilder&);
        const char* refusal;  // null: accepted
    };
    const Row rows[] = {
        {"FmOperator Reconstructed20",
         [](ModularGraphBuilder& b) { b.add_node(NodeId{5}, kind::FmOperator{}).laws({.source = SourceLaw::Reconstructed20}); },
         nullptr},
        {"FmOperator Moment20",
         [](ModularGraphBuilder& b) { b.add_node(NodeId{5}, kind::FmOperator{}).laws({.source = SourceLaw::Moment20}); },
         "granted only to wavetable sources"},
        {"native FM",
         [](ModularGraphBuilder& b) {
             // Binary64 arithmetic is refused under either source law while the parameters stay at
             // their default; the row after next adds only the parameter law and is accepted.
             b.add_node(NodeId{5}, kind::FmOperator{})
                 .laws({.source = SourceLaw::Reconstructed20, .fm = FmArithmeticLaw::Binary64});
         },
         "needs binary64 parameters"},
        {"native FM under LegacyPoint",
         [](ModularGraphBuilder& b) {
             b.add_node(NodeId{5}, kind::FmOperator{}).laws({.fm = FmArithmeticLaw::Binary64});
         },
         "needs binary64 parameters"},
        {"native FM under LegacyPoint with binary64 parameters",
         [](ModularGraphBuilder& b) {
             b.add_node(NodeId{5}, kind::FmOperator{})
                 .laws({.fm = FmArithmeticLaw::Binary64, .parameter = ParameterLaw::Binary64});
         },
         nullptr},
        {"Wavetable with its bank",
         [](ModularGraphBuilder& b) {
             b.wavetable({WavetableId{3}, source_test_bank()});
             b.add_node(NodeId{5}, kind::Wavetable{WavetableId{3}});
         },
         nullptr},
        {"Wavetable naming a bank the graph lacks",
         [](ModularGraphBuilder& b) {
             // Banks are found by their id and not by their position: the graph does hold a bank,
             // but under id 4, while the node asks for 3.
             b.wavetable({WavetableId{4}, source_test_bank()});
             b.add_node(NodeId{5}, kind::Wavetable{WavetableId{3}});
         },
         "WavetableId(3) is not bound to a bank"},
        {"Wavetable Reconstructed20",
         [](ModularGraphBuilder& b) {
             b.wavetable({WavetableId{3}, source_test_bank()});
             b.add_node(NodeId{5}, kind::Wavetable{WavetableId{3}}).laws({.source = SourceLaw::Reconstructed20});
         },
         "granted only to sine and FM sources"},
        {"Oscillator Reconstructed20",
         [](ModularGraphBuilder& b) {
             b.add_node(NodeId{5}, kind::Oscillator{}).laws({.source = SourceLaw::Reconstructed20});
         },
         "has no storage row yet"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModularGraphBuilder builder = fm_pair_builder(SourceLaw::LegacyPoint);
        row.add(builder);
        const auto graph = builder.build();
        if (row.refusal == nullptr) {
            EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
        } else {
            ASSERT_FALSE(graph.has_value());
            // Only a fragment of the message is compared, so the text around it may change without
            // breaking the row.
            EXPECT_NE(to_string(graph.error()).find(row.refusal), std::string::npos) << to_string(graph.error());
        }
    }
}

// Each Wavetable node under Moment20 gets a template slot of its own, in
// node order after the explicit templates, holding its bank and its level
// count; a 17th template is refused. The validator holds hand-made graphs
// to the same tie.
TEST(SourceNodes, Moment20SourcesTakeTemplateSlots) {
    const auto bank = source_test_bank();
    // Adds the nodes as 7, 4, 2, 9 on purpose, so that the slots can be seen to follow the ids and
    // not the order of adding. It ends in build_graph(), which yields the graph itself, so the
    // rows below can copy and alter it.
    const auto moment_pair = [&](std::size_t explicit_templates) {
        ModularGraphBuilder builder;
        builder.wavetable({WavetableId{3}, bank});
        for (std::size_t i = 0; i < explicit_templates; ++i) {
            builder.add_template(WavetableTemplate{2});
        }
        builder.add_node(NodeId{7}, kind::Wavetable{WavetableId{3}}).laws({.source = SourceLaw::Moment20});
        builder.add_node(NodeId{4}, kind::Wavetable{WavetableId{3}});
        builder.add_node(NodeId{2}, kind::Wavetable{WavetableId{3}}).laws({.source = SourceLaw::Moment20});
        builder.add_node(NodeId{9}, kind::Output{}).connect(0, NodeId{7}).connect(1, NodeId{2});
        builder.return_node(NodeId{9});
        return builder.build_graph();
    };
    const auto graph = moment_pair(2);
    ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
    // Two explicit templates take slots 0 and 1, and the two Moment20 nodes add slots 2 and 3.
    // Node 4 is a LegacyPoint source and adds none.
    ASSERT_EQ(graph->templates.size(), 4u);
    EXPECT_EQ(graph->nodes[0].template_slot, std::optional<std::uint8_t>(2));  // NodeId 2
    EXPECT_EQ(graph->nodes[1].template_slot, std::nullopt);                    // LegacyPoint
    EXPECT_EQ(graph->nodes[2].template_slot, std::optional<std::uint8_t>(3));  // NodeId 7
    for (std::size_t slot = 2; slot < 4; ++slot) {
        ASSERT_TRUE(graph->templates[slot].has_value());
        EXPECT_EQ(graph->templates[slot]->bank, bank);
        EXPECT_EQ(graph->templates[slot]->mip_records, 2u);
    }
    // An explicit template names no bank. The row that points a source at slot 0 depends on this
    // to be refused.
    EXPECT_EQ(graph->templates[0]->bank, nullptr);

    // 15 explicit templates and two Moment20 sources make 17, one over the limit, although the
    // explicit ones alone would fit.
    const auto full = moment_pair(15);
    ASSERT_FALSE(full.has_value());
    EXPECT_NE(to_string(full.error()).find("17 templates (at most 16)"), std::string::npos) << to_string(full.error());

    struct Row {
        const char* name;
        std::function<void(ValidatedModularGraph&)> spoil;
        const char* refusal;
    };
    // Each row breaks one rule of a valid graph. nodes[0] is node 2 with slot 2, nodes[1] is node
    // 4 without a slot, and nodes[2] is node 7 with slot 3. With four templates the last valid
    // slot is 3, so slot 4 lies just past the end.
    const Row rows[] = {
        {"a Moment20 source without a slot", [](ValidatedModularGraph& g) { g.nodes[0].template_slot.reset(); },
         "names no template slot"},
        {"a slot past the templates", [](ValidatedModularGraph& g) { g.nodes[0].template_slot = 4; },
         "template slot 4 holds no template"},
        {"an absent template", [](ValidatedModularGraph& g) { g.templates[2].reset(); },
         "template slot 2 holds no template"},
        {"a template of another bank", [](ValidatedModularGraph& g) { g.nodes[0].template_slot = 0; },
         "template slot 0 is not the mixture plan of its bank"},
        {"a LegacyPoint source naming a slot", [](ValidatedModularGraph& g) { g.nodes[1].template_slot = 2; },
         "names template slot 2 without a Moment20 wavetable source"},
        {"two sources naming one slot", [](ValidatedModularGraph& g) { g.nodes[2].template_slot = 2; },
         "template slot 2 is named by"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps one row's damage out of the next.
        ValidatedModularGraph spoiled = *graph;
        row.spoil(spoiled);
        const auto refused = validate_modular_graph(spoiled);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(to_string(refused.error()).find(row.refusal), std::string::npos) << to_string(refused.error());
    }
}

// Binding Moment20 allocates exactly what the node's storage row counts.
TEST(SourceNodes, AMoment20RowCountsWhatItsStateAllocates) {
    GraphNode node;
    node.kind = kind::Wavetable{WavetableId{3}};
    node.laws.source = SourceLaw::Moment20;
    // The size is computed from the node's description alone: no source exists yet, and only the
    // kind and the source law are set.
    const StorageSize counted = source_runtime_size(node, NodeStorageKind::WavetableSource);
    // The plan, the prefilter and the moment bank stand before the scope opens. They are passed to
    // the binding by pointer, and their own allocations do not belong to the node's row.
    const dsp_core::SharedBacking plan = phase_reconstruction::make_reconstructed_phase_plan();
    const dsp_core::SharedBacking prefilter(std::make_shared<const phase_reconstruction::PrefilterKernels>(
        phase_reconstruction::PrefilterKernels::build()));
    // This bank is built from a failure value instead of prepared data, so the row must also hold
    // for a source whose bank could not be prepared.
    const phase_reconstruction::MomentBank bank(wavetable::PhasePreparationFailure::InvalidRate);
    const test_support::AllocationScope scope;
    const WavetableSourceRuntime state =
        bind_moment_law(source_test_bank(), 2, MomentSourceResources{&plan, &prefilter, &bank}, 0.0f, 48000.0f);
    // Bytes and number of allocations must both match exactly; a row that was merely large enough
    // would fail.
    EXPECT_EQ(scope.counts().bytes, counted.bytes);
    EXPECT_EQ(scope.counts().allocations, counted.allocations);
}

// Follows a program along its whole path: graph, storage plan, budget reservation, resources,
// prepared resources and voice. Under LegacyPoint the same path must run without the kernels that
// only the reconstructed law needs.
TEST(SourceNodes, ReconstructedProgramReservesItsKernelsExactly) {
    for (const SourceLaw law : {SourceLaw::LegacyPoint, SourceLaw::Reconstructed20}) {
        SCOPED_TRACE(source_law_name(law));
        const auto graph = fm_pair_builder(law).build();
        ASSERT_TRUE(graph.has_value());
        const auto plan = plan_modular_storage(**graph, 1, false, 48000.0f);
        ASSERT_TRUE(plan.has_value());
        const dsp_core::SynthesisMemoryBudget budget(dsp_core::ResourceLimits{1 << 30, 1 << 20});
        auto reservation = budget.reserve(plan->resource_share.bytes, plan->resource_share.allocations);
        ASSERT_TRUE(reservation.has_value());
        // The reservation is moved into the resources, so it now belongs to them and is no longer
        // held by this test.
        const NodeResources resources = reserve_node_resources(*plan, plan->resources, std::move(*reservation));
        const bool rebuilt = law != SourceLaw::LegacyPoint;
        EXPECT_EQ(resources.reconstruction().has_value(), rebuilt);
        EXPECT_EQ(resources.return_kernels().has_value(), rebuilt);
        // Under Reconstructed20 the share counts two allocations more, and there both optional
        // kernel sets checked above are present.
        EXPECT_EQ(plan->resource_share.allocations, rebuilt ? 3u : 1u);
        const PreparedNodeResources prepared = prepare_node_resources(resources, plan->resources);
        ModularVoice voice(*graph, plan->voices, prepared, 0);
        voice.start(81, 0.0f, 1.0f);
        std::vector<float> left(256), right(256);
        voice.render(left, right);
        float peak = 0.0f;
        for (float v : left) peak = std::max(peak, std::abs(v));
        // The lower bound rules out silence. The upper one sits just above the carrier's level of
        // 0.25.
        EXPECT_GT(peak, 0.05f);
        EXPECT_LE(peak, 0.3f);
        // The voice renders, releases and restarts without allocating.
        std::vector<float> block_left(16), block_right(16);
        test_support::AllocationScope scope;
        // 1000 blocks of 16 frames: the release comes after 8000 frames and the new start 3200
        // frames later, so sounding, release, and restart all fall inside the scope. The buffers
        // were allocated before it opened.
        for (int i = 0; i < 1000; ++i) {
            if (i == 500) voice.release();
            if (i == 700) voice.start(76, 0.0f, 0.5f);
            voice.render(block_left, block_right);
        }
        EXPECT_EQ(scope.counts().allocations, 0u);
    }
}

// Declared here because the next test uses it before its definition. The default argument stands
// on this declaration and may not be repeated on the definition.
dsp_core::SharedBacking return_test_kernels(void (*edit)(GeneratorReturnPlan&) = nullptr);

TEST(SourceNodes, VoiceSoundsWhileTheReturnHolds) {
    // The same release under the plain pair and under the return law (the
    // graph at two lanes): the return law keeps the voice sounding for its
    // hold-off after the gain has fallen to 0.
    std::array<std::uint64_t, 2> frames{};
    std::uint64_t reload = 0;
    for (const SourceLaw law : {SourceLaw::LegacyPoint, SourceLaw::Reconstructed20}) {
        SCOPED_TRACE(source_law_name(law));
        ModularGraphBuilder builder = fm_pair_builder(law);
        builder.oversampling(1);
        const auto graph = builder.build();
        ASSERT_TRUE(graph.has_value());
        const auto plan = plan_modular_storage(**graph, 1, false, 48000.0f);
        ASSERT_TRUE(plan.has_value());
        const NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
        ModularVoice voice(*graph, plan->voices, prepare_node_resources(resources, plan->resources), 0);
        voice.start(69, 0.0f, 1.0f);
        std::vector<float> left(2400), right(2400);
        voice.render(left, right);
        voice.release();
        std::array<float, 1> l{}, r{};
        std::uint64_t count = 0;
        // Rendering one frame at a time makes the count exact to the frame. The cap ends the loop
        // if the voice never falls silent.
        while (voice.sounding() && count < 200000) {
            voice.render(l, r);
            ++count;
        }
        frames[law == SourceLaw::LegacyPoint ? 0 : 1] = count;
        if (law == SourceLaw::Reconstructed20) {
            const auto kernels = return_test_kernels();
            // Reads the hold-off from a return law made for two lanes, mode 1, without gain delay,
            // so the expected length follows the real taps and is not written down as a number.
            reload = GraphReturn::prepare_law(1, kernels, 0).law()->hold_reload;
        }
    }
    // Guards the next check: with a hold-off near 0, the tolerance of one frame would let a voice
    // that does not hold pass.
    EXPECT_GT(reload, 10u);
    // Both counts are unsigned, so they are converted before the subtraction; otherwise a shorter
    // reconstructed tail would wrap to a huge value.
    EXPECT_NEAR(static_cast<double>(frames[1]) - static_cast<double>(frames[0]), static_cast<double>(reload), 1.0);
}

// The voice's output of the FM pair over `frames` frames.
std::vector<float> fm_pair_output(const ModularGraphBuilder& builder, std::size_t frames) {
    const auto graph = builder.build();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    const auto plan = plan_modular_storage(**graph, 1, false, 48000.0f);
    const NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
    ModularVoice voice(*graph, plan->voices, prepare_node_resources(resources, plan->resources), 0);
    voice.start(69, 0.0f, 1.0f);
    std::vector<float> left(frames), right(frames);
    voice.render(left, right);
    // The left side is enough, since one node feeds both sides of the output.
    return left;
}

TEST(SourceNodes, NativeFmPlaysInABinary64Graph) {
    // The carrier as the native FM node in a binary64 graph sounds like the
    // binary32 sine source under the same law.
    ModularGraphBuilder wide;
    // Binary64 precision for the graph takes the place of the parameter law that
    // GraphGrantsLawsAndBanks sets on the node itself; without either, the native FM node is
    // refused.
    wide.precision(ValuePrecision::Binary64, true);
    wide.add_node(NodeId{1}, kind::FmOperator{}).value("Frequency ratio", 2.0).fallback(0, InputFallback::Frequency);
    wide.add_node(NodeId{2}, kind::FmOperator{})
        .laws({.source = SourceLaw::Reconstructed20, .fm = FmArithmeticLaw::Binary64})
        .value("Frequency ratio", 3.0)
        .value("Phase modulation index", 4.0)
        .value("Level", 0.25)
        .fallback(0, InputFallback::Frequency)
        .connect(3, NodeId{1});
    wide.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{2}).connect(1, NodeId{2});
    wide.return_node(NodeId{3});
    const std::vector<float> native = fm_pair_output(wide, 2000);
    const std::vector<float> plain = fm_pair_output(fm_pair_builder(SourceLaw::Reconstructed20), 2000);
    double worst = 0.0;
    double peak = 0.0;
    for (std::size_t i = 0; i < native.size(); ++i) {
        worst = std::max(worst, std::abs(double(native[i]) - double(plain[i])));
        peak = std::max(peak, std::abs(double(native[i])));
    }
    // Without this check, two silent outputs would agree and pass.
    EXPECT_GT(peak, 0.05);
    EXPECT_LT(worst, 1e-3);
}

// Kernels for the return: the real taps, or chosen ones.
dsp_core::SharedBacking return_test_kernels(void (*edit)(GeneratorReturnPlan&)) {
    auto plan = std::make_shared<GeneratorReturnPlan>(GeneratorReturnPlan::create());
    if (edit) edit(*plan);
    return dsp_core::SharedBacking(std::shared_ptr<const void>(std::move(plan)));
}

// A frame has four lanes in every mode. Mode 0 uses one, mode 1 two and mode 2 four, so the unused
// ones stay at 0.
std::array<float, 4> lanes_of(float a, float b = 0.0f, float c = 0.0f, float d = 0.0f) { return {a, b, c, d}; }

TEST(GraphReturnLaw, ReturnCases) {
    const auto kernels = return_test_kernels();
    const GeneratorReturnPlan& taps = *static_cast<const GeneratorReturnPlan*>(kernels.data());
    // How far back the low-pass reaches, taken from the taps themselves so that the hold-off
    // checks below stay right if the taps change.
    const std::uint64_t j = GraphReturn::filter_reach(taps, 1);
    {
        SCOPED_TRACE("mode 0: the first sub-samples times the delayed gain times b");
        // With a delay of 2 the third frame meets the gain of the first: 1 x 0.5 x 3 = 1.5 on the
        // left and 2 x 0.5 x 3 = 3 on the right. Mode 0 has no filter, so the hold-off is just the
        // delay of 2.
        GraphReturn r = GraphReturn::prepare_law(0, kernels, 2);
        const auto a = r.render_frame(lanes_of(1.0f), lanes_of(2.0f), 0.5f, 3.0f);
        EXPECT_EQ(a.first, 0.0f);  // the gain line still holds zeros
        (void)r.render_frame(lanes_of(1.0f), lanes_of(2.0f), 0.25f, 3.0f);
        const auto c = r.render_frame(lanes_of(1.0f), lanes_of(2.0f), 0.125f, 3.0f);
        EXPECT_EQ(c.first, 1.5f);
        EXPECT_EQ(c.second, 3.0f);
        EXPECT_EQ(r.law()->hold_reload, 2u);
    }
    {
        SCOPED_TRACE("L = 0: no delay, hold_reload = d / n");
        GraphReturn r = GraphReturn::prepare_law(0, kernels, 0);
        EXPECT_EQ(r.render_frame(lanes_of(1.0f), lanes_of(1.0f), 0.5f, 1.0f).first, 0.5f);
        // The hold-off is the gain delay plus the filter's reach, divided by the lanes per frame.
        // Here the delay is 0, which leaves j / 2 for two lanes and the reach of mode 2 over four.
        EXPECT_EQ(GraphReturn::prepare_law(1, kernels, 0).law()->hold_reload, j / 2);
        EXPECT_EQ(GraphReturn::prepare_law(2, kernels, 0).law()->hold_reload,
                  GraphReturn::filter_reach(taps, 2) / 4);
    }
    {
        SCOPED_TRACE("hold counts: zero gains run the counter down, NaN reloads it");
        GraphReturn r = GraphReturn::prepare_law(1, kernels, 6);
        const std::uint64_t reload = r.law()->hold_reload;
        EXPECT_EQ(reload, (6 + j) / 2);
        (void)r.render_frame(lanes_of(1.0f, 1.0f), lanes_of(1.0f, 1.0f), 1.0f, 1.0f);
        // The frame with gain 1 loads the counter, and reload - 1 zero gains leave it at 1. NaN is
        // not a zero gain and loads it again. The three surplus frames at the end show that the
        // unsigned counter stops at 0 instead of wrapping.
        for (std::uint64_t i = 0; i + 1 < reload; ++i) (void)r.render_frame(lanes_of(0), lanes_of(0), 0.0f, 1.0f);
        EXPECT_EQ(r.hold_off(), 1u);
        (void)r.render_frame(lanes_of(0), lanes_of(0), source_nan, 1.0f);
        EXPECT_EQ(r.hold_off(), reload);
        for (std::uint64_t i = 0; i < reload + 3; ++i) (void)r.render_frame(lanes_of(0), lanes_of(0), 0.0f, 1.0f);
        EXPECT_EQ(r.hold_off(), 0u);
    }
    {
        SCOPED_TRACE("lockstep: equal sides advance the left stage alone");
        GraphReturn r = GraphReturn::prepare_law(2, kernels, 0);
        // While both sides are equal the left result serves for both, so the right stage is never
        // touched and its bytes stay zero.
        for (int i = 0; i < 50; ++i) {
            const float v = std::sin(0.3f * static_cast<float>(i));
            const auto out = r.render_frame(lanes_of(v, -v, v, 0.5f), lanes_of(v, -v, v, 0.5f), 1.0f, 1.0f);
            ASSERT_EQ(out.first, out.second);
        }
        const ReturnStageState zero{};
        EXPECT_EQ(std::memcmp(&r.law()->right, &zero, sizeof(zero)), 0);
        EXPECT_TRUE(r.law()->lockstep);
        SCOPED_TRACE("the first difference copies the left stage into the right one");
        // The twin copies the state just before the sides part and then renders the same left
        // input. Equal left outputs show that the split does not disturb the left stage. The right
        // stage needs the left one's history at that moment, because its own stood still for 50
        // frames.
        GraphReturn twin = GraphReturn::prepare_law(2, kernels, 0);
        EXPECT_TRUE(twin.checkpoint_copy(r));
        const auto split = r.render_frame(lanes_of(0.1f, 0.2f, 0.3f, 0.4f), lanes_of(5.0f, 5.0f, 5.0f, 5.0f), 1.0f, 1.0f);
        const auto same = twin.render_frame(lanes_of(0.1f, 0.2f, 0.3f, 0.4f), lanes_of(0.1f, 0.2f, 0.3f, 0.4f), 1.0f, 1.0f);
        EXPECT_FALSE(r.law()->lockstep);
        EXPECT_EQ(split.first, same.first);
        EXPECT_NE(split.second, same.second);
    }
    {
        SCOPED_TRACE("all low-pass taps zero: j = 0; h12..h23 zero: f = 23");
        // Half-band tap k lies 2k sub-samples back. With taps 12 to 23 cleared the last one left
        // is at most 22 back, so the fixed centre tap at 23 decides the reach.
        const auto quiet = return_test_kernels([](GeneratorReturnPlan& p) {
            p.lowpass.fill(0.0);
            std::fill(p.halfband.begin() + 12, p.halfband.end(), 0.0);
        });
        const GeneratorReturnPlan& q = *static_cast<const GeneratorReturnPlan*>(quiet.data());
        EXPECT_EQ(GraphReturn::filter_reach(q, 1), 0u);
        EXPECT_EQ(GraphReturn::filter_reach(q, 2), 23u);
        EXPECT_EQ(GraphReturn::filter_reach(q, 0), 0u);
        // The full half-band reaches 2 x 23 = 46 sub-samples. The low-pass behind it runs on every
        // second one, so its reach j counts double.
        EXPECT_EQ(GraphReturn::filter_reach(taps, 2) , 2 * 23 + 2 * j);
    }
}

TEST(GraphReturnLaw, ModesConvolveTheStoredTaps) {
    const auto kernels = return_test_kernels();
    const GeneratorReturnPlan& taps = *static_cast<const GeneratorReturnPlan*>(kernels.data());
    // f32 sub-samples, as the voice hands them over.
    std::vector<double> input;
    // Long enough for 300 frames of four lanes; mode 1 reads only the first 600 values. The
    // conversion to float gives the reference exactly the values that the lanes receive.
    for (int i = 0; i < 4 * 300; ++i) {
        input.push_back(static_cast<float>(std::sin(0.07 * i) + 0.3 * std::cos(1.9 * i)));
    }
    for (const std::uint8_t mode : {std::uint8_t{1}, std::uint8_t{2}}) {
        SCOPED_TRACE(int(mode));
        const std::size_t n = mode == 1 ? 2 : 4;
        // The reference: the half-band filter (taps at even offsets, 0.5 at
        // 23 samples back) giving two values a frame, then the low-pass over
        // those, both plain convolutions in long double.
        std::vector<long double> stage;
        // Indices before the start read as silence, which matches a return whose filter state
        // begins at zero.
        const auto at = [&](long k) -> long double { return k < 0 ? 0.0L : input[static_cast<std::size_t>(k)]; };
        // Leaves two stage values per frame in both modes: mode 1 passes its 300 pairs straight
        // through as 600 values, while mode 2 filters 600 pairs down to one value each.
        for (long m = 0; m < 300 * static_cast<long>(n) / 2; ++m) {
            const long newest = 2 * m + 1;
            if (mode == 1) {
                stage.push_back(at(newest - 1));
                stage.push_back(at(newest));
                continue;
            }
            long double y = 0.5L * at(newest - 23);
            for (long k = 0; k < 24; ++k) y += taps.halfband[static_cast<std::size_t>(k)] * at(newest - 2 * k);
            stage.push_back(y);
        }
        GraphReturn r = GraphReturn::prepare_law(mode, kernels, 0);
        for (std::size_t t = 0; t < 300; ++t) {
            std::array<float, 4> lanes{};
            for (std::size_t i = 0; i < n; ++i) lanes[i] = static_cast<float>(input[t * n + i]);
            const float got = r.render_frame(lanes, lanes, 1.0f, 1.0f).first;
            // The output is taken once a frame at the second of its two stage values, so the
            // low-pass also halves the rate.
            const long newest = static_cast<long>(2 * t + 1);
            long double want = 0.0L;
            // The low-pass has 79 taps. In the early frames the sum stops at the first stage
            // value, where the history begins.
            for (long j = 0; j < 79 && newest - j >= 0; ++j) {
                want += taps.lowpass[static_cast<std::size_t>(j)] * stage[static_cast<std::size_t>(newest - j)];
            }
            // The reference is long double and the return gives a float, so the two agree only up
            // to rounding.
            ASSERT_NEAR(got, static_cast<double>(want), 2e-6) << t;
        }
    }
}

TEST(GraphReturnLaw, RendersWithoutAllocating) {
    const auto kernels = return_test_kernels();
    GraphReturn r = GraphReturn::prepare_law(2, kernels, 8);
    GraphReturn twin = GraphReturn::prepare_law(2, kernels, 8);
    test_support::AllocationScope scope;
    float sum = 0.0f;
    for (int i = 0; i < 1000; ++i) {
        const float v = std::sin(0.01f * static_cast<float>(i));
        // The sides differ in the second lane, so both stages have to run and the allocation check
        // covers the split as well as the plain path.
        sum += r.render_frame(lanes_of(v, v, v, v), lanes_of(v, -v, v, v), 0.5f, 1.0f).second;
    }
    EXPECT_TRUE(twin.checkpoint_copy(r));
    EXPECT_EQ(scope.counts().allocations, 0u);
    // A NaN or infinity in any frame would stay in the sum, so one check covers all 1000 outputs.
    EXPECT_TRUE(std::isfinite(sum));
}

TEST(GraphReturnLawDeathTest, MismatchedTwinsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto kernels = return_test_kernels();
    // The delays 4 and 5 need gain lines of different length, and a checkpoint must fit the
    // storage the twin already has.
    EXPECT_DEATH(
        {
            GraphReturn a = GraphReturn::prepare_law(1, kernels, 4);
            const GraphReturn b = GraphReturn::prepare_law(1, kernels, 5);
            (void)a.checkpoint_copy(b);
        },
        "graph return gain lines of one length");
    // Mode 0 does not filter, yet a return with that law still differs from one without any law,
    // so a checkpoint between them stops.
    EXPECT_DEATH(
        {
            const auto graph = fm_pair_builder(SourceLaw::LegacyPoint).build();
            GraphReturn plain = GraphReturn::prepare(**graph, std::nullopt);
            const GraphReturn law = GraphReturn::prepare_law(0, kernels, 0);
            (void)plain.checkpoint_copy(law);
        },
        "same program and resources bind return law");
    // A graph with a reconstructed source needs the return kernels; preparing it without them
    // stops at once instead of falling back to the plain return.
    EXPECT_DEATH(
        {
            const auto graph = fm_pair_builder(SourceLaw::Reconstructed20).build();
            (void)GraphReturn::prepare(**graph, std::nullopt);
        },
        "resources and output layout share one program");
}

}  // namespace
}  // namespace synth_core::modular
