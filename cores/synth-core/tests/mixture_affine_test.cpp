// The affine pass: held-note intervals integrated in one sweep through the
// table cells (the reader route) or the harmonic series, its refusals and
// counters, the table sweeps of the reader, and the moments checked against
// MPFR moments of the exact trajectory.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/gauss16.hpp"
#include "support/mpfr_turn.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/phase_reconstruction/integration/affine/reader/cells.hpp"
#include "synth/phase_reconstruction/integration/affine/reader/moments.hpp"
#include "synth/wavetable/reconstruction/frames/views.hpp"
#include "test_support/allocation_counter.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
using dsp_core::Enclosure;

constexpr double affine_tolerance = 3.75e-7;

pr::MixtureIntegrator affine_settings(double tolerance = affine_tolerance, std::uint32_t panel_budget = 16384) {
    return *pr::MixtureIntegrator::make(tolerance, 0.25, panel_budget, 81920, 64, 32, dsp_core::simd_has_avx2());
}

// A held note: the phase a line through node 9, every other component
// constant.
struct HeldNote {
    double phase = 0.3;
    double increment = 0.02;
    double modulation = 0.0;
    double amplitude = 0.5;
    double position = 0.0;
    double frequency = 440.0;
};

pr::CardinalPolynomial held_trajectory(const HeldNote& note) {
    pr::CardinalPolynomial p;
    p.linear = true;
    p.increment = note.increment;
    for (std::size_t j = 0; j < pr::trajectory_node_count; ++j) {
        const double x = static_cast<double>(j) - 9.0;
        const std::array<double, 5> row = {note.phase + x * note.increment, note.modulation, note.amplitude,
                                           note.position, note.frequency};
        for (std::size_t k = 0; k < 5; ++k) {
            p.samples[j * 5 + k] = row[k];
        }
    }
    return p;
}

struct BankShape {
    std::vector<wt::testing::HarmonicList> frames;
    std::vector<std::uint64_t> harmonics;
    std::vector<std::uint64_t> lengths;
    bool trees = true;
    std::optional<double> cell_error{};  // replaces the builder's
};

BankShape bank_shape(std::vector<wt::testing::HarmonicList> frames, std::vector<std::uint64_t> harmonics,
                   std::vector<std::uint64_t> lengths, bool trees = true,
                   std::optional<double> cell_error = std::nullopt) {
    return {std::move(frames), std::move(harmonics), std::move(lengths), trees, cell_error};
}

std::shared_ptr<const wt::WavetableBank> affine_bank(const BankShape& shape) {
    wt::testing::BankRecipe recipe;
    recipe.frames = shape.frames;
    recipe.harmonics = shape.harmonics;
    recipe.lengths = shape.lengths;
    recipe.moment_trees = shape.trees;
    if (!shape.cell_error) {
        return wt::testing::build_test_bank(recipe);
    }
    auto parts = wt::testing::build_test_bank_parts(recipe);
    parts.reconstruction.errors.cell = *shape.cell_error;
    auto bank =
        wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains), std::move(parts.reconstruction));
    EXPECT_TRUE(bank.has_value());
    return *bank;
}

// The bank of the shape and its twin whose cell error makes the reader
// decline every slot, from one build.
std::pair<std::shared_ptr<const wt::WavetableBank>, std::shared_ptr<const wt::WavetableBank>> affine_bank_pair(
    const BankShape& shape) {
    wt::testing::BankRecipe recipe;
    recipe.frames = shape.frames;
    recipe.harmonics = shape.harmonics;
    recipe.lengths = shape.lengths;
    recipe.moment_trees = shape.trees;
    auto parts = wt::testing::build_test_bank_parts(recipe);
    auto twin = parts;
    twin.reconstruction.errors.cell = 1.0;
    auto bank =
        wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains), std::move(parts.reconstruction));
    auto wide =
        wt::WavetableBank::create(std::move(twin.levels), std::move(twin.gains), std::move(twin.reconstruction));
    EXPECT_TRUE(bank.has_value());
    EXPECT_TRUE(wide.has_value());
    return {*bank, *wide};
}

wt::WavetableMixturePlan affine_plan(const std::shared_ptr<const wt::WavetableBank>& bank) {
    auto plan = wt::WavetableMixturePlan::prepare({bank, 1536000.0, bank->levels().size(), 0}, std::nullopt);
    EXPECT_TRUE(plan.has_value());
    return std::move(*plan);
}

const std::vector<wt::testing::HarmonicList> single_frame = {{{0.25, 0.0}, {0.0, 0.125}, {0.0625, -0.03125}}};

// Four frames of 4 harmonics over three levels (4, 2 and 1 harmonics).
std::vector<wt::testing::HarmonicList> morph_frames() {
    std::vector<wt::testing::HarmonicList> frames;
    for (int f = 0; f < 4; ++f) {
        wt::testing::HarmonicList list;
        for (int h = 0; h < 4; ++h) {
            list.push_back({std::ldexp(1.0 + f, -4) / (1.0 + h), std::ldexp(3.0 - f, -5) / (2.0 + h)});
        }
        frames.push_back(list);
    }
    return frames;
}

// One interval through the pass, with its own controls and value cells.
struct AffineRun {
    std::optional<pr::MixtureControls> controls;
    pr::ChannelValueCells cells{};
    pr::PhaseMixtureWork work{};

    pr::StepOutcome<pr::IntervalMoments> run(const wt::WavetableMixturePlan& plan,
                                             const pr::MixtureIntegrator& settings,
                                             const pr::CardinalPolynomial& trajectory, std::uint64_t a = 0,
                                             std::uint64_t b = 32) {
        const auto bounds = pr::cardinal_bounds(trajectory);
        controls = bounds ? pr::mixture_step(*bounds) : std::nullopt;
        if (!controls) {
            ADD_FAILURE() << "the trajectory has no controls";
            return pr::StepOutcome<pr::IntervalMoments>::declined();
        }
        const pr::AffineContext context{&plan, &*controls, &cells, &settings};
        return pr::integrate_affine_interval(context, trajectory, a, b, work);
    }
};

// ------------------------------------------------------------ the pass

TEST(AffinePass, Cases) {
    const auto [bank, series_bank] = affine_bank_pair(bank_shape(single_frame, {3}, {64}));
    const auto plan = affine_plan(bank);
    const auto silent_bank = affine_bank(bank_shape({{{0.0, 0.0}}}, {1}, {64}));
    const auto silent_plan = affine_plan(silent_bank);
    const auto series_plan = affine_plan(series_bank);
    const HeldNote note;
    const pr::PhaseMixtureWork untouched{};
    {
        SCOPED_TRACE("an empty range and a range past the interval");
        AffineRun r;
        const auto empty = r.run(plan, affine_settings(), held_trajectory(note), 0, 0);
        ASSERT_TRUE(empty.is_failed());
        EXPECT_EQ(empty.error(), (pr::PhaseMixtureIntegrationError{pr::PhaseMixtureFailure::InvalidInterval, 0, 0.0,
                                                                    1.0, {}}));
        const auto past = r.run(plan, affine_settings(), held_trajectory(note), 3, 33);
        ASSERT_TRUE(past.is_failed());
        EXPECT_EQ(past.error().failure, pr::PhaseMixtureFailure::InvalidInterval);
        EXPECT_EQ(past.error().interval_index, 3u);
    }
    struct Declined {
        const char* name;
        const wt::WavetableMixturePlan* plan;
        pr::MixtureIntegrator settings;
        pr::CardinalPolynomial trajectory;
    };
    auto unflagged = held_trajectory(note);
    unflagged.linear = false;
    auto moved = held_trajectory(note);
    moved.samples[6 * 5 + 3] = std::nextafter(moved.samples[6 * 5 + 3], 1.0);
    for (const Declined& c : {Declined{"linear flag clear", &plan, affine_settings(), unflagged},
                              Declined{"component 3 one ulp off in node 6", &plan, affine_settings(), moved},
                              Declined{"tolerance 0", &plan, affine_settings(0.0), held_trajectory(note)},
                              Declined{"every B_0 exactly 0", &silent_plan, affine_settings(),
                                       held_trajectory(note)}}) {
        SCOPED_TRACE(c.name);
        AffineRun r;
        EXPECT_TRUE(r.run(*c.plan, c.settings, c.trajectory).is_declined());
        EXPECT_EQ(r.work, untouched);
        EXPECT_FALSE(r.cells[0].has_value());
    }
    {
        SCOPED_TRACE("panel_budget 10");
        AffineRun r;
        const auto out = r.run(plan, affine_settings(affine_tolerance, 10), held_trajectory(note));
        ASSERT_TRUE(out.is_failed());
        EXPECT_EQ(out.error().failure, pr::PhaseMixtureFailure::WorkBudgetExceeded);
        EXPECT_EQ(out.error().interval_index, 10u);
        EXPECT_EQ(out.error().work.candidate_panels, 10u);
        EXPECT_EQ(out.error().work.stable_panels, 10u);
        EXPECT_EQ(out.error().work.affine_attempts, 1u);
    }
    struct Success {
        const char* name;
        const wt::WavetableMixturePlan* plan;
        bool reader;
    };
    for (const Success& c : {Success{"reader route", &plan, true}, Success{"series route", &series_plan, false}}) {
        SCOPED_TRACE(c.name);
        AffineRun r;
        const auto out = r.run(*c.plan, affine_settings(), held_trajectory(note));
        ASSERT_TRUE(out.is_done());
        EXPECT_EQ(r.work.affine_attempts, 1u);
        EXPECT_EQ(r.work.candidate_panels, 32u);
        EXPECT_EQ(r.work.stable_panels, 32u);
        EXPECT_EQ(r.work.affine_admitted_intervals, 32u);
        EXPECT_EQ(r.work.component_attempts, 1u);
        EXPECT_EQ(r.work.affine_component_attempts, 1u);
        EXPECT_EQ(r.work.reader_affine_attempts, 1u);
        EXPECT_EQ(r.work.reader_affine_admitted_intervals, c.reader ? 32u : 0u);
        EXPECT_EQ(r.work.affine_harmonics, c.reader ? 0u : 3u);
        EXPECT_EQ(out.value().candidate_panels, 32u);
        // The amplitude's value cell is left for the general path.
        EXPECT_TRUE(r.cells[0].has_value());
        for (const pr::SlotMoments& slot : out.value().slots) {
            EXPECT_EQ(slot.panels, 1u);
            for (std::size_t k = 0; k < 8; ++k) {
                EXPECT_LE(slot.radii[k], affine_tolerance);
            }
        }
        // A part of the interval: the other slots stay all zero.
        AffineRun part;
        const auto some = part.run(*c.plan, affine_settings(), held_trajectory(note), 5, 9);
        ASSERT_TRUE(some.is_done());
        EXPECT_EQ(part.work.candidate_panels, 4u);
        EXPECT_EQ(part.work.affine_admitted_intervals, 4u);
        EXPECT_EQ(some.value().slots[4], pr::SlotMoments{});
        EXPECT_EQ(some.value().slots[9], pr::SlotMoments{});
        EXPECT_EQ(some.value().slots[6], out.value().slots[6]);
    }
    for (const Success& c : {Success{"amplitude 0, reader route", &plan, true},
                             Success{"amplitude 0, series route", &series_plan, false}}) {
        SCOPED_TRACE(c.name);
        HeldNote quiet = note;
        quiet.amplitude = 0.0;
        AffineRun r;
        const auto out = r.run(*c.plan, affine_settings(), held_trajectory(quiet));
        ASSERT_TRUE(out.is_done());
        EXPECT_EQ(r.work.reader_cell_pieces, 0u);
        EXPECT_EQ(r.work.affine_harmonics, 0u);
        for (const pr::SlotMoments& slot : out.value().slots) {
            for (const Enclosure& m : slot.moments) {
                EXPECT_EQ(m.lower, -m.upper);  // exactly [-e, e]
                EXPECT_GT(m.upper, 0.0);
            }
        }
    }
    {
        SCOPED_TRACE("increment 0 on both routes");
        HeldNote still = note;
        still.increment = 0.0;
        double w = 0.0;  // the waveform at the phase, 0.5 x f(0.3)
        for (std::size_t h = 0; h < single_frame[0].size(); ++h) {
            const double x = 2.0 * M_PI * static_cast<double>(h + 1) * 0.3;
            w += 2.0 * (single_frame[0][h].re * std::cos(x) - single_frame[0][h].im * std::sin(x));
        }
        w *= 0.5;
        for (const Success& c : {Success{"reader", &plan, true}, Success{"series", &series_plan, false}}) {
            SCOPED_TRACE(c.name);
            AffineRun r;
            const auto out = r.run(*c.plan, affine_settings(), held_trajectory(still));
            ASSERT_TRUE(out.is_done());
            EXPECT_EQ(r.work.affine_series_terms, 0u);
            EXPECT_EQ(r.work.reader_cell_pieces, c.reader ? 32u : 0u);
            for (const pr::SlotMoments& slot : out.value().slots) {
                for (const Enclosure& m : slot.moments) {
                    EXPECT_LE(m.lower, w / 8 + 1e-15);
                    EXPECT_GE(m.upper, w / 8 - 1e-15);
                }
            }
        }
    }
}

// Counters the pass finds at their top when it has to count.
TEST(AffinePass, SaturatedCountersFailTheInterval) {
    const auto [bank, series_bank] = affine_bank_pair(bank_shape(single_frame, {3}, {64}));
    const auto plan = affine_plan(bank);
    const auto series_plan = affine_plan(series_bank);
    const auto half_silent = affine_bank(bank_shape({single_frame[0], {{0.0, 0.0}}}, {3}, {64}));
    const auto half_silent_plan = affine_plan(half_silent);
    constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    using Failure = pr::PhaseMixtureFailure;
    struct Case {
        const char* name;
        const wt::WavetableMixturePlan* plan;
        void (*spoil)(pr::PhaseMixtureWork&);
        Failure failure;
        std::uint64_t index;  // with the range [4, 32)
        double position = 0.0;
    };
    const Case cases[] = {
        {"affine_attempts", &plan, [](pr::PhaseMixtureWork& w) { w.affine_attempts = top; },
         Failure::WorkBudgetExceeded, 4},
        {"stable_panels", &plan, [](pr::PhaseMixtureWork& w) { w.stable_panels = top; }, Failure::WorkBudgetExceeded,
         4},
        {"component budget spent by hull calls", &plan, [](pr::PhaseMixtureWork& w) { w.reader_hull_calls = 81920; },
         Failure::ComponentBudgetExceeded, 4},
        {"component_attempts", &plan, [](pr::PhaseMixtureWork& w) { w.component_attempts = top; },
         Failure::ComponentBudgetExceeded, 4},
        {"affine_component_attempts", &plan, [](pr::PhaseMixtureWork& w) { w.affine_component_attempts = top; },
         Failure::ComponentBudgetExceeded, 4},
        {"zero_components", &half_silent_plan,
         [](pr::PhaseMixtureWork& w) { w.zero_components = std::numeric_limits<std::uint64_t>::max(); },
         Failure::WorkBudgetExceeded, 4, 0.5},
        {"reader_affine_attempts", &plan, [](pr::PhaseMixtureWork& w) { w.reader_affine_attempts = top; },
         Failure::WorkBudgetExceeded, 4},
        {"reader_cell_pieces", &plan, [](pr::PhaseMixtureWork& w) { w.reader_cell_pieces = top; },
         Failure::WorkBudgetExceeded, 4},
        {"reader_affine_admitted_intervals", &plan,
         [](pr::PhaseMixtureWork& w) { w.reader_affine_admitted_intervals = top - 27; }, Failure::WorkBudgetExceeded,
         4},
        {"affine_harmonics", &series_plan, [](pr::PhaseMixtureWork& w) { w.affine_harmonics = top; },
         Failure::WorkBudgetExceeded, 4},
        {"affine_series_terms", &series_plan, [](pr::PhaseMixtureWork& w) { w.affine_series_terms = top; },
         Failure::WorkBudgetExceeded, 4},
        {"affine_admitted_intervals", &series_plan,
         [](pr::PhaseMixtureWork& w) { w.affine_admitted_intervals = top - 27; }, Failure::WorkBudgetExceeded, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldNote note;
        note.position = c.position;
        AffineRun r;
        c.spoil(r.work);
        const auto out = r.run(*c.plan, affine_settings(), held_trajectory(note), 4, 32);
        ASSERT_TRUE(out.is_failed());
        EXPECT_EQ(out.error().failure, c.failure);
        EXPECT_EQ(out.error().interval_index, c.index);
        EXPECT_EQ(out.error().work, r.work);
    }
    {
        SCOPED_TRACE("one count short of the top still completes");
        AffineRun r;
        r.work.affine_admitted_intervals = top - 28;
        r.work.reader_affine_admitted_intervals = top - 28;
        const auto out = r.run(plan, affine_settings(), held_trajectory(HeldNote{}), 4, 32);
        ASSERT_TRUE(out.is_done());
        EXPECT_EQ(r.work.affine_admitted_intervals, top);
    }
}

TEST(AffinePass, PhaseModulationAddsItsQuotientByTwoPi) {
    const auto bank = affine_bank(bank_shape(single_frame, {3}, {64}, true, 1.0));
    const auto plan = affine_plan(bank);
    HeldNote modulated;
    modulated.phase = 0.125;
    modulated.modulation = M_PI;
    HeldNote shifted = modulated;
    shifted.modulation = 0.0;
    shifted.phase = 0.625;
    AffineRun a;
    AffineRun b;
    const auto x = a.run(plan, affine_settings(), held_trajectory(modulated));
    const auto y = b.run(plan, affine_settings(), held_trajectory(shifted));
    ASSERT_TRUE(x.is_done());
    ASSERT_TRUE(y.is_done());
    // pi / 6.283185307179586 is a half turn to within 2^-53 of a turn.
    for (std::size_t j = 0; j < 32; ++j) {
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_NEAR(x.value().slots[j].midpoints[k], y.value().slots[j].midpoints[k], 1e-13);
        }
    }
}

TEST(AffineCarrierParts, ComplexProductAndWidening) {
    const auto p = pr::complex_mul_enclosure({{1.0, 1.0}, {0.0, 0.0}}, {{0.0, 0.0}, {2.0, 2.0}});
    EXPECT_TRUE(p.re.is_exact_zero());
    EXPECT_LE(p.im.lower, 2.0);
    EXPECT_GE(p.im.upper, 2.0);
    const auto q = pr::complex_mul_enclosure({{1.0, 1.0}, {1.0, 1.0}}, {{1.0, 1.0}, {-1.0, -1.0}});
    EXPECT_LE(q.re.lower, 2.0);
    EXPECT_GE(q.re.upper, 2.0);
    EXPECT_LE(q.im.lower, 0.0);
    EXPECT_GE(q.im.upper, 0.0);
    pr::LaneEnclosures lanes{};
    lanes[3] = {1.0, 2.0};
    const auto same = pr::widen_lanes(lanes, {0.0, 0.0});
    EXPECT_EQ(same, lanes);
    const auto wide = pr::widen_lanes(lanes, {-0.5, 0.5});
    EXPECT_EQ(wide[0], (Enclosure{-0.5, 0.5}));
    EXPECT_LE(wide[3].lower, 0.5);
    EXPECT_GE(wide[3].upper, 2.5);
    EXPECT_TRUE(pr::derived_tolerances(affine_settings()).has_value());
    EXPECT_FALSE(pr::derived_tolerances(*pr::MixtureIntegrator::make(1e-6, 1.0, 1, 1, 1, 1, false)));
    EXPECT_FALSE(pr::derived_tolerances(*pr::MixtureIntegrator::make(1e-6, 0.25, 1, 1, 0, 1, false)));
}

// ------------------------------------------------------------ the reader

TEST(AffineReaderCells, TableGeometry) {
    struct Case {
        const char* name;
        std::uint64_t n;
        double position;  // n x start
        double delta;     // n x step
        bool accepted;
        std::int64_t first = 0;
        std::uint64_t count = 0;
    };
    for (const Case& c : {
             Case{"4 cells", 4, 0.5, 0.0, false},
             Case{"12 cells", 12, 0.5, 0.0, false},
             Case{"131072 cells", 131072, 0.5, 0.0, false},
             Case{"8 cells", 8, 0.5, 0.0, true, 0, 1},
             Case{"65536 cells", 65536, 0.5, 0.0, true, 0, 1},
             Case{"d = 128 from 3.5", 64, 3.5, 128.0, false},
             Case{"d = 128 from 3.0", 64, 3.0, 128.0, false},
             Case{"d = 127.5 from 3.0", 64, 3.0, 127.5, true, 3, 128},
             Case{"d = 128.5", 64, 3.0, 128.5, false},
             Case{"backward from 8.0", 64, 8.0, -0.5, true, 7, 1},
             Case{"backward from 8.0 to one ulp below 5.0", 64, 8.0, -3.0, true, 7, 4},
             Case{"forward from 8.0", 64, 8.0, 0.5, true, 8, 1},
         }) {
        SCOPED_TRACE(c.name);
        const double n = static_cast<double>(c.n);
        const auto g = pr::check_table_geometry({c.position / n, c.delta / n, 0.0}, c.n);
        ASSERT_EQ(g.has_value(), c.accepted);
        if (g) {
            EXPECT_EQ(g->first_cell, c.first);
            EXPECT_EQ(g->cell_count, c.count);
            EXPECT_EQ(g->direction, c.delta < 0.0 ? -1 : 1);
        }
    }
    const auto g = pr::check_table_geometry({0.5, 0.0, 0.0}, 64);
    ASSERT_TRUE(g);
    const auto u = pr::reader_moment_bounds(*g, 32, {0.0, 0.0});
    ASSERT_TRUE(u);
    EXPECT_EQ(u->lower, 0.0);
    EXPECT_EQ(u->upper, std::numeric_limits<double>::denorm_min());
    pr::AffineCarrier carrier;
    carrier.phase = {2.25, 2.25};
    carrier.increment = -0.5;
    const auto read = pr::reader_cell_bounds(carrier, 4);  // 2.25 - 4 / 64 = 2.1875
    ASSERT_TRUE(read);
    EXPECT_EQ(read->start, 0.1875);
    EXPECT_EQ(read->step, -0.5 / 32);
    EXPECT_GT(read->radius, 0.0);
    EXPECT_LT(read->radius, 1e-15);
}

// The components of one 64-cell frame read by the reader directly.
struct ReaderFixture {
    std::shared_ptr<const wt::WavetableBank> bank;
    std::optional<wt::WavetableMixturePlan> plan;
    pr::ReaderComponents components{};

    explicit ReaderFixture(std::shared_ptr<const wt::WavetableBank> b) : bank(std::move(b)), plan(affine_plan(bank)) {
        auto& c = components[0];
        c.cells = wt::WavetableView::frame_at(*plan, 0, 0);
        const auto& readers = bank->reconstruction().levels[0].readers;
        if (!readers.empty()) {
            c.tree = readers[0].tree();
            c.gauss_bounds = &readers[0].quadrature;
        }
        c.gain = {0.5, 0.5};
    }
};

TEST(AffineReaderMoments, FortyCellSweepTakesSinglesAndBlocks) {
    ReaderFixture fixture(affine_bank(bank_shape(single_frame, {3}, {64})));
    const pr::AffineSlotRead read{3.5 / 64, 39.0 / 64, 0.0};  // cells 3 to 42
    pr::AffineMomentTablesCell tables;
    pr::PhaseMixtureWork tree_work;
    const auto tree = pr::AffineReader::accumulate_moments(tables, fixture.components, read, 0, false, tree_work, true);
    ASSERT_TRUE(tree.is_done());
    EXPECT_EQ(tree_work.reader_moment_blocks, 3u);  // 8..15, 16..31, 32..39
    EXPECT_EQ(tree_work.reader_moment_cells, 32u);
    EXPECT_EQ(tree_work.reader_cell_pieces, 8u);       // 3..7, 40..42
    EXPECT_EQ(tree_work.reader_cell_boundaries, 10u);  // all but the last
    EXPECT_EQ(tree_work.reader_moment_fallbacks, 0u);
    EXPECT_TRUE(tables.is_empty());  // the quadrature wrapper took every cell
    pr::PhaseMixtureWork cell_work;
    const auto cells = pr::AffineReader::accumulate_moments(tables, fixture.components, read, 0,
                                                            dsp_core::simd_has_avx2(), cell_work, false);
    ASSERT_TRUE(cells.is_done());
    EXPECT_EQ(cell_work.reader_cell_pieces, 40u);
    EXPECT_EQ(cell_work.reader_cell_boundaries, 39u);
    EXPECT_EQ(cell_work.reader_moment_blocks, 0u);
    EXPECT_TRUE(tables.is_set());
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_LE(tree.value()[k].lower, cells.value()[k].upper) << k;
        EXPECT_LE(cells.value()[k].lower, tree.value()[k].upper) << k;
    }
    // Backward over the same cells: blocks only where they align.
    pr::PhaseMixtureWork back_work;
    const pr::AffineSlotRead back{42.5 / 64, -39.0 / 64, 0.0};
    const auto backward =
        pr::AffineReader::accumulate_moments(tables, fixture.components, back, 0, false, back_work, true);
    ASSERT_TRUE(backward.is_done());
    EXPECT_EQ(back_work.reader_cell_pieces + back_work.reader_moment_cells, 40u);
    EXPECT_GT(back_work.reader_moment_blocks, 0u);
    const auto back_cells =
        pr::AffineReader::accumulate_moments(tables, fixture.components, back, 0, false, back_work, false);
    ASSERT_TRUE(back_cells.is_done());
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_LE(backward.value()[k].lower, back_cells.value()[k].upper) << k;
        EXPECT_LE(back_cells.value()[k].lower, backward.value()[k].upper) << k;
    }
}

TEST(AffineReaderMoments, TablesCellStopsOnReentry) {
    pr::AffineMomentTablesCell cell;
    const auto& tables = pr::affine_moment_tables_get_or_init(cell);
    EXPECT_EQ(&tables, &dsp_core::AffineMomentTables::shared());
    EXPECT_EQ(&pr::affine_moment_tables_get_or_init(cell), &tables);
    EXPECT_DEATH(
        {
            pr::AffineMomentTablesCell inner;
            (void)inner.get_or_fill([&] { return &pr::affine_moment_tables_get_or_init(inner); });
        },
        "reentrant init");
}

TEST(AffineReaderMoments, FourComponentsOf128CellsInEverySlotAreAccepted) {
    const auto bank = affine_bank(bank_shape(single_frame, {3}, {64}));
    const auto plan = affine_plan(bank);
    const auto settings = affine_settings(1e-3);
    wt::MixtureClassification classification;
    classification.plan = &plan;
    classification.count = 4;
    for (auto& c : classification.components) {
        c.frame_weight = {{0.0, 0.0}, {0.25, 0.25}, 0};
        c.level_weight = {{0.0, 0.0}, {1.0, 1.0}, 1};
    }
    pr::AffineCarrier carrier;
    carrier.phase = {0.3, 0.3};
    carrier.increment = 32.0 * 127.0 / 64.0;  // 127 positions per slot: 128 cells
    carrier.amplitude = 0.5;
    const pr::MixtureControls controls{};
    pr::ChannelValueCells cells{};
    const pr::AffineContext context{&plan, &controls, &cells, &settings};
    pr::PhaseMixtureWork work;
    const auto out = pr::AffineReader::integrate_cells(context, carrier, classification, 0.0, 0, 32, work);
    EXPECT_TRUE(out.is_done());
    EXPECT_GE(work.reader_cell_pieces + work.reader_moment_cells, 16384u);
    EXPECT_EQ(work.reader_affine_admitted_intervals, 32u);
}

TEST(AffineReaderMoments, FallbackCounts) {
    HeldNote note;
    note.increment = 1.0;  // 2 cells of 64 per slot
    {
        SCOPED_TRACE("tree blocks that cannot prove a slot: each slot redone cell by cell");
        wt::testing::BankRecipe recipe{single_frame, {3}, {64}, {}, true};
        auto parts = wt::testing::build_test_bank_parts(recipe);
        for (auto& node : parts.reconstruction.levels[0].readers[0].nodes) {
            node.entries.fill({-1.0, 1.0});
        }
        auto bank = wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains),
                                              std::move(parts.reconstruction));
        ASSERT_TRUE(bank);
        const auto plan = affine_plan(*bank);
        HeldNote fast = note;
        fast.increment = 32.0 * 20.0 / 64.0;  // 21 cells per slot
        AffineRun r;
        const auto out = r.run(plan, affine_settings(), held_trajectory(fast));
        ASSERT_TRUE(out.is_done());
        EXPECT_EQ(r.work.reader_affine_admitted_intervals, 32u);
        EXPECT_EQ(r.work.reader_moment_fallbacks, 32u);
        EXPECT_GE(r.work.reader_moment_blocks, 32u);
        EXPECT_GT(r.work.reader_cell_pieces, 32u * 21u);
    }
    struct Case {
        const char* name;
        bool trees;
        std::uint32_t pieces;  // cells integrated before the route declines
    };
    for (const Case& c : {Case{"no reader record: no second attempt", false, 1},
                          Case{"a reader record but no block: a second attempt", true, 2}}) {
        SCOPED_TRACE(c.name);
        wt::testing::BankRecipe recipe{single_frame, {3}, {64}, {}, c.trees};
        auto parts = wt::testing::build_test_bank_parts(recipe);
        for (auto& cell : parts.reconstruction.levels[0].cells[0]) {
            cell.fill(1e308);  // no cell can be integrated
        }
        parts.reconstruction.levels[0].grid.frames[0] = parts.reconstruction.levels[0].cells[0];
        auto bank = wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains),
                                              std::move(parts.reconstruction));
        ASSERT_TRUE(bank);
        const auto plan = affine_plan(*bank);
        AffineRun r;
        HeldNote wide = note;
        wide.increment = 32.0 * 2.0 / 64.0;  // cells 19 to 21 in slot 0
        (void)r.run(plan, affine_settings(1e-7), held_trajectory(wide));
        EXPECT_EQ(r.work.reader_affine_attempts, 1u);
        EXPECT_EQ(r.work.reader_affine_admitted_intervals, 0u);
        EXPECT_EQ(r.work.reader_moment_fallbacks, 0u);
        EXPECT_EQ(r.work.reader_cell_pieces, c.pieces);
    }
}

// ------------------------------------------------------------ containment

// The exact lanes of the mixture sum_c w_c f_c along the held note's phase,
// by 16-point Gauss-Legendre per slot at 128 bits.
struct ExactLanes {
    std::array<std::array<double, 8>, 32> lanes{};
};

ExactLanes exact_lanes(const wt::WavetableBank& bank, const wt::MixtureClassification& classification,
                       const HeldNote& note) {
    ExactLanes out;
    mpfr_t phase, x, s, c, re, im, t, v, term, acc, pr_re, pr_im;
    mpfr_inits2(128, phase, x, s, c, re, im, t, v, term, acc, pr_re, pr_im, static_cast<mpfr_ptr>(nullptr));
    // The mixture's series: 2 sum_c w_c z_(c,h) per harmonic.
    std::vector<std::array<mpfr_t, 2>> mixture;
    for (std::uint64_t q = 0; q < classification.count; ++q) {
        const auto& comp = classification.components[q];
        const auto& series = bank.reconstruction().levels[comp.level].series[comp.frame].coefficients;
        mpfr_set_d(t, 2.0 * note.amplitude, MPFR_RNDN);
        mpfr_mul_d(t, t, 0.5 * (comp.frame_weight.intercept.lower + comp.frame_weight.intercept.upper), MPFR_RNDN);
        mpfr_mul_d(t, t, 0.5 * (comp.level_weight.intercept.lower + comp.level_weight.intercept.upper), MPFR_RNDN);
        while (mixture.size() < series.size()) {
            mixture.emplace_back();
            for (auto& m : mixture.back()) {
                mpfr_init2(m, 128);
                mpfr_set_zero(m, 1);
            }
        }
        for (std::size_t h = 0; h < series.size(); ++h) {
            mpfr_mul_d(term, t, series[h].re, MPFR_RNDN);
            mpfr_add(mixture[h][0], mixture[h][0], term, MPFR_RNDN);
            mpfr_mul_d(term, t, series[h].im, MPFR_RNDN);
            mpfr_add(mixture[h][1], mixture[h][1], term, MPFR_RNDN);
        }
    }
    // phase(time) = p0 + modulation / 6.283185307179586 + time x increment
    mpfr_set_d(phase, note.modulation, MPFR_RNDN);
    mpfr_div_d(phase, phase, pr::trajectory_two_pi, MPFR_RNDN);
    mpfr_add_d(phase, phase, note.phase, MPFR_RNDN);
    static constexpr int binomial7[8] = {1, 7, 21, 35, 35, 21, 7, 1};
    for (std::size_t j = 0; j < 32; ++j) {
        std::array<mpfr_t, 8> lane;
        for (auto& l : lane) {
            mpfr_init2(l, 128);
            mpfr_set_zero(l, 1);
        }
        for (std::size_t i = 0; i < 16; ++i) {
            const auto node = dsp_core::gauss16_node(i, 0.0, 1.0);
            const double tau = 0.5 * (node->node.lower + node->node.upper);
            const double weight = 0.5 * (node->weight.lower + node->weight.upper);
            mpfr_set_d(x, tau, MPFR_RNDN);
            mpfr_add_ui(x, x, j, MPFR_RNDN);
            mpfr_div_ui(x, x, 32, MPFR_RNDN);
            mpfr_mul_d(x, x, note.increment, MPFR_RNDN);
            mpfr_add(x, x, phase, MPFR_RNDN);
            mpfr_const_pi(t, MPFR_RNDN);
            mpfr_mul_ui(t, t, 2, MPFR_RNDN);
            mpfr_mul(t, t, x, MPFR_RNDN);
            mpfr_sin_cos(s, c, t, MPFR_RNDN);
            mpfr_set_zero(v, 1);
            mpfr_set(re, c, MPFR_RNDN);  // e^{2 pi i h x}, h = 1
            mpfr_set(im, s, MPFR_RNDN);
            for (std::size_t h = 0; h < mixture.size(); ++h) {
                mpfr_mul(term, re, mixture[h][0], MPFR_RNDN);
                mpfr_add(v, v, term, MPFR_RNDN);
                mpfr_mul(term, im, mixture[h][1], MPFR_RNDN);
                mpfr_sub(v, v, term, MPFR_RNDN);
                synth_core::mpfr_test::mpfr_turn(re, im, c, s, pr_re, pr_im);
            }
            mpfr_mul_d(v, v, weight, MPFR_RNDN);
            for (std::size_t k = 0; k < 8; ++k) {
                mpfr_set_ui(acc, binomial7[k], MPFR_RNDN);
                for (std::size_t e = 0; e < 7; ++e) {
                    mpfr_mul_d(acc, acc, e < k ? tau : 1.0 - tau, MPFR_RNDN);
                }
                mpfr_mul(acc, acc, v, MPFR_RNDN);
                mpfr_add(lane[k], lane[k], acc, MPFR_RNDN);
            }
        }
        for (std::size_t k = 0; k < 8; ++k) {
            out.lanes[j][k] = mpfr_get_d(lane[k], MPFR_RNDN);
            mpfr_clear(lane[k]);
        }
    }
    for (auto& m : mixture) {
        mpfr_clears(m[0], m[1], static_cast<mpfr_ptr>(nullptr));
    }
    mpfr_clears(phase, x, s, c, re, im, t, v, term, acc, pr_re, pr_im, static_cast<mpfr_ptr>(nullptr));
    return out;
}

TEST(AffinePass, HeldNotesContainTheExactMoments) {
    struct Bank {
        const char* name;
        BankShape shape;
    };
    const std::vector<wt::testing::HarmonicList> morph = morph_frames();
    const Bank banks[] = {
        {"1 level of 1 frame", bank_shape(single_frame, {3}, {64})},
        {"3 levels of 4 frames", bank_shape(morph, {4, 2, 1}, {64, 32, 16})},
    };
    for (const Bank& bank_case : banks) {
        SCOPED_TRACE(bank_case.name);
        const auto [bank, series_bank] = affine_bank_pair(bank_case.shape);
        const auto plan = affine_plan(bank);
        const auto series_plan = affine_plan(series_bank);
        // Crossfade between the first two levels, and a frequency of the
        // first level alone.
        const auto& row = plan.rows()[0];
        const double crossfade = plan.rows().size() > 1 ? row.range_start + 0.375 * row.range_width : 440.0;
        const HeldNote notes[] = {
            {0.3, 0.02, 0.0, 0.5, 0.0, 440.0},
            {-2.75, -0.0375, 0.0, 1.0, 0.4, crossfade},
            {17.125, 0.3, M_PI, -0.75, 0.7, 440.0},
            {0.0, 0.0, -1.3, 0.25, 1.0, crossfade},
            {1.0e3 + 0.1, 0.0137, 0.25, 0.9, 0.55, -crossfade},
            {0.5, -0.21, 2.0, 0.6, 0.125, 1000.0},
            {0.875, 1.5, 0.0, 0.3, 0.33, crossfade},
            {3.25, 0.0625, 0.5, 1.0, 0.9, 440.0},
            {0.6, -2.5, 0.0, 0.8, 0.2, 440.0},
        };
        std::uint64_t most_components = 0;
        for (const HeldNote& note : notes) {
            SCOPED_TRACE(testing::Message() << "phase " << note.phase << " increment " << note.increment);
            const auto classification = wt::classify_mixture(
                plan, true, true, Enclosure::point(note.position), Enclosure::point(note.frequency),
                Enclosure::point(note.frequency), note.position, note.frequency);
            ASSERT_TRUE(classification);
            most_components = std::max(most_components, classification->count);
            const ExactLanes exact = exact_lanes(*bank, *classification, note);
            struct Route {
                const char* name;
                const wt::WavetableMixturePlan* plan;
                bool reader;
            };
            for (const Route& route : {Route{"reader", &plan, true}, Route{"series", &series_plan, false}}) {
                SCOPED_TRACE(route.name);
                AffineRun r;
                const auto out = r.run(*route.plan, affine_settings(), held_trajectory(note));
                ASSERT_TRUE(out.is_done()) << (out.is_failed() ? pr::debug_string(out.error()) : "declined")
                                           << " " << pr::debug_string(r.work);
                EXPECT_EQ(r.work.reader_affine_admitted_intervals, route.reader ? 32u : 0u);
                for (std::size_t j = 0; j < 32; ++j) {
                    const pr::SlotMoments& slot = out.value().slots[j];
                    for (std::size_t k = 0; k < 8; ++k) {
                        const double e = exact.lanes[j][k];
                        const double slack = 1e-14 * (std::fabs(e) + 1e-3);
                        EXPECT_LE(slot.moments[k].lower, e + slack) << j << " " << k;
                        EXPECT_GE(slot.moments[k].upper, e - slack) << j << " " << k;
                        EXPECT_LE(slot.radii[k], affine_tolerance);
                    }
                }
            }
        }
        EXPECT_EQ(most_components, bank->frame_count() == 1 ? 1u : 4u);
    }
}

TEST(AffinePass, NoAllocationIn100Intervals) {
    const auto [bank, series_bank] = affine_bank_pair(bank_shape(single_frame, {3}, {64}));
    const auto plan = affine_plan(bank);
    const auto series_plan = affine_plan(series_bank);
    const auto settings = affine_settings();
    std::vector<pr::CardinalPolynomial> trajectories;
    std::vector<pr::MixtureControls> controls;
    for (int i = 0; i < 100; ++i) {
        HeldNote note{0.01 * i, 0.001 * (i - 50), 0.0, 0.5, 0.01 * i, 440.0};
        trajectories.push_back(held_trajectory(note));
        controls.push_back(*pr::mixture_step(*pr::cardinal_bounds(trajectories.back())));
    }
    int done = 0;
    const test_support::AllocationScope scope;
    for (int i = 0; i < 100; ++i) {
        pr::ChannelValueCells cells{};
        pr::PhaseMixtureWork work;
        const pr::AffineContext context{i % 2 == 0 ? &plan : &series_plan, &controls[i], &cells, &settings};
        done += pr::integrate_affine_interval(context, trajectories[i], 0, 32, work).is_done() ? 1 : 0;
    }
    EXPECT_EQ(scope.counts().allocations, 0u);
    EXPECT_EQ(done, 100);
}

}  // namespace
