// A modular instrument with a wavetable source under Moment20, end to end:
// built by the instrument factory with its staged storage, played through
// the staged render, every sample's enclosure holding an exact reference of
// the whole road, and the sound agreeing with the same patch under
// LegacyPoint up to the road's delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "support/moment_road.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/modular_staging.hpp"
#include "synth_core/wavetable_bank.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

namespace pr = phase_reconstruction;
namespace wt = wavetable;

constexpr float mi_rate = 48000.0f;
constexpr double mi_position = 0.4;  // frames 1 and 2, 4 to 1

// Four frames of 2048 samples holding harmonics 1 to 32 at amplitude 1 / h,
// frame k turned by k quarter turns; levels of 32, 16 and 8 harmonics.
const wt::testing::BankRecipe& mi_recipe() {
    static const wt::testing::BankRecipe recipe = [] {
        wt::testing::BankRecipe r;
        for (int k = 0; k < 4; ++k) {
            wt::testing::HarmonicList list;
            for (int h = 1; h <= 32; ++h) {
                const double a = 0.5 / h;
                const double turned[4][2] = {{a, 0.0}, {0.0, -a}, {-a, 0.0}, {0.0, a}};
                list.push_back({turned[k][0], turned[k][1]});
            }
            r.frames.push_back(list);
        }
        r.harmonics = {32, 16, 8};
        r.lengths = {2048, 2048, 2048};
        return r;
    }();
    return recipe;
}

std::shared_ptr<const wt::WavetableBank> mi_bank() {
    static const auto bank = wt::testing::build_test_bank(mi_recipe());
    return bank;
}

// The source into the output, its frequency the key's.
std::shared_ptr<const SharedModularGraph> mi_graph(SourceLaw law,
                                                   std::shared_ptr<const wt::WavetableBank> bank = mi_bank()) {
    ModularGraphBuilder builder;
    builder.wavetable({WavetableId{7}, std::move(bank)});
    builder.add_node(NodeId{1}, kind::Wavetable{WavetableId{7}})
        .laws({.source = law})
        .value("Level", 0.5)
        .value("Frame position", mi_position)
        .fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{1});
    builder.return_node(NodeId{2});
    auto graph = builder.build();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    return std::make_shared<const SharedModularGraph>(std::move(*graph));
}

struct MiInstrument {
    std::unique_ptr<SynthInstrument> instrument;
    ModularInstrument* modular = nullptr;
};

MiInstrument mi_instrument(SourceLaw law, std::shared_ptr<const wt::WavetableBank> bank = mi_bank()) {
    auto built = make_instrument(InstrumentSpec{ModularSpec{1, mi_graph(law, std::move(bank))}}, nullptr, false, mi_rate);
    EXPECT_TRUE(built.has_value());
    MiInstrument out;
    out.instrument = std::move(*built);
    out.modular = &dynamic_cast<ModularInstrument&>(dynamic_cast<NoteHoldInstrument&>(*out.instrument).inner());
    return out;
}

const pr::MomentSourceState& mi_moment(const ModularInstrument& modular) {
    const auto& state = std::get<WavetableSourceRuntime>(modular.voice(0).node(0).state);
    EXPECT_NE(state.moment, nullptr);
    return *state.moment;
}

using MiFrame = pr::testing::MomentFrame;

// `count` frames, one staged block each, with `before` called ahead of
// every frame; nothing allocates.
std::vector<MiFrame> mi_play(MiInstrument& rig, std::size_t count, const std::function<void(std::size_t)>& before) {
    std::vector<MiFrame> frames;
    frames.reserve(count);
    std::array<float, 1> left{};
    std::array<float, 1> right{};
    const test_support::AllocationScope scope;
    for (std::size_t i = 0; i < count; ++i) {
        before(i);
        rig.instrument->render(left, right);
        const pr::MomentSourceState& m = mi_moment(*rig.modular);
        const auto report = last_staged_report(*rig.instrument);
        frames.push_back({pr::testing::history_of(m), m.last_lower, m.last_upper, m.last_error,
                          static_cast<float>(rig.modular->voice(0).read_node_output(0, 0).value), report ? report->frames : 0,
                          report ? report->work_frames : 0});
    }
    EXPECT_EQ(scope.counts().allocations, 0u);
    return frames;
}

// The output of a LegacyPoint source, frame by frame.
std::vector<float> mi_legacy_outputs(std::uint8_t key, std::size_t count) {
    MiInstrument rig = mi_instrument(SourceLaw::LegacyPoint);
    EXPECT_EQ(rig.instrument->staged_renderer(), nullptr);
    rig.instrument->note_on(key, 0.0f, 1.0f);
    std::vector<float> out;
    std::array<float, 1> left{};
    std::array<float, 1> right{};
    for (std::size_t i = 0; i < count; ++i) {
        rig.instrument->render(left, right);
        out.push_back(rig.modular->voice(0).read_node_output(0, 0).value);
    }
    return out;
}

// Every frame's enclosure holds the exact value of the whole road; the
// largest e.
double mi_expect_references(const std::vector<MiFrame>& frames, pr::SourceHistoryState before,
                            const wt::WavetableMixturePlan& plan, const pr::DecimatorKernels& kernels,
                            std::size_t& kinked, const wt::testing::BankRecipe& recipe = mi_recipe()) {
    return pr::testing::expect_exact_road(frames, before, plan, kernels, recipe, mi_rate, kinked);
}

// 32 harmonics of f0 (and a constant) fitted by least squares over a
// window: the amplitude of each.
std::array<double, 32> mi_harmonics(std::span<const float> x, double f0) {
    constexpr std::size_t n = 65;
    std::vector<std::array<double, n>> rows;
    std::vector<double> values;
    for (std::size_t t = 0; t < x.size(); ++t) {
        std::array<double, n> row{};
        row[0] = 1.0;
        for (std::size_t h = 1; h <= 32; ++h) {
            const double w = 2.0 * std::numbers::pi * f0 * static_cast<double>(h) * static_cast<double>(t) / mi_rate;
            row[2 * h - 1] = std::cos(w);
            row[2 * h] = std::sin(w);
        }
        rows.push_back(row);
        values.push_back(x[t]);
    }
    // Normal equations, solved by Gaussian elimination with pivoting.
    std::vector<std::array<long double, n + 1>> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= n; ++j) {
            long double s = 0.0L;
            for (std::size_t t = 0; t < rows.size(); ++t) {
                s += static_cast<long double>(rows[t][i]) * (j < n ? rows[t][j] : values[t]);
            }
            a[i][j] = s;
        }
    }
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < n; ++r) {
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        }
        std::swap(a[c], a[pivot]);
        for (std::size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const long double f = a[r][c] / a[c][c];
            for (std::size_t j = c; j <= n; ++j) a[r][j] -= f * a[c][j];
        }
    }
    std::array<double, 32> amplitude{};
    for (std::size_t h = 1; h <= 32; ++h) {
        const double c = static_cast<double>(a[2 * h - 1][n] / a[2 * h - 1][2 * h - 1]);
        const double s = static_cast<double>(a[2 * h][n] / a[2 * h][2 * h]);
        amplitude[h - 1] = std::hypot(c, s);
    }
    return amplitude;
}

constexpr std::size_t mi_held_frames = 256;
constexpr std::size_t mi_glide_frames = 32;

// Key 45 (110 Hz) held for 256 frames, and a second note from key 124
// (10548 Hz) bent up through 10800 Hz, where row 0's crossfade starts,
// for 32 frames: every sample finite, its enclosure holding the exact
// road and e within the guarantee; the totals count every frame and
// nothing allocates while playing.
TEST(MomentInstrument, EverySampleEnclosesTheExactRoad) {
    const auto plan = wt::WavetableMixturePlan::prepare({mi_bank(), mi_rate * 32.0, 3, 0}, std::nullopt);
    ASSERT_TRUE(plan.has_value());
    const pr::DecimatorKernels kernels = pr::testing::road_kernels();

    double largest = 0.0;
    std::size_t kinked = 0;
    for (const bool glide : {false, true}) {
        SCOPED_TRACE(glide ? "glide" : "held note");
        MiInstrument rig = mi_instrument(SourceLaw::Moment20);
        ASSERT_NE(rig.instrument->staged_renderer(), nullptr);  // built with its staged storage
        rig.instrument->note_on(glide ? 124 : 45, 0.0f, 1.0f);
        const pr::SourceHistoryState start = pr::testing::history_of(mi_moment(*rig.modular));
        const std::size_t count = glide ? mi_glide_frames : mi_held_frames;
        const auto frames = mi_play(rig, count, [&](std::size_t i) {
            if (glide && i == 0) {
                rig.instrument->set_performance_controls({12.0f, 0.0f, 0.0f, 0.0f});
            }
        });
        ASSERT_EQ(frames.size(), count);
        std::uint64_t work_frames = 0;
        for (const MiFrame& frame : frames) {
            EXPECT_EQ(frame.frames, 1u);
            work_frames += frame.work_frames;
        }
        EXPECT_EQ(work_frames, count);
        const double first = frames.front().history.history[9].frequency;
        const double last = frames.back().history.history[9].frequency;
        if (glide) {
            EXPECT_LT(first, 10800.0);
            EXPECT_GT(last, 10800.0);
        } else {
            EXPECT_EQ(first, 110.0);
            EXPECT_EQ(last, 110.0);
        }
        largest = std::max(largest, mi_expect_references(frames, start, *plan, kernels, kinked));
    }
    EXPECT_GE(kinked, 1u);  // an interval of the glide holds the crossfade's start
    char text[32];
    std::snprintf(text, sizeof text, "%.3e", largest);
    RecordProperty("max_error", text);
}

// A bank made by the library's builder (four frames from sine amplitudes
// 1/h over 32 harmonics, frame k with its phases turned by k quarter turns,
// and the builder's own levels, 32 down to 1, and lengths, 512 samples at
// level 0) on the short glide from key 124 bent up through 10800 Hz, where
// level 0's crossfade starts: every sample's enclosure holds the exact road
// of the bank's own series.
TEST(MomentInstrument, ALibraryBankEnclosesTheExactRoadOnAGlide) {
    wt::WavetableBankRequest request;
    for (int k = 0; k < 4; ++k) {
        wt::WavetableFrameSource frame;
        for (int h = 1; h <= 32; ++h) {
            frame.amplitudes.push_back(1.0 / h);
            frame.phases.push_back(k * std::numbers::pi / 2.0);
        }
        request.frames.push_back(frame);
    }
    const auto built = wt::build_wavetable_bank(request);
    ASSERT_TRUE(built.has_value()) << built.error().reason;
    const std::shared_ptr<const wt::WavetableBank> bank = *built;
    const wt::testing::BankRecipe recipe = pr::testing::recipe_of(*bank);
    const auto plan = wt::WavetableMixturePlan::prepare({bank, mi_rate * 32.0, bank->levels().size(), 0}, std::nullopt);
    ASSERT_TRUE(plan.has_value());
    const pr::DecimatorKernels kernels = pr::testing::road_kernels();
    MiInstrument rig = mi_instrument(SourceLaw::Moment20, bank);
    ASSERT_NE(rig.instrument->staged_renderer(), nullptr);
    rig.instrument->note_on(124, 0.0f, 1.0f);
    const pr::SourceHistoryState start = pr::testing::history_of(mi_moment(*rig.modular));
    const auto frames = mi_play(rig, mi_glide_frames, [&](std::size_t i) {
        if (i == 0) {
            rig.instrument->set_performance_controls({12.0f, 0.0f, 0.0f, 0.0f});
        }
    });
    ASSERT_EQ(frames.size(), mi_glide_frames);
    EXPECT_LT(frames.front().history.history[9].frequency, 10800.0);
    EXPECT_GT(frames.back().history.history[9].frequency, 10800.0);
    std::size_t kinked = 0;
    const double largest = mi_expect_references(frames, start, *plan, kernels, kinked, recipe);
    EXPECT_GE(kinked, 1u);
    char text[32];
    std::snprintf(text, sizeof text, "%.3e", largest);
    RecordProperty("max_error", text);
}

// The held note against the same patch under LegacyPoint: past the road's
// start, the Moment20 output is the LegacyPoint output 57 samples later
// (the source's 10 samples of lookahead, the cascade's 46 and the
// B-spline's 4 and the alignment's 28 sub-samples): the normalised
// cross-correlation over lags 0 to 100 peaks at 57, and the 32 harmonics
// agree within 0.05 dB. Two periods of 110 Hz are fitted, so the note
// plays for 1200 frames.
TEST(MomentInstrument, TheHeldNoteSoundsLikeLegacyPointDelayed) {
    constexpr std::size_t count = 1200;
    MiInstrument rig = mi_instrument(SourceLaw::Moment20);
    rig.instrument->note_on(45, 0.0f, 1.0f);
    std::vector<float> moment;
    for (const MiFrame& frame : mi_play(rig, count, [](std::size_t) {})) {
        moment.push_back(frame.output);
    }
    const std::vector<float> legacy = mi_legacy_outputs(45, count);

    // m over a settled window against l shifted by each lag.
    constexpr std::size_t window_start = 200;
    constexpr std::size_t window = 300;
    std::size_t best = 0;
    double best_rho = -2.0;
    for (std::size_t lag = 0; lag <= 100; ++lag) {
        double ml = 0.0, mm = 0.0, ll = 0.0;
        for (std::size_t n = window_start; n < window_start + window; ++n) {
            ml += static_cast<double>(moment[n]) * legacy[n - lag];
            mm += static_cast<double>(moment[n]) * moment[n];
            ll += static_cast<double>(legacy[n - lag]) * legacy[n - lag];
        }
        const double rho = ml / std::sqrt(mm * ll);
        if (rho > best_rho) {
            best_rho = rho;
            best = lag;
        }
    }
    EXPECT_EQ(best, 57u);

    constexpr std::size_t fitted = 900;  // just over two periods
    const auto m = mi_harmonics(std::span<const float>(moment).subspan(count - fitted, fitted), 110.0);
    const auto l = mi_harmonics(std::span<const float>(legacy).subspan(count - fitted - 57, fitted), 110.0);
    double worst = 0.0;
    for (std::size_t h = 0; h < 32; ++h) {
        SCOPED_TRACE(testing::Message() << "harmonic " << h + 1);
        const double db = 20.0 * std::log10(m[h] / l[h]);
        EXPECT_LE(std::fabs(db), 0.05) << m[h] << " against " << l[h];
        worst = std::max(worst, std::fabs(db));
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", worst);
    RecordProperty("worst_harmonic_db", text);
}

}  // namespace
}  // namespace synth_core::modular

namespace synth_core::modular {
namespace {

// A Moment20 voice renders only through checked frames: the plain render
// loop stops on it.
void mi_render_plain() {
    MiInstrument rig = mi_instrument(SourceLaw::Moment20);
    rig.instrument->note_on(45, 0.0f, 1.0f);
    std::vector<float> left(4, 0.0f);
    std::vector<float> right(4, 0.0f);
    const_cast<ModularVoice&>(rig.modular->voice(0)).render(left, right);
}

TEST(MomentInstrumentDeathTest, ThePlainLoopStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mi_render_plain(), "internal error: entered unreachable code: Moment20 uses checked graph rendering");
}

}  // namespace
}  // namespace synth_core::modular
