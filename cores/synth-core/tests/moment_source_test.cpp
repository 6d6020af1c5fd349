// The Moment20 wavetable source: one sample per call on copies of its
// state, committed only on success; its failures leave the state as it was
// and report the sample's work; the alignment history after a reset; the
// checkpoint copy into a twin.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wavetable_bank_builder.hpp"
#include "dsp_core/cpu_features.hpp"
#include "synth/modular/nodes/resources/node_resources.hpp"
#include "synth/modular/nodes/sources/source_nodes.hpp"
#include "synth/modular/nodes/sources/source_rows.hpp"
#include "synth/modular/runtime/checked_frame.hpp"
#include "synth/phase_reconstruction/source_moments/source_moments.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
using dsp_core::Enclosure;
using synth_core::SourceRenderFailure;
using synth_core::modular::RenderWorkTotals;

constexpr double ms_inf = std::numeric_limits<double>::infinity();
constexpr double ms_nan = std::numeric_limits<double>::quiet_NaN();

// One frame of eight harmonics on a short table: every sample takes the
// cheap road of a held note.
std::shared_ptr<const wt::WavetableBank> ms_bank() {
    // The function-local static builds the bank once, on the first call, and later calls hand out
    // the same shared pointer.
    static const auto bank = [] {
        wt::testing::BankRecipe recipe;
        // Every nonzero coefficient is a power of two, from 0.125 down to 0.0009765625, so the
        // recipe has no rounding of its own. From harmonic 2 on, one component is nonzero and it
        // halves at each step.
        recipe.frames = {{{0.125, 0.0625}, {0.0, -0.0625}, {0.03125, 0.0}, {0.0, 0.015625}, {0.0078125, 0.0},
                          {0.0, 0.00390625}, {0.001953125, 0.0}, {0.0, 0.0009765625}}};
        recipe.harmonics = {8};
        recipe.lengths = {64};
        return wt::testing::build_test_bank(recipe);
    }();
    return bank;
}

// The rate is that of the 32 sub-samples, not of the output: 48000 * 32 = 1536000 suits the 48000
// Hz renders below, while a plan made for 44100 * 32 = 1411200 makes them fail.
dsp_core::SharedBacking ms_plan(double rate) {
    auto plan = wt::WavetableMixturePlan::prepare({ms_bank(), rate, 1, 0}, std::nullopt);
    EXPECT_TRUE(plan.has_value());
    return dsp_core::SharedBacking(std::make_shared<const wt::WavetableMixturePlan>(std::move(*plan)));
}

// Built once and returned by reference. A caller that builds a state takes clone_strong() from it,
// so the static keeps its own handle for the next test.
const dsp_core::SharedBacking& ms_phase_plan() {
    static const dsp_core::SharedBacking plan = pr::make_reconstructed_phase_plan();
    return plan;
}

const dsp_core::SharedBacking& ms_prefilter() {
    static const dsp_core::SharedBacking kernels(
        std::make_shared<const pr::PrefilterKernels>(pr::PrefilterKernels::build()));
    return kernels;
}

// The bank is moved in and may hold either a plan or a stored preparation failure. Both give a
// state, and a stored failure only shows when a sample is rendered.
std::unique_ptr<pr::MomentSourceState> ms_source(pr::MomentBank bank, double start = 0.0) {
    // The flag true asks for the alignment history. checkpoint_copy dies when one side has it and
    // the other has not, so all states made here can be copied into each other.
    return pr::MomentSourceState::make(ms_phase_plan().clone_strong(), ms_prefilter().clone_strong(), true, 48000.0f,
                                       start, std::move(bank), pr::moment20_integrator_settings());
}

std::unique_ptr<pr::MomentSourceState> ms_source_at(double plan_rate, double start = 0.0) {
    return ms_source(pr::MomentBank(ms_plan(plan_rate)), start);
}

// A held 440 Hz note at level 0.5: inputs (base frequency, pitch, offset,
// phase modulation, morph) and the eight parameters.
struct MsFrame {
    std::array<float, 5> inputs{440.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 8> parameters{1.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
};

// Adds the sample's work to the caller's totals, so one totals object can follow a run of samples.
// Without a frame argument it renders the default held note.
std::expected<float, SourceRenderFailure> ms_render(pr::MomentSourceState& s, RenderWorkTotals& totals,
                                                    const MsFrame& frame = {}) {
    return pr::MomentSourceNode::render_frame(s, frame.inputs, frame.parameters, 48000.0f, totals);
}

// Comparing bytes lets a NaN equal itself and tells -0.0 from 0.0, which == would not. The spoiled
// states below hold NaN, so == would report a change where there is none. Any padding in T is
// compared too.
template <typename T>
bool ms_same_bytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every per-voice field a sample may advance, compared bit for bit.
void ms_expect_same_state(const pr::MomentSourceState& a, const pr::MomentSourceState& b) {
    EXPECT_TRUE(ms_same_bytes(a.source.phase, b.source.phase));
    EXPECT_TRUE(ms_same_bytes(a.source.history, b.source.history));
    EXPECT_EQ(a.source.primed, b.source.primed);
    // The decimator and the bounds are held through pointers, so they are dereferenced here.
    // Comparing the pointers would compare addresses, which differ between a source and its twin.
    EXPECT_TRUE(ms_same_bytes(*a.source.decimator, *b.source.decimator));
    EXPECT_TRUE(ms_same_bytes(a.prefilter, b.prefilter));
    EXPECT_TRUE(ms_same_bytes(a.enclosure_history, b.enclosure_history));
    EXPECT_TRUE(ms_same_bytes(*a.bounds, *b.bounds));
    // This must come before the dereference below, as an empty optional has nothing to read. A
    // failed ASSERT leaves only this helper, so the calling test carries on.
    ASSERT_EQ(a.alignment.has_value(), b.alignment.has_value());
    if (a.alignment) {
        EXPECT_TRUE(ms_same_bytes(*a.alignment, *b.alignment));
    }
    EXPECT_TRUE(ms_same_bytes(a.tuning, b.tuning));
    EXPECT_TRUE(ms_same_bytes(a.last_error, b.last_error));
}

// The bank is a variant of a plan handle or a failure code. A plan is passed on as a second strong
// handle to the same object, a failure by value.
pr::MomentBank ms_copy_bank(const pr::MomentBank& bank) {
    if (const auto* plan = std::get_if<dsp_core::SharedBacking>(&bank)) {
        return pr::MomentBank(plan->clone_strong());
    }
    return pr::MomentBank(std::get<wt::PhasePreparationFailure>(bank));
}

// A twin on the same plan and kernels with the live state copied in.
std::unique_ptr<pr::MomentSourceState> ms_twin(const pr::MomentSourceState& live) {
    // The start phase 0.375 differs from the starts 0.0, 0.1 and 0.25 the tests use, so a
    // checkpoint copy that missed the phase would show in the comparison.
    auto twin = ms_source(ms_copy_bank(live.moment_bank), 0.375);
    pr::MomentSourceNode::checkpoint_copy(*twin, live);
    return twin;
}

// Sets extra bits in the SSE control register (MXCSR) for the life of the object and puts the old
// word back at the end. It cannot be copied, since a second owner would restore the word a second
// time.
class MsControlWord {
public:
    // The old word is read in the initializer, before the body changes it. The new bits are ORed
    // in, so rounding mode and exception masks stay as they were.
    explicit MsControlWord(unsigned set_bits) : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | set_bits); }
    ~MsControlWord() { _mm_setcsr(saved_); }
    MsControlWord(const MsControlWord&) = delete;
    MsControlWord& operator=(const MsControlWord&) = delete;

private:
    unsigned saved_;
};

// The totals of samples that were counted as frames but did no integration: counters[0] holds the
// frames and the other counters keep their defaults.
RenderWorkTotals ms_frames_only(std::uint64_t frames) {
    RenderWorkTotals t;
    t.counters[0] = frames;
    return t;
}

// Each case builds a source, may spoil it, takes a twin as the record of its state, and then
// renders twice. The second round shows that a failure is repeatable and that the first one left
// nothing behind.
TEST(MomentSource, FailuresLeaveTheStateAsItWas) {
    using F = pr::PhaseRenderFailure;
    // A null spoil leaves the source fresh, with no good samples before the failure. The two flags
    // give three patterns: a frame with integrator counts, a frame without them, and no work at
    // all for a stored preparation failure.
    struct Case {
        std::string name;
        std::function<std::unique_ptr<pr::MomentSourceState>()> make;
        std::function<void(pr::MomentSourceState&)> spoil;  // after two good samples
        unsigned control_bits;
        std::function<void(const SourceRenderFailure&)> check;
        bool reports_work;   // the failure's work record is added
        bool integrated;     // that record holds the integrator's counts
    };
    // The variant argument is the position of the alternative inside the failure's std::variant.
    // Below, 3 goes with Prefilter and 5 with Bounds, so reordering the alternatives would break
    // these checks.
    const auto phase_is = [](const SourceRenderFailure& f, std::size_t variant) {
        EXPECT_EQ(f.kind, SourceRenderFailure::Kind::Phase);
        ASSERT_TRUE(f.phase.has_value());
        EXPECT_EQ(f.phase->value.index(), variant);
    };
    const std::vector<Case> cases = {
        {"rate mismatch", [] { return ms_source_at(44100.0 * 32.0); }, nullptr, 0,
         [](const SourceRenderFailure& f) {
             ASSERT_TRUE(f.phase.has_value());
             // The first number is the rate the render needs, 48000 * 32 = 1536000, and the second
             // is the plan's, 44100 * 32 = 1411200.
             EXPECT_EQ(f.phase->value, (F{F::LookupRateMismatch{1536000.0, 1411200.0}}.value));
         },
         true, false},
        {"flush to zero", [] { return ms_source_at(48000.0 * 32.0); }, nullptr, 0x8000u,
         [](const SourceRenderFailure& f) {
             ASSERT_TRUE(f.phase.has_value());
             // The render refuses this floating point mode before it integrates: the frame is
             // counted but the failure's work record stays all zero.
             EXPECT_EQ(f.phase->value, F{F::UnsupportedArithmetic{}}.value);
         },
         true, false},
        {"denormals are zero", [] { return ms_source_at(48000.0 * 32.0); }, nullptr, 0x0040u,
         [](const SourceRenderFailure& f) {
             ASSERT_TRUE(f.phase.has_value());
             EXPECT_EQ(f.phase->value, F{F::UnsupportedArithmetic{}}.value);
         },
         true, false},
        {"NaN in the plain prefilter history", [] { return ms_source_at(48000.0 * 32.0); },
         [](pr::MomentSourceState& s) {
             // Every slot is spoiled, so the case does not depend on which one the next interval
             // reads. The integrator has already run when the prefilter meets the NaN, hence both
             // flags are true.
             for (auto& slot : s.prefilter.slots) {
                 slot[3] = ms_nan;
             }
         },
         0,
         [&](const SourceRenderFailure& f) {
             phase_is(f, 3);
             EXPECT_EQ(std::get<F::Prefilter>(f.phase->value).interval_index, 0u);
         },
         true, true},
        {"unbounded enclosure history", [] { return ms_source_at(48000.0 * 32.0); },
         [](pr::MomentSourceState& s) {
             // Only the enclosures are spoiled. The plain samples still filter well, so the
             // failure comes from the bounds step (5) and not from the plain prefilter (3) as in
             // the case above.
             for (auto& slot : s.enclosure_history.slots) {
                 slot.fill(Enclosure{-ms_inf, ms_inf});
             }
         },
         0,
         [&](const SourceRenderFailure& f) {
             phase_is(f, 5);
             EXPECT_EQ(std::get<F::Bounds>(f.phase->value).failure,
                       pr::BoundsFailure{pr::BoundsFailure::Prefilter{0}});
         },
         true, true},
        {"unbounded bounds state", [] { return ms_source_at(48000.0 * 32.0); },
         [](pr::MomentSourceState& s) { s.bounds->final_ring.fill(Enclosure{-ms_inf, ms_inf}); }, 0,
         [&](const SourceRenderFailure& f) {
             phase_is(f, 5);
             const auto& b = std::get<F::Bounds>(f.phase->value).failure;
             EXPECT_EQ(b, (pr::BoundsFailure{pr::BoundsFailure::Return{{0, pr::DecimationStage::FinalReturn}}}));
         },
         true, true},
        {"stored ReaderPreparation",
         [] { return ms_source(pr::MomentBank(wt::PhasePreparationFailure::ReaderPreparation)); }, nullptr, 0,
         [](const SourceRenderFailure& f) {
             // The bank holds a failure in place of a plan, and rendering hands it back as a
             // preparation failure. Nothing is added to the totals, not even the frame.
             EXPECT_EQ(f, SourceRenderFailure::of_preparation(wt::PhasePreparationFailure::ReaderPreparation));
         },
         false, false},
        {"stored HarmonicPreparation",
         [] { return ms_source(pr::MomentBank(wt::PhasePreparationFailure::HarmonicPreparation)); }, nullptr, 0,
         [](const SourceRenderFailure& f) {
             EXPECT_EQ(f, SourceRenderFailure::of_preparation(wt::PhasePreparationFailure::HarmonicPreparation));
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = c.make();
        RenderWorkTotals totals;
        if (c.spoil) {
            // Two good samples first, so the copies have something to lose.
            ASSERT_TRUE(ms_render(*source, totals).has_value());
            ASSERT_TRUE(ms_render(*source, totals).has_value());
            c.spoil(*source);
        }
        // Taken after the good samples, so the checks below see only what the failing calls add.
        const RenderWorkTotals before_totals = totals;
        const auto before = ms_twin(*source);
        for (int i = 0; i < 2; ++i) {
            std::optional<MsControlWord> word;
            if (c.control_bits != 0) {
                // The control word is changed for the render alone. The reset() after it restores
                // the normal mode, so the checks do not run with denormals flushed.
                word.emplace(c.control_bits);
            }
            const auto r = ms_render(*source, totals);
            word.reset();
            ASSERT_FALSE(r.has_value());
            c.check(r.error());
            // The twin was copied before the first failure and is never rendered, so both rounds
            // are held to the same state.
            ms_expect_same_state(*source, *before);
            if (!c.reports_work) {
                EXPECT_EQ(totals, before_totals);
                continue;
            }
            // A failing sample still counts as a frame. A spoiled source starts from 2 frames, so
            // the first failure gives 3 (i = 0) and the second gives 4 (i = 1).
            EXPECT_EQ(totals.counters[0], before_totals.counters[0] + 1 + static_cast<std::uint64_t>(i));
            // This is the work carried by the error itself, apart from the running totals. It has
            // a nonzero count exactly when the failure came after integration.
            const auto work = pr::work_counters(r.error().phase->work());
            bool any = false;
            for (std::size_t k = 0; k < work.size(); ++k) {
                any = any || work[k] != 0;
            }
            EXPECT_EQ(any, c.integrated);
        }
        // These are the rate and control word cases. They have no good samples first, so the
        // totals began empty and must now hold two frames and nothing else.
        if (!c.integrated && c.reports_work) {
            EXPECT_EQ(totals, ms_frames_only(2));
        }
    }
}

// The other side of the rule above: the check for a finite output comes after the state is
// committed, so this failure does advance the source.
TEST(MomentSource, ALargeSampleCommitsThenFails) {
    auto source = ms_source_at(48000.0 * 32.0);
    RenderWorkTotals totals;
    ASSERT_TRUE(ms_render(*source, totals).has_value());
    source->source.decimator->final_ring[0] = 0.0;
    for (double& v : source->source.decimator->final_ring) {
        // 1e300 is finite as a double but far above the float limit of about 3.4e38, so the sample
        // overflows only when it is narrowed. The bounds state is left alone, so the bounds step
        // still succeeds.
        v = 1e300;
    }
    const auto before = ms_twin(*source);
    const auto r = ms_render(*source, totals);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SourceRenderFailure(SourceRenderFailure::Kind::NonfiniteSample));
    // One good sample and one failed sample, both counted.
    EXPECT_EQ(totals.counters[0], 2u);
    EXPECT_NE(source->source.phase, before->source.phase);  // committed
    EXPECT_FALSE(ms_same_bytes(source->prefilter, before->prefilter));
    // The error bound comes from the untouched bounds state, so it stays finite although the
    // sample is not.
    EXPECT_TRUE(std::isfinite(source->last_error));
}

// After a reset the decimator sees the 28 zeros of the alignment history,
// then the first four prefiltered sub-samples of the new interval.
TEST(MomentSource, AResetSourceDecimatesTheAlignmentZerosFirst) {
    auto source = ms_source_at(48000.0 * 32.0, 0.25);
    RenderWorkTotals totals;
    ASSERT_TRUE(ms_render(*source, totals).has_value());
    ASSERT_TRUE(ms_render(*source, totals).has_value());
    // The two samples before this fill the filters and the alignment history. The reset goes back
    // to the start phase, so the interval can be worked out by hand, and anything it failed to
    // clear would spoil the match below.
    pr::MomentSourceNode::reset_phase(*source, 0.25);

    // The same interval by hand from fresh filters.
    const auto& plan = *static_cast<const wt::WavetableMixturePlan*>(
        std::get<dsp_core::SharedBacking>(source->moment_bank).data());
    // The phase matches the reset, and the history is empty and unprimed. trajectory() advances
    // this object, which is why its phase can be compared with the source's at the end.
    pr::SourceHistoryState history{0.25, {}, false};
    // The same 440 Hz and level 0.5 as the default MsFrame; any difference here would break the
    // exact comparisons.
    const pr::SourceControls controls{0.0, 440.0f, 0.5f, 0.0f};
    const auto trajectory = pr::SourceHistory::trajectory(history, controls, 48000.0f);
    pr::PhaseMixtureWork work;
    const auto moments = pr::MixtureIntegrator::integrate_interval(source->integrator, trajectory, plan, work);
    ASSERT_TRUE(moments.has_value());
    // The two empty arguments are the plain and the enclosure histories of a filter that has seen
    // nothing yet, as after a reset.
    const auto filtered =
        pr::MomentPrefilter::filter_block(*static_cast<const pr::PrefilterKernels*>(ms_prefilter().data()), {},
                                          *moments, {});
    ASSERT_TRUE(filtered.has_value());
    std::array<double, 32> input{};
    std::array<Enclosure, 32> enclosures{};
    // Sub-samples 0 to 3 go to places 28 to 31, behind the zeros. The plain values and their
    // enclosures must move together, or the bounds would describe other samples than those
    // decimated.
    for (std::size_t k = 0; k < 4; ++k) {
        input[28 + k] = filtered->samples[k];
        enclosures[28 + k] = filtered->enclosures[k];
    }
    const auto& kernels = static_cast<const pr::ReconstructedPhasePlan*>(ms_phase_plan().data())->decimator;
    // The plain decimator and its bounds keep separate states but use the same kernels and the
    // same alignment.
    pr::DecimatorState decimator{};
    const auto y = pr::decimate_checked(decimator, kernels, input);
    pr::DecimatorBoundsState bounds{};
    const auto b = pr::DecimatorBounds::target(bounds, kernels, enclosures);
    ASSERT_TRUE(y.has_value() && b.has_value());

    const auto r = ms_render(*source, totals);
    ASSERT_TRUE(r.has_value());
    // Equality is exact, not within a tolerance: the source must take the same steps in the same
    // order and narrow to float only at the end.
    EXPECT_EQ(*r, static_cast<float>(*y));
    EXPECT_TRUE(ms_same_bytes(*source->source.decimator, decimator));
    EXPECT_TRUE(ms_same_bytes(*source->bounds, bounds));
    EXPECT_EQ(source->last_lower, b->lower);
    EXPECT_EQ(source->last_upper, b->upper);
    // The 28 sub-samples not yet decimated wait for the next call: alignment 0 holds filtered
    // sample 4 and alignment 27 holds sample 31. With the 4 already used, that accounts for all
    // 32.
    for (std::size_t k = 0; k < 28; ++k) {
        EXPECT_EQ(source->alignment->samples[k], filtered->samples[4 + k]);
        EXPECT_TRUE(ms_same_bytes(source->alignment->enclosures[k], filtered->enclosures[4 + k]));
    }
    // Two samples before the reset and one after it. The totals belong to the caller, so resetting
    // the phase does not clear them.
    EXPECT_EQ(totals.counters[0], 3u);
    EXPECT_EQ(source->source.phase, history.phase);
}

TEST(MomentSource, ATwinRendersAlike) {
    auto live = ms_source_at(48000.0 * 32.0, 0.1);
    RenderWorkTotals live_totals;
    MsFrame glide;
    for (int i = 0; i < 3; ++i) {
        // Three samples at 440, 480 and 520 Hz give the live source a history of moving pitch, so
        // the copy has more to carry over than a fresh or steady state would need.
        glide.inputs[0] = 440.0f + 40.0f * static_cast<float>(i);
        ASSERT_TRUE(ms_render(*live, live_totals, glide).has_value());
    }
    auto twin = ms_twin(*live);
    // Fresh totals for both sides, so the comparison covers only the samples after the copy.
    RenderWorkTotals a;
    RenderWorkTotals b;
    double max_error = 0.0;
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        // Carries on from 520 Hz: 560 Hz at i = 0 up to 875 Hz at i = 63. The changing frequency
        // keeps the tuning and the phase history in use.
        glide.inputs[0] = 560.0f + 5.0f * static_cast<float>(i);
        const auto x = ms_render(*live, a, glide);
        const auto y = ms_render(*twin, b, glide);
        ASSERT_TRUE(x.has_value() && y.has_value());
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*x), std::bit_cast<std::uint32_t>(*y));
        // Equal work shows that both sources took the same amount of integration, which equal
        // output alone would not prove.
        ASSERT_EQ(a, b);
        EXPECT_TRUE(ms_same_bytes(live->last_lower, twin->last_lower));
        EXPECT_TRUE(ms_same_bytes(live->last_upper, twin->last_upper));
        EXPECT_LE(live->last_lower, live->last_upper);
        max_error = std::max(max_error, live->last_error);
    }
    EXPECT_EQ(a.counters[0], 64u);
    EXPECT_LE(max_error, 5e-5);
    // Checked once more after 64 samples, since a difference in a field that does not yet reach
    // the output could stay hidden in the loop.
    ms_expect_same_state(*live, *twin);
}

// Three levels of two frames of 256 samples (a small bank keeps its MPFR
// bounds cheap to build) holding harmonics 1 to 32, 16 and 8 at amplitude
// 1 / h, the second frame turned by a quarter turn.
std::shared_ptr<const wt::WavetableBank> ms_rich_bank() {
    static const auto bank = [] {
        wt::testing::BankRecipe recipe;
        for (int f = 0; f < 2; ++f) {
            wt::testing::HarmonicList list;
            for (int h = 1; h <= 32; ++h) {
                const double a = 0.5 / h;
                // Frame 0 puts a in the first component and frame 1 puts -a in the second, which
                // is the quarter turn. For h = 1 that is {0.5, 0} and {0, -0.5}; for h = 32 the
                // size is 0.015625.
                list.push_back({f % 2 == 0 ? (f == 0 ? a : -a) : 0.0, f % 2 == 1 ? (f == 1 ? -a : a) : 0.0});
            }
            recipe.frames.push_back(list);
        }
        // The two lists run in parallel, one entry per level: each level keeps 256 samples while
        // its harmonics halve.
        recipe.harmonics = {32, 16, 8};
        recipe.lengths = {256, 256, 256};
        return wt::testing::build_test_bank(recipe);
    }();
    return bank;
}

// A held key 45 (110 Hz), then a glide through 10800 Hz, where level 0's
// crossfade starts: every sample finite with a finite, ordered enclosure
// and an error bound of at most 5e-5.
TEST(MomentSource, HeldNoteAndGlideKeepTheirBound) {
    auto plan = wt::WavetableMixturePlan::prepare({ms_rich_bank(), 48000.0 * 32.0, 3, 0}, std::nullopt);
    // A plan that failed to prepare must stop the test here, since the next statement moves out of
    // it.
    ASSERT_TRUE(plan.has_value());
    auto source = ms_source(
        pr::MomentBank(dsp_core::SharedBacking(std::make_shared<const wt::WavetableMixturePlan>(std::move(*plan)))));
    RenderWorkTotals totals;
    MsFrame frame;
    frame.inputs[0] = 110.0f;
    frame.parameters[4] = 0.4f;
    double max_error = 0.0;
    constexpr int held = 24;
    constexpr int glide = 8;
    for (int i = 0; i < held + glide; ++i) {
        SCOPED_TRACE(i);
        if (i >= held) {
            // The frequency jumps from 110 to 10400 Hz at i = 24, then climbs by 100 Hz a sample:
            // 10800 Hz at i = 28 and 11100 Hz at i = 31. The samples thus fall on both sides of
            // the crossfade's start.
            frame.inputs[0] = 10400.0f + 100.0f * static_cast<float>(i - held);
        }
        const auto y = ms_render(*source, totals, frame);
        // On failure the message shows the error and, where it has a phase part, the work done so
        // far, which tells how far the sample got.
        ASSERT_TRUE(y.has_value()) << synth_core::debug_string(y.error()) << " "
                                   << (y.error().phase ? pr::debug_string(y.error().phase->work()) : std::string());
        ASSERT_TRUE(std::isfinite(*y));
        EXPECT_TRUE(std::isfinite(source->last_lower) && std::isfinite(source->last_upper));
        EXPECT_LE(source->last_lower, source->last_upper);
        // The bound is held at each sample, so a failure names the index at fault; the maximum is
        // kept only for the report.
        EXPECT_LE(source->last_error, 5e-5);
        max_error = std::max(max_error, source->last_error);
    }
    EXPECT_EQ(totals.counters[0], static_cast<std::uint64_t>(held + glide));
    EXPECT_FALSE(totals.saturated);
    char text[32];
    std::snprintf(text, sizeof text, "%.3e", max_error);
    // Stores the largest bound in the test's XML or JSON report, so its drift can be followed
    // while the test still passes.
    RecordProperty("max_error", text);
}

TEST(MomentSourceDeathTest, TwinsMustAgreeOnTheAlignment) {
    auto live = ms_source_at(48000.0 * 32.0);
    // The false leaves this twin without an alignment history, while the live source has one. The
    // copy must stop the process, and the expected text ties the death to this mismatch.
    auto twin = pr::MomentSourceState::make(ms_phase_plan().clone_strong(), ms_prefilter().clone_strong(), false,
                                            48000.0f, 0.0, pr::MomentBank(wt::PhasePreparationFailure::InvalidRate),
                                            pr::moment20_integrator_settings());
    EXPECT_DEATH(pr::MomentSourceNode::checkpoint_copy(*twin, *live), "checkpoint alignment");
}

}  // namespace

namespace {

namespace sm = synth_core::modular;

// Law 2 selects the Moment20 source. The bank is passed by address, so the caller must keep it
// alive at least for the call.
sm::WavetableSourceRuntime ms_bound(const pr::MomentBank& bank, float start = 0.25f) {
    return sm::bind_moment_law(ms_bank(), 2, sm::MomentSourceResources{&ms_phase_plan(), &ms_prefilter(), &bank},
                               start, 48000.0f);
}

TEST(MomentSourceBinding, Law2BuildsTheMomentState) {
    const pr::MomentBank bank(ms_plan(48000.0 * 32.0));
    const auto state = ms_bound(bank);
    EXPECT_EQ(state.bank, nullptr);  // the bank reference is released
    ASSERT_NE(state.moment, nullptr);
    const pr::MomentSourceState& m = *state.moment;
    EXPECT_EQ(m.source.phase, 0.25);
    EXPECT_FALSE(m.source.primed);
    EXPECT_TRUE(m.alignment.has_value());
    // Equal addresses show that the state shares the kernels, and below the plan, and does not
    // build or copy its own.
    EXPECT_EQ(m.prefilter_kernels.data(), ms_prefilter().data());
    EXPECT_EQ(std::get<dsp_core::SharedBacking>(m.moment_bank).data(),
              std::get<dsp_core::SharedBacking>(bank).data());
    // These values pin the integrator settings that binding gives the state, so a deliberate
    // change to them must be made here as well.
    EXPECT_EQ(m.integrator.tolerance(), 3.75e-7);
    EXPECT_EQ(m.integrator.boundary_share(), 0.25);
    EXPECT_EQ(m.integrator.panel_budget(), 16384u);
    EXPECT_EQ(m.integrator.component_budget(), 81920u);
    EXPECT_EQ(m.integrator.boundary_budget(), 64u);
    EXPECT_EQ(m.integrator.max_depth(), 32u);
    // Compared with the running CPU and not with a constant, so the test holds on machines with
    // and without AVX2.
    EXPECT_EQ(m.integrator.packed_kernels(), dsp_core::simd_has_avx2());
    EXPECT_EQ(m.tuning.semitone_bits, 0xffffffffu);

    // A failed preparation does not stop the binding. The failure is kept in the state and comes
    // back later from the checked render.
    const pr::MomentBank stored(wt::PhasePreparationFailure::TaylorPreparation);
    const auto failed = ms_bound(stored);
    ASSERT_NE(failed.moment, nullptr);
    EXPECT_EQ(std::get<wt::PhasePreparationFailure>(failed.moment->moment_bank),
              wt::PhasePreparationFailure::TaylorPreparation);
}

// The checked frame renders a Moment20 state and adds its work; a
// LegacyPoint state reads its bank and adds nothing. A copied state and a
// checkpoint copy render as the original does.
TEST(MomentSourceBinding, CheckedFramesAndCopies) {
    const pr::MomentBank bank(ms_plan(48000.0 * 32.0));
    auto live = ms_bound(bank);
    const MsFrame frame;
    RenderWorkTotals totals;
    ASSERT_TRUE(sm::render_checked_wavetable_source(live, frame.inputs, frame.parameters, 48000.0f, totals));
    EXPECT_EQ(totals.counters[0], 1u);

    // The copy constructor and copy assignment are tested apart. The assigned twin starts at 0.75,
    // so it can only match if the assignment replaces its phase.
    sm::WavetableSourceRuntime copy(live);
    auto twin = ms_bound(bank, 0.75f);
    twin = live;
    RenderWorkTotals a;
    RenderWorkTotals b;
    RenderWorkTotals c;
    for (int i = 0; i < 2; ++i) {
        const auto x = sm::render_checked_wavetable_source(live, frame.inputs, frame.parameters, 48000.0f, a);
        const auto y = sm::render_checked_wavetable_source(copy, frame.inputs, frame.parameters, 48000.0f, b);
        const auto z = sm::render_checked_wavetable_source(twin, frame.inputs, frame.parameters, 48000.0f, c);
        ASSERT_TRUE(x && y && z);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*x), std::bit_cast<std::uint32_t>(*y));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*x), std::bit_cast<std::uint32_t>(*z));
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);

    // Law 0 needs no moment resources. Two states are bound because rendering advances them: one
    // goes through the checked path, the other through the plain one, and both start at the same
    // phase.
    auto legacy = sm::bind_moment_law(ms_bank(), 0, 0.25f, 48000.0f);
    auto plain = sm::bind_moment_law(ms_bank(), 0, 0.25f, 48000.0f);
    RenderWorkTotals none;
    const auto checked = sm::render_checked_wavetable_source(legacy, frame.inputs, frame.parameters, 48000.0f, none);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(*checked, sm::render_wavetable_source(plain, frame.inputs, frame.parameters, 48000.0f));
    EXPECT_EQ(none, RenderWorkTotals{});
}

sm::NodeStorage ms_node(sm::WavetableSourceRuntime state) {
    sm::NodeStorage node;
    node.kind = sm::NodeStorageKind::WavetableSource;
    const MsFrame frame;
    // The node carries the same eight parameters as the default frame, so dispatching it can be
    // compared with a direct render of that frame.
    node.controls.values.assign(frame.parameters.begin(), frame.parameters.end());
    node.state = std::move(state);
    return node;
}

// The wavetable branch of the checked dispatch renders a Moment20 node
// through the moment source and adds its work to the frame's totals; a
// failure passes up with the output zeroed.
TEST(MomentSourceBinding, CheckedDispatch) {
    const pr::MomentBank bank(ms_plan(48000.0 * 32.0));
    auto node = ms_node(ms_bound(bank));
    auto reference = ms_bound(bank);
    const MsFrame frame;
    sm::CheckedRenderContext context;
    // The 7 is a marker that shows whether the dispatch wrote the output. An empty optional as its
    // result means success.
    std::array<float, 1> out{7.0f};
    ASSERT_EQ(sm::checked_wavetable_dispatch(context, node, 0, frame.inputs, sm::PerformanceFrame{}, out, 0),
              std::nullopt);
    RenderWorkTotals totals;
    const auto expected = sm::render_checked_wavetable_source(reference, frame.inputs, frame.parameters, 48000.0f, totals);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(out[0], *expected);
    // The context began empty, so its work must equal that of the one reference render.
    EXPECT_EQ(context.work, totals);
    EXPECT_EQ(context.work.counters[0], 1u);

    const pr::MomentBank stored(wt::PhasePreparationFailure::ReaderPreparation);
    auto failing = ms_node(ms_bound(stored));
    sm::CheckedRenderContext quiet;
    // Set again so that the zero below can only come from the failing call and not from the render
    // before it.
    out[0] = 7.0f;
    EXPECT_EQ(sm::checked_wavetable_dispatch(quiet, failing, 0, frame.inputs, sm::PerformanceFrame{}, out, 0),
              SourceRenderFailure::of_preparation(wt::PhasePreparationFailure::ReaderPreparation));
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(quiet.work, RenderWorkTotals{});
}

// A program with a Moment20 node gets the prefilter kernels beside the
// reconstructed phase plan, in a block sized from the kernels' own record,
// and its prepared resources hand them on.
TEST(MomentSourceBinding, ResourcesBuildThePrefilterKernels) {
    // The smallest storage plan that holds one wavetable node. The two plans made with it differ
    // only in their source law, so a difference in the resources comes from that law.
    const auto plan_with = [](sm::SourceLaw law) {
        synth_core::modular::StoragePlan plan;
        synth_core::modular::NodeStorageRecipe recipe;
        recipe.storage_kind = sm::NodeStorageKind::WavetableSource;
        recipe.laws.source = law;
        plan.voices.recipes = {recipe};
        plan.resources.nodes = 1;
        return plan;
    };
    const auto moment = plan_with(sm::SourceLaw::Moment20);
    const sm::NodeResources resources = sm::reserve_node_resources(moment, moment.resources, std::nullopt);
    ASSERT_TRUE(resources.prefilter().has_value());
    ASSERT_TRUE(resources.reconstruction().has_value());
    // Built a second time on its own, so the comparison checks the contents of the reserved block
    // and not just that it exists.
    const pr::PrefilterKernels expected = pr::PrefilterKernels::build();
    const auto& built = *static_cast<const pr::PrefilterKernels*>(resources.prefilter()->data());
    EXPECT_TRUE(ms_same_bytes(built.weights, expected.weights));
    EXPECT_TRUE(ms_same_bytes(built.enclosure_weights, expected.enclosure_weights));
    EXPECT_EQ(built.avx2, expected.avx2);
    const sm::PreparedNodeResources prepared = sm::prepare_node_resources(resources, moment.resources);
    ASSERT_TRUE(prepared.prefilter.has_value());
    // The prepared resources hold the same block, not another copy of the kernels.
    EXPECT_EQ(prepared.prefilter->data(), resources.prefilter()->data());

    // The counter-case: Reconstructed20 uses no prefilter, so no kernels are reserved for it.
    const auto reconstructed = plan_with(sm::SourceLaw::Reconstructed20);
    EXPECT_FALSE(sm::reserve_node_resources(reconstructed, reconstructed.resources, std::nullopt).prefilter());
}

TEST(MomentSourceBindingDeathTest, Texts) {
    // In this style the child process starts the test binary afresh and runs this test up to the
    // death statement, which avoids forking while other threads run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const pr::MomentBank bank(wt::PhasePreparationFailure::InvalidRate);
    // Each of these three calls leaves out one pointer, and each has its own message. The failure
    // stored in the bank plays no part, as the binding accepts it.
    EXPECT_DEATH((void)sm::bind_moment_law(ms_bank(), 2, sm::MomentSourceResources{nullptr, &ms_prefilter(), &bank},
                                           0.0f, 48000.0f),
                 "prepared source reconstruction");
    EXPECT_DEATH((void)sm::bind_moment_law(ms_bank(), 2, sm::MomentSourceResources{&ms_phase_plan(), nullptr, &bank},
                                           0.0f, 48000.0f),
                 "prepared moment prefilter");
    EXPECT_DEATH((void)sm::bind_moment_law(ms_bank(), 2,
                                           sm::MomentSourceResources{&ms_phase_plan(), &ms_prefilter(), nullptr}, 0.0f,
                                           48000.0f),
                 "compiled moment bank");
    // A Moment20 state must go through the checked path. The unchecked render refuses it, both
    // when called directly and, next, through source_tick on a node.
    EXPECT_DEATH(
        {
            auto state = ms_bound(bank);
            const MsFrame frame;
            (void)sm::render_wavetable_source(state, frame.inputs, frame.parameters, 48000.0f);
        },
        "internal error: entered unreachable code: Moment20 uses checked graph rendering");
    EXPECT_DEATH(
        {
            auto node = ms_node(ms_bound(bank));
            const MsFrame frame;
            float out = 0.0f;
            sm::source_tick(node, frame.inputs, std::span<float>(&out, 1));
        },
        "internal error: entered unreachable code: Moment20 uses checked graph rendering");
    // Assignment copies state between sources of the same law only. Here a law 2 state is assigned
    // to a law 0 one, which must die and not switch the law.
    EXPECT_DEATH(
        {
            auto legacy = sm::bind_moment_law(ms_bank(), 0, 0.0f, 48000.0f);
            const auto moment = ms_bound(bank);
            legacy = moment;
        },
        "internal error: entered unreachable code: checkpoint program binds source law");
}

}  // namespace
