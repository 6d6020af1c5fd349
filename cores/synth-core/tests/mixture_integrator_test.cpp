// The mixture integrator over whole output intervals: the entry's checks,
// the slot driver with its panel stack, stable panel completion and the
// boundary ledger, and the proof that matters: on builder banks every
// slot's eight moments contain the moments of the exact trajectory
// interpolant over the bank's series, computed in MPFR.
#include <gtest/gtest.h>
#include <mpfr.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/exact_road.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/integration/mixture/completion/candidates/completion.hpp"
#include "synth/phase_reconstruction/integration/mixture/integrator/integrator.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/admission.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/driver.hpp"
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"
#include "dsp_core/gauss16.hpp"
#include "test_support/allocation_counter.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
using dsp_core::Enclosure;

// Used as bad input and, in the admission test, as a limit that no comparison can exceed.
constexpr double mix_inf = std::numeric_limits<double>::infinity();
constexpr double mix_nan = std::numeric_limits<double>::quiet_NaN();
// Node spacing is one sample at this rate, so a frequency divided by it is the phase step in
// turns, for example 300 / 48000 = 0.00625.
constexpr double output_rate = 48000.0;
// The plans run at 16 kHz: the first level's crossfade spans 450..900 Hz,
// the second level's 900..1800 Hz (limits 8, 4 and 2 harmonics).
constexpr double plan_rate = 16000.0;

// Tests override settings by position, so the parameter order matters: moment20_settings(3.75e-7,
// 0.25, 0) means a panel budget of zero. The default tolerance is also the radius limit that
// expect_contains_references checks against.
pr::MixtureIntegrator moment20_settings(double tolerance = 3.75e-7, double share = 0.25,
                                        std::uint32_t panel_budget = 16384, std::uint32_t component_budget = 81920,
                                        std::uint32_t boundary_budget = 64, std::uint8_t max_depth = 32) {
    // The result of make is dereferenced directly. The tests with a zero or NaN tolerance, or a
    // share of 0 or 1, therefore count on make accepting those values, and expect the failure from
    // the integration itself.
    return *pr::MixtureIntegrator::make(tolerance, share, panel_budget, component_budget, boundary_budget, max_depth,
                                        dsp_core::simd_has_avx2());
}

// ------------------------------------------------------------------ banks

const std::vector<wt::testing::HarmonicList> four_frames = {
    {{0.125, 0.0625}, {0.0, -0.0625}, {0.03125, 0.0}, {0.0, 0.015625}, {0.0078125, 0.0}, {0.0, 0.00390625},
     {0.001953125, 0.0}, {0.0, 0.0009765625}},
    {{0.0, 0.1875}, {0.046875, 0.0}, {0.0, 0.0234375}, {0.01171875, 0.0}, {0.0, 0.005859375}, {0.0029296875, 0.0},
     {0.0, 0.00146484375}, {0.000732421875, 0.0}},
    {{0.1875, 0.0}, {0.0, 0.09375}, {-0.03125, 0.0}, {0.0, 0.0078125}, {0.00390625, 0.0}, {0.0, -0.001953125},
     {0.0009765625, 0.0}, {0.0, 0.00048828125}},
    {{-0.125, 0.125}, {0.0625, 0.0}, {0.0, 0.03125}, {-0.015625, 0.0}, {0.0, 0.0078125}, {0.00390625, 0.0},
     {0.0, 0.001953125}, {0.0009765625, 0.0}},
};

// One frame and one level leave nothing to blend: the position and the frequency change no mixture
// weight here.
wt::testing::BankRecipe one_frame_recipe() {
    wt::testing::BankRecipe recipe;
    recipe.frames = {four_frames[0]};
    recipe.harmonics = {8};
    recipe.lengths = {256};
    return recipe;
}

// Four frames put the frame boundaries at positions 1/3 and 2/3, which is what morph relies on for
// its kinks. The three levels give the two crossfades described at plan_rate.
wt::testing::BankRecipe crossfade_recipe() {
    wt::testing::BankRecipe recipe;
    recipe.frames = four_frames;
    recipe.harmonics = {8, 4, 2};
    recipe.lengths = {256, 256, 256};
    return recipe;
}

// The same frames and levels on 64-sample tables, for the checks that
// read counts only (a cheaper bank to build).
wt::testing::BankRecipe short_crossfade_recipe() {
    auto recipe = crossfade_recipe();
    recipe.lengths = {64, 64, 64};
    return recipe;
}

// The recipe's bank with its parts changed first.
std::shared_ptr<const wt::WavetableBank> changed_bank(const wt::testing::BankRecipe& recipe,
                                                      const std::function<void(wt::testing::BankParts&)>& change) {
    // The change runs on loose parts because the finished bank is const. Whatever a test writes
    // here must still be accepted by create, including infinite and NaN bounds, so that the
    // integrator is the one that meets it.
    auto parts = wt::testing::build_test_bank_parts(recipe);
    change(parts);
    auto bank =
        wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains), std::move(parts.reconstruction));
    EXPECT_TRUE(bank.has_value());
    return *bank;
}

// Keeps the recipe beside the bank because the exact reference is computed from the recipe. A
// fixture whose bank was changed can still be compared with its recipe as long as the change
// leaves the series themselves alone.
struct BankFixture {
    wt::testing::BankRecipe recipe;
    std::shared_ptr<const wt::WavetableBank> bank;
    // Must stay declared after recipe and bank: members are initialised in declaration order, and
    // make_plan reads both of them.
    wt::WavetableMixturePlan plan;

    // The parameters r and b have been moved from by the time the plan is made, so the call passes
    // the members instead.
    BankFixture(wt::testing::BankRecipe r, std::shared_ptr<const wt::WavetableBank> b)
        : recipe(std::move(r)), bank(std::move(b)), plan(make_plan(bank, recipe.harmonics.size())) {}

    // The plan takes as many levels as the recipe lists, three for the crossfade recipe and one
    // for the single frame.
    static wt::WavetableMixturePlan make_plan(const std::shared_ptr<const wt::WavetableBank>& bank,
                                              std::size_t levels) {
        auto plan = wt::WavetableMixturePlan::prepare({bank, plan_rate, levels, 0}, std::nullopt);
        EXPECT_TRUE(plan.has_value());
        return std::move(*plan);
    }
};

// A function-local static, so the bank and its plan are built on first use and then shared by the
// tests. The tables take it by function pointer.
const BankFixture& one_frame_bank() {
    static const BankFixture fixture(one_frame_recipe(), wt::testing::build_test_bank(one_frame_recipe()));
    return fixture;
}
const BankFixture& crossfade_bank() {
    static const BankFixture fixture(crossfade_recipe(), wt::testing::build_test_bank(crossfade_recipe()));
    return fixture;
}
// The cell error of 1e-3 makes every reader-polynomial completion decline.
const BankFixture& coarse_cell_bank() {
    // Only the declared cell error differs from crossfade_bank; frames and levels are the same, so
    // the unchanged recipe still gives the right reference moments. The held-note test recognises
    // this fixture by its address, which works because the static has a single instance.
    static const BankFixture fixture(crossfade_recipe(), changed_bank(crossfade_recipe(), [](auto& parts) {
                                         parts.reconstruction.errors.cell = 1e-3;
                                     }));
    return fixture;
}

// ------------------------------------------------------------ trajectories

// Components at output-sample offset x (nodes at x = -9..10): phase
// (turns), phase modulation (radians), amplitude, position, frequency (Hz).
using TrajectoryLaw = std::function<std::array<double, 5>(double)>;

// A sampled trajectory together with what the reference needs to know about it. The interval under
// test is x in [0, 1], between nodes 9 and 10, so a kink time is the same number as a sample
// offset.
struct TrajectoryCase {
    pr::CardinalPolynomial polynomial{};
    std::vector<double> kinks;  // times in (0, 1) where the mixture weights bend
};

// Samples a law at the 20 nodes. The flag linear is a promise by the caller: nothing here compares
// the samples with the increment, so a law that is not affine must leave it false.
pr::CardinalPolynomial sampled(const TrajectoryLaw& law, bool linear = false, double increment = 0.0) {
    pr::CardinalPolynomial p;
    p.linear = linear;
    p.increment = increment;
    // Node j stands at x = j - 9, and the components of one node lie side by side. The amplitude
    // at node 7, x = -2, is thus at index 7 * 5 + 2 = 37, the entry which the non-finite sample
    // test overwrites.
    for (std::size_t j = 0; j < pr::trajectory_node_count; ++j) {
        const auto v = law(static_cast<double>(j) - 9.0);
        for (std::size_t k = 0; k < pr::trajectory_component_count; ++k) {
            p.samples[j * pr::trajectory_component_count + k] = v[k];
        }
    }
    return p;
}

// A held note: the phase moves at f / 48000 turns per sample, nothing else
// moves.
pr::CardinalPolynomial held_note(double phase0, double frequency, double amplitude, double position) {
    // The same increment goes into the sampled phase and into the polynomial's own field, so the
    // two descriptions of the movement agree.
    const double increment = frequency / output_rate;
    return sampled(
        [=](double x) {
            return std::array<double, 5>{phase0 + increment * x, 0.0, amplitude, position, frequency};
        },
        true, increment);
}

// Containment of the exact value with a margin for the quadrature's and the
// reference's own rounding.
bool contains_exact(Enclosure e, double exact) {
    // The slack is relative with a small floor: about 2.5e-16 for an exact value of 0.25, and
    // 1e-21 for an exact zero. It stays many orders below the 3.75e-7 radius limit, so it cannot
    // hide a real miss.
    const double slack = 1e-15 * (std::fabs(exact) + 1e-6);
    // A NaN in either end or in the exact value makes a comparison false, so it counts as a miss.
    return e.lower <= exact + slack && exact - slack <= e.upper;
}

// Checks 32 slots of eight moments in two ways. Containment alone could be met by a uselessly wide
// enclosure, so the radius is held to 3.75e-7 as well; the helper therefore suits results made
// with the default tolerance or a tighter one.
void expect_contains_references(const BankFixture& bank, const TrajectoryCase& c, const pr::IntervalMoments& m) {
    // The reference takes the recipe and the plan, not the bank's stored bounds, so changing an
    // error bound in a bank does not move it.
    pr::testing::ExactInterval exact(bank.recipe, bank.plan, c.polynomial, c.kinks);
    const auto reference = exact.moments();
    for (std::size_t slot = 0; slot < 32; ++slot) {
        for (std::size_t k = 0; k < 8; ++k) {
            const Enclosure e = m.slots[slot].moments[k];
            EXPECT_TRUE(contains_exact(e, reference[slot][k]))
                << "slot " << slot << " lane " << k << ": [" << e.lower << ", " << e.upper << "] misses "
                << reference[slot][k];
            EXPECT_LE(m.slots[slot].radii[k], 3.75e-7) << "slot " << slot << " lane " << k;
        }
    }
}

// The entry clears work before it starts, as the entry tests verify, so after this call the
// counters belong to this one interval.
std::expected<pr::IntervalMoments, pr::PhaseMixtureIntegrationError> integrate(
    const pr::MixtureIntegrator& settings, const pr::CardinalPolynomial& trajectory, const BankFixture& bank,
    pr::PhaseMixtureWork& work) {
    return pr::MixtureIntegrator::integrate_interval(settings, trajectory, bank.plan, work);
}

// ---------------------------------------------------------- containment

struct HeldCase {
    const char* name;
    // A function pointer keeps the table cheap to fill: the bank is built when the case runs, not
    // when the table is set up.
    const BankFixture& (*bank)();
    double phase0;
    double frequency;
    double amplitude;
    double position;
};

// Runs each held note twice, first on the affine pass and then just off it, so that the two ways
// through the integrator are checked against the reference and against each other.
TEST(MixtureIntegrator, HeldNotesContainTheExactMoments) {
    const HeldCase cases[] = {
        {"one frame 300 Hz", one_frame_bank, 0.125, 300.0, 0.5, 0.5},
        {"one frame 700 Hz", one_frame_bank, 0.8, 700.0, 0.75, 0.25},
        {"one frame 1000 Hz", one_frame_bank, 3.3, 1000.0, 0.25, 0.0},
        {"crossfade, position 0.5, 300 Hz", crossfade_bank, 0.0, 300.0, 0.5, 0.5},
        {"crossfade, position 0.25, blend 600 Hz", crossfade_bank, 0.4, 600.0, 0.5, 0.25},
        {"crossfade, position 0.8, 1200 Hz", crossfade_bank, 0.9, 1200.0, 0.6, 0.8},
        {"crossfade, position 0.3, 2000 Hz", crossfade_bank, 0.2, 2000.0, 0.4, 0.3},
        {"crossfade, position 0.9, 450 Hz", crossfade_bank, 0.7, 450.0, 0.5, 0.9},
        {"series, position 0.5, 300 Hz", coarse_cell_bank, 0.0, 300.0, 0.5, 0.5},
        {"series, position 0.25, blend 600 Hz", coarse_cell_bank, 0.4, 600.0, 0.5, 0.25},
        {"series, position 0.8, 1200 Hz", coarse_cell_bank, 0.9, 1200.0, 0.6, 0.8},
        {"series, position 0.6, 1700 Hz", coarse_cell_bank, 0.55, 1700.0, 0.3, 0.6},
        {"series, position 0.1, 800 Hz", coarse_cell_bank, 5.25, 800.0, 0.8, 0.1},
        {"series, position 0.45, 250 Hz", coarse_cell_bank, 0.01, 250.0, 0.5, 0.45},
        {"series, position 0.7, 1000 Hz", coarse_cell_bank, 0.3, 1000.0, 0.5, 0.7},
        {"series, position 0.95, 2400 Hz", coarse_cell_bank, 0.66, 2400.0, 0.2, 0.95},
    };
    const auto settings = moment20_settings();
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BankFixture& bank = c.bank();
        // The position and the frequency stand still, so no mixture weight bends inside the
        // interval and the list of kinks stays empty.
        TrajectoryCase trajectory{held_note(c.phase0, c.frequency, c.amplitude, c.position), {}};
        pr::PhaseMixtureWork work;
        const auto result = integrate(settings, trajectory.polynomial, bank, work);
        ASSERT_TRUE(result.has_value()) << pr::debug_string(result.error());
        expect_contains_references(bank, trajectory, *result);
        // A held note is one affine sweep of the whole interval.
        EXPECT_EQ(work.affine_attempts, 1u);
        // One attempt covers the whole interval but is counted per slot: 32 admitted intervals and
        // 32 candidate panels, one for each slot.
        EXPECT_EQ(work.affine_admitted_intervals, 32u) << pr::debug_string(work);
        EXPECT_EQ(work.candidate_panels, 32u);
        // A one-ulp change of one position node takes the interval off the
        // affine pass; both results hold the same exact moments.
        TrajectoryCase moved = trajectory;
        // Index 3 is the position at node 0, x = -9. It lies outside the interval but still takes
        // part in the 20-node polynomial.
        double& node = moved.polynomial.samples[3];
        // Stepping towards 2.0 moves up for every position in the table, including 0.0, which
        // becomes the smallest subnormal. The note keeps its linear flag, so the refusal has to
        // come from the samples.
        node = std::nextafter(node, 2.0);
        pr::PhaseMixtureWork moved_work;
        const auto general = integrate(settings, moved.polynomial, bank, moved_work);
        ASSERT_TRUE(general.has_value()) << pr::debug_string(general.error());
        expect_contains_references(bank, moved, *general);
        EXPECT_EQ(moved_work.affine_admitted_intervals, 0u);
        const bool series_route = &bank == &coarse_cell_bank();
        // Shows which way the stable panels were completed. With the coarse cells the reader
        // polynomial must admit none, and the anchor or Taylor completions must have run; on the
        // other banks at least one panel must go through the reader.
        if (series_route) {
            EXPECT_EQ(moved_work.reader_polynomial_admitted_panels, 0u);
            EXPECT_GT(moved_work.derivative_anchor_completion_attempts + moved_work.taylor_completion_attempts, 0u);
        } else {
            EXPECT_GT(moved_work.reader_polynomial_admitted_panels, 0u) << pr::debug_string(moved_work);
        }
        // Two enclosures of the same number must overlap. This compares the two routes directly,
        // without the slack that the comparison with the reference allows.
        for (std::size_t slot = 0; slot < 32; ++slot) {
            for (std::size_t k = 0; k < 8; ++k) {
                const Enclosure a = result->slots[slot].moments[k];
                const Enclosure b = general->slots[slot].moments[k];
                EXPECT_TRUE(a.lower <= b.upper && b.lower <= a.upper) << "slot " << slot << " lane " << k;
            }
        }
    }
}

// Unlike HeldCase this stores the finished trajectory, because the helpers below also work out the
// kinks.
struct MovingCase {
    const char* name;
    const BankFixture& (*bank)();
    TrajectoryCase trajectory;
};

// A glide: the frequency moves by `rate` Hz per sample, the phase follows.
TrajectoryCase glide(double phase0, double f9, double rate, double amplitude, double position) {
    // The phase is the integral of the frequency: its derivative is (f9 + rate * x) / 48000. With
    // f9 = 520 and rate = 250 the frequency goes from 520 to 770 Hz over the interval and the
    // phase advances by 645 / 48000 = 0.0134375 turns. No kinks are listed, so a case on a
    // crossfaded bank has to stay within one crossfade span; 520..770 stays inside 450..900.
    return {sampled([=](double x) {
                const double phase = phase0 + (f9 * x + 0.5 * rate * x * x) / output_rate;
                return std::array<double, 5>{phase, 0.0, amplitude, position, f9 + rate * x};
            }),
            {}};
}

// A morph sweep: the position moves by `rate` per sample through frame
// boundaries (kinks of the frame weights at multiples of 1/3).
TrajectoryCase morph(double phase0, double frequency, double p9, double rate) {
    // The frequency is constant, but the position is not, so the trajectory is left unflagged as
    // linear.
    const double increment = frequency / output_rate;
    TrajectoryCase c{sampled([=](double x) {
                         return std::array<double, 5>{phase0 + increment * x, 0.0, 0.5, p9 + rate * x, frequency};
                     }),
                     {}};
    // The boundaries k = 1 and 2 belong to a bank of four frames; another frame count needs other
    // multiples. The rate must not be zero.
    for (int k = 1; k < 3; ++k) {
        // Solves p9 + rate * tau = k / 3. For p9 = 0.32 and rate = 0.03, k = 1 gives 0.444 and is
        // kept, while k = 2 gives 11.6 and is dropped. A falling sweep works too: 0.68 at -0.05
        // meets 2/3 at 0.267.
        const double tau = (k / 3.0 - p9) / rate;
        if (tau > 0.0 && tau < 1.0) {
            c.kinks.push_back(tau);
        }
    }
    return c;
}

// Vibrato of `depth` Hz with a period of `period` samples, a phase
// modulation of `modulation` radians and a slow amplitude ramp.
TrajectoryCase vibrato(double phase0, double f0, double depth, double period, double modulation,
                       double position) {
    // The angular frequency is in radians per sample, since x counts samples.
    const double w = 2.0 * M_PI / period;
    return {sampled([=](double x) {
                // The integral of depth * sin(w * x) is -depth / w * cos(w * x), so the phase
                // agrees with the frequency returned below. At x = 0 the cosine term leaves a
                // constant offset of -depth / w / 48000 turns on top of phase0, about -0.0008 for
                // a depth of 20 Hz and a period of 12 samples.
                const double phase = phase0 + (f0 * x - depth / w * std::cos(w * x)) / output_rate;
                return std::array<double, 5>{phase, modulation * std::sin(0.7 * x), 0.5 + 0.01 * x, position,
                                             f0 + depth * std::sin(w * x)};
            }),
            {}};
}

// The cases on crossfaded banks keep the frequency within one crossfade span or beyond the last
// one, because the reference is told about frame kinks but not about level kinks. A new case
// should respect that or list its extra kinks.
TEST(MixtureIntegrator, MovingNotesContainTheExactMoments) {
    const MovingCase cases[] = {
        {"glide 520 Hz up 250 per sample", crossfade_bank, glide(0.1, 520.0, 250.0, 0.5, 0.5)},
        {"glide 880 Hz down 300", crossfade_bank, glide(0.7, 880.0, -300.0, 0.5, 0.25)},
        {"glide 1000 Hz up 600", crossfade_bank, glide(0.3, 1000.0, 600.0, 0.4, 0.8)},
        {"glide 600 Hz up 100, one frame", one_frame_bank, glide(0.0, 600.0, 100.0, 0.5, 0.0)},
        {"glide series 500 Hz up 300", coarse_cell_bank, glide(0.2, 500.0, 300.0, 0.5, 0.6)},
        {"glide series 1700 Hz down 700", coarse_cell_bank, glide(0.9, 1700.0, -700.0, 0.3, 0.4)},
        {"morph up through 1/3", crossfade_bank, morph(0.2, 400.0, 0.32, 0.03)},
        {"morph down through 2/3", crossfade_bank, morph(0.6, 1200.0, 0.68, -0.05)},
        {"morph up from 0.6 at blend 700 Hz", crossfade_bank, morph(0.45, 700.0, 0.6, 0.1)},
        {"morph series through 1/3", coarse_cell_bank, morph(0.2, 400.0, 0.3, 0.05)},
        {"morph series inside a frame", coarse_cell_bank, morph(0.33, 2000.0, 0.4, 0.2)},
        {"vibrato one frame", one_frame_bank, vibrato(0.0, 500.0, 20.0, 12.0, 0.0, 0.0)},
        {"vibrato with modulation", one_frame_bank, vibrato(0.4, 300.0, 10.0, 16.0, 0.3, 0.0)},
        {"vibrato crossfade", crossfade_bank, vibrato(0.25, 1200.0, 50.0, 10.0, 0.0, 0.5)},
        {"vibrato crossfade with modulation", crossfade_bank, vibrato(0.8, 650.0, 30.0, 14.0, 0.5, 0.2)},
        {"vibrato series", coarse_cell_bank, vibrato(0.1, 1300.0, 60.0, 9.0, 0.2, 0.7)},
    };
    const auto settings = moment20_settings();
    for (const MovingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BankFixture& bank = c.bank();
        pr::PhaseMixtureWork work;
        const auto result = integrate(settings, c.trajectory.polynomial, bank, work);
        ASSERT_TRUE(result.has_value()) << pr::debug_string(result.error());
        expect_contains_references(bank, c.trajectory, *result);
        // The panel count is kept in three places: per slot, in the result and in the work
        // counters. The sum over the slots has to match both totals.
        std::uint64_t panels = 0;
        for (const auto& slot : result->slots) {
            panels += slot.panels;
        }
        EXPECT_EQ(panels, result->candidate_panels);
        EXPECT_EQ(result->candidate_panels, work.candidate_panels);
    }
}

// ------------------------------------------------------------------ entry

wt::testing::BankRecipe silent_recipe(std::size_t frames) {
    // A single harmonic with zero coefficients makes every frame exact silence. One frame serves
    // the bound checks; four frames serve the completion test, where a blend of two silent frames
    // is needed.
    wt::testing::BankRecipe recipe;
    recipe.frames.assign(frames, wt::testing::HarmonicList{{0.0, 0.0}});
    recipe.harmonics = {1};
    recipe.lengths = {8};
    return recipe;
}

// A silent frame whose bound 3 is replaced (sound for -0.0 only).
std::shared_ptr<const BankFixture> silent_bank_with_bound(double bound) {
    // Only one bound changes; the coefficients stay zero. The bank is expected to be created
    // whatever the value, which leaves the judgement to the integrator's entry.
    auto bank = changed_bank(silent_recipe(1), [bound](auto& parts) {
        parts.reconstruction.levels[0].series[0].bounds[3] = bound;
    });
    return std::make_shared<const BankFixture>(silent_recipe(1), bank);
}

// A failure found before the slots are worked on is reported for interval 0 over the full range 0
// to 1. A failed ASSERT leaves only this helper, so checks that follow in the caller still run.
void expect_whole_interval_failure(const std::expected<pr::IntervalMoments, pr::PhaseMixtureIntegrationError>& r,
                                   pr::PhaseMixtureFailure failure) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().failure, failure) << pr::debug_string(r.error());
    EXPECT_EQ(r.error().interval_index, 0u);
    EXPECT_EQ(r.error().begin, 0.0);
    EXPECT_EQ(r.error().end, 1.0);
}

// Covers what the entry decides before or around the slot work: refused input, reset counters,
// settings without usable tolerance and an empty panel budget.
TEST(MixtureIntegratorEntry, Cases) {
    const auto glide_case = glide(0.1, 520.0, 250.0, 0.5, 0.5);
    const pr::CardinalPolynomial held = held_note(0.25, 300.0, 0.5, 0.5);
    {
        SCOPED_TRACE("a non-finite sample");
        for (const double bad : {mix_nan, mix_inf}) {
            pr::CardinalPolynomial p = held;
            // Node 7 lies outside the interval, at x = -2, so this shows that the check covers
            // samples beyond the two surrounding nodes.
            p.samples[7 * 5 + 2] = bad;
            pr::PhaseMixtureWork work;
            // A leftover count, so that the comparison with an empty work record below proves the
            // counters are cleared even when the trajectory is refused.
            work.candidate_panels = 9;
            const auto r = integrate(moment20_settings(), p, crossfade_bank(), work);
            expect_whole_interval_failure(r, pr::PhaseMixtureFailure::InvalidTrajectory);
            EXPECT_EQ(r.error().work, pr::PhaseMixtureWork{});
            EXPECT_EQ(work, pr::PhaseMixtureWork{});
            const std::string text = pr::debug_string(r.error());
            // Calling rfind with position 0 can match at the start alone, so this is a prefix
            // test. Together with the ending below it pins the order of the printed fields without
            // spelling out every counter.
            EXPECT_EQ(text.rfind("PhaseMixtureIntegrationError { failure: InvalidTrajectory, interval_index: 0, "
                                 "begin: 0, end: 1, work: PhaseMixtureWork { candidate_panels: 0, stable_panels: 0, ",
                                 0),
                      0u)
                << text;
            EXPECT_TRUE(text.ends_with("reader_moment_cells: 0, reader_moment_fallbacks: 0 } }")) << text;
        }
    }
    {
        SCOPED_TRACE("linear with a non-finite increment");
        pr::CardinalPolynomial p = held;
        // The samples are still those of the valid held note, so the increment is the one thing
        // that can cause the refusal.
        p.increment = mix_inf;
        pr::PhaseMixtureWork work;
        expect_whole_interval_failure(integrate(moment20_settings(), p, crossfade_bank(), work),
                                      pr::PhaseMixtureFailure::InvalidTrajectory);
    }
    {
        SCOPED_TRACE("the first frame's bounds");
        // Negative zero is the one acceptable value here. A tiny negative number, infinity and NaN
        // must each be refused.
        for (const double bound : {-0.0, -1e-300, mix_inf, mix_nan}) {
            SCOPED_TRACE(bound);
            const auto bank = silent_bank_with_bound(bound);
            pr::PhaseMixtureWork work;
            const auto r = integrate(moment20_settings(), glide_case.polynomial, *bank, work);
            // Since -0.0 == 0.0 holds and a comparison with NaN does not, this picks out exactly
            // the acceptable bound.
            if (bound == 0.0) {
                ASSERT_TRUE(r.has_value()) << pr::debug_string(r.error());
                // Silent components are counted and then skipped: none of them may reach a
                // component solve.
                EXPECT_GT(work.zero_components, 0u);
                EXPECT_EQ(work.component_attempts, 0u);
            } else {
                expect_whole_interval_failure(r, pr::PhaseMixtureFailure::InvalidTrajectory);
                EXPECT_EQ(r.error().work, pr::PhaseMixtureWork{});
            }
        }
    }
    {
        SCOPED_TRACE("work starts from zero");
        pr::PhaseMixtureWork fresh;
        const auto a = integrate(moment20_settings(), glide_case.polynomial, crossfade_bank(), fresh);
        ASSERT_TRUE(a.has_value());
        pr::PhaseMixtureWork used = fresh;
        // Alters counters of a finished run, so the second call starts from plausible but wrong
        // values. Equal work and equal results then show that no earlier count leaks into the new
        // interval.
        used.candidate_panels += 5;
        used.zero_components = 77;
        const auto b = integrate(moment20_settings(), glide_case.polynomial, crossfade_bank(), used);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(used, fresh);
        EXPECT_EQ(*a, *b);
    }
    {
        SCOPED_TRACE("tolerances that leave nothing");
        // A zero tolerance and both extremes of the share must fail in the same way.
        const std::array<std::array<double, 2>, 3> settings = {{{0.0, 0.25}, {3.75e-7, 0.0}, {3.75e-7, 1.0}}};
        for (const auto& [tolerance, share] : settings) {
            pr::PhaseMixtureWork work;
            // The held note would qualify for the affine pass, so a panel count of zero shows that
            // the settings are rejected before that pass takes any panels.
            const auto r = integrate(moment20_settings(tolerance, share), held, crossfade_bank(), work);
            expect_whole_interval_failure(r, pr::PhaseMixtureFailure::AccuracyNotMet);
            EXPECT_EQ(work.candidate_panels, 0u);
        }
    }
    {
        SCOPED_TRACE("no panel budget off the affine pass");
        pr::PhaseMixtureWork work;
        // The glide is used because it is not linear and has to go through the panel budget. The
        // refused panel is not counted, hence a count of zero in the error.
        const auto r = integrate(moment20_settings(3.75e-7, 0.25, 0), glide_case.polynomial, crossfade_bank(), work);
        expect_whole_interval_failure(r, pr::PhaseMixtureFailure::WorkBudgetExceeded);
        EXPECT_EQ(r.error().work.candidate_panels, 0u);
    }
}

// The controls of a trajectory as the entry builds them.
pr::MixtureControls controls_of(const pr::CardinalPolynomial& p) {
    // The order is fixed: mixture_step works on the bounds that cardinal_bounds derives from the
    // samples. Trajectories passed in here must be valid, since both results are dereferenced.
    const auto bounds = pr::cardinal_bounds(p);
    EXPECT_TRUE(bounds.has_value());
    const auto controls = pr::mixture_step(*bounds);
    EXPECT_TRUE(controls.has_value());
    return *controls;
}

// Calls the slot stage directly, because the entry would clear the count of panels already spent.
TEST(MixtureIntegratorEntry, PanelsSpentBeforeTheSlotsAreSharedOut) {
    const auto c = glide(0.1, 520.0, 250.0, 0.5, 0.5);
    const auto controls = controls_of(c.polynomial);
    const auto settings = moment20_settings();
    const BankFixture& bank = crossfade_bank();
    const auto& frame = bank.bank->reconstruction().levels[0].series[0];
    std::optional<pr::IntervalMoments> base;
    // Zero has to come first, since the first result becomes the baseline. Integer division gives
    // each slot 0, 0, 1 and 2 extra panels for these four values.
    for (const std::uint32_t spent : {0u, 5u, 32u, 64u}) {
        SCOPED_TRACE(spent);
        pr::PhaseMixtureWork work;
        // Stands for panels used by an earlier stage. They may change the accounting but not the
        // moments.
        work.candidate_panels = spent;
        const pr::IntegrationContext context{&bank.plan, &settings, &c.polynomial, &work};
        const pr::ChannelValueCells values{};
        const auto r = pr::integrate_slots(controls, values, frame, settings.packed_kernels(), context);
        ASSERT_TRUE(r.has_value()) << pr::debug_string(r.error());
        if (!base) {
            base = *r;
        }
        for (std::size_t slot = 0; slot < 32; ++slot) {
            // With 5 spent, 5 / 32 = 0 and no slot shows a change, although the interval's total
            // still rises by 5. The slot counts therefore sum to the total only when the spent
            // panels divide by 32.
            EXPECT_EQ(r->slots[slot].panels, base->slots[slot].panels + spent / 32) << slot;
            EXPECT_EQ(r->slots[slot].moments, base->slots[slot].moments) << slot;
        }
        EXPECT_EQ(r->candidate_panels, base->candidate_panels + spent);
    }
}

// ----------------------------------------------------------------- driver

// One interval's control record and slot state, as the entry builds them.
struct SlotFixture {
    // Holds everything a slot run points at. The record stores the address of shared, so a fixture
    // has to be built in place: a copied record would keep pointing into the object it was copied
    // from.
    pr::MixtureControls controls;
    pr::IntervalControlCaches caches{};
    pr::IntervalMomentCell shared{};
    pr::MixtureControlRecord record{};
    pr::DriverSlotState state{};

    explicit SlotFixture(const pr::CardinalPolynomial& p) : controls(controls_of(p)) {
        // The controls must exist before they are bound, which the constructor's initialiser list
        // ensures.
        record.controls = caches.bind(controls);
        record.shared_cell = &shared;
        record.packed_kernels = dsp_core::simd_has_avx2();
        // Slot 16 of 32 begins at the middle of the interval. If its values cannot be computed,
        // reference_value stays empty, and stable panels are then completed without anchors, as
        // the last completion case shows.
        if (const auto middle = pr::slot_values_ch01(record.controls, 16, 0.0, 0.0, 1.0)) {
            state.reference_value = Enclosure::point((*middle)[0].lower);
        }
    }
};

std::expected<pr::SlotMoments, pr::PhaseMixtureIntegrationError> run_slot(const pr::MixtureIntegrator& settings,
                                                                          const BankFixture& bank,
                                                                          const pr::CardinalPolynomial& p,
                                                                          SlotFixture& fixture, std::uint64_t slot,
                                                                          pr::PhaseMixtureWork& work) {
    // Goes straight to the driver, so work is not cleared: counts set by the caller are charged
    // against the budget. The fixture's state may be changed by the run, which is why the tests
    // take a fresh fixture for each one.
    const pr::SlotDriverInputs inputs{&settings, &bank.plan, &fixture.record, &p};
    return pr::integrate_slot(inputs, slot, work, fixture.state);
}

// The morph through 1/3 crosses a frame boundary at time 0.444, in slot 14.
const TrajectoryCase& crossing_morph() {
    // The reference stays valid for the whole program, so callers may keep pointers or references
    // into it.
    static const TrajectoryCase c = morph(0.2, 400.0, 0.32, 0.03);
    return c;
}
// 0.4444 * 32 = 14.22, so the crossing lies at 0.22 of slot 14. Panel ranges are in the slot's own
// time, so bisection follows it through [0, 0.5], then [0, 0.25], then [0.125, 0.25].
constexpr std::uint64_t crossing_slot = 14;

TEST(MixtureDriver, Cases) {
    const auto& p = crossing_morph().polynomial;
    const BankFixture& bank = crossfade_bank();
    {
        SCOPED_TRACE("settings that leave no tolerance fail before any panel");
        // The first entry has a normal tolerance but a boundary budget of zero, which must count
        // as having no tolerance for boundary panels. The others are a zero tolerance, both
        // extremes of the share and a NaN.
        const pr::MixtureIntegrator settings[] = {
            moment20_settings(3.75e-7, 0.25, 16384, 81920, 0), moment20_settings(0.0),
            moment20_settings(3.75e-7, 0.0), moment20_settings(3.75e-7, 1.0), moment20_settings(mix_nan)};
        for (const auto& s : settings) {
            SlotFixture fixture(p);
            pr::PhaseMixtureWork work;
            const auto r = run_slot(s, bank, p, fixture, 0, work);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().failure, pr::PhaseMixtureFailure::AccuracyNotMet) << pr::debug_string(s);
            EXPECT_EQ(r.error().begin, 0.0);
            EXPECT_EQ(r.error().end, 1.0);
            EXPECT_EQ(work.candidate_panels, 0u);
        }
    }
    {
        SCOPED_TRACE("the budget already reached");
        SlotFixture fixture(p);
        pr::PhaseMixtureWork work;
        // Equal to the budget of 7 used below. The driver must stop before it takes the first
        // panel, so the count is still 7 afterwards.
        work.candidate_panels = 7;
        const auto r = run_slot(moment20_settings(3.75e-7, 0.25, 7), bank, p, fixture, 3, work);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().failure, pr::PhaseMixtureFailure::WorkBudgetExceeded);
        EXPECT_EQ(r.error().interval_index, 3u);
        EXPECT_EQ(r.error().begin, 0.0);
        EXPECT_EQ(r.error().end, 1.0);
        EXPECT_EQ(work.candidate_panels, 7u);
    }
    {
        SCOPED_TRACE("max_depth 0 never bisects; a refusal short of max_depth bisects");
        // With a depth limit of 0 a slot gets one panel, the whole range. Slot 0 is away from the
        // crossing and is accepted on it; the crossing slot needs smaller panels and has to fail.
        const auto flat = moment20_settings(3.75e-7, 0.25, 16384, 81920, 64, 0);
        SlotFixture a(p);
        pr::PhaseMixtureWork work;
        const auto plain = run_slot(flat, bank, p, a, 0, work);
        ASSERT_TRUE(plain.has_value()) << pr::debug_string(plain.error());
        EXPECT_EQ(plain->panels, 1u);
        SlotFixture b(p);
        pr::PhaseMixtureWork crossing_work;
        const auto crossing = run_slot(flat, bank, p, b, crossing_slot, crossing_work);
        ASSERT_FALSE(crossing.has_value());
        // Which of the three is reported depends on why the last panel was refused, and the test
        // does not fix that choice.
        EXPECT_TRUE(crossing.error().failure == pr::PhaseMixtureFailure::DepthLimit ||
                    crossing.error().failure == pr::PhaseMixtureFailure::BoundaryBudgetExceeded ||
                    crossing.error().failure == pr::PhaseMixtureFailure::NonfiniteEnclosure)
            << pr::debug_string(crossing.error());
        EXPECT_EQ(crossing.error().begin, 0.0);
        EXPECT_EQ(crossing.error().end, 1.0);
        // Unlike a panel stopped by the budget, this one was taken and tried before it failed, so
        // it is counted.
        EXPECT_EQ(crossing_work.candidate_panels, 1u);
        SlotFixture c(p);
        pr::PhaseMixtureWork deep_work;
        // The default depth lets the same slot succeed: the smooth parts are split off, and the
        // small panels around the crossing are charged to the boundary ledger.
        const auto deep = run_slot(moment20_settings(), bank, p, c, crossing_slot, deep_work);
        ASSERT_TRUE(deep.has_value()) << pr::debug_string(deep.error());
        EXPECT_GT(deep->panels, 1u);
        EXPECT_GT(deep_work.boundary_admitted_panels, 0u);
        EXPECT_EQ(deep->panels, deep_work.candidate_panels);
    }
    {
        SCOPED_TRACE("depth first, left half first");
        std::vector<pr::CandidatePanel> order;
        // Reads the visiting order from outside the driver. With a budget of n the run stops at
        // the panel after the first n and reports its range, so raising the budget by one lists
        // one more panel: 0 gives [0, 1], 1 gives [0, 0.5]. The run succeeds once the budget
        // equals the number of panels needed.
        for (std::uint32_t budget = 0;; ++budget) {
            // Ends the loop if the slot never succeeds.
            ASSERT_LT(budget, 400u);
            SlotFixture fixture(p);
            pr::PhaseMixtureWork work;
            const auto r = run_slot(moment20_settings(3.75e-7, 0.25, budget), bank, p, fixture, crossing_slot, work);
            if (r.has_value()) {
                EXPECT_EQ(r->panels, budget);
                break;
            }
            ASSERT_EQ(r.error().failure, pr::PhaseMixtureFailure::WorkBudgetExceeded);
            // The error does not give a depth, so 0 is a filler; the checks below compare only the
            // ends.
            order.push_back({r.error().begin, r.error().end, 0});
        }
        ASSERT_GE(order.size(), 3u);
        EXPECT_EQ(order[0].begin, 0.0);
        EXPECT_EQ(order[0].end, 1.0);
        EXPECT_EQ(order[1].begin, 0.0);
        EXPECT_EQ(order[1].end, 0.5);
        // Each panel is the left half of the one before (bisected) or starts
        // where the one before ended (accepted); [0.5, 1] comes once all of
        // [0, 0.5] is done.
        for (std::size_t i = 1; i < order.size(); ++i) {
            const auto& before = order[i - 1];
            // Bisection points are dyadic fractions that doubles hold exactly, so the comparisons
            // with == are sound.
            const double middle = 0.5 * before.end + 0.5 * before.begin;
            const bool left_half = order[i].begin == before.begin && order[i].end == middle;
            EXPECT_TRUE(left_half || order[i].begin == before.end) << i;
        }
        const auto right = std::find_if(order.begin(), order.end(),
                                        [](const auto& x) { return x.begin == 0.5 && x.end == 1.0; });
        ASSERT_NE(right, order.end());
        EXPECT_TRUE(std::all_of(order.begin(), right, [](const auto& x) { return x.begin < 0.5 || x.end == 1.0; }));
    }
    {
        SCOPED_TRACE("the whole slot's weights and lane tolerances");
        const double panel_tolerance = moment20_settings().tolerances().panel;
        // Each degree-7 Bernstein polynomial has the integral 1/8 over [0, 1], and 0.125 is exact
        // in binary, so the enclosure must have no width.
        for (const Enclosure w : pr::bernstein_panel_integrals(0.0, 1.0)) {
            EXPECT_EQ(w, (Enclosure{0.125, 0.125}));
            // A weight of 1/8 earns a lane practically the full panel tolerance. The bound must be
            // rounded down: the product with 1 - 2^-53 and the further step towards zero leave it
            // strictly below the tolerance.
            EXPECT_EQ(pr::scaled_interval_lower_bound(w, panel_tolerance),
                      std::nextafter(panel_tolerance * (1.0 - 0x1p-53), 0.0));
            EXPECT_LT(pr::scaled_interval_lower_bound(w, panel_tolerance), panel_tolerance);
        }
    }
    {
        SCOPED_TRACE("a frequency radius that is not a bound sends every panel to the hull");
        const auto held = held_note(0.25, 300.0, 0.5, 0.5);
        // The first three cannot serve as a radius. Negative zero can, and is here to show that
        // the test does not look at the sign bit alone.
        for (const double radius : {-1e-300, mix_inf, mix_nan, -0.0}) {
            SCOPED_TRACE(radius);
            SlotFixture fixture(held);
            // Changes the record that the driver reads, after the fixture has been built from a
            // valid trajectory.
            fixture.record.controls.value_bounds[2].upper = radius;
            // The budget of 600 keeps a run made of hull panels short. Whether it succeeds does
            // not matter here, so the result is dropped and only the counters are checked.
            pr::PhaseMixtureWork work;
            (void)run_slot(moment20_settings(3.75e-7, 0.25, 600), bank, held, fixture, 5, work);
            EXPECT_GT(work.candidate_panels, 0u);
            if (radius == 0.0) {
                EXPECT_GT(work.stable_panels, 0u);
            } else {
                EXPECT_EQ(work.stable_panels, 0u);
                // With no stable panel possible, every candidate must have been handled as a
                // boundary panel.
                EXPECT_EQ(work.boundary_panels, work.candidate_panels);
            }
        }
    }
    {
        SCOPED_TRACE("a panel of one ulp cannot be bisected");
        // A new stack already holds one panel, which is why the test can assign to top at once.
        pr::PanelStack stack;
        // No double lies between the two ends, so the computed middle falls on one of them. A
        // bisection would give an empty panel and an unchanged one; bisect_top must refuse and
        // leave the stack as it was.
        stack.top() = {0.5, std::nextafter(0.5, 1.0), 7};
        EXPECT_FALSE(pr::bisect_top(stack));
        EXPECT_EQ(stack.size(), 1u);
        EXPECT_EQ(stack.top(), (pr::CandidatePanel{0.5, std::nextafter(0.5, 1.0), 7}));
        stack.top() = {0.25, 0.5, 7};
        EXPECT_TRUE(pr::bisect_top(stack));
        // The left half is on top, one level deeper, so it is the next to be worked on; the right
        // half waits below it.
        EXPECT_EQ(stack.top(), (pr::CandidatePanel{0.25, 0.375, 8}));
    }
}

TEST(MixtureDriverDeathTest, A54thPanelStops) {
    pr::PanelStack stack;
    // Starts at 1 because the new stack already has its first panel: 52 pushes fill it to 53. A
    // bisection replaces one panel by two, so depth-first work to depth d holds at most d + 1
    // panels, 33 for the default max_depth.
    for (std::size_t i = 1; i < pr::panel_stack_capacity; ++i) {
        stack.push({0.0, 1.0, 0});
    }
    EXPECT_EQ(stack.size(), 53u);
    EXPECT_DEATH(stack.push({0.0, 1.0, 0}), "the panel stack holds at most 53 panels");
}

// -------------------------------------------------------------- admission

TEST(BoundaryAdmission, Cases) {
    // Three limits that can be reached separately: 1e-3 in total per lane, 1e-4 for a single panel
    // and three admissions. Each case below hits one limit while the others still have room.
    const auto fresh = [] {
        pr::PartitionPanel ledger;
        ledger.boundary = 1e-3;
        ledger.per_panel = 1e-4;
        ledger.limit = 3;
        return ledger;
    };
    pr::LaneEnclosures small{};
    // A radius of 1e-6 in all lanes is far below both size limits, so three such panels spend
    // about 3e-6 per lane.
    small.fill({-1e-6, 1e-6});
    // Compares all five fields exactly, because a refusal must leave the ledger untouched in every
    // lane.
    const auto same = [](const pr::PartitionPanel& a, const pr::PartitionPanel& b) {
        return a.spent == b.spent && a.admitted == b.admitted && a.boundary == b.boundary &&
               a.per_panel == b.per_panel && a.limit == b.limit;
    };
    {
        SCOPED_TRACE("the fourth of three");
        auto ledger = fresh();
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(pr::admit_mixture_component(ledger, small));
        }
        const auto before = ledger;
        // The refused contribution is zero, so the number of admissions is the only reason for the
        // refusal.
        EXPECT_FALSE(pr::admit_mixture_component(ledger, pr::LaneEnclosures{}));
        EXPECT_TRUE(same(ledger, before));
        auto next = fresh();
        EXPECT_TRUE(pr::admit_mixture_component(next, small));
    }
    {
        SCOPED_TRACE("one lane above R on an unspent ledger; the refusal keeps the ledger's bits");
        auto ledger = fresh();
        EXPECT_TRUE(pr::admit_mixture_component(ledger, small));
        auto wide = small;
        // A single lane at 2e-4 exceeds the limit of 1e-4 per panel, although the other seven fit
        // and the total would stay far below 1e-3. One lane is enough to refuse the whole
        // contribution.
        wide[5] = {-2e-4, 2e-4};
        const auto before = ledger;
        EXPECT_FALSE(pr::admit_mixture_component(ledger, wide));
        EXPECT_TRUE(same(ledger, before));
        // The same refusal with nothing spent shows that it comes from the limit per panel and not
        // from what was charged before.
        auto unspent = fresh();
        EXPECT_FALSE(pr::admit_mixture_component(unspent, wide));
        EXPECT_EQ(unspent.admitted, 0u);
    }
    {
        SCOPED_TRACE("a lane past Q");
        auto ledger = fresh();
        // Leaves 1e-7 in lane 2. The next 1e-6 would bring it to 1.0009e-3, past the total of
        // 1e-3. The other lanes have room, but none of them may be charged.
        ledger.spent[2] = 1e-3 - 1e-7;
        const auto before = ledger;
        EXPECT_FALSE(pr::admit_mixture_component(ledger, small));
        EXPECT_TRUE(same(ledger, before));
    }
    {
        SCOPED_TRACE("a zero contribution still spends");
        auto ledger = fresh();
        // The radius of an exact zero is still rounded outwards to the smallest positive double,
        // about 4.9e-324. That is why a zero contribution leaves a nonzero amount in every lane,
        // and the admission is counted as usual.
        EXPECT_EQ(pr::panel_midpoint_forms(pr::LaneEnclosures{})[0], std::numeric_limits<double>::denorm_min());
        EXPECT_TRUE(pr::admit_mixture_component(ledger, pr::LaneEnclosures{}));
        for (const double s : ledger.spent) {
            EXPECT_GT(s, 0.0);
            EXPECT_LE(s, 2.0 * std::numeric_limits<double>::denorm_min());
        }
        EXPECT_EQ(ledger.admitted, 1u);
    }
    {
        SCOPED_TRACE("an infinite end is refused first");
        auto ledger = fresh();
        // With infinite limits a comparison of sizes would let an infinite radius pass, so the
        // refusal must come from a check that the ends are finite.
        ledger.per_panel = mix_inf;
        ledger.boundary = mix_inf;
        auto infinite = small;
        infinite[0] = {0.0, mix_inf};
        const auto before = ledger;
        EXPECT_FALSE(pr::admit_mixture_component(ledger, infinite));
        EXPECT_TRUE(same(ledger, before));
    }
}

// ------------------------------------------------------------- completion

struct CompletionFixture {
    // Sets up one stable panel of slot 0 without the driver, so the completion's counters can be
    // checked step by step. The slot state lives in the fixture and carries over from one complete
    // call to the next.
    const BankFixture* bank;
    pr::CardinalPolynomial trajectory;
    SlotFixture slot;
    // Kept by value because each panel takes its address, and callers pass a temporary.
    pr::MixtureIntegrator settings;
    wt::MixtureClassification classification{};

    CompletionFixture(const BankFixture& b, const pr::CardinalPolynomial& p, pr::MixtureIntegrator s)
        : bank(&b), trajectory(p), slot(p), settings(s) {
        const auto& views = slot.record.controls;
        // Classifies once over the full slot. The result also serves the halves, since the
        // trajectories used here are held notes.
        const auto values = pr::slot_values_ch23(views, 0, 0.0, 1.0);
        EXPECT_TRUE(values.has_value());
        const double fr = views.value_bounds[2].upper;
        // Channel 2 is passed twice, first as computed and then widened both ways by its radius
        // fr, followed by single reference points of channels 3 and 2.
        const auto c = wt::classify_mixture(b.plan, true, true, (*values)[1], (*values)[0],
                                            Enclosure::add((*values)[0], Enclosure{-fr, fr}),
                                            (*views.channels[3].controls)[0].lower,
                                            (*views.channels[2].controls)[0].lower);
        EXPECT_TRUE(c.has_value());
        classification = *c;
    }

    // Returns one of three outcomes: done with the moments, declined when this panel cannot be
    // completed, or failed with an error. A tolerance_scale of 0 sets every lane tolerance to
    // zero, which no solve can meet.
    pr::StepOutcome<pr::LaneEnclosures> complete(double b, double e, pr::PhaseMixtureWork& work,
                                                 double tolerance_scale = 1.0) {
        pr::StablePanel panel;
        panel.settings = &settings;
        panel.plan = &bank->plan;
        panel.record = &slot.record;
        panel.slot = 0;
        panel.begin = b;
        panel.end = e;
        // Weights depend on the panel: on [0, 0.5] lane 0 has (1 - 2^-8) / 8 = 0.1245 but lane 7
        // only 2^-8 / 8 = 0.00049. The lane tolerances follow from them, so both have to be
        // computed afresh for each range.
        panel.weights = pr::bernstein_panel_integrals(b, e);
        for (std::size_t k = 0; k < 8; ++k) {
            panel.tolerances[k] =
                pr::scaled_interval_lower_bound(panel.weights[k], settings.tolerances().panel) * tolerance_scale;
        }
        panel.classification = &classification;
        return pr::complete_stable_panel(panel, slot.state, work);
    }
};

TEST(StablePanelCompletion, Cases) {
    // A held note at position 0.5 of four frames blends frames 1 and 2.
    const auto held = held_note(0.25, 300.0, 0.5, 0.5);
    {
        SCOPED_TRACE("every component silent");
        // Static, so the bank is built once and outlives the fixture that keeps a pointer to it.
        static const BankFixture silent(silent_recipe(4), wt::testing::build_test_bank(silent_recipe(4)));
        CompletionFixture f(silent, held, moment20_settings());
        ASSERT_EQ(f.classification.count, 2u);
        pr::PhaseMixtureWork work;
        const auto r = f.complete(0.0, 1.0, work);
        ASSERT_TRUE(r.is_done());
        // Silence has no midpoint of its own, so each enclosure is symmetric about zero and
        // carries at most a rounding radius.
        for (const Enclosure m : r.value()) {
            EXPECT_EQ(m.lower, -m.upper);
            EXPECT_GE(m.upper, 0.0);
        }
        EXPECT_EQ(work.zero_components, 2u);
        EXPECT_EQ(work.component_attempts, 0u);
        EXPECT_EQ(work.taylor_preparation_failures, 0u);
    }
    {
        SCOPED_TRACE("preflight refused after two solves");
        CompletionFixture f(crossfade_bank(), held, moment20_settings());
        pr::PhaseMixtureWork work;
        // Both components are solved before the zero tolerance is found unreachable. The panel is
        // declined, not failed.
        const auto r = f.complete(0.0, 1.0, work, 0.0);
        EXPECT_TRUE(r.is_declined());
        EXPECT_EQ(work.component_attempts, 2u);
        EXPECT_EQ(work.taylor_preflight_refinements, 2u);
    }
    {
        SCOPED_TRACE("the first component's solve fails");
        // Series 1 is the first component of the blend at position 0.5, and 300 Hz is below the
        // first crossfade, so only level 0 is read. Spoiling its bound stops the work at the first
        // solve, and the second component is not attempted.
        static const BankFixture spoiled(
            short_crossfade_recipe(), changed_bank(short_crossfade_recipe(), [](auto& parts) {
                parts.reconstruction.levels[0].series[1].bounds[24] = mix_inf;
            }));
        CompletionFixture f(spoiled, held, moment20_settings());
        pr::PhaseMixtureWork work;
        const auto r = f.complete(0.0, 1.0, work);
        EXPECT_TRUE(r.is_declined());
        EXPECT_EQ(work.component_attempts, 1u);
        EXPECT_EQ(work.taylor_preparation_failures, 1u);
        EXPECT_EQ(work.taylor_preflight_refinements, 0u);
    }
    {
        SCOPED_TRACE("the component budget with one component solved");
        // A component budget of 1 pays for the first of two components. Running out ends the work
        // with an error, where a missed tolerance would only decline the panel.
        CompletionFixture f(crossfade_bank(), held, moment20_settings(3.75e-7, 0.25, 16384, 1));
        pr::PhaseMixtureWork work;
        const auto r = f.complete(0.0, 0.5, work);
        ASSERT_TRUE(r.is_failed());
        EXPECT_EQ(r.error().failure, pr::PhaseMixtureFailure::ComponentBudgetExceeded);
        EXPECT_EQ(r.error().begin, 0.0);
        // The error must name the panel being completed, [0, 0.5], not the whole slot.
        EXPECT_EQ(r.error().end, 0.5);
        EXPECT_EQ(work.component_attempts, 1u);
        EXPECT_EQ(work.taylor_preflight_refinements, 1u);
        EXPECT_EQ(r.error().work, work);
    }
    {
        SCOPED_TRACE("anchors that hold every component are shifted, not rebuilt");
        CompletionFixture f(coarse_cell_bank(), held, moment20_settings());
        pr::PhaseMixtureWork work;
        // The coarse cells make the reader decline once, then one anchor is built for each of the
        // two components and stored in the slot state.
        ASSERT_TRUE(f.complete(0.0, 0.5, work).is_done());
        EXPECT_EQ(work.derivative_anchor_builds, 2u);
        EXPECT_EQ(work.reader_polynomial_fallbacks, 1u);
        // A snapshot, so the checks after the second call can state what that call added: two
        // shifts and no new build.
        const pr::PhaseMixtureWork first = work;
        ASSERT_TRUE(f.complete(0.5, 1.0, work).is_done());
        EXPECT_EQ(work.derivative_anchor_builds, first.derivative_anchor_builds);
        EXPECT_EQ(work.derivative_anchor_shifts, first.derivative_anchor_shifts + 2);
        EXPECT_EQ(work.derivative_anchor_completion_attempts, first.derivative_anchor_completion_attempts + 2);
        EXPECT_EQ(work.taylor_completion_attempts, first.taylor_completion_attempts + 2);
    }
    {
        SCOPED_TRACE("a Taylor candidate failing at the first of three components");
        // Frame 0's series cannot be prepared (a NaN coefficient); its
        // bounds and the coarse cells leave the preflight and the reader as
        // they are.
        static const BankFixture broken(
            short_crossfade_recipe(), changed_bank(short_crossfade_recipe(), [](auto& parts) {
                parts.reconstruction.errors.cell = 1e-3;
                parts.reconstruction.levels[0].series[0].coefficients[0].re = mix_nan;
            }));
        CompletionFixture f(broken, held, moment20_settings());
        // Replaces the classified pair by three components of level 0, one for each of the frames
        // 0 to 2 with equal weight data. Component 0 reads the broken series, so the candidate
        // must stop at the first of the three.
        f.classification.count = 3;
        for (std::uint64_t j = 0; j < 3; ++j) {
            f.classification.components[j] = {0, j, {{0.0, 0.0}, {0.25, 0.25}, 0}, {{0.0, 0.0}, {1.0, 1.0}, 1}};
        }
        pr::PhaseMixtureWork work;
        const auto r = f.complete(0.0, 1.0, work);
        EXPECT_TRUE(r.is_declined());
        // The preflight gets through all three components because it uses the bounds, which are
        // intact. The NaN coefficient is met later, so there is one completion attempt and one
        // failure.
        EXPECT_EQ(work.component_attempts, 3u);
        EXPECT_EQ(work.taylor_completion_attempts, 1u);
        EXPECT_EQ(work.taylor_completion_failures, 1u);
        EXPECT_EQ(work.taylor_preflight_refinements, 2u);
        EXPECT_EQ(work.derivative_anchor_fallbacks, 1u);
    }
    {
        SCOPED_TRACE("no reference value: the Taylor candidates directly");
        CompletionFixture f(coarse_cell_bank(), held, moment20_settings());
        // Without a reference value the anchors are not tried at all, so not even a fallback is
        // counted, and both components go straight to the Taylor completion.
        f.slot.state.reference_value.reset();
        pr::PhaseMixtureWork work;
        ASSERT_TRUE(f.complete(0.0, 1.0, work).is_done());
        EXPECT_EQ(work.derivative_anchor_builds, 0u);
        EXPECT_EQ(work.derivative_anchor_shifts, 0u);
        EXPECT_EQ(work.derivative_anchor_fallbacks, 0u);
        EXPECT_EQ(work.taylor_completion_attempts, 2u);
    }
}

// --------------------------------------------------------- memory, stack

TEST(MixtureIntegrator, NoAllocationIn100Intervals) {
    const auto settings = moment20_settings();
    std::vector<TrajectoryCase> cases;
    // Frequencies from 250 to 2150 Hz and positions from 0.05 to 0.905.
    for (int i = 0; i < 96; ++i) {
        cases.push_back({held_note(0.01 * i, 250.0 + 20.0 * i, 0.5, 0.05 + 0.009 * i), {}});
    }
    cases.push_back(glide(0.1, 520.0, 250.0, 0.5, 0.5));
    cases.push_back(crossing_morph());
    cases.push_back(vibrato(0.4, 300.0, 10.0, 16.0, 0.3, 0.2));
    cases.push_back(glide(0.2, 500.0, 300.0, 0.5, 0.6));
    (void)one_frame_bank();
    (void)crossfade_bank();
    (void)coarse_cell_bank();
    std::size_t succeeded = 0;
    // Everything that allocates has to be ready by now: the settings, the list of cases and the
    // three banks, whose statics would otherwise be built inside the scope.
    const test_support::AllocationScope scope;
    // Cases 96 and 98 take the crossfade bank, 97 and 99 the coarse one, so the order in which the
    // moving cases were added decides their route.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The held notes read one frame (the cheap intervals), the moving
        // ones the crossfaded banks by both routes.
        const BankFixture& bank = i < 96 ? one_frame_bank() : i % 2 == 0 ? crossfade_bank() : coarse_cell_bank();
        pr::PhaseMixtureWork work;
        // Successes are just counted here and checked after the loop, which keeps the test
        // framework out of the measured part.
        succeeded += integrate(settings, cases[i].polynomial, bank, work).has_value() ? 1 : 0;
    }
    EXPECT_EQ(scope.counts().allocations, 0u);
    EXPECT_EQ(succeeded, cases.size());
}

// Input and output of the thread in one object, since a pthread entry point takes a single
// pointer.
struct SmallStackRun {
    const TrajectoryCase* trajectory = nullptr;
    bool succeeded = false;
};

TEST(MixtureIntegrator, OneIntervalRunsOnA512KiBStack) {
    // Builds the bank on the test's own thread. Otherwise the first call inside the small thread
    // would run the builder on the 512 KiB stack, and the test would measure the wrong code.
    const BankFixture& bank = coarse_cell_bank();
    const TrajectoryCase c = vibrato(0.8, 650.0, 30.0, 14.0, 0.5, 0.2);
    SmallStackRun run{&c, false};
    (void)bank;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // The size has to be in the attributes before the thread is created.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      // The lambda captures nothing so that it converts to a plain function
                      // pointer; the trajectory and the result travel through the argument.
                      auto& r = *static_cast<SmallStackRun*>(argument);
                      pr::PhaseMixtureWork work;
                      r.succeeded = integrate(moment20_settings(), r.trajectory->polynomial, coarse_cell_bank(), work)
                                        .has_value();
                      return nullptr;
                  },
                  &run),
              0);
    // The join must come before run is read, and before run and c go out of scope, because the
    // thread uses both.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(run.succeeded);
}

}  // namespace
