// The proofs of one panel: the once-built panel cell, the panel expansion,
// the amplitude solve with its remainder bound (checked against MPFR) and
// the derivative anchors.
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "synth/phase_reconstruction/integration/mixture/anchors/derivatives.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel/expansion.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"
#include "synth/phase_reconstruction/integration/taylor/accumulation/convolution.hpp"
#include "synth/wavetable/reconstruction/frames/views.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry.hpp"
#include "dsp_core/gauss16.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "test_support/allocation_counter.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
using dsp_core::Enclosure;
using dsp_core::PeriodicSeries;

constexpr double panel_inf = std::numeric_limits<double>::infinity();
constexpr double panel_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double panel_tiny = std::numeric_limits<double>::denorm_min();

// Both ends count as inside, and a NaN in the value or in either end makes the comparison false,
// so a broken enclosure fails the test instead of passing it.
bool panel_contains(Enclosure e, double v) { return e.lower <= v && v <= e.upper; }

// Four control channels given by dyadic coefficients of t, bound once.
struct PanelControls {
    // The constructor fills controls first, binds them through caches, and stores the result in
    // record. The tests hand out record, so the fixture has to outlive the panels and solutions
    // built from it.
    pr::MixtureControls controls{};
    pr::IntervalControlCaches caches{};
    pr::MixtureControlRecord record{};

    // Entry n of a list becomes the coefficient of t^n as a point enclosure, and entries past the
    // end of the list keep their default. The flag packed goes straight into the record, where it
    // selects between the packed and the scalar kernels.
    explicit PanelControls(const std::array<std::vector<double>, 4>& coefficients, bool packed = false) {
        for (std::size_t k = 0; k < 4; ++k) {
            pr::ControlChannel& channel = controls.channels[k];
            for (std::size_t n = 0; n < coefficients[k].size(); ++n) {
                channel.coefficients[n] = Enclosure::point(coefficients[k][n]);
                if (n >= 1) {
                    // The slopes are the derivative, so n c_n belongs to t^(n-1). The default
                    // phase {0.25, 0.125, 0.0625} gives the slopes {1 x 0.125, 2 x 0.0625} =
                    // {0.125, 0.125}. The constant term has no slope entry.
                    channel.slopes[n - 1] = Enclosure::point(static_cast<double>(n) * coefficients[k][n]);
                }
            }
            channel.degree = pr::polynomial_degree(channel.coefficients);
        }
        // Binding comes after the loop so that it sees four finished channels with their slopes
        // and degrees. A coefficient changed after this line would not have gone through the
        // binding.
        record.controls = caches.bind(controls);
        record.packed_kernels = packed;
    }
};

// The values are short dyadics, so expected values such as 0.5 + 0.25 t are exact in double at the
// slot midpoints used below. Cases that need another channel copy this table and replace one
// entry.
const std::array<std::vector<double>, 4> panel_default_channels = {{
    {0.25, 0.125, 0.0625},  // phase, turns
    {0.5, 0.25},            // amplitude
    {0.125},                // frequency
    {0.375, 0.125},         // position
}};

// Eight equal point weights of 1/8. As 0.125 is a power of two, multiplying a bound by it is exact
// in double (barring underflow), which lets the tests compare scaled radii without slack.
constexpr std::array<Enclosure, 8> panel_unit_weights = {
    Enclosure{0.125, 0.125}, Enclosure{0.125, 0.125}, Enclosure{0.125, 0.125}, Enclosure{0.125, 0.125},
    Enclosure{0.125, 0.125}, Enclosure{0.125, 0.125}, Enclosure{0.125, 0.125}, Enclosure{0.125, 0.125}};

// ------------------------------------------------------------ panel cell

TEST(PanelCell, FillsOnceAndKeepsAFailure) {
    dsp_core::OnceCell<int> cell;
    EXPECT_TRUE(cell.is_empty());
    // Counts the builders that really ran. The checks on the returned value alone could not tell a
    // kept value from one that was built again.
    int runs = 0;
    EXPECT_EQ(*cell.try_fill([&] { ++runs; return std::optional<int>(7); }), 7);
    // The second builder would give 7 + 1 = 8, but the cell is already filled, so the call returns
    // the kept 7 and runs stays at 1.
    EXPECT_EQ(*cell.try_fill([&] { ++runs; return std::optional<int>(8); }), 7);
    EXPECT_EQ(runs, 1);
    // The reset makes the cell fillable again, so the next builder does run and raises runs to 2.
    cell.reset();
    EXPECT_EQ(cell.try_fill([&] { ++runs; return std::optional<int>(); }), nullptr);
    EXPECT_TRUE(cell.is_failed());
    // An empty optional is a result that is kept too: the cell is failed, not empty, so the
    // builder for 9 is not run and runs stays at 2. The refusal tests below use a new cell for
    // each row for this reason.
    EXPECT_EQ(cell.try_fill([&] { ++runs; return std::optional<int>(9); }), nullptr);
    EXPECT_EQ(runs, 2);
}

TEST(PanelCellDeathTest, EnteringACellWhileItIsBuiltStops) {
    // A death test runs its statement in a child process. The threadsafe style starts that child
    // by executing the test binary again rather than continuing from a plain fork, which matters
    // once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dsp_core::OnceCell<int> cell;
            (void)cell.try_fill([&] { return std::optional<int>(*cell.try_fill([] { return std::optional<int>(1); })); });
        },
        "reentrant init");
}

// ------------------------------------------------------- panel expansion

TEST(PanelExpansion, Cases) {
    // One set of controls serves the valid panel and the refused rows, so those rows differ from
    // the accepted case in slot and interval alone.
    PanelControls fixture(panel_default_channels);
    {
        SCOPED_TRACE("slot 31 with [0, 1]");
        pr::PanelCell cell;
        // Slot 31 is the last one accepted, and [0, 1] is the whole slot, so midpoint and radius
        // are both exactly 0.5.
        const pr::PanelExpansion* panel = pr::panel_expansion(cell, fixture.record, 31, 0.0, 1.0, panel_unit_weights);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->midpoint, 0.5);
        EXPECT_EQ(panel->radius, 0.5);
        // The normalised ends are the panel ends in the variable s, where tau = H + E s: (0 - 0.5)
        // / 0.5 = -1 and (1 - 0.5) / 0.5 = 1. They are enclosures, so containment is tested here
        // and tightness two lines below.
        EXPECT_TRUE(panel_contains(panel->normalised_ends[0], -1.0));
        EXPECT_TRUE(panel_contains(panel->normalised_ends[1], 1.0));
        // Containment alone would also hold for a uselessly wide enclosure. This limits the total
        // outward rounding at the two ends to 1e-12.
        EXPECT_LT(panel->normalised_ends[1].upper - panel->normalised_ends[0].lower, 2.0 + 1e-12);
        // Channel 1 about t = (31 + 0.5) / 32 - 1/2 with step 0.5 / 32.
        const double t = 31.5 / 32.0 - 0.5;
        // Here t = 0.484375, so the constant term is 0.5 + 0.25 x 0.484375 = 0.62109375. The
        // linear term is the slope times the step, 0.25 x 0.015625 = 0.00390625.
        EXPECT_TRUE(panel_contains(panel->channels[1][0], 0.5 + 0.25 * t));
        EXPECT_TRUE(panel_contains(panel->channels[1][1], 0.25 * (0.5 / 32.0)));
        // Channel 1 has degree 1, so the coefficient of s^2 must be exactly zero. An interval that
        // merely contains zero would make later products wider and would fail here.
        EXPECT_TRUE(panel->channels[1][2].is_exact_zero());
        EXPECT_EQ(panel->lane_weights, panel_unit_weights);
        // Compares the controls bound in the panel's record with those of the fixture. The
        // amplitude solve depends on this link: it refuses a panel that came from another record,
        // even one with equal coefficients.
        EXPECT_EQ(panel->record.controls.channels[0].controls, fixture.record.controls.channels[0].controls);
        EXPECT_TRUE(cell.is_set());
    }
    struct Refused {
        const char* name;
        std::uint64_t slot;
        double b;
        double c;
    };
    // Each row breaks one condition: slots stop at 31, the interval must satisfy 0 <= b < c <= 1,
    // and its half width must not vanish. In the last row half of the smallest subnormal is a tie
    // that rounds to even, which is 0.
    const Refused refused[] = {
        {"slot 32", 32, 0.0, 1.0},
        {"b = c", 3, 0.25, 0.25},
        {"c one ulp above 1", 3, 0.5, std::nextafter(1.0, 2.0)},
        {"b one ulp below 0", 3, -panel_tiny, 0.5},
        {"NaN begin", 3, panel_nan, 0.5},
        {"NaN end", 3, 0.0, panel_nan},
        {"a width that underflows", 3, 0.0, panel_tiny},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.name);
        // The cell is new for each row, since a failure is kept and would make the following rows
        // pass without testing anything.
        pr::PanelCell cell;
        EXPECT_EQ(pr::panel_expansion(cell, fixture.record, row.slot, row.b, row.c, panel_unit_weights), nullptr);
        EXPECT_TRUE(cell.is_failed());
    }
    {
        SCOPED_TRACE("a non-finite channel coefficient");
        auto channels = panel_default_channels;
        // The slot and the interval of this case are valid, so the refusal can come from the
        // infinite coefficient alone. It sits in channel 2, which shows that channels other than
        // phase and amplitude are checked as well.
        channels[2] = {0.125, panel_inf};
        PanelControls broken(channels);
        pr::PanelCell cell;
        EXPECT_EQ(pr::panel_expansion(cell, broken.record, 4, 0.0, 0.5, panel_unit_weights), nullptr);
    }
}

// -------------------------------------------------------- amplitude solve

// One harmonic h with coefficient (re, im), and B_k = 2 |c| (2 pi h)^k / k!
// rounded up.
struct SingleHarmonic {
    // The series takes its coefficients from list, so list is declared first and is complete
    // before the constructor ties the two together.
    std::vector<dsp_core::HarmonicCoefficient> list;
    PeriodicSeries series{};

    // Harmonic h sits at index h - 1, and the list has exactly h entries, the lower ones zero. For
    // h = 3 the entries 0 and 1 stay zero and entry 2 holds the coefficient. The harmonic must be
    // at least 1, or there is no entry to write.
    SingleHarmonic(std::uint64_t h, double re, double im) : list(h) {
        list[h - 1] = {re, im};
        series.coefficients = list;
        mpfr_t b, x;
        mpfr_inits2(256, b, x, static_cast<mpfr_ptr>(nullptr));
        mpfr_set_d(b, re, MPFR_RNDU);
        // Both arms of the conditional are x. Its condition is there to load im into x before
        // mpfr_hypot runs, which then gives |c| rounded up. Loading a double at 256 bits is exact.
        mpfr_hypot(b, b, mpfr_set_d(x, im, MPFR_RNDU) == 0 ? x : x, MPFR_RNDU);
        mpfr_mul_ui(b, b, 2, MPFR_RNDU);
        mpfr_const_pi(x, MPFR_RNDU);
        mpfr_mul_ui(x, x, 2 * h, MPFR_RNDU);
        // Each bound follows from the one before as B_k = B_(k-1) x 2 pi h / k. The factors are
        // non-negative and are rounded up, so the running value stays an upper bound. For h = 3
        // and c = (0.25, -0.125), B_0 is about 0.559, B_1 about 10.54 and B_2 about 99.3.
        for (std::size_t k = 0; k < 25; ++k) {
            if (k > 0) {
                mpfr_mul(b, b, x, MPFR_RNDU);
                mpfr_div_ui(b, b, k, MPFR_RNDU);
            }
            // The step from 256 bits to double rounds up as well. Rounding to nearest here could
            // put the stored bound below the true one and undo the care taken above.
            series.coefficient_bounds[k] = mpfr_get_d(b, MPFR_RNDU);
        }
        mpfr_clears(b, x, static_cast<mpfr_ptr>(nullptr));
    }
};

// Keeps a cell, the panel it produced and the phase reader of that panel together. The pointer
// belongs to this cell, so use the setup where it was built and do not copy it around.
struct PanelSetup {
    pr::PanelCell cell;
    const pr::PanelExpansion* panel = nullptr;
    std::optional<pr::AffineReaderContext> reader;

    PanelSetup(const pr::MixtureControlRecord& record, std::uint64_t slot, double b, double c,
               const std::array<Enclosure, 8>& weights = panel_unit_weights) {
        panel = pr::panel_expansion(cell, record, slot, b, c, weights);
        // A refused panel leaves reader empty. The tests therefore assert that panel is not null
        // before they dereference reader.
        if (panel != nullptr) {
            // The reader is made from the panel's own channel 0 series. A reader of another panel
            // is a mismatch in the amplitude solve, which is why the two are built as a pair.
            reader = pr::AffineReaderContext::create(panel->channels[0]);
        }
    }
};

TEST(AmplitudeSolve, Cases) {
    PanelControls fixture(panel_default_channels);
    const SingleHarmonic wave(3, 0.25, -0.125);
    // A factor is scale, offset and a selector. With selector 1 the factor is scale x channel 3 +
    // offset, and with selector 2 it is scale x channel 2 + offset, as the product checked below
    // shows.
    const std::array<pr::AmplitudeFactor, 2> factors = {
        pr::AmplitudeFactor{{0.5, 0.5}, {0.25, 0.25}, 1},
        pr::AmplitudeFactor{{2.0, 2.0}, {0.0, 0.0}, 2},
    };
    PanelSetup setup(fixture.record, 9, 0.25, 0.75);
    ASSERT_NE(setup.panel, nullptr);
    const pr::PanelExpansion& panel = *setup.panel;
    // Fixes the record, the panel and its reader, so the cases vary just the component, the count
    // and the factor list. The null argument stands where the allocation test passes the anchor
    // store of its slot cache.
    const auto solve = [&](const PeriodicSeries& component, std::uint64_t count,
                           std::span<const pr::AmplitudeFactor> list) {
        return pr::solve_amplitude(fixture.record, panel, component, list, count, nullptr, *setup.reader);
    };
    {
        SCOPED_TRACE("count 0: channel 1's midpoint series and five zeros");
        const auto s = solve(wave.series, 0, factors);
        ASSERT_TRUE(s.has_value());
        // With count 0 the factor list is ignored and the amplitude is channel 1 alone. A panel
        // series has 20 coefficients and the amplitude has 25, so the last five have to be exact
        // zeros.
        for (std::size_t j = 0; j < 20; ++j) {
            EXPECT_EQ(s->amplitude[j], panel.channels[1][j]) << j;
        }
        for (std::size_t j = 20; j < 25; ++j) {
            EXPECT_TRUE(s->amplitude[j].is_exact_zero()) << j;
        }
        EXPECT_GT(s->remainder_bound, 0.0);
        EXPECT_EQ(s->panel, &panel);
        EXPECT_EQ(s->component, &wave.series);
        for (const double r : s->lane_radii) {
            // A lane radius is the remainder bound times the lane weight. The product with 0.125
            // is exact, so the check needs no tolerance and fails if a radius was rounded down.
            EXPECT_GE(r, s->remainder_bound * 0.125);
        }
    }
    {
        SCOPED_TRACE("two factors: the product of three series");
        const auto s = solve(wave.series, 2, factors);
        ASSERT_TRUE(s.has_value());
        // Midpoint amplitude = ch1 x (0.5 ch3 + 0.25) x (2 ch2).
        const double t = (9.0 + 0.5) / 32.0 - 0.5;
        // The panel [0.25, 0.75] has midpoint 0.5, so t = 9.5 / 32 - 0.5 = -0.203125. The three
        // parts are 0.44921875, 0.4248046875 and 0.25, with a product of about 0.0477.
        const double expected = (0.5 + 0.25 * t) * (0.5 * (0.375 + 0.125 * t) + 0.25) * (2.0 * 0.125);
        EXPECT_TRUE(panel_contains(s->amplitude[0], expected));
        // Channels 1 and 3 are linear and channel 2 is constant, so the product has degree 2 and
        // the coefficient of s^3 must be exactly zero.
        EXPECT_TRUE(s->amplitude[3].is_exact_zero());
    }
    {
        SCOPED_TRACE("B_0 = 0: bound and radii 0");
        SingleHarmonic silent(3, 0.0, 0.0);
        // With B_0 = 0 the waveform is identically zero, so the remainder is exactly 0. A tiny
        // positive bound from outward rounding would be a failure here.
        silent.series.coefficient_bounds.fill(0.0);
        const auto s = solve(silent.series, 1, factors);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->remainder_bound, 0.0);
        EXPECT_EQ(s->lane_radii, (std::array<double, 8>{}));
    }
    {
        SCOPED_TRACE("an all-zero factor: bound and radii 0");
        // Scale and offset are both [0, 0], so the whole product vanishes even though the waveform
        // does not. This reaches the zero bound through the amplitude side.
        const std::array<pr::AmplitudeFactor, 1> zero = {pr::AmplitudeFactor{{0.0, 0.0}, {0.0, 0.0}, 0}};
        const auto s = solve(wave.series, 1, zero);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->remainder_bound, 0.0);
        EXPECT_EQ(s->lane_radii, (std::array<double, 8>{}));
    }
    {
        SCOPED_TRACE("scale [0, 0]: the constant series [offset]");
        // A scale of [0, 0] removes the channel whatever the selector says, and leaves the offset
        // interval [0.75, 1.0] unrounded as the constant term.
        const std::array<pr::AmplitudeFactor, 1> constant = {pr::AmplitudeFactor{{0.0, 0.0}, {0.75, 1.0}, 0}};
        const auto f = pr::AmplitudeFactors::build(panel.channels[1], panel.channels[3], panel.channels[2], constant, 1);
        ASSERT_TRUE(f.has_value());
        // Channel 1 counts as the first series, so one factor gives a count of 2: index 0 is
        // channel 1 with degree 1 and index 1 is the constant factor with degree 0.
        EXPECT_EQ(f->count, 2u);
        EXPECT_EQ(f->series[1][0], (Enclosure{0.75, 1.0}));
        for (std::size_t j = 1; j < 20; ++j) {
            EXPECT_TRUE(f->series[1][j].is_exact_zero()) << j;
        }
        EXPECT_EQ(f->degree[1], 0u);
        EXPECT_EQ(f->degree[0], 1u);
        // A count of 3 asks for more factors than the two in the list, and the build refuses it
        // instead of reading past the end.
        EXPECT_FALSE(pr::AmplitudeFactors::build(panel.channels[1], panel.channels[3], panel.channels[2], factors, 3));
    }
    {
        SCOPED_TRACE("B = -1e-300 is rejected, -0 passes");
        SingleHarmonic negative = wave;
        // The copied struct brings over the coefficients that were set up from wave.list, so they
        // are assigned again from the copy's own list before the copy is used.
        negative.series.coefficients = negative.list;
        // The three values test the sign rule on the bounds. A tiny negative number is rejected,
        // -0.0 passes because it compares equal to zero, and NaN is rejected although it is not
        // below zero. Testing entries 24 and 7 shows that the check reaches past the first
        // entries.
        negative.series.coefficient_bounds[24] = -1e-300;
        EXPECT_EQ(solve(negative.series, 1, factors).error(), pr::AmplitudeFailure::Rejected);
        negative.series.coefficient_bounds[24] = -0.0;
        EXPECT_TRUE(solve(negative.series, 1, factors).has_value());
        negative.series.coefficient_bounds[7] = panel_nan;
        EXPECT_EQ(solve(negative.series, 1, factors).error(), pr::AmplitudeFailure::Rejected);
    }
    {
        SCOPED_TRACE("a zero lane weight gives radius 0");
        auto weights = panel_unit_weights;
        weights[3] = {0.0, 0.0};
        const auto radii = pr::scale_remainder_radii(weights, 1e-3);
        EXPECT_EQ(radii[3], 0.0);
        // 1e-3 x 0.125 is 1.25e-4, and the radius may be rounded up from there but not down. Lane
        // 3 has weight zero and must get exactly 0, without any rounding up.
        EXPECT_GE(radii[2], 1.25e-4);
        EXPECT_EQ(pr::scale_remainder_radii(weights, 0.0), (std::array<double, 8>{}));
    }
    {
        SCOPED_TRACE("a non-finite factor scale is rejected");
        const std::array<pr::AmplitudeFactor, 1> bad = {pr::AmplitudeFactor{{0.0, panel_inf}, {0.0, 0.0}, 0}};
        EXPECT_EQ(solve(wave.series, 1, bad).error(), pr::AmplitudeFailure::Rejected);
    }
    {
        SCOPED_TRACE("a panel of another record gives Mismatch");
        // The coefficients equal those of the fixture but live in another object. The Mismatch
        // shows that a panel is tied to its record by identity and not by equal values.
        PanelControls other(panel_default_channels);
        EXPECT_EQ(pr::solve_amplitude(other.record, panel, wave.series, factors, 1, nullptr, *setup.reader).error(),
                  pr::AmplitudeFailure::Mismatch);
        pr::MixtureControlRecord moved = fixture.record;
        auto* foreign = reinterpret_cast<pr::IntervalMomentCell*>(&other);
        // The copied record differs from the panel's record in the pointer shared_cell alone, and
        // that is enough for a Mismatch.
        moved.shared_cell = foreign;
        EXPECT_EQ(pr::solve_amplitude(moved, panel, wave.series, factors, 1, nullptr, *setup.reader).error(),
                  pr::AmplitudeFailure::Mismatch);
        // A count above the length of the list is reported as Mismatch by the solve, while the
        // direct factor build above returns an empty result for the same error.
        EXPECT_EQ(solve(wave.series, 3, factors).error(), pr::AmplitudeFailure::Mismatch);
    }
    {
        SCOPED_TRACE("a reader context of another panel gives Mismatch");
        // This panel has another slot and another interval of the same record, so its phase series
        // differs. Its reader would describe the wrong phase for the panel being solved.
        PanelSetup elsewhere(fixture.record, 20, 0.0, 0.5);
        ASSERT_NE(elsewhere.panel, nullptr);
        EXPECT_EQ(pr::solve_amplitude(fixture.record, panel, wave.series, factors, 1, nullptr, *elsewhere.reader)
                      .error(),
                  pr::AmplitudeFailure::Mismatch);
    }
    {
        SCOPED_TRACE("a majorant that overflows is not accepted");
        SingleHarmonic loud(3, 0.25, 0.25);
        loud.series.coefficient_bounds.fill(1e300);
        auto channels = panel_default_channels;
        // The phase slope is 2^20 turns per unit of t. With a radius of 0.25 the step is 0.25 /
        // 32, so one unit of s covers 8192 turns. The 24th power of that is 2^312, about 8e93, and
        // times a bound of 1e300 it is beyond the range of a double.
        channels[0] = {0.0, 1048576.0};
        PanelControls fast(channels);
        PanelSetup racing(fast.record, 9, 0.25, 0.75);
        ASSERT_NE(racing.panel, nullptr);
        const auto midpoint = pr::AmplitudeFactors::build(racing.panel->channels[1], racing.panel->channels[3],
                                                          racing.panel->channels[2], factors, 1);
        ASSERT_TRUE(midpoint.has_value());
        // A reader over an empty series offers no Cauchy bound, so this call has just the majorant
        // left, and its overflow must come back as a false flag.
        auto no_cauchy = pr::AffineReaderContext::create({});
        EXPECT_FALSE(
            pr::amplitude_remainder_bound(*racing.panel, loud.series, *midpoint, factors, 1, nullptr, no_cauchy).first);
        // The full solve has the panel's real reader and still must not return a solution. An
        // infinite remainder bound would be formally true but useless to the callers.
        EXPECT_FALSE(pr::solve_amplitude(fast.record, *racing.panel, loud.series, factors, 1, nullptr, *racing.reader)
                         .has_value());
    }
}

// The exact integrand on a panel, in MPFR: A(s) w(phi(s)) with
// t(s) = (slot + H + E s) / 32 - 1/2, w = 2 Re(c e^(2 pi i h theta)) and
// A = channel 1 x (scale x channel 3 + offset).
constexpr mpfr_prec_t proof_bits = 320;

// Owns one MPFR number. Copying is deleted because a member-wise copy of mpfr_t would share the
// same digits, and both destructors would then release them.
struct ProofReal {
    mpfr_t v;
    // mpfr_init2 leaves the value NaN, so the zero is set explicitly. The exponential recurrence
    // below relies on it: the imaginary part of its term 0 is not assigned anywhere else.
    ProofReal() { mpfr_init2(v, proof_bits); mpfr_set_zero(v, 1); }
    ProofReal(const ProofReal&) = delete;
    ProofReal& operator=(const ProofReal&) = delete;
    ~ProofReal() { mpfr_clear(v); }
};

// The polynomial in s of a channel p(t(s)) with t(s) = t0 + w s (exact
// dyadic coefficients), by Horner in MPFR series of degree < 25.
void proof_channel_series(std::array<ProofReal, 25>& out, const std::vector<double>& c, const ProofReal& t0,
                          const ProofReal& w) {
    for (auto& x : out) {
        mpfr_set_zero(x.v, 1);
    }
    ProofReal tmp;
    // Goes from the highest coefficient down. For {0.5, 0.25} the first pass leaves 0.25, and the
    // second gives 0.25 t0 + 0.5 as the constant term and 0.25 w as the term in s. An empty list
    // gives the zero series.
    for (std::size_t n = c.size(); n-- > 0;) {
        // out = out x (t0 + w s) + c_n
        for (std::size_t j = 24; j >= 1; --j) {
            // The index j runs downwards because entry j needs the old value of entry j - 1. Going
            // upwards would multiply by the linear factor repeatedly within one pass.
            mpfr_mul(tmp.v, out[j - 1].v, w.v, MPFR_RNDN);
            mpfr_mul(out[j].v, out[j].v, t0.v, MPFR_RNDN);
            mpfr_add(out[j].v, out[j].v, tmp.v, MPFR_RNDN);
        }
        // The constant term is updated last, since the term in s has just read its old value.
        mpfr_mul(out[0].v, out[0].v, t0.v, MPFR_RNDN);
        mpfr_add_d(out[0].v, out[0].v, c[n], MPFR_RNDN);
    }
}

// A Cauchy product cut off after s^24. The output is zeroed and summed term by term while the
// inputs are still being read, so out must not be one of the inputs.
void proof_series_mul(std::array<ProofReal, 25>& out, const std::array<ProofReal, 25>& a,
                      const std::array<ProofReal, 25>& b) {
    ProofReal tmp;
    for (std::size_t n = 0; n < 25; ++n) {
        mpfr_set_zero(out[n].v, 1);
        for (std::size_t i = 0; i <= n; ++i) {
            mpfr_mul(tmp.v, a[i].v, b[n - i].v, MPFR_RNDN);
            mpfr_add(out[n].v, out[n].v, tmp.v, MPFR_RNDN);
        }
    }
}

// Evaluates the first terms coefficients by Horner, that is up to the power terms - 1. The
// full-precision value stays in acc, which the callers go on with, and the return value is that
// number rounded to double. acc must not be the same object as s.
double proof_eval(const std::array<ProofReal, 25>& series, std::size_t terms, const ProofReal& s, ProofReal& acc) {
    mpfr_set_zero(acc.v, 1);
    for (std::size_t n = terms; n-- > 0;) {
        mpfr_mul(acc.v, acc.v, s.v, MPFR_RNDN);
        mpfr_add(acc.v, acc.v, series[n].v, MPFR_RNDN);
    }
    return mpfr_get_d(acc.v, MPFR_RNDN);
}

// max over 64 points of |f(s) - T_23(s)| on [-1, 1].
double proof_remainder(const std::array<std::vector<double>, 4>& channels, std::uint64_t slot, double h, double e,
                       const SingleHarmonic& wave, std::uint64_t harmonic, const pr::AmplitudeFactor& factor) {
    ProofReal t0, w, tmp, s, acc, two_pi_h;
    // Builds the centre t0 = (slot + H) / 32 - 1/2 and the step w = E / 32 of the map from s to t.
    // Slot 9 with H = 0.5 and E = 0.25 gives t0 = -0.203125 and w = 0.0078125.
    mpfr_set_d(t0.v, h, MPFR_RNDN);
    mpfr_add_ui(t0.v, t0.v, slot, MPFR_RNDN);
    mpfr_div_ui(t0.v, t0.v, 32, MPFR_RNDN);
    mpfr_sub_d(t0.v, t0.v, 0.5, MPFR_RNDN);
    mpfr_set_d(w.v, e, MPFR_RNDN);
    mpfr_div_ui(w.v, w.v, 32, MPFR_RNDN);
    mpfr_const_pi(two_pi_h.v, MPFR_RNDN);
    mpfr_mul_ui(two_pi_h.v, two_pi_h.v, 2 * harmonic, MPFR_RNDN);
    std::array<ProofReal, 25> phase, ch1, ch3, amp, g_re, g_im, wave_series, f_series;
    proof_channel_series(phase, channels[0], t0, w);
    proof_channel_series(ch1, channels[1], t0, w);
    proof_channel_series(ch3, channels[3], t0, w);
    for (std::size_t j = 0; j < 25; ++j) {
        // The lower ends of scale and offset stand for the whole intervals, so the factor passed
        // in has to consist of point values. The product is built with channel 3, which fits a
        // factor with selector 1.
        mpfr_mul_d(ch3[j].v, ch3[j].v, factor.scale.lower, MPFR_RNDN);
    }
    mpfr_add_d(ch3[0].v, ch3[0].v, factor.offset.lower, MPFR_RNDN);
    proof_series_mul(amp, ch1, ch3);
    // g = exp(i v(s)), v = 2 pi h (phase(s) - phase(0)): g_n = (i/n) sum k v_k g_(n-k).
    mpfr_set_ui(g_re[0].v, 1, MPFR_RNDN);
    // Follows from g' = i v' g by comparing the coefficients of s^(n-1). The sum begins at k = 1,
    // so the constant phase does not enter and has to come back later through theta0. Each g_n
    // uses just the earlier terms, so n must run upwards.
    for (std::size_t n = 1; n < 25; ++n) {
        mpfr_set_zero(g_re[n].v, 1);
        mpfr_set_zero(g_im[n].v, 1);
        for (std::size_t k = 1; k <= n; ++k) {
            mpfr_mul(tmp.v, phase[k].v, two_pi_h.v, MPFR_RNDN);
            mpfr_mul_ui(tmp.v, tmp.v, k, MPFR_RNDN);
            ProofReal a, b;
            mpfr_mul(a.v, tmp.v, g_re[n - k].v, MPFR_RNDN);
            mpfr_mul(b.v, tmp.v, g_im[n - k].v, MPFR_RNDN);
            mpfr_sub(g_re[n].v, g_re[n].v, b.v, MPFR_RNDN);  // i x (re + i im) = -im + i re
            mpfr_add(g_im[n].v, g_im[n].v, a.v, MPFR_RNDN);
        }
        // The division by n comes after the whole sum is in place, because the recurrence gives n
        // g_n.
        mpfr_div_ui(g_re[n].v, g_re[n].v, n, MPFR_RNDN);
        mpfr_div_ui(g_im[n].v, g_im[n].v, n, MPFR_RNDN);
    }
    // w = 2 Re(c e^(i theta0) g), theta0 = 2 pi h phase(0).
    ProofReal theta0, cr, ci, zr, zi, a, b;
    mpfr_mul(theta0.v, phase[0].v, two_pi_h.v, MPFR_RNDN);
    // mpfr_sin_cos writes the sine first, so zi is the sine and zr the cosine. Together they are
    // e^(i theta0), the constant phase that the recurrence left out.
    mpfr_sin_cos(zi.v, zr.v, theta0.v, MPFR_RNDN);
    const auto c = wave.list[harmonic - 1];
    // cr + i ci is the product c e^(i theta0): the real part is re cos - im sin and the imaginary
    // part is re sin + im cos.
    mpfr_mul_d(cr.v, zr.v, c.re, MPFR_RNDN);
    mpfr_mul_d(tmp.v, zi.v, c.im, MPFR_RNDN);
    mpfr_sub(cr.v, cr.v, tmp.v, MPFR_RNDN);
    mpfr_mul_d(ci.v, zi.v, c.re, MPFR_RNDN);
    mpfr_mul_d(tmp.v, zr.v, c.im, MPFR_RNDN);
    mpfr_add(ci.v, ci.v, tmp.v, MPFR_RNDN);
    // Twice the real part of (cr + i ci) g_n gives the n-th coefficient of the waveform along the
    // panel.
    for (std::size_t n = 0; n < 25; ++n) {
        mpfr_mul(a.v, cr.v, g_re[n].v, MPFR_RNDN);
        mpfr_mul(b.v, ci.v, g_im[n].v, MPFR_RNDN);
        mpfr_sub(wave_series[n].v, a.v, b.v, MPFR_RNDN);
        mpfr_mul_ui(wave_series[n].v, wave_series[n].v, 2, MPFR_RNDN);
    }
    proof_series_mul(f_series, amp, wave_series);
    // f(s) itself, directly.
    double worst = 0.0;
    // The 64 points include both ends: i = 0 gives s = -1 and i = 63 gives s = 1. A maximum over
    // sample points cannot exceed the true maximum, so a correct bound does not fail because of
    // the sampling.
    for (int i = 0; i < 64; ++i) {
        const double sd = -1.0 + 2.0 * static_cast<double>(i) / 63.0;
        mpfr_set_d(s.v, sd, MPFR_RNDN);
        ProofReal ph, am, th, co, si, val;
        // Phase and amplitude are polynomials of low degree here, so 25 terms evaluate them
        // completely. The sine and cosine are then taken directly, without the truncated waveform
        // series.
        proof_eval(phase, 25, s, ph);
        proof_eval(amp, 25, s, am);
        mpfr_mul(th.v, ph.v, two_pi_h.v, MPFR_RNDN);
        mpfr_sin_cos(si.v, co.v, th.v, MPFR_RNDN);
        mpfr_mul_d(co.v, co.v, c.re, MPFR_RNDN);
        mpfr_mul_d(si.v, si.v, c.im, MPFR_RNDN);
        mpfr_sub(val.v, co.v, si.v, MPFR_RNDN);
        mpfr_mul_ui(val.v, val.v, 2, MPFR_RNDN);
        mpfr_mul(val.v, val.v, am.v, MPFR_RNDN);
        // 24 terms are the powers 0 to 23, which is T_23. Taking 25 would remove the first term
        // that the bound has to cover.
        proof_eval(f_series, 24, s, acc);
        mpfr_sub(val.v, val.v, acc.v, MPFR_RNDN);
        worst = std::fmax(worst, std::fabs(mpfr_get_d(val.v, MPFR_RNDU)));
    }
    return worst;
}

TEST(AmplitudeSolve, RemainderBoundHoldsOnFixedSeedPanelsOnBothRoutes) {
    std::mt19937_64 rng(0x5eed0a11u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Maps a draw to a multiple of 1/4096 in [-1, 1] and then scales it. A draw of 0.75 becomes
    // 0.5, and with scale 0.5 the result is 0.25. With a scale such as 0.45 the product is rounded
    // to double, and that double is then the exact coefficient for both sides.
    const auto dyadic = [&](double scale) { return std::ldexp(std::round(std::ldexp(unit(rng) * 2.0 - 1.0, 12)), -12) * scale; };
    int cauchy_routes = 0;
    for (int p = 0; p < 200; ++p) {
        SCOPED_TRACE(p);
        const std::array<std::vector<double>, 4> channels = {{
            {unit(rng) > 0.5 ? 0.25 : 0.0, dyadic(0.45), dyadic(0.05), dyadic(0.01)},
            {0.5 + dyadic(0.25), dyadic(0.5), dyadic(0.125)},
            {0.125},
            {0.5, dyadic(0.5)},
        }};
        // Odd panels ask for the packed kernels and even ones for the scalar kernels, so the
        // bounds are tested with both settings of the flag.
        PanelControls fixture(channels, p % 2 == 1);
        const std::uint64_t harmonic = 1 + rng() % 48;
        const SingleHarmonic wave(harmonic, dyadic(0.5), dyadic(0.5));
        const std::uint64_t slot = rng() % 32;
        const double b = std::ldexp(static_cast<double>(rng() % 16), -5);
        // The begin is at most 15/32 and the width at most 16/32, so the end is at most 31/32. The
        // fmin below therefore leaves it as it is and holds the limit of 1 if these ranges are
        // changed.
        const double c = b + std::ldexp(static_cast<double>(1 + rng() % 16), -5);
        PanelSetup setup(fixture.record, slot, b, std::fmin(c, 1.0));
        ASSERT_NE(setup.panel, nullptr);
        // Scale and offset are points, as proof_remainder reads the lower ends alone, and selector
        // 1 picks channel 3, the channel it multiplies in.
        const pr::AmplitudeFactor factor{{0.5, 0.5}, {0.25, 0.25}, 1};
        const std::array<pr::AmplitudeFactor, 1> list = {factor};
        // The proof takes midpoint and radius from the panel itself, so the series and the bound
        // refer to exactly the same interval.
        const double worst = proof_remainder(channels, slot, setup.panel->midpoint, setup.panel->radius, wave,
                                             harmonic, factor);
        const auto midpoint = pr::AmplitudeFactors::build(setup.panel->channels[1], setup.panel->channels[3],
                                                          setup.panel->channels[2], list, 1);
        ASSERT_TRUE(midpoint.has_value());
        // The Cauchy route through the panel's reader, then the majorant route
        // (a reader over no series finds no Cauchy bound).
        const auto [cauchy_ok, cauchy_bound] = pr::amplitude_remainder_bound(
            *setup.panel, wave.series, *midpoint, list, 1, nullptr, *setup.reader);
        auto empty_reader = pr::AffineReaderContext::create({});
        const auto [majorant_ok, majorant_bound] =
            pr::amplitude_remainder_bound(*setup.panel, wave.series, *midpoint, list, 1, nullptr, empty_reader);
        // The majorant must exist on each of these moderate panels, while the call with the
        // panel's reader is allowed to give no bound. That is why this flag is asserted and the
        // other is just a condition.
        ASSERT_TRUE(majorant_ok);
        EXPECT_LE(worst, majorant_bound);
        if (cauchy_ok) {
            ++cauchy_routes;
            EXPECT_LE(worst, cauchy_bound);
        }
        const auto solved = pr::solve_amplitude(fixture.record, *setup.panel, wave.series, list, 1, nullptr,
                                                *setup.reader);
        ASSERT_TRUE(solved.has_value());
    }
    // Without this count the check inside the condition could be skipped on every panel unnoticed.
    // More than 150 of the 200 panels have to reach it.
    EXPECT_GT(cauchy_routes, 150);
}

// ------------------------------------------------------ derivative anchors

TEST(DerivativeAnchors, Cases) {
    // Five series are one more than the cache holds, which is what the replacement case needs. The
    // cache tells them apart by the address of the series, so the array has to stay in place.
    const SingleHarmonic waves[5] = {{1, 0.25, 0.0}, {2, 0.125, 0.0625}, {3, 0.0, 0.25}, {1, 0.5, 0.5}, {2, 0.25, 0.25}};
    pr::AnchorCoefficients coefficients{};
    for (std::size_t k = 0; k < 25; ++k) {
        // These intervals are not computed from the waves. They are symmetric and grow with k,
        // from +-0.001 to +-0.025, so a lookup that mixed up two orders would be visible.
        coefficients[k] = {-0.001 * static_cast<double>(k + 1), 0.001 * static_cast<double>(k + 1)};
    }
    {
        SCOPED_TRACE("a lookup at the anchor encloses c_0..c_23 and R_24 = [-B_24, B_24]");
        pr::DerivativeAnchors cache;
        // The position is the interval [0.125, 0.25] and the anchor becomes 0.125. The lookup
        // below asks at that very point, so the shift is zero and the stored values should come
        // back nearly unchanged.
        ASSERT_TRUE(cache.store(waves[0].series, coefficients, {0.125, 0.25}));
        EXPECT_EQ(cache.entries[0].anchor, 0.125);
        const auto r = cache.shifted(waves[0].series, {0.125, 0.125});
        ASSERT_TRUE(r.has_value());
        for (std::size_t k = 0; k < 24; ++k) {
            EXPECT_LE((*r)[k].lower, coefficients[k].lower) << k;
            EXPECT_GE((*r)[k].upper, coefficients[k].upper) << k;
            // The lookup may round outward, but at zero shift the growth has to stay below 1e-12.
            // Larger growth would mean that the remainder was added without any distance to cover.
            EXPECT_LT((*r)[k].upper - coefficients[k].upper, 1e-12) << k;
        }
        const double b24 = waves[0].series.coefficient_bounds[24];
        // The last entry is rebuilt from the bound of the series and is not the stored one: for
        // harmonic 1 with coefficient 0.25, B_24 is about 1.2e-5, while the stored interval was
        // +-0.025. This keeps it valid at positions other than the anchor.
        EXPECT_EQ((*r)[24], (Enclosure{-b24, b24}));
    }
    {
        SCOPED_TRACE("B_0 = 0 gives 25 exact zeros");
        SingleHarmonic silent(1, 0.0, 0.0);
        silent.series.coefficient_bounds.fill(0.0);
        pr::DerivativeAnchors cache;
        // The stored coefficients are not zero and the lookup is 0.25 away from the anchor. The
        // exact zeros must therefore come from B_0 = 0 and not from the data in the entry.
        ASSERT_TRUE(cache.store(silent.series, coefficients, {0.5, 0.5}));
        const auto r = cache.shifted(silent.series, {0.75, 0.75});
        ASSERT_TRUE(r.has_value());
        for (const Enclosure& e : *r) {
            EXPECT_TRUE(e.is_exact_zero());
        }
    }
    {
        SCOPED_TRACE("never stored, an infinite position, rejected stores");
        pr::DerivativeAnchors cache;
        EXPECT_FALSE(cache.shifted(waves[0].series, {0.0, 0.0}).has_value());
        ASSERT_TRUE(cache.store(waves[0].series, coefficients, {0.0, 0.0}));
        EXPECT_FALSE(cache.shifted(waves[0].series, {0.0, panel_inf}).has_value());
        // The cache holds the first wave, so a lookup for the second has no entry to use, although
        // the position is fine.
        EXPECT_FALSE(cache.shifted(waves[1].series, {0.0, 0.0}).has_value());
        EXPECT_FALSE(cache.store(waves[1].series, coefficients, {panel_nan, 0.0}));
        auto broken = coefficients;
        broken[24].upper = panel_inf;
        EXPECT_FALSE(cache.store(waves[1].series, broken, {0.0, 0.0}));
        SingleHarmonic negative(1, 0.25, 0.0);
        negative.series.coefficient_bounds[24] = -1e-300;
        EXPECT_FALSE(cache.store(negative.series, coefficients, {0.0, 0.0}));
        // The three rejected stores had a NaN position, an infinite coefficient and a negative
        // bound. None of them may use up an entry, so next still shows the single good store.
        EXPECT_EQ(cache.next, 1u);
    }
    {
        SCOPED_TRACE("storing twice keeps one entry; the fifth store replaces entry 0");
        pr::DerivativeAnchors cache;
        ASSERT_TRUE(cache.store(waves[0].series, coefficients, {0.0, 0.0}));
        // A second store for the same series overwrites its entry: the anchor moves to 0.5, entry
        // 1 stays unused and next does not advance.
        ASSERT_TRUE(cache.store(waves[0].series, coefficients, {0.5, 0.5}));
        EXPECT_EQ(cache.next, 1u);
        EXPECT_EQ(cache.entries[0].anchor, 0.5);
        EXPECT_EQ(cache.entries[1].key, nullptr);
        // Waves 1 to 3 fill the entries 1 to 3, and wave 4 wraps round to entry 0. After that next
        // is 1 again, and the first wave, which was in entry 0, can no longer be found.
        for (std::size_t i = 1; i < 5; ++i) {
            ASSERT_TRUE(cache.store(waves[i].series, coefficients, {0.0, 0.0}));
        }
        EXPECT_EQ(cache.entries[0].key, &waves[4].series);
        EXPECT_EQ(cache.next, 1u);
        EXPECT_FALSE(cache.shifted(waves[0].series, {0.0, 0.0}).has_value());
        // Clearing puts next back to 0 and also drops the keys, so the lookup for the wave stored
        // last must fail. A loop that reuses one cache for many panels depends on this.
        cache.clear();
        EXPECT_EQ(cache.next, 0u);
        EXPECT_FALSE(cache.shifted(waves[4].series, {0.0, 0.0}).has_value());
    }
}

TEST(DerivativeAnchors, ShiftedBuilderLanesContainTheTaylorCoefficientsAtTheNewPoint) {
    std::mt19937_64 rng(0xa4c40u);
    wt::testing::HarmonicList list;
    for (int h = 0; h < 6; ++h) {
        // The parts are multiples of 1/128 from -32/128 to 31/128, so the bank input and the exact
        // reference begin with the same representable numbers.
        list.push_back({std::ldexp(static_cast<double>(rng() % 64) - 32.0, -7),
                        std::ldexp(static_cast<double>(rng() % 64) - 32.0, -7)});
    }
    wt::testing::BankRecipe recipe;
    recipe.frames = {list};
    recipe.harmonics = {6};
    recipe.lengths = {64};
    const auto bank = wt::testing::build_test_bank(recipe);
    const PeriodicSeries series = bank->periodic_series(0, 0);
    pr::DerivativeAnchors cache;
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        const double a = std::ldexp(static_cast<double>(rng() % 1024), -10);
        // The new point is at most 32/4096 = 1/128 away from the anchor. That is the short
        // distance over which the cached coefficients are shifted.
        const double x = a + std::ldexp(static_cast<double>(rng() % 64) - 32.0, -12);
        const auto lane = pr::prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1>(&series, 1), {a, a});
        ASSERT_TRUE(lane[0].some);
        cache.clear();
        ASSERT_TRUE(cache.store(series, lane[0].coefficients, {a, a}));
        const auto shifted = cache.shifted(series, {x, x});
        ASSERT_TRUE(shifted.has_value());
        for (unsigned k = 0; k < 25; ++k) {
            const double exact = wt::testing::exact_taylor_coefficient(list, 6, k, x);
            // The reference is held in a double, so it gets a relative allowance of 2^-50. The
            // added 1e-300 keeps the allowance positive when the exact coefficient is zero.
            const double slack = std::fabs(exact) * 0x1p-50 + 1e-300;
            EXPECT_LE((*shifted)[k].lower, exact + slack) << k;
            EXPECT_GE((*shifted)[k].upper, exact - slack) << k;
        }
    }
}


// ------------------------------------------------------ Taylor accumulation

namespace accumulation_testing {

// Computes the integral over [-1, 1] of f(s) B_lane(H + E s) E ds in rational numbers, without
// rounding. For f = 1 and H = E = 1/2 this is the integral of one degree 7 Bernstein polynomial
// over [0, 1], which is 1/8 in each lane.
mpq_class bernstein_exact_moment(const std::vector<mpq_class>& f, std::size_t lane, double h, double e) {
    static constexpr int binomial7[8] = {1, 7, 21, 35, 35, 21, 7, 1};
    const mpq_class hq(h);
    const mpq_class eq(e);
    // B_lane(H + E s) as a polynomial in s.
    std::vector<mpq_class> basis(1, mpq_class(binomial7[lane]));
    // Multiplies the basis polynomial by c0 + c1 s and makes it one degree longer. The product is
    // built in a separate vector because each old coefficient goes into two new ones.
    const auto times_linear = [&](mpq_class c0, mpq_class c1) {
        std::vector<mpq_class> out(basis.size() + 1, mpq_class(0));
        for (std::size_t j = 0; j < basis.size(); ++j) {
            out[j] += basis[j] * c0;
            out[j + 1] += basis[j] * c1;
        }
        basis = out;
    };
    // Applies the factor H + E s lane times, and the next loop applies 1 - (H + E s) for the
    // remaining 7 - lane times. Together with the binomial that is B_lane with degree 7 in s.
    for (std::size_t k = 0; k < lane; ++k) {
        times_linear(hq, eq);
    }
    for (std::size_t k = lane; k < 7; ++k) {
        times_linear(1 - hq, -eq);
    }
    mpq_class total(0);
    for (std::size_t i = 0; i < f.size(); ++i) {
        for (std::size_t j = 0; j < basis.size(); ++j) {
            const std::size_t m = i + j;
            // Odd powers of s integrate to zero over [-1, 1], and an even power m gives 2 / (m +
            // 1). As m + 1 is odd, the fraction is already in lowest terms, which GMP expects of a
            // rational built from two integers.
            if (m % 2 == 0) {
                total += f[i] * basis[j] * mpq_class(2, static_cast<unsigned long>(m + 1));
            }
        }
    }
    // The integral was taken in s, and tau = H + E s gives d tau = E ds, so one factor E is still
    // due.
    return total * eq;
}

bool encloses_exact(Enclosure e, const mpq_class& v) {
    // The finite checks come first because infinity and NaN have no rational value. After them the
    // conversion of a double is exact, so the comparison has no rounding of its own.
    return std::isfinite(e.lower) && std::isfinite(e.upper) && mpq_class(e.lower) <= v && v <= mpq_class(e.upper);
}

}  // namespace accumulation_testing

// A component of a builder bank (one frame, one level), with its factor
// table, for the Taylor preparations.
struct BuilderWave {
    // The series is obtained from the bank, so the bank is kept here for as long as the series is
    // in use.
    std::shared_ptr<const wt::WavetableBank> bank;
    PeriodicSeries series{};

    explicit BuilderWave(const wt::testing::HarmonicList& list) {
        wt::testing::BankRecipe recipe;
        recipe.frames = {list};
        recipe.harmonics = {list.size()};
        recipe.lengths = {64};
        bank = wt::testing::build_test_bank(recipe);
        series = bank->periodic_series(0, 0);
    }
};

TEST(TaylorAccumulation, Cases) {
    PanelControls fixture(panel_default_channels);
    pr::IntervalMomentCell shared;
    // The shared cell is set before the first panel is made from this record. A panel carries its
    // own record, and a record that differs in this pointer is refused as a mismatch.
    fixture.record.shared_cell = &shared;
    const BuilderWave wave({{0.25, 0.125}, {0.0, 0.0}, {-0.0625, 0.125}});
    const std::array<pr::AmplitudeFactor, 1> factors = {pr::AmplitudeFactor{{0.5, 0.5}, {0.25, 0.25}, 1}};
    {
        SCOPED_TRACE("a constant phase: P_k = 0 for k >= 1, the moments are c_0 times the amplitude's");
        auto channels = panel_default_channels;
        channels[0] = {0.25};
        PanelControls flat(channels);
        PanelSetup setup(flat.record, 5, 0.0, 0.5);
        ASSERT_NE(setup.panel, nullptr);
        pr::TaylorScratch scratch;
        const auto acc = pr::TaylorAccumulation::prepare(*setup.panel, scratch);
        ASSERT_TRUE(acc.has_value());
        // The phase has no term in s, so its powers from 1 on must be exactly zero and not merely
        // small. Otherwise the large coefficients set below would leak into the moments.
        for (std::size_t k = 1; k < 24; ++k) {
            for (const Enclosure& e : scratch.powers[k]) {
                EXPECT_TRUE(e.is_exact_zero()) << k;
            }
        }
        const auto solution =
            pr::solve_amplitude(flat.record, *setup.panel, wave.series, factors, 1, nullptr, *setup.reader);
        ASSERT_TRUE(solution.has_value());
        dsp_core::TaylorLane lane{true, {}};
        lane.coefficients[0] = {0.5, 0.5};
        // The higher coefficients are set to a clearly wrong 3. With the phase powers at zero they
        // must not matter, and the moments have to equal 0.5 times those of the amplitude.
        for (std::size_t k = 1; k < 25; ++k) {
            lane.coefficients[k] = {3.0, 3.0};
        }
        const auto moments = pr::TaylorAccumulation::component_moments(flat.record, *solution, wave.series, *acc, &lane);
        ASSERT_TRUE(moments.has_value());
        pr::TaylorSeries amplitude{};
        // The amplitude has 25 coefficients and a TaylorSeries has 24, so the last one is left out
        // of the plain projection.
        std::copy_n(solution->amplitude.begin(), 24, amplitude.begin());
        const auto plain = pr::project_bernstein_moments(false, amplitude, *acc->table);
        for (std::size_t k = 0; k < 8; ++k) {
            const double mid = 0.5 * (plain[k].lower + plain[k].upper) * 0.5;
            EXPECT_TRUE(panel_contains(moments->moments[k], mid)) << k;
            // The moment interval is wider than the plain projection by the lane radius on both
            // sides, hence the factor 2. The 1e-12 covers the outward rounding.
            EXPECT_LT(moments->moments[k].upper - moments->moments[k].lower,
                      2.0 * solution->lane_radii[k] + 1e-12) << k;
            // The widened moments are strictly outside the plain ones even though no further
            // radius was added. Code that compares the two must not expect equality in the case of
            // zero radii.
            EXPECT_LT(moments->widened[k].lower, moments->moments[k].lower);
            EXPECT_EQ(moments->further_radii[k], 0.0);
        }
        EXPECT_EQ(moments->remainder_bound, solution->remainder_bound);
    }
    {
        SCOPED_TRACE("[+0.0, 1.0] reads the shared table once; [-0.0, 1.0] builds its own");
        PanelSetup whole(fixture.record, 7, 0.0, 1.0);
        PanelSetup negative_zero(fixture.record, 7, -0.0, 1.0);
        ASSERT_NE(whole.panel, nullptr);
        ASSERT_NE(negative_zero.panel, nullptr);
        pr::TaylorScratch scratch;
        const auto a = pr::TaylorAccumulation::prepare(*whole.panel, scratch);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(scratch.tag, 0u);
        // A whole-slot panel takes the table from the cell of its record and leaves the tag of the
        // scratch at 0. The scratch table is for the other panels.
        EXPECT_EQ(a->table, shared.whole_slot.get());
        // -0.0 equals 0.0 in a comparison but has different bits, and the panel is treated as a
        // partial one. It builds a table in the scratch and raises the tag to 1, and the contents
        // still have to agree with the shared table.
        const auto b = pr::TaylorAccumulation::prepare(*negative_zero.panel, scratch);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(scratch.tag, 1u);
        EXPECT_EQ(b->table, &scratch.table);
        EXPECT_EQ(scratch.table.lanes, shared.whole_slot.get()->lanes);
    }
    {
        SCOPED_TRACE("H = 1.5 or NaN fails every table request, and a failed shared table stays failed");
        PanelSetup setup(fixture.record, 7, 0.0, 1.0);
        // A midpoint of 1.5 is finite but outside the slot, and it is reported with the same
        // failure as NaN.
        for (const double h : {1.5, panel_nan}) {
            pr::PanelExpansion broken = *setup.panel;
            broken.midpoint = h;
            EXPECT_EQ(pr::BernsteinMomentTable::build(broken).error(), pr::PhaseMixtureFailure::NonfiniteEnclosure);
            pr::IntervalMomentCell cell;
            EXPECT_FALSE(pr::BernsteinMomentTable::get_or_init(cell, broken).has_value());
            // The second request passes a good panel to the same cell and must fail too, as a
            // failed build is kept. One bad panel therefore spoils a shared table until its cell
            // is replaced or reset.
            EXPECT_FALSE(pr::BernsteinMomentTable::get_or_init(cell, *setup.panel).has_value());
            pr::TaylorScratch scratch;
            pr::PanelExpansion part = broken;
            // With a begin of 0.25 the panel no longer covers the whole slot, so preparing it goes
            // through the scratch table and not the shared one. Both ways have to report the bad
            // midpoint.
            part.begin = 0.25;
            EXPECT_FALSE(pr::TaylorAccumulation::prepare(part, scratch).has_value());
            EXPECT_FALSE(pr::TaylorAccumulation::prepare_cell(part, scratch).has_value());
        }
    }
    PanelSetup setup(fixture.record, 11, 0.25, 0.5);
    ASSERT_NE(setup.panel, nullptr);
    pr::TaylorScratch scratch;
    const auto acc = pr::TaylorAccumulation::prepare(*setup.panel, scratch);
    ASSERT_TRUE(acc.has_value());
    const auto solution =
        pr::solve_amplitude(fixture.record, *setup.panel, wave.series, factors, 1, nullptr, *setup.reader);
    ASSERT_TRUE(solution.has_value());
    // The Taylor coefficients are taken at the constant term of the phase series, which is the
    // phase at the panel midpoint. The phase powers describe the distance from that same point, so
    // the two must be made from one panel.
    const auto prepared = pr::prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1>(&wave.series, 1),
                                                      setup.panel->channels[0][0]);
    ASSERT_TRUE(prepared[0].some);
    {
        SCOPED_TRACE("an infinite 25th coefficient fails");
        auto lane = prepared[0];
        // Shows first that the unchanged lane is accepted, so the refusal below is due to the
        // infinite coefficient.
        EXPECT_TRUE(pr::TaylorAccumulation::component_moments(fixture.record, *solution, wave.series, *acc, &lane));
        lane.coefficients[24].upper = panel_inf;
        EXPECT_EQ(pr::TaylorAccumulation::component_moments(fixture.record, *solution, wave.series, *acc, &lane).error(),
                  pr::PhaseMixtureFailure::NonfiniteEnclosure);
        EXPECT_FALSE(pr::TaylorAccumulation::component_moments(fixture.record, *solution, wave.series, *acc, nullptr));
        // A copy with equal contents has another address, and the solution remembers the address
        // of the component it was made for. The moments are refused for the copy.
        const PeriodicSeries other = wave.series;
        EXPECT_FALSE(
            pr::TaylorAccumulation::component_moments(fixture.record, *solution, other, *acc, &prepared[0]));
    }
    {
        SCOPED_TRACE("a lane radius of -0.0 passes, -1e-300 fails");
        auto s = *solution;
        // The rule for a radius is not negative, and -0.0 meets it because it compares equal to
        // zero. The smallest real negative value tried next does not.
        s.lane_radii[2] = -0.0;
        EXPECT_TRUE(pr::TaylorAccumulation::component_moments(fixture.record, s, wave.series, *acc, &prepared[0]));
        s.lane_radii[2] = -1e-300;
        EXPECT_FALSE(pr::TaylorAccumulation::component_moments(fixture.record, s, wave.series, *acc, &prepared[0]));
    }
    {
        SCOPED_TRACE("the term a_23 b_1 is dropped");
        pr::TaylorSeries a{};
        pr::TaylorSeries b{};
        // The product of s^23 and s is s^24, one past the last of the 24 kept terms, so the whole
        // result has to be exactly zero with either setting of the flag.
        a[23] = {1.0, 1.0};
        b[1] = {1.0, 1.0};
        b[0] = {0.0, 0.0};
        for (const bool packed : {false, true}) {
            for (const Enclosure& e : pr::convolve_truncated(a, packed, b)) {
                EXPECT_TRUE(e.is_exact_zero());
            }
        }
        // The counterpart: s^23 times a constant of 2 stays inside the kept range and must appear
        // in entry 23. This catches a loop that stops one term too early.
        b[0] = {2.0, 2.0};
        const auto out = pr::convolve_truncated_scalar(a, b);
        EXPECT_TRUE(panel_contains(out[23], 2.0));
    }
}

TEST(TaylorAccumulation, PackedAndScalarLeaveIdenticalBits) {
    if (!dsp_core::simd_has_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor: the packed kernels are not taken";
    }
    std::mt19937_64 rng(0x7a11u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const BuilderWave wave({{0.25, -0.375}, {0.125, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0625, 0.0625}});
    const std::array<pr::AmplitudeFactor, 1> factors = {pr::AmplitudeFactor{{0.5, 0.5}, {0.25, 0.25}, 1}};
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const std::array<std::vector<double>, 4> channels = {{
            {0.25, unit(rng) * 0.45, unit(rng) * 0.05, unit(rng) * 0.01},
            {0.5, unit(rng) * 0.25},
            {0.125},
            {0.5, unit(rng) * 0.5},
        }};
        PanelControls scalar(channels, false);
        PanelControls packed(channels, true);
        const std::uint64_t slot = rng() % 32;
        PanelSetup a(scalar.record, slot, 0.125, 0.625);
        PanelSetup b(packed.record, slot, 0.125, 0.625);
        ASSERT_NE(a.panel, nullptr);
        ASSERT_NE(b.panel, nullptr);
        // Both panels must start from equal series. A difference found further down then comes
        // from the accumulation or projection kernels and not from the panel expansion.
        ASSERT_EQ(a.panel->channels, b.panel->channels);
        // Two scratch records are needed because the powers of both runs are compared afterwards.
        // With one, the second prepare would overwrite the first.
        pr::TaylorScratch sa;
        pr::TaylorScratch sb;
        const auto pa = pr::TaylorAccumulation::prepare(*a.panel, sa);
        const auto pb = pr::TaylorAccumulation::prepare(*b.panel, sb);
        ASSERT_TRUE(pa && pb);
        EXPECT_EQ(sa.powers, sb.powers);
        const auto lane = pr::prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1>(&wave.series, 1),
                                                      a.panel->channels[0][0]);
        const auto qa = pr::solve_amplitude(scalar.record, *a.panel, wave.series, factors, 1, nullptr, *a.reader);
        const auto qb = pr::solve_amplitude(packed.record, *b.panel, wave.series, factors, 1, nullptr, *b.reader);
        ASSERT_TRUE(qa && qb);
        const auto ma = pr::TaylorAccumulation::component_moments(scalar.record, *qa, wave.series, *pa, &lane[0]);
        const auto mb = pr::TaylorAccumulation::component_moments(packed.record, *qb, wave.series, *pb, &lane[0]);
        ASSERT_TRUE(ma && mb);
        EXPECT_EQ(ma->moments, mb->moments);
        pr::TaylorSeries y{};
        for (auto& e : y) {
            const double v = unit(rng);
            // The intervals have a small width instead of being points, so lower and upper ends
            // differ and a kernel that swapped them would be noticed.
            e = {v, dsp_core::step_up(v)};
        }
        EXPECT_EQ(pr::project_bernstein_moments(false, y, *pa->table), pr::project_bernstein_moments(true, y, *pa->table));
        EXPECT_EQ(pr::convolve_truncated_scalar(y, sa.powers[3]), pr::convolve_truncated(y, true, sa.powers[3]));
    }
}

TEST(TaylorAccumulation, MomentsContainTheExactBernsteinMomentsOfRationalPolynomials) {
    std::mt19937_64 rng(0xbe27u);
    PanelControls fixture(panel_default_channels);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        const double b = std::ldexp(static_cast<double>(rng() % 31), -5);
        // The begin is a multiple of 1/32 up to 30/32, and the width is drawn from what is left up
        // to 1. For b = 30/32 it is 1/32 or 2/32, so the end is at most 1 and the panel is valid.
        const double c = b + std::ldexp(static_cast<double>(1 + rng() % (32 - static_cast<std::uint64_t>(b * 32))), -5);
        PanelSetup setup(fixture.record, rng() % 32, b, c);
        ASSERT_NE(setup.panel, nullptr);
        const auto table = pr::BernsteinMomentTable::build(*setup.panel);
        ASSERT_TRUE(table.has_value());
        pr::TaylorSeries y{};
        std::vector<mpq_class> exact(24);
        const std::size_t degree = rng() % 24;
        for (std::size_t n = 0; n <= degree; ++n) {
            // The coefficients are multiples of 1/512 below 2 in size. They are exact in double,
            // so the rational copy is the same polynomial and the comparison is a strict proof
            // without slack.
            const double v = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000), -9);
            y[n] = Enclosure::point(v);
            exact[n] = mpq_class(v);
        }
        // Odd trials use the packed projection where the processor has AVX2, and all others use
        // the scalar one.
        const auto moments = pr::project_bernstein_moments(trial % 2 == 1 && dsp_core::simd_has_avx2(), y, *table);
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_TRUE(accumulation_testing::encloses_exact(
                moments[i], accumulation_testing::bernstein_exact_moment(exact, i, setup.panel->midpoint,
                                                                         setup.panel->radius)))
                << i;
        }
    }
}

// ----------------------------------------------------- reader polynomial

namespace reader_testing {

// A one-level bank of 64-sample frames with the given cell error.
std::shared_ptr<const wt::WavetableBank> reader_bank(const std::vector<wt::testing::HarmonicList>& frames,
                                                     std::optional<double> cell_error = std::nullopt) {
    wt::testing::BankRecipe recipe;
    recipe.frames = frames;
    // The harmonic count is taken from the first frame, so the frames in one call should have
    // equally many harmonics.
    recipe.harmonics = {frames[0].size()};
    recipe.lengths = {64};
    if (!cell_error) {
        return wt::testing::build_test_bank(recipe);
    }
    auto parts = wt::testing::build_test_bank_parts(recipe);
    // Replacing the cell error needs the separate parts, because it has to be in place before the
    // bank is created from them.
    parts.reconstruction.errors.cell = *cell_error;
    auto bank = wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains),
                                          std::move(parts.reconstruction));
    // ASSERT macros return without a value and so cannot be used in a function that returns one.
    // This EXPECT at least records the failure before the result is dereferenced.
    EXPECT_TRUE(bank.has_value());
    return *bank;
}

wt::WavetableMixturePlan reader_plan(const std::shared_ptr<const wt::WavetableBank>& bank) {
    auto plan = wt::WavetableMixturePlan::prepare({bank, 1536000.0, 1, 0}, std::nullopt);
    EXPECT_TRUE(plan.has_value());
    return std::move(*plan);
}

// Frame f of level 0 with constant weights 1 (frame) and `gain` (level).
wt::ClassifiedComponent reader_component(std::uint64_t frame, double gain = 1.0) {
    wt::ClassifiedComponent c;
    c.level = 0;
    c.frame = frame;
    // The weights have the form scale, offset and selector. A scale of [0, 0] makes them
    // independent of the controls, so just the offsets 1 and gain remain.
    c.frame_weight = {{0.0, 0.0}, {1.0, 1.0}, 0};
    c.level_weight = {{0.0, 0.0}, {gain, gain}, 1};
    return c;
}

wt::MixtureClassification reader_classification(const wt::WavetableMixturePlan& plan,
                                                std::initializer_list<wt::ClassifiedComponent> components) {
    wt::MixtureClassification out;
    // The classification refers to the plan by address, so the plan has to outlive it. The list
    // given must fit into the fixed components array, as the loop below does not check its length.
    out.plan = &plan;
    out.count = components.size();
    std::size_t j = 0;
    for (const auto& c : components) {
        out.components[j++] = c;
    }
    return out;
}

pr::ReaderPolynomialRequest reader_request(const wt::WavetableMixturePlan& plan, const pr::PanelExpansion& panel,
                                           double beta = 0.0, std::array<double, 2> a = {0.0, 0.0}) {
    pr::ReaderPolynomialRequest r;
    r.plan = &plan;
    r.weights = panel.lane_weights;
    // The default tolerance of 1e-3 is met by the plain panels here. Cases that test the
    // tolerances, or widen the moments on purpose, replace it.
    r.tolerances.fill(1e-3);
    r.read_allowance = beta;
    r.amplitude_range = a;
    return r;
}

const std::vector<wt::testing::HarmonicList> reader_frames = {
    {{0.25, 0.0}, {0.0, 0.125}},
    {{0.0, -0.25}, {0.0625, 0.0}},
};

}  // namespace reader_testing

TEST(ReaderPolynomial, Cases) {
    using namespace reader_testing;
    {
        SCOPED_TRACE("cell -1 of 8 is 7; the index wraps both ways");
        // The C++ remainder of -17 by 8 is -1, which is no valid cell. The wrapped index is -17 +
        // 24 = 7.
        EXPECT_EQ(wt::wrap_cell_index(-1, 8), 7);
        EXPECT_EQ(wt::wrap_cell_index(8, 8), 0);
        EXPECT_EQ(wt::wrap_cell_index(-17, 8), 7);
    }
    {
        SCOPED_TRACE("the tolerance at the radius passes, one ulp below fails");
        std::array<Enclosure, 8> moments{};
        moments.fill({0.25, 0.75});
        std::array<double, 8> tol{};
        // The half width of [0.25, 0.75] is exactly 0.25, but the radius is rounded outward, so
        // the smallest tolerance that passes is one step above it. A tolerance of exactly 0.25 in
        // one lane has to fail the whole set.
        tol.fill(dsp_core::step_up(0.25));  // the radius: 0.25 rounded outward
        EXPECT_TRUE(wt::MixtureGeometry::within_midpoint_radius(moments, tol));
        tol[5] = 0.25;
        EXPECT_FALSE(wt::MixtureGeometry::within_midpoint_radius(moments, tol));
        // The tolerance is put back first, so that the infinite moment alone causes the next
        // refusal.
        tol[5] = dsp_core::step_up(0.25);
        moments[2].upper = panel_inf;
        EXPECT_FALSE(wt::MixtureGeometry::within_midpoint_radius(moments, tol));
    }
    auto channels = panel_default_channels;
    channels[0] = {0.3, 0.01};  // K = 64 x phase stays inside cell 18 or 19 on a slot
    PanelControls fixture(channels);
    {
        SCOPED_TRACE("slot_values_ch01 at slot 16, [0, 0], step 1: the values about t = 0, widened");
        // Slot 16 with tau = 0 gives t = 16 / 32 - 1/2 = 0, so the values are the constant terms
        // 0.3 and 0.5. The ends must lie strictly outside them, while the total width stays below
        // 1e-12.
        const auto v = pr::slot_values_ch01(fixture.record.controls, 16, 0.0, 0.0, 1.0);
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(panel_contains((*v)[0], 0.3));
        EXPECT_TRUE(panel_contains((*v)[1], 0.5));
        EXPECT_LT((*v)[0].lower, 0.3);
        EXPECT_GT((*v)[1].upper, 0.5);
        EXPECT_LT((*v)[1].upper - (*v)[1].lower, 1e-12);
        EXPECT_FALSE(pr::slot_values_ch01(fixture.record.controls, 16, 0.0, 0.0, 0.0));
        EXPECT_FALSE(pr::slot_values_ch01(fixture.record.controls, 32, 0.0, 0.0, 1.0));
        // A step of zero is refused, but the smallest positive number is accepted, so the
        // condition is a step greater than zero and has no lower limit beyond that.
        EXPECT_TRUE(pr::slot_values_ch01(fixture.record.controls, 16, 0.0, 0.0, panel_tiny));
    }
    const auto bank = reader_bank(reader_frames);
    const auto plan = reader_plan(bank);
    PanelSetup setup(fixture.record, 20, 0.25, 0.75);
    ASSERT_NE(setup.panel, nullptr);
    const pr::PanelExpansion& panel = *setup.panel;
    {
        SCOPED_TRACE("N = 3 is refused by ReaderCell::prepare; N = 64 prepares");
        const auto table = wt::WavetableView::frame_at(plan, 0, 0);
        ASSERT_TRUE(table.has_value());
        ASSERT_EQ(table->size(), 64u);
        const auto c = reader_component(0);
        EXPECT_FALSE(wt::ReaderCell::prepare(panel, (*table)[0], 3, 0, c.frame_weight, c.level_weight));
        // On slot 20 and [0.25, 0.75] the scaled phase runs from about 19.285 to 19.295, so cell
        // 19 is the right one and the position inside it is near 0.29.
        const auto cell = wt::ReaderCell::prepare(panel, (*table)[19], 64, 19, c.frame_weight, c.level_weight);
        ASSERT_TRUE(cell.has_value());
        EXPECT_GE(cell->position.lower, 0.0);
        EXPECT_LE(cell->position.upper, 1.0);
        EXPECT_EQ(cell->scale, (Enclosure{64.0, 64.0}));
        EXPECT_TRUE(cell->increment[0].is_exact_zero());
        // The three factors are channel 1, the frame weight and the level weight. The weights are
        // counted even when they are constant.
        EXPECT_EQ(cell->factors.count, 3u);
        // The bank has one level and two frames, so level 1 and frame 2 are the first indices out
        // of range.
        EXPECT_FALSE(wt::WavetableView::frame_at(plan, 1, 0));
        EXPECT_FALSE(wt::WavetableView::frame_at(plan, 0, 2));
    }
    {
        SCOPED_TRACE("one component inside a cell completes and counts");
        pr::PhaseMixtureWork work;
        const auto classification = reader_classification(plan, {reader_component(0)});
        const auto out =
            pr::complete_reader_polynomial_panel(reader_request(plan, panel), panel, classification, work, nullptr);
        ASSERT_EQ(out.status, pr::ReaderPolynomialStatus::Completed);
        EXPECT_EQ(work.reader_polynomial_attempts, 1u);
        EXPECT_EQ(work.reader_polynomial_component_evaluations, 1u);
        EXPECT_EQ(work.reader_polynomial_admitted_panels, 1u);
        SCOPED_TRACE("two components: the sums of both; slots 2 and 3 stay empty");
        // The same work record is passed on, so its counters add up over the calls: 1 + 1 + 2
        // gives the 4 component evaluations checked below.
        const auto second = pr::complete_reader_polynomial_panel(
            reader_request(plan, panel), panel, reader_classification(plan, {reader_component(1)}), work, nullptr);
        ASSERT_EQ(second.status, pr::ReaderPolynomialStatus::Completed);
        const auto both = pr::complete_reader_polynomial_panel(
            reader_request(plan, panel), panel,
            reader_classification(plan, {reader_component(0), reader_component(1)}), work, nullptr);
        ASSERT_EQ(both.status, pr::ReaderPolynomialStatus::Completed);
        for (std::size_t k = 0; k < 8; ++k) {
            // Moments are linear in the mixture, so the midpoints of the two single results must
            // add up to that of the joint one. The midpoints are compared because the interval
            // widths depend on the rounding.
            const double sum = 0.5 * (out.moments[k].lower + out.moments[k].upper) +
                               0.5 * (second.moments[k].lower + second.moments[k].upper);
            EXPECT_NEAR(0.5 * (both.moments[k].lower + both.moments[k].upper), sum, 1e-12) << k;
        }
        EXPECT_EQ(work.reader_polynomial_component_evaluations, 4u);
        SCOPED_TRACE("tolerances of zero are not met");
        auto strict = reader_request(plan, panel);
        // An enclosure with outward rounding has some width, so a tolerance of zero cannot be met.
        // The status is NotCompleted and not Failed, as another method may still handle the panel.
        strict.tolerances.fill(0.0);
        EXPECT_EQ(pr::complete_reader_polynomial_panel(strict, panel, classification, work, nullptr).status,
                  pr::ReaderPolynomialStatus::NotCompleted);
    }
    {
        SCOPED_TRACE("a scaled phase on a cell edge is not completed");
        auto edge = panel_default_channels;
        // 64 x 0.25 = 16 lies on the border between the cells 15 and 16. After widening, the
        // position reaches into both, so no single cell polynomial holds, and the panel is given
        // up before a component is evaluated.
        edge[0] = {0.25};  // K = 16 exactly, widened across the edge
        PanelControls on_edge(edge);
        PanelSetup edge_setup(on_edge.record, 20, 0.25, 0.75);
        pr::PhaseMixtureWork work;
        const auto out = pr::complete_reader_polynomial_panel(reader_request(plan, *edge_setup.panel),
                                                              *edge_setup.panel,
                                                              reader_classification(plan, {reader_component(0)}), work,
                                                              nullptr);
        EXPECT_EQ(out.status, pr::ReaderPolynomialStatus::NotCompleted);
        EXPECT_EQ(work.reader_polynomial_component_evaluations, 0u);
    }
    {
        SCOPED_TRACE("A = [-2, 1] with epsilon 0.25 widens by just above 0.5 x W; beta = epsilon = 0 by one ulp");
        const auto quarter = reader_bank(reader_frames, 0.25);
        const auto exact = reader_bank(reader_frames, 0.0);
        const auto quarter_plan = reader_plan(quarter);
        const auto exact_plan = reader_plan(exact);
        pr::PhaseMixtureWork work;
        // The largest |A| on [-2, 1] is 2, so an error of 0.25 adds a radius of 2 x 0.25 x 0.125 =
        // 0.0625 per lane. That is far above the default 1e-3, which is why the tolerances are
        // raised to 1.
        auto wide_request = reader_request(quarter_plan, panel, 0.0, {-2.0, 1.0});
        wide_request.tolerances.fill(1.0);
        const auto wide = pr::complete_reader_polynomial_panel(
            wide_request, panel, reader_classification(quarter_plan, {reader_component(0)}), work, nullptr);
        const auto tight = pr::complete_reader_polynomial_panel(
            reader_request(exact_plan, panel), panel, reader_classification(exact_plan, {reader_component(0)}), work,
            nullptr);
        ASSERT_EQ(wide.status, pr::ReaderPolynomialStatus::Completed);
        ASSERT_EQ(tight.status, pr::ReaderPolynomialStatus::Completed);
        for (std::size_t k = 0; k < 8; ++k) {
            // Subtracting the width of the run without cell error removes the rounding common to
            // both. What remains is twice the added radius, 0.125, and it must agree to 1e-9
            // relative.
            const double spread = (wide.moments[k].upper - wide.moments[k].lower) -
                                  (tight.moments[k].upper - tight.moments[k].lower);
            const double w = panel.lane_weights[k].upper;
            EXPECT_GT(spread, 2.0 * 0.5 * w * (1 - 1e-9)) << k;
            EXPECT_LT(spread, 2.0 * 0.5 * w * (1 + 1e-9)) << k;
        }
    }
    {
        SCOPED_TRACE("a counter at the u32 maximum fails with WorkBudgetExceeded and stays there");
        const auto classification = reader_classification(plan, {reader_component(0)});
        pr::PhaseMixtureWork work;
        // The counter has no room for one more, so the call must fail and leave it at the maximum.
        // Wrapping to 0 would make a used-up budget look unused.
        work.reader_polynomial_attempts = std::numeric_limits<std::uint32_t>::max();
        auto out = pr::complete_reader_polynomial_panel(reader_request(plan, panel), panel, classification, work, nullptr);
        EXPECT_EQ(out.status, pr::ReaderPolynomialStatus::Failed);
        EXPECT_EQ(out.failure, pr::PhaseMixtureFailure::WorkBudgetExceeded);
        EXPECT_EQ(work.reader_polynomial_attempts, std::numeric_limits<std::uint32_t>::max());
        // The record is cleared before each counter is tried, so the failure belongs to the one
        // counter set next. The attempt has already been counted as 1 when the evaluation counter
        // stops the call.
        work = {};
        work.reader_polynomial_component_evaluations = std::numeric_limits<std::uint32_t>::max();
        out = pr::complete_reader_polynomial_panel(reader_request(plan, panel), panel, classification, work, nullptr);
        EXPECT_EQ(out.status, pr::ReaderPolynomialStatus::Failed);
        EXPECT_EQ(work.reader_polynomial_attempts, 1u);
        EXPECT_EQ(work.reader_polynomial_component_evaluations, std::numeric_limits<std::uint32_t>::max());
        work = {};
        work.reader_polynomial_admitted_panels = std::numeric_limits<std::uint32_t>::max();
        out = pr::complete_reader_polynomial_panel(reader_request(plan, panel), panel, classification, work, nullptr);
        EXPECT_EQ(out.status, pr::ReaderPolynomialStatus::Failed);
    }
}

// The exact moments of a completed reader panel: 16-point Gauss-Legendre
// over the panel in MPFR at 128 bits, on the exact control polynomials and
// the exact frames (the mixture weights are constants here).
TEST(ReaderPolynomial, CompletedPanelsContainTheMomentsOfTheExactMixture) {
    using namespace reader_testing;
    const auto bank = reader_bank(reader_frames);
    const auto plan = reader_plan(bank);
    std::mt19937_64 rng(0x2eade2u);
    int completed = 0;
    mpfr_t t, v, w, x, acc, basis, term;
    mpfr_inits2(128, t, v, w, x, acc, basis, term, static_cast<mpfr_ptr>(nullptr));
    for (int trial = 0; trial < 160; ++trial) {
        SCOPED_TRACE(trial);
        const std::array<std::vector<double>, 4> channels = {{
            {0.3 + std::ldexp(static_cast<double>(rng() % 64), -9), std::ldexp(static_cast<double>(rng() % 64), -12)},
            {0.5, std::ldexp(static_cast<double>(rng() % 64) - 32.0, -7)},
            {0.125},
            {0.375},
        }};
        PanelControls fixture(channels);
        const std::uint64_t slot = rng() % 32;
        const double b = std::ldexp(static_cast<double>(rng() % 8), -3);
        // The panel ends are multiples of 1/8. The width is drawn from the eighths left after b,
        // so b = 7/8 leaves just 1/8 and the end is at most 1.
        const double c = b + std::ldexp(static_cast<double>(1 + rng() % (8 - static_cast<std::uint64_t>(b * 8))), -3);
        PanelSetup setup(fixture.record, slot, b, c);
        ASSERT_NE(setup.panel, nullptr);
        const std::uint64_t frame = rng() % 2;
        const double gain = std::ldexp(static_cast<double>(1 + rng() % 8), -3);
        // The amplitude range in the request must cover channel 1 on this very panel, as it scales
        // the cell error. It is therefore computed from the same slot, interval and radius and not
        // taken from the default [0, 0].
        const auto a = pr::slot_values_ch01(fixture.record.controls, slot, b, c, setup.panel->radius);
        ASSERT_TRUE(a.has_value());
        auto request = reader_request(plan, *setup.panel, 0.0, {(*a)[1].lower, (*a)[1].upper});
        // The tolerances are wide so that they do not hide panels from the proof. A panel that is
        // not completed makes no claim and is skipped.
        request.tolerances.fill(1.0);
        pr::PhaseMixtureWork work;
        const auto out = pr::complete_reader_polynomial_panel(
            request, *setup.panel, reader_classification(plan, {reader_component(frame, gain)}), work, nullptr);
        if (out.status != pr::ReaderPolynomialStatus::Completed) {
            continue;
        }
        ++completed;
        const auto& list = reader_frames[frame];
        for (std::size_t lane = 0; lane < 8; ++lane) {
            static constexpr int binomial7[8] = {1, 7, 21, 35, 35, 21, 7, 1};
            mpfr_set_zero(acc, 1);
            for (std::size_t i = 0; i < 16; ++i) {
                // The nodes and weights are asked for on [b, c] itself, and the sum below applies
                // no length factor of its own. The midpoints of the small enclosures serve as
                // their values.
                const auto node = dsp_core::gauss16_node(i, b, c);
                ASSERT_TRUE(node.has_value());
                const double tau = 0.5 * (node->node.lower + node->node.upper);
                const double weight = 0.5 * (node->weight.lower + node->weight.upper);
                // t = (slot + tau) / 32 - 1/2.
                mpfr_set_d(t, tau, MPFR_RNDN);
                mpfr_add_ui(t, t, slot, MPFR_RNDN);
                mpfr_div_ui(t, t, 32, MPFR_RNDN);
                mpfr_sub_d(t, t, 0.5, MPFR_RNDN);
                // phase and amplitude
                mpfr_mul_d(x, t, channels[0][1], MPFR_RNDN);
                mpfr_add_d(x, x, channels[0][0], MPFR_RNDN);
                mpfr_mul_d(w, t, channels[1][1], MPFR_RNDN);
                mpfr_add_d(w, w, channels[1][0], MPFR_RNDN);
                // The factor 0.25 is divided out again in the next statement, and as a power of
                // two it leaves no rounding behind. The net effect is the amplitude times gain.
                mpfr_mul_d(w, w, 0.25 * gain, MPFR_RNDN);  // frame weight 1, level weight gain; see below
                mpfr_div_d(w, w, 0.25, MPFR_RNDN);
                // waveform
                mpfr_set_zero(v, 1);
                // Entry h is harmonic h + 1. Adding 2 re cos and subtracting 2 im sin gives 2 Re(c
                // e^(i theta)), the same form of the waveform as in the amplitude proof.
                for (std::size_t h = 0; h < list.size(); ++h) {
                    mpfr_const_pi(term, MPFR_RNDN);
                    mpfr_mul_ui(term, term, 2 * (h + 1), MPFR_RNDN);
                    mpfr_mul(term, term, x, MPFR_RNDN);
                    mpfr_t s2, c2;
                    mpfr_inits2(128, s2, c2, static_cast<mpfr_ptr>(nullptr));
                    mpfr_sin_cos(s2, c2, term, MPFR_RNDN);
                    mpfr_mul_d(c2, c2, 2.0 * list[h].re, MPFR_RNDN);
                    mpfr_mul_d(s2, s2, 2.0 * list[h].im, MPFR_RNDN);
                    mpfr_add(v, v, c2, MPFR_RNDN);
                    mpfr_sub(v, v, s2, MPFR_RNDN);
                    mpfr_clears(s2, c2, static_cast<mpfr_ptr>(nullptr));
                }
                // B_lane(tau)
                mpfr_set_ui(basis, binomial7[lane], MPFR_RNDN);
                for (std::size_t k = 0; k < 7; ++k) {
                    // The first lane factors are tau and the other 7 - lane are 1 - tau. With the
                    // binomial in front this is the Bernstein polynomial of the lane at the node.
                    mpfr_mul_d(basis, basis, k < lane ? tau : 1.0 - tau, MPFR_RNDN);
                }
                mpfr_mul(term, basis, v, MPFR_RNDN);
                mpfr_mul(term, term, w, MPFR_RNDN);
                mpfr_mul_d(term, term, weight, MPFR_RNDN);
                mpfr_add(acc, acc, term, MPFR_RNDN);
            }
            const double exact = mpfr_get_d(acc, MPFR_RNDN);
            // The nodes and weights are doubles, so the reference is not exact. The allowance is
            // 1e-14 relative, with a floor of 1e-17 for moments near zero.
            const double slack = 1e-14 * (std::fabs(exact) + 1e-3);
            EXPECT_LE(out.moments[lane].lower, exact + slack) << lane;
            EXPECT_GE(out.moments[lane].upper, exact - slack) << lane;
        }
    }
    mpfr_clears(t, v, w, x, acc, basis, term, static_cast<mpfr_ptr>(nullptr));
    // Guards against a proof over no panels: if completion were refused nearly everywhere, the
    // loop would skip its checks silently.
    EXPECT_GT(completed, 100);
}

// Every panel step writes into the caller's fixed records.
TEST(MixturePanel, NoAllocationIn1000Panels) {
    using namespace reader_testing;
    const auto bank = reader_bank(reader_frames);
    const auto plan = reader_plan(bank);
    const BuilderWave waves[2] = {BuilderWave(reader_frames[0]), BuilderWave(reader_frames[1])};
    auto channels = panel_default_channels;
    channels[0] = {0.3, 0.01};
    PanelControls fixture(channels, dsp_core::simd_has_avx2());
    pr::IntervalMomentCell shared;
    fixture.record.shared_cell = &shared;
    const std::array<pr::AmplitudeFactor, 2> factors = {pr::AmplitudeFactor{{0.5, 0.5}, {0.25, 0.25}, 1},
                                                        pr::AmplitudeFactor{{0.0, 0.0}, {1.0, 1.0}, 2}};
    const auto classification = reader_classification(plan, {reader_component(0), reader_component(1)});
    // These three records live across the loop and are written again for each panel. Like the
    // banks and the plan, they are made before the allocation scope begins.
    pr::TaylorScratch scratch;
    pr::DerivativeAnchors anchors;
    pr::MixtureSlotCache slot_cache;
    std::size_t completed = 0;
    // Counting starts here, so everything that builds vectors or banks must stay above this line.
    // Do not put SCOPED_TRACE or streamed messages into the loop, since their strings may allocate
    // and would be counted.
    const test_support::AllocationScope scope;
    for (int p = 0; p < 1000; ++p) {
        const std::uint64_t slot = static_cast<std::uint64_t>(p) % 32;
        // The begin changes after each run of 32 slots. With b = 0 every third panel is the whole
        // slot and the others are [0, 0.5], and with b = 0.5 the panel is [0.5, 1]. So both the
        // shared table and the scratch table are used.
        const double b = (p / 32) % 2 == 0 ? 0.0 : 0.5;
        const double c = b == 0.0 && p % 3 == 0 ? 1.0 : b + 0.5;
        // A cell is filled once and then keeps its panel, so each pass needs a new one. It lives
        // on the stack and must not allocate either.
        pr::PanelCell cell;
        const pr::PanelExpansion* panel = pr::panel_expansion(cell, fixture.record, slot, b, c, panel_unit_weights);
        if (panel == nullptr) {
            continue;
        }
        auto reader = pr::AffineReaderContext::create(panel->channels[0]);
        const auto accumulation = pr::TaylorAccumulation::prepare(*panel, scratch);
        if (!accumulation) {
            continue;
        }
        // The anchors of the panel before are dropped, so each lookup below uses an entry that was
        // stored in this pass.
        anchors.clear();
        for (const BuilderWave& wave : waves) {
            const auto solution =
                pr::solve_amplitude(fixture.record, *panel, wave.series, factors, 2, &slot_cache.anchor, reader);
            const auto lane = pr::prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1>(&wave.series, 1),
                                                          panel->channels[0][0]);
            anchors.store(wave.series, lane[0].coefficients, panel->channels[0][0]);
            const auto shifted = anchors.shifted(wave.series, panel->channels[0][0]);
            if (solution) {
                (void)pr::TaylorAccumulation::component_moments(fixture.record, *solution, wave.series, *accumulation,
                                                                &lane[0]);
            }
            (void)shifted;
        }
        pr::PhaseMixtureWork work;
        // The slot cache is handed over for whole slots only. The comparison uses values, and b is
        // a positive zero here.
        const bool whole = b == 0.0 && c == 1.0;
        const auto out = pr::complete_reader_polynomial_panel(reader_request(plan, *panel), *panel, classification,
                                                              work, whole ? &slot_cache : nullptr);
        completed += out.status == pr::ReaderPolynomialStatus::Completed ? 1 : 0;
    }
    EXPECT_EQ(scope.counts().allocations, 0u);
    // Zero allocations would also be reported if most panels stopped early. More than half of them
    // have to reach a completed result for the count to mean something.
    EXPECT_GT(completed, 500u);
}

}  // namespace
