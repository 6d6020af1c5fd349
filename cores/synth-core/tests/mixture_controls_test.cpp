// The mixture integrator's ground: its records, the control channel
// products, the trajectory polynomials and their fixed tables, the
// validated control steps, point evaluation and the panel lane weights,
// against exact rationals on a fixed-seed corpus of trajectories.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp_core/cpu_features.hpp"
#include "synth/phase_reconstruction/binomial/coefficients.hpp"
#include "synth/phase_reconstruction/integration/controls/channel/products.hpp"
#include "synth/phase_reconstruction/integration/controls/validated/steps.hpp"
#include "synth/phase_reconstruction/integration/mixture/integrator/records.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/lanes.hpp"
#include "synth/phase_reconstruction/interpolation/interpolation.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/midpoint/basis/tables.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
using dsp_core::Enclosure;

// These three values feed the refusal cases below: an infinite or NaN input has to turn into an
// absent result, a whole-line enclosure or an infinite bound, while the smallest subnormal still
// counts as a positive step.
constexpr double mc_inf = std::numeric_limits<double>::infinity();
constexpr double mc_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double mc_tiny = std::numeric_limits<double>::denorm_min();

// Compares representations, not values, so -0.0 and +0.0 differ and a NaN equals a NaN with the
// same payload. Numeric == would do the opposite in both cases, and would hide a sign of zero that
// differs between two code paths.
bool same_bits(Enclosure x, Enclosure y) {
    return std::bit_cast<std::uint64_t>(x.lower) == std::bit_cast<std::uint64_t>(y.lower) &&
           std::bit_cast<std::uint64_t>(x.upper) == std::bit_cast<std::uint64_t>(y.upper);
}

// The conversion is exact, since a finite binary64 is an integer times a power of two. GMP has no
// infinity or NaN, so x must be finite here.
mpq_class exact_of(double x) { return mpq_class(x); }

// The finiteness tests come first for two reasons: the rational conversion cannot take an
// infinity, and a whole-line enclosure would otherwise count as containing any value. Touching an
// endpoint counts as enclosed.
bool encloses(Enclosure x, const mpq_class& v) {
    return std::isfinite(x.lower) && std::isfinite(x.upper) && exact_of(x.lower) <= v && v <= exact_of(x.upper);
}

// The exact Lagrange basis of the nodes t_j = j - 9.5 in powers of t.
const std::vector<std::vector<mpq_class>>& exact_midpoint_basis() {
    // Built once, on the first call, and then shared by reference. Entry [j][n] is the coefficient
    // of t^n in basis polynomial j, lowest power first.
    static const std::vector<std::vector<mpq_class>> rows = [] {
        std::vector<std::vector<mpq_class>> out;
        for (int j = 0; j < 20; ++j) {
            // Starts as the constant 1 and is multiplied by (t - t_m) for the 19 other nodes, so
            // it ends with 20 coefficients, degree 19.
            std::vector<mpq_class> poly = {mpq_class(1)};
            mpq_class denominator = 1;
            // Node j as a fraction over 2: j = 0 gives -19/2 and j = 9 gives -1/2. The numerator
            // is odd, so the fraction is already in lowest terms, as GMP arithmetic requires.
            const mpq_class tj(2 * j - 19, 2);
            for (int m = 0; m < 20; ++m) {
                if (m == j) {
                    continue;
                }
                const mpq_class tm(2 * m - 19, 2);
                // One multiplication by (t - tm): the t part moves each coefficient up one power,
                // and the -tm part stays at the same power. A separate array is needed because
                // each new coefficient mixes two old ones.
                std::vector<mpq_class> next(poly.size() + 1, mpq_class(0));
                for (std::size_t i = 0; i < poly.size(); ++i) {
                    next[i + 1] += poly[i];
                    next[i] -= poly[i] * tm;
                }
                poly = next;
                // The product of the node distances, which scales the polynomial to 1 at its own
                // node. It cannot be zero because m == j is skipped.
                denominator *= tj - tm;
            }
            for (auto& c : poly) {
                c /= denominator;
                c.canonicalize();
            }
            out.push_back(poly);
        }
        return out;
    }();
    return rows;
}

// ---------------------------------------------------------------- records

TEST(MixtureRecords, SettingsRefuseADepthAbove52AndDeriveTheTolerances) {
    // 53 is the first refused depth and 52, below, the last accepted one. 255 is the largest value
    // of an 8-bit depth, so the refusal also holds at the far end.
    EXPECT_FALSE(pr::MixtureIntegrator::make(1e-6, 0.25, 100, 100, 4, 53, false).has_value());
    EXPECT_FALSE(pr::MixtureIntegrator::make(1e-6, 0.25, 100, 100, 4, 255, false).has_value());
    const auto settings = pr::MixtureIntegrator::make(1e-6, 0.25, 100, 200, 4, 52, true);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->max_depth(), 52);
    const auto tol = settings->tolerances();
    EXPECT_GT(tol.panel, 0.0);
    // With a share of 0.25, the tolerance 1e-6 splits into 0.75e-6 for panels and 0.25e-6 for
    // boundaries. The checks are one-sided: a part may come out lower through rounding, but not
    // higher.
    EXPECT_LE(tol.panel, 0.75e-6);
    EXPECT_LE(tol.boundary, 0.25e-6);
    // The boundary budget is 4 panels, so four panels that each use their full allowance still
    // stay within the boundary tolerance.
    EXPECT_LE(tol.per_boundary_panel, tol.boundary / 4);
    EXPECT_GT(tol.per_boundary_panel, 0.0);
    // A share of 1 leaves no panel tolerance, a share of 0 no boundary one.
    EXPECT_LE(pr::MixtureIntegrator::make(1e-6, 1.0, 1, 1, 1, 0, false)->tolerances().panel, 0.0);
    // Both extreme shares are accepted by make, and the missing part shows up as a tolerance that
    // is not positive. The comparison is <= rather than ==, so a value rounded slightly below zero
    // also passes.
    EXPECT_LE(pr::MixtureIntegrator::make(1e-6, 0.0, 1, 1, 1, 0, false)->tolerances().boundary, 0.0);
    // The panel, component and boundary budgets differ (100, 200, 4), so two arguments swapped on
    // the way into the record would change this text.
    EXPECT_EQ(pr::debug_string(*settings),
              "MixtureIntegrator { tolerance: 1e-06, boundary_share: 0.25, panel_budget: 100, component_budget: 200, "
              "boundary_budget: 4, max_depth: 52, packed_kernels: true }");
}

TEST(MixtureRecords, CountersNeverWrap) {
    // One below the maximum: the first increment lands exactly on the limit and is accepted, the
    // second would pass it and is refused with the counter unchanged.
    std::uint32_t c = std::numeric_limits<std::uint32_t>::max() - 1;
    EXPECT_TRUE(pr::checked_count(c));
    EXPECT_EQ(c, std::numeric_limits<std::uint32_t>::max());
    EXPECT_FALSE(pr::checked_count(c));
    EXPECT_EQ(c, std::numeric_limits<std::uint32_t>::max());
    std::uint32_t d = 10;
    // 10 plus the maximum overflows by 10. A refused addition leaves the old value in place and
    // adds no part of the step.
    EXPECT_FALSE(pr::checked_count(d, std::numeric_limits<std::uint32_t>::max()));
    EXPECT_EQ(d, 10u);
    // The saturating form has no refusal: 10 + (max - 5) would pass the limit by 5 and stops at
    // the limit instead.
    pr::saturating_count(d, std::numeric_limits<std::uint32_t>::max() - 5);
    EXPECT_EQ(d, std::numeric_limits<std::uint32_t>::max());
    std::uint64_t z = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(pr::checked_count(z));
    pr::saturating_count(z, 7);
    EXPECT_EQ(z, std::numeric_limits<std::uint64_t>::max());
    std::uint64_t w = std::uint64_t{1} << 40;  // past any 32-bit counter
    EXPECT_TRUE(pr::checked_count(w, std::uint64_t{1} << 40));
    EXPECT_EQ(w, std::uint64_t{1} << 41);
}

TEST(MixtureRecords, DebugFormsNameTheRecordAndItsFieldsInOrder) {
    pr::PhaseMixtureWork work;
    work.candidate_panels = 1;
    // 2^33 + 5 = 8589934597 does not fit in 32 bits. If the counter were narrowed anywhere on its
    // way to the text, it would print as 5.
    work.zero_components = (std::uint64_t{1} << 33) + 5;
    work.reader_moment_fallbacks = 32;
    const std::string text = pr::debug_string(work);
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
    // The text itself is streamed out on failure.
    EXPECT_EQ(text.rfind("PhaseMixtureWork { candidate_panels: 1, stable_panels: 0, ", 0), 0u) << text;
    EXPECT_NE(text.find("boundary_admitted_panels: 0, zero_components: 8589934597, affine_attempts: 0"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("reader_moment_cells: 0, reader_moment_fallbacks: 32 }"), std::string::npos) << text;
    // The array form and the text form must follow the same field order: zero_components sits at
    // index 10 and reader_moment_fallbacks closes the list at index 31. A counter added to the
    // record changes this size and the positions after it.
    EXPECT_EQ(pr::work_counters(work).size(), 32u);
    EXPECT_EQ(pr::work_counters(work)[10], work.zero_components);
    EXPECT_EQ(pr::work_counters(work)[31], 32u);

    const auto whole = pr::PhaseMixtureIntegrationError::whole_interval(pr::PhaseMixtureFailure::InvalidTrajectory);
    EXPECT_EQ(pr::debug_string(whole).rfind("PhaseMixtureIntegrationError { failure: InvalidTrajectory, "
                                            "interval_index: 0, begin: 0, end: 1, work: PhaseMixtureWork { ",
                                            0),
              0u)
        << pr::debug_string(whole);
    // Listed in the numeric order of the enumerators, because the loop casts 0 to 8 straight into
    // the enum. Reordering or inserting a failure kind needs the same change here.
    const char* names[] = {"InvalidInterval",         "InvalidTrajectory",      "NonfiniteEnclosure",
                           "WorkBudgetExceeded",      "ComponentBudgetExceeded", "BoundaryBudgetExceeded",
                           "DepthLimit",              "PrecisionFloor",         "AccuracyNotMet"};
    for (std::uint8_t v = 0; v < 9; ++v) {
        EXPECT_EQ(pr::debug_string(static_cast<pr::PhaseMixtureFailure>(v)), names[v]);
    }
    pr::SlotMoments slot;
    // Only the panel count is set, so the remaining fields print as zeros and show the default
    // state of the record along with its layout.
    slot.panels = 3;
    const std::string slot_text = pr::debug_string(slot);
    EXPECT_EQ(slot_text.rfind("SlotMoments { moments: [Enclosure { lower: 0, upper: 0 }, ", 0), 0u) << slot_text;
    EXPECT_NE(slot_text.find("], midpoints: [0, 0, 0, 0, 0, 0, 0, 0], radii: [0, 0, 0, 0, 0, 0, 0, 0], panels: 3 }"),
              std::string::npos)
        << slot_text;
    pr::IntervalMoments moments;
    moments.candidate_panels = 9;
    const std::string interval_text = pr::debug_string(moments);
    EXPECT_EQ(interval_text.rfind("IntervalMoments { slots: [SlotMoments { ", 0), 0u);
    EXPECT_NE(interval_text.find("], candidate_panels: 9 }"), std::string::npos);
}

// ---------------------------------------------------------- fixed tables

TEST(MidpointBasisTable, EveryEnclosureContainsItsExactCoefficient) {
    const auto& exact = exact_midpoint_basis();
    const auto& basis = pr::fixed_midpoint_basis();
    // The inner checks cover all 400 entries. Containment uses ASSERT and ends the test at the
    // first miss; the width and mirror checks use EXPECT and let the remaining entries run.
    for (std::size_t j = 0; j < 20; ++j) {
        for (std::size_t n = 0; n < 20; ++n) {
            SCOPED_TRACE("row " + std::to_string(j) + " power " + std::to_string(n));
            const Enclosure c = basis[j].coefficients[n];
            ASSERT_TRUE(encloses(c, exact[j][n]));
            // Outward rounding by at most one step on each side.
            EXPECT_LE(c.upper, dsp_core::step_up(c.lower));
            // The mirror rule: row 19 - j is row j with odd powers negated.
            const mpq_class mirrored = (n % 2 == 1) ? mpq_class(-exact[j][n]) : exact[j][n];
            // The nodes are symmetric, t_(19-j) = -t_j, so basis polynomial 19 - j at t equals
            // basis polynomial j at -t. Replacing t by -t changes the sign of odd powers only.
            EXPECT_EQ(exact[19 - j][n], mirrored);
            EXPECT_TRUE(encloses(basis[19 - j].coefficients[n], mirrored));
        }
    }
    // The check values.
    mpq_class factorial19 = 1;
    // The leading coefficient of row j is 1 / ((-1)^(19-j) j! (19-j)!), the inverse product of the
    // node distances. That is why 9!, 10! and 19! are collected here.
    mpq_class factorial9 = 1;
    mpq_class factorial10 = 1;
    for (int i = 2; i <= 19; ++i) {
        factorial19 *= i;
        if (i <= 9) {
            factorial9 *= i;
        }
        if (i <= 10) {
            factorial10 *= i;
        }
    }
    mpz_class two35 = 1;
    two35 <<= 35;
    // Worked by hand: the constant term of row 0 is the product of t_1 to t_19 over 19!. The nine
    // negative nodes make it negative, and it reduces to -17!!/(2^28 9!) = -12155/2^35.
    EXPECT_EQ(exact[0][0], mpq_class(-12155) / mpq_class(two35));
    EXPECT_TRUE(encloses(basis[0].coefficients[0], mpq_class(-12155) / mpq_class(two35)));
    // Row 0 has 19 negative node distances, 0 - m for m = 1 to 19, so its leading coefficient is
    // -1/19!. Row 9 has ten of them, an even number, so its sign below is positive.
    EXPECT_TRUE(encloses(basis[0].coefficients[19], mpq_class(-1) / factorial19));
    EXPECT_TRUE(encloses(basis[9].coefficients[19], mpq_class(1) / (factorial9 * factorial10)));
    // Row 9 omits the node -1/2, so its one unpaired factor is (t - 1/2) and the rest is even in
    // t. With E the constant term of the even part, c_0 = -E/2 and c_1 = E, hence c_1 = -2 c_0.
    EXPECT_EQ(exact[9][1], -2 * exact[9][0]);
    EXPECT_TRUE(encloses(basis[9].coefficients[1], -2 * exact[9][0]));
}

TEST(MidpointBasisTable, TheBinomialTableIsPascalsTriangle) {
    // The whole 20 by 20 square is read, including k > n, where the table has to hold zero instead
    // of leaving the entry undefined.
    for (std::uint64_t n = 0; n < 20; ++n) {
        for (std::uint64_t k = 0; k < 20; ++k) {
            mpz_class expected = 0;
            if (k <= n) {
                mpz_bin_uiui(expected.get_mpz_t(), n, k);
            }
            EXPECT_EQ(mpz_class(static_cast<unsigned long>(pr::binomial_coefficient(n, k))), expected);
        }
    }
    EXPECT_EQ(pr::binomial_coefficient(19, 9), 92378u);
    // 20 is the first index outside the table. The lookup stops the process there and does not
    // read past the end.
    EXPECT_DEATH((void)pr::binomial_coefficient(20, 0), "binomial table index below 20");
}

TEST(MidpointBasisTable, TheGeneratorRerunGivesTheCommittedTable) {
    // The directory comes from the build as a macro. It must hold both the committed table and its
    // generator script.
    const std::string dir = SYNTH_CORE_BASIS_DIR;
    std::ifstream committed_file(dir + "/basis_table.inc", std::ios::binary);
    ASSERT_TRUE(committed_file) << dir;
    std::stringstream committed;
    committed << committed_file.rdbuf();
    // The single quotes keep a directory name with spaces together as one shell argument. The
    // script has to write the table to its standard output, since that is what gets compared.
    const std::string command = "/usr/bin/python3 '" + dir + "/generate_tables.py'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string produced;
    char buffer[4096];
    std::size_t got = 0;
    // The pipe is read to its end before pclose. A child with more output than the pipe holds
    // would otherwise block while the test waits for it to exit.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        produced.append(buffer, got);
    }
    // A generator that fails is reported here as a bad exit status, before its partial output
    // could show up as a table difference.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(produced, committed.str());
}

TEST(MidpointBasisTable, AMalformedRowStops) {
    // An all-zero row is valid, so entry 3 is the only possible cause of each stop: first reversed
    // endpoints, then an infinite upper endpoint.
    std::array<Enclosure, 20> row{};
    row[3] = {1.0, 0.5};
    EXPECT_DEATH((void)pr::MidpointBasis::make(row), "fixed midpoint basis has finite ordered endpoints");
    row[3] = {0.0, mc_inf};
    EXPECT_DEATH((void)pr::MidpointBasis::make(row), "fixed midpoint basis has finite ordered endpoints");
}

// ------------------------------------------------------ channel products

struct ChannelFixture {
    pr::ChannelCoefficients coefficients{};
    pr::FullProductCache cache{};
    std::uint64_t degree = 0;
    // The view works on the fixture's own cache, so cells filled through one view remain for the
    // next one and can be counted by set_cells. The fixture must outlive the view, and changing a
    // coefficient after a cell was filled from it would leave an outdated product.
    pr::ChannelProducts view() { return pr::ChannelProducts::over(coefficients, cache, degree); }
    // Tells how much of the cache a call has touched: the tests use it to show that some calls do
    // no work and others fill an exact number of cells.
    std::size_t set_cells() const {
        std::size_t n = 0;
        for (const auto& c : cache.cells) {
            n += c.has_value() ? 1 : 0;
        }
        return n;
    }
};

// The same degree and seed give the same fixture, which the packed and scalar comparison relies
// on. All 20 coefficients are filled whatever the degree, so a read above the degree would usually
// bring in a nonzero value.
ChannelFixture sample_channel(std::uint64_t degree, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::uniform_real_distribution<double> width(0.0, 1e-9);
    ChannelFixture f;
    f.degree = degree;
    for (std::size_t n = 0; n < 20; ++n) {
        // About one coefficient in seven is an exact zero. That path draws no value or width, so
        // the later coefficients depend on which earlier ones were zero, but they stay fixed for a
        // given seed.
        if (rng() % 7 == 0) {
            f.coefficients[n] = {0.0, 0.0};
            continue;
        }
        const double lo = value(rng);
        // The width is never negative, so the endpoints are ordered. At most 1e-9 wide, the
        // enclosures are narrow but usually not single points.
        f.coefficients[n] = {lo, lo + width(rng)};
    }
    return f;
}

// Each row is a lambda without captures, so it converts to a plain function pointer and builds its
// own fixtures. No cache state passes from one row to another.
TEST(ChannelProducts, EvaluationCases) {
    struct Row {
        const char* name;
        void (*check)();
    };
    const Row rows[] = {
        {"an order above the degree gives zero and touches no cell",
         [] {
             ChannelFixture f = sample_channel(3, 1);
             EXPECT_TRUE(f.view().evaluate_derivative(5, Enclosure{0.25, 0.5}).is_exact_zero());
             EXPECT_EQ(f.set_cells(), 0u);
             pr::ValueProductCache values;
             pr::SlopeProductCache slopes;
             const auto value_view = pr::ChannelProducts::over(f.coefficients, values, 0);
             const auto slope_view = pr::ChannelProducts::over(f.coefficients, slopes, 0);
             // The order is compared with the degree before the layout is checked: order 1 on a
             // value cache answers zero here at degree 0, while the last row shows the same order
             // stopping the process at degree 3.
             EXPECT_TRUE(value_view.evaluate(1, Enclosure{0.25, 0.5}).is_exact_zero());
             EXPECT_TRUE(slope_view.evaluate_derivative_into(2, Enclosure{0.25, 0.5}).is_exact_zero());
             for (const auto& c : values.cells) {
                 EXPECT_FALSE(c.has_value());
             }
             for (const auto& c : slopes.cells) {
                 EXPECT_FALSE(c.has_value());
             }
         }},
        {"degree 0 widens c_0 where the expansion keeps it",
         [] {
             ChannelFixture f;
             f.coefficients[0] = {1.0, 2.0};
             const Enclosure v = f.view().evaluate_derivative(0, Enclosure{0.1, 0.2});
             // The evaluation moves each endpoint outward by one step, even though c_0 needs no
             // arithmetic at degree 0. The expansion below returns [1, 2] unchanged, so the two
             // calls are not interchangeable bit for bit.
             EXPECT_TRUE(same_bits(v, Enclosure{dsp_core::step_down(1.0), dsp_core::step_up(2.0)}));
             // A second fixture, so that the expansion cannot pick up a cell left behind by the
             // evaluation above.
             ChannelFixture g;
             g.coefficients[0] = {1.0, 2.0};
             for (const bool packed : {false, true}) {
                 const auto e = g.view().taylor_expansion(packed, Enclosure{0.1, 0.2}, Enclosure{0.5, 0.5});
                 EXPECT_TRUE(same_bits(e[0], Enclosure{1.0, 2.0}));
                 for (std::size_t k = 1; k < 20; ++k) {
                     EXPECT_TRUE(e[k].is_exact_zero());
                 }
             }
         }},
        {"t = [-0, +0] returns cell (k, k) and fills the cells it visits",
         [] {
             ChannelFixture f = sample_channel(6, 2);
             // The sampler may have put an exact zero at power 2, which would make the comparison
             // say little. A known nonzero enclosure replaces it.
             f.coefficients[2] = {0.5, 0.75};
             const auto view = f.view();
             const Enclosure v = view.evaluate_derivative(2, Enclosure{-0.0, 0.0});
             // The reference product comes from a bare coefficient view without a cache, so it
             // cannot simply repeat a cell that the evaluation stored.
             EXPECT_TRUE(same_bits(v, pr::ChannelView{&f.coefficients, 6}.binomial_control(2, 2)));
             EXPECT_EQ(f.set_cells(), 5u);  // cells (2..6, 2)
             for (std::uint64_t n = 2; n <= 6; ++n) {
                 // Cells are packed by rows of a triangle: cell (n, k) is at k + n(n+1)/2, with k
                 // <= n. For example, cell (2, 2) is at 2 + 3 = 5.
                 EXPECT_TRUE(f.cache.cells[2 + n * (n + 1) / 2].has_value());
             }
         }},
        {"a seeded cell is used as seeded",
         [] {
             ChannelFixture f = sample_channel(1, 3);
             f.coefficients[0] = {0.5, 0.5};
             // The seeded 7 has nothing to do with coefficient 1, so the result tells which of the
             // two was read.
             f.cache.cells[0 + 1] = Enclosure{7.0, 7.0};  // cell (1, 0)
             const Enclosure t{0.25, 0.25};
             const Enclosure v = f.view().evaluate_derivative(0, t);
             // Roughly 7 * 0.25 + 0.5 = 2.25. The expected value is built from the same
             // outward-rounded operations in the same order, because another order could round
             // differently and fail the bit comparison.
             const Enclosure expected = Enclosure::add(Enclosure::mul(Enclosure{7.0, 7.0}, t),
                                                       Enclosure::mul(Enclosure{0.5, 0.5}, Enclosure{1.0, 1.0}));
             EXPECT_TRUE(same_bits(v, expected));
         }},
        {"order N ignores a NaN t, lower orders give the whole line",
         [] {
             ChannelFixture f = sample_channel(4, 4);
             f.coefficients[4] = {1.0, 1.5};
             const Enclosure nan_t{mc_nan, 1.0};
             // At order N only the term n = N is left, the coefficient times t^0 = 1. t is
             // therefore not needed, and neither a NaN nor an unbounded t affects the result, but
             // the multiplication by [1, 1] still rounds outward.
             const Enclosure top = f.view().evaluate_derivative(4, nan_t);
             EXPECT_TRUE(same_bits(top, Enclosure::mul(Enclosure{1.0, 1.5}, Enclosure{1.0, 1.0})));
             // Below the top order, t does enter. A NaN endpoint then gives the whole line, which
             // still contains any true value, and no NaN reaches the caller.
             const Enclosure lower = f.view().evaluate_derivative(2, nan_t);
             EXPECT_EQ(lower.lower, -mc_inf);
             EXPECT_EQ(lower.upper, mc_inf);
             const Enclosure unbounded = f.view().evaluate_derivative(4, Enclosure{-mc_inf, mc_inf});
             EXPECT_TRUE(same_bits(unbounded, top));
         }},
        {"all-zero coefficients stay exactly zero",
         [] {
             ChannelFixture f;
             f.degree = 7;
             for (std::uint64_t k = 0; k < 20; ++k) {
                 // Orders 0 to 7 go through the evaluation and 8 to 19 are above the degree. In
                 // both ranges a zero has to stay an exact zero and must not grow by rounding
                 // steps.
                 EXPECT_TRUE(f.view().evaluate_derivative(k, Enclosure{-0.5, 0.5}).is_exact_zero());
             }
             for (const bool packed : {false, true}) {
                 for (const Enclosure& d : f.view().derivative_table(packed, Enclosure{0.1, 0.3})) {
                     EXPECT_TRUE(d.is_exact_zero());
                 }
             }
         }},
        {"layouts refuse orders they do not serve",
         [] {
             // The degree is 3, so the requested orders 0 and 1 are within range. With a lower
             // degree, the zero answer for orders above it could come before the layout check.
             ChannelFixture f = sample_channel(3, 5);
             pr::ValueProductCache values;
             pr::SlopeProductCache slopes;
             EXPECT_DEATH((void)pr::ChannelProducts::over(f.coefficients, values, 3).evaluate(1, Enclosure{}),
                          "value channel products");
             EXPECT_DEATH(
                 (void)pr::ChannelProducts::over(f.coefficients, slopes, 3).evaluate_derivative_into(0, Enclosure{}),
                 "slope channel products");
             EXPECT_DEATH((void)(pr::ChannelView{&f.coefficients, 3}.binomial_control(20, 0)),
                          "channel product index below 20");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.check();
    }
}

TEST(ChannelProducts, PackedAndScalarTablesLeaveIdenticalBits) {
    if (!dsp_core::simd_has_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor: the packed table is not taken";
    }
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(-0.5, 0.5);
    // Exact zero, signed zero, a NaN endpoint, the whole line and a single point at the edge of
    // the range: inputs on which vector and scalar code can easily part ways.
    const Enclosure special[] = {{0.0, 0.0}, {-0.0, 0.0}, {mc_nan, 0.1}, {-mc_inf, mc_inf}, {0.5, 0.5}};
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const std::uint64_t degree = 1 + rng() % 19;
        // The same seed gives both sides the same coefficients, while separate fixtures keep
        // separate caches. With a shared cache, the second path could reuse products of the first
        // and hide a difference.
        ChannelFixture packed = sample_channel(degree, 1000 + trial);
        ChannelFixture scalar = sample_channel(degree, 1000 + trial);
        // Every eleventh trial gives the top coefficient an infinite upper endpoint, at the power
        // that is in use at each order up to the degree.
        if (trial % 11 == 0) {
            packed.coefficients[degree].upper = mc_inf;
            scalar.coefficients[degree].upper = mc_inf;
        }
        Enclosure t;
        if (trial % 6 == 0) {
            // Trials 0, 6, 12, 18 and 24 take the five special inputs in turn, and trial 30 starts
            // again with the first.
            t = special[(trial / 6) % 5];
        } else {
            const double a = unit(rng);
            const double b = unit(rng);
            t = {std::fmin(a, b), std::fmax(a, b)};
        }
        const auto x = packed.view().derivative_table(true, t);
        const auto y = scalar.view().derivative_table(false, t);
        const Enclosure h{0.01, 0.0100001};
        // The expansion runs on the cache as derivative_table left it, on both sides alike. The
        // agreement therefore covers the two calls in this order and not an expansion from an
        // empty cache.
        const auto ex = packed.view().taylor_expansion(true, t, h);
        const auto ey = scalar.view().taylor_expansion(false, t, h);
        for (std::size_t k = 0; k < 20; ++k) {
            ASSERT_TRUE(same_bits(x[k], y[k])) << k;
            ASSERT_TRUE(same_bits(ex[k], ey[k])) << k;
            if (k > degree) {
                ASSERT_TRUE(x[k].is_exact_zero());
            }
        }
    }
}

// ------------------------------------------------------------ corpus

// 500 fixed-seed trajectories: smooth or linear phase, phase modulation,
// amplitude, position and frequency, each component constant now and then.
std::vector<pr::CardinalPolynomial> trajectory_corpus() {
    std::vector<pr::CardinalPolynomial> corpus;
    // All values below come from this one stream. Adding, removing or moving a draw changes every
    // later trajectory.
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 500; ++i) {
        pr::CardinalPolynomial p;
        // Every third trajectory, 167 of the 500, has a linear phase.
        const bool linear = i % 3 == 0;
        const double increment = 0.001 + 0.2 * unit(rng);
        const double phase9 = 100.0 * unit(rng);
        const double vibrato = 0.02 * unit(rng);
        const double rate = 0.05 + 0.3 * unit(rng);
        std::array<bool, 5> constant{};
        for (std::size_t k = 1; k < 5; ++k) {
            constant[k] = unit(rng) < 0.35;
        }
        // For a linear phase the && stops before the draw, so linear and other trajectories
        // consume different numbers of random values.
        constant[0] = !linear && unit(rng) < 0.1;
        std::array<double, 5> base = {phase9, 0.5 * unit(rng), 0.2 + 0.8 * unit(rng), unit(rng),
                                      20.0 + 2000.0 * unit(rng)};
        std::array<double, 5> wobble = {0.0, 1.5 * unit(rng), 0.1 * unit(rng), 0.2 * unit(rng),
                                        50.0 * unit(rng)};
        const double shift = 6.0 * unit(rng);
        for (std::size_t j = 0; j < 20; ++j) {
            // x counts samples from node 9, where the phase is phase9. Node 10 is at x = 1, and
            // the interval being interpolated lies between the two.
            const double x = static_cast<double>(j) - 9.0;
            for (std::size_t k = 0; k < 5; ++k) {
                double v = base[k];
                if (k == 0) {
                    v = linear ? phase9 + x * increment
                        : constant[0] ? phase9
                                      : phase9 + x * increment + vibrato * std::sin(rate * x + shift);
                } else if (!constant[k]) {
                    // The oscillation differs in rate and offset from one component to the next,
                    // so a mix-up of components changes the values.
                    v = base[k] + wobble[k] * std::sin(rate * (k + 1) * 0.5 * x + shift + k);
                }
                p.samples[j * 5 + k] = v;
            }
        }
        p.linear = linear;
        // The increment has a meaning only for a linear phase. Some other trajectories carry a NaN
        // there, such as number 7, so that any use of it would show; number 21 is linear and keeps
        // its real increment.
        p.increment = linear ? increment : (i % 7 == 0 ? mc_nan : increment);
        corpus.push_back(p);
    }
    return corpus;
}

// Coefficients are ordered from the lowest power. The loop condition tests the unsigned index
// before lowering it, so it runs from the last entry down to 0 and an empty list gives 0.
mpq_class horner(const std::vector<mpq_class>& c, const mpq_class& t) {
    mpq_class acc = 0;
    for (std::size_t n = c.size(); n-- > 0;) {
        acc = acc * t + c[n];
    }
    return acc;
}

// A binary64 list as integers over one power of two: x_j = y_j 2^exponent.
struct DyadicList {
    std::array<mpz_class, 20> y;
    long exponent = 0;
};

// Writes 20 finite samples as integers over one shared power of two, so that sums with basis rows
// can run on integers. The scaling is exact.
DyadicList dyadic_list(const std::array<double, 20>& x) {
    DyadicList out;
    int lowest = std::numeric_limits<int>::max();
    std::array<std::int64_t, 20> mantissa{};
    std::array<int, 20> exponent{};
    for (std::size_t j = 0; j < 20; ++j) {
        int e = 0;
        const double m = std::frexp(x[j], &e);
        // frexp returns a magnitude in [0.5, 1), or zero, and a binary64 has 53 significant bits.
        // Times 2^53 it is therefore an integer that fits in 64 bits, and x = mantissa * 2^(e -
        // 53).
        mantissa[j] = static_cast<std::int64_t>(std::ldexp(m, 53));
        exponent[j] = e - 53;
        if (mantissa[j] != 0) {
            lowest = std::min(lowest, exponent[j]);
        }
    }
    // No nonzero sample was found, so the starting value is still in place. Kept as the exponent,
    // it would ask dyadic_scaled for a shift by about two billion bits.
    if (lowest == std::numeric_limits<int>::max()) {
        lowest = 0;
    }
    for (std::size_t j = 0; j < 20; ++j) {
        out.y[j] = mpz_class(static_cast<long>(mantissa[j]));
        // A zero sample did not take part in the minimum, so its exponent may be below it. With
        // samples 0 and 440 the exponents are -53 and -44, and the difference of -9 would wrap to
        // a huge unsigned shift.
        if (mantissa[j] != 0) {
            out.y[j] <<= static_cast<unsigned long>(exponent[j] - lowest);
        }
    }
    out.exponent = lowest;
    return out;
}

mpq_class dyadic_scaled(const mpz_class& numerator, const mpz_class& denominator, long exponent) {
    mpq_class r(numerator, denominator);
    // Building a rational from two integers does not reduce it, and GMP's rational functions and
    // comparisons expect lowest terms.
    r.canonicalize();
    // Shift counts are unsigned, so a negative exponent becomes a division by the opposite power
    // of two.
    if (exponent >= 0) {
        mpq_mul_2exp(r.get_mpq_t(), r.get_mpq_t(), static_cast<unsigned long>(exponent));
    } else {
        mpq_div_2exp(r.get_mpq_t(), r.get_mpq_t(), static_cast<unsigned long>(-exponent));
    }
    return r;
}

// Rationals over one common denominator: rows[i][j] / denominator.
struct CommonForm {
    std::vector<std::array<mpz_class, 20>> rows;
    mpz_class denominator;
};

// Brings all entries to the least common multiple of their denominators: 1/2 and 1/3 become 3 and
// 2 over 6. A sum over a row then needs integer arithmetic and one reduction at the end.
CommonForm common_form(const std::vector<std::array<mpq_class, 20>>& values) {
    CommonForm out;
    out.denominator = 1;
    for (const auto& row : values) {
        for (const auto& v : row) {
            mpz_lcm(out.denominator.get_mpz_t(), out.denominator.get_mpz_t(), v.get_den_mpz_t());
        }
    }
    for (const auto& row : values) {
        std::array<mpz_class, 20> r;
        for (std::size_t j = 0; j < 20; ++j) {
            // The division leaves no remainder, because the common denominator is a multiple of
            // each entry's own.
            r[j] = row[j].get_num() * (out.denominator / row[j].get_den());
        }
        out.rows.push_back(r);
    }
    return out;
}

// Row n: the coefficient of t^n of basis polynomial j, at column j.
const CommonForm& exact_basis_by_power() {
    static const CommonForm form = [] {
        std::vector<std::array<mpq_class, 20>> rows(20);
        for (std::size_t n = 0; n < 20; ++n) {
            for (std::size_t j = 0; j < 20; ++j) {
                // The transpose of the basis table: with power n as the row, the product of row n
                // and the 20 samples is the interpolant's coefficient of t^n.
                rows[n][j] = exact_midpoint_basis()[j][n];
            }
        }
        return common_form(rows);
    }();
    return form;
}

// The 33 points t = q/32 - 1/2 (the sub-sample instants are q = 1..32).
mpq_class grid_point(int q) { return mpq_class(q, 32) - mpq_class(1, 2); }

// Row q: the basis values L_j at grid point q.
const CommonForm& exact_basis_at_grid() {
    static const CommonForm form = [] {
        // At q = 0 the point is t = -1/2, which is node 9, so that row is 1 at column 9 and 0
        // elsewhere. In the same way q = 32 is node 10.
        std::vector<std::array<mpq_class, 20>> rows(33);
        for (int q = 0; q <= 32; ++q) {
            for (std::size_t j = 0; j < 20; ++j) {
                rows[q][j] = horner(exact_midpoint_basis()[j], grid_point(q));
            }
        }
        return common_form(rows);
    }();
    return form;
}

// The exact channels of a trajectory (rationals over the binary64 samples;
// the total phase divides the modulation by the binary64 2 pi): their
// coefficients in powers of t and their values at the 33 grid points.
struct ExactChannels {
    std::array<std::vector<mpq_class>, 4> coefficients;
    std::array<std::vector<mpq_class>, 4> grid;
};

// Works out five components first, each as coefficients and as grid values, and then combines them
// into four channels. The grid values come from their own basis table, not from the coefficients
// just computed.
ExactChannels exact_channels(const pr::CardinalPolynomial& p) {
    std::array<std::vector<mpq_class>, 5> coefficient;
    std::array<std::vector<mpq_class>, 5> value;
    for (std::size_t k = 0; k < 5; ++k) {
        coefficient[k].assign(20, mpq_class(0));
        value[k].assign(33, mpq_class(0));
        // A linear phase bypasses interpolation and uses only node 9 and the increment. Node 9 is
        // at t = -1/2, so the value is start + slope (t + 1/2): a start of 3 and a slope of 0.01
        // give 3.005 at t = 0.
        if (k == 0 && p.linear) {
            const mpq_class start = exact_of(p.sample(9, 0));
            const mpq_class slope = exact_of(p.increment);
            coefficient[0][0] = start + slope / 2;
            coefficient[0][1] = slope;
            for (int q = 0; q <= 32; ++q) {
                value[0][q] = coefficient[0][0] + slope * grid_point(q);
            }
            continue;
        }
        std::array<double, 20> samples{};
        for (std::size_t j = 0; j < 20; ++j) {
            samples[j] = p.sample(j, k);
        }
        const DyadicList y = dyadic_list(samples);
        // The product of one basis row and the samples, all in integers. The denominator of the
        // basis and the power of two of the samples are applied once, at the end.
        const auto sum_with = [&](const CommonForm& form, std::size_t row) {
            mpz_class acc = 0;
            for (std::size_t j = 0; j < 20; ++j) {
                acc += y.y[j] * form.rows[row][j];
            }
            return dyadic_scaled(acc, form.denominator, y.exponent);
        };
        for (std::size_t n = 0; n < 20; ++n) {
            coefficient[k][n] = sum_with(exact_basis_by_power(), n);
        }
        for (std::size_t q = 0; q <= 32; ++q) {
            value[k][q] = sum_with(exact_basis_at_grid(), q);
        }
    }
    const mpq_class two_pi = exact_of(pr::trajectory_two_pi);
    ExactChannels out;
    // Channels 0 to 3 take components 0, 2, 4 and 3. Component 1 has no channel of its own and is
    // added to channel 0 below, in both the coefficients and the grid values.
    const std::size_t component_of_channel[4] = {0, 2, 4, 3};
    for (std::size_t c = 0; c < 4; ++c) {
        out.coefficients[c] = coefficient[component_of_channel[c]];
        out.grid[c] = value[component_of_channel[c]];
    }
    for (std::size_t n = 0; n < 20; ++n) {
        out.coefficients[0][n] += coefficient[1][n] / two_pi;
    }
    for (std::size_t q = 0; q <= 32; ++q) {
        out.grid[0][q] += value[1][q] / two_pi;
    }
    return out;
}

// The order-k Taylor coefficient at t.
mpq_class taylor_coefficient(const std::vector<mpq_class>& c, std::size_t k, const mpq_class& t) {
    // The sum of C(n, k) c_n t^(n-k) over n >= k, by Horner's rule from the top. For c = {1, 2,
    // 3}, k = 1 and t = 2 the accumulator goes 0, 6, then 6 * 2 + 2 = 14, which is the derivative
    // 2 + 6t at 2.
    mpq_class acc = 0;
    for (std::size_t n = c.size(); n-- > k;) {
        mpz_class choose;
        mpz_bin_uiui(choose.get_mpz_t(), n, k);
        acc = acc * t + c[n] * mpq_class(choose);
    }
    return acc;
}

// One trajectory with its results and its exact reference. bounds holds a pointer to a trajectory,
// so copying or moving a single entry leaves the copy pointing at the old one. stepped implies
// bounded.
struct CorpusEntry {
    pr::CardinalPolynomial trajectory;
    pr::CardinalBounds bounds;
    pr::MixtureControls controls;
    ExactChannels exact;
    bool bounded = false;  // cardinal_bounds accepted it
    bool stepped = false;  // and mixture_step
};

// The rational references are costly, so the corpus is worked out once and shared by the tests
// that walk it. A refused trajectory stays in the list with its flags false, and the tests decide
// whether that is a failure.
const std::vector<CorpusEntry>& checked_corpus() {
    static const std::vector<CorpusEntry> entries = [] {
        std::vector<CorpusEntry> out;
        for (const auto& p : trajectory_corpus()) {
            out.push_back(CorpusEntry{p, {}, {}, exact_channels(p)});
        }
        // The vector is complete before this loop takes addresses. Appending in the same loop
        // could move the entries and leave the stored trajectory pointers dangling. Returning the
        // vector keeps its storage, so the pointers stay valid.
        for (auto& e : out) {
            const auto bounds = pr::cardinal_bounds(e.trajectory);
            if (!bounds) {
                continue;
            }
            e.bounds = *bounds;
            e.bounds.trajectory = &e.trajectory;
            e.bounded = true;
            if (auto controls = pr::mixture_step(e.bounds)) {
                e.controls = *controls;
                e.stepped = true;
            }
        }
        return out;
    }();
    return entries;
}

TEST(TrajectoryCorpus, ChannelsEncloseTheExactInterpolantAndPlainEvaluationStaysWithinTheAllowance) {
    const auto kernels = pr::InterpolationKernels::build();
    int checked = 0;
    for (std::size_t i = 0; i < checked_corpus().size(); ++i) {
        const CorpusEntry& e = checked_corpus()[i];
        SCOPED_TRACE("trajectory " + std::to_string(i));
        ASSERT_TRUE(e.bounded);
        ASSERT_TRUE(e.stepped);
        ++checked;
        for (std::size_t c = 0; c < 4; ++c) {
            const auto& channel = e.controls.channels[c];
            for (std::size_t n = 0; n < 20; ++n) {
                // The coefficients are checked one by one. The 33 evaluations that follow also
                // test the arithmetic on top of them: coefficient errors that stay enclosed must
                // remain enclosed in the sum.
                ASSERT_TRUE(encloses(channel.coefficients[n], e.exact.coefficients[c][n])) << "channel " << c << " power " << n;
            }
            // One cache for each channel, since its cells hold products of that channel's
            // coefficients. The 33 grid points share it.
            pr::FullProductCache cache;
            const auto view = pr::ChannelProducts::over(channel.coefficients, cache, channel.degree);
            for (int q = 0; q <= 32; ++q) {
                // Grid points are multiples of 1/32 no larger than 1/2 in magnitude, so the
                // conversion to binary64 is exact and a single-point enclosure stands for the true
                // t.
                const Enclosure value = view.evaluate_derivative(0, Enclosure::point(grid_point(q).get_d()));
                ASSERT_TRUE(encloses(value, e.exact.grid[c][q])) << "channel " << c << " point " << q;
            }
        }
        // Plain binary64 evaluation at the sub-sample instants k/32 by the
        // reconstructed sources' interpolation kernels (components 0, 1, 2
        // with the linear shortcut, then 3, 4), against the exact interpolant.
        const std::size_t component_of_column[4] = {0, 4, 2, 3};
        // Allowances use an order of their own: column 1 is component 4 in channel 2, and column 2
        // is component 2 in channel 1. Both tables must agree with the channel order used in
        // exact_channels, or a value would be compared with another component's reference.
        const std::size_t channel_of_column[4] = {0, 2, 1, 3};
        pr::InterpolationNodes first_nodes{};
        pr::InterpolationNodes second_nodes{};
        for (std::size_t j = 0; j < 20; ++j) {
            for (std::size_t c = 0; c < 3; ++c) {
                first_nodes[3 * j + c] = e.trajectory.sample(j, c);
                // The kernel takes three components for each node, but only 3 and 4 are left.
                // Component 4 fills the third place as well, and its repeated output is not read.
                second_nodes[3 * j + c] = e.trajectory.sample(j, c == 0 ? 3 : 4);
            }
        }
        pr::SubsampleBlock first_block{};
        pr::SubsampleBlock second_block{};
        kernels.interpolate(first_nodes, e.trajectory.linear, first_block, e.trajectory.increment);
        kernels.interpolate(second_nodes, false, second_block, 0.0);
        for (std::size_t k = 1; k <= 32; ++k) {
            // A block holds 32 instants for each component, one component after another. Instant k
            // is stored at k - 1, because the instants start at 1/32 and not at 0.
            const std::array<double, 5> plain = {first_block[k - 1], first_block[32 + k - 1],
                                                 first_block[64 + k - 1], second_block[k - 1],
                                                 second_block[32 + k - 1]};
            for (std::size_t column = 0; column < 4; ++column) {
                // Column 0 combines phase and modulation in ordinary binary64, so its allowance
                // has to cover the rounding of this division and addition besides that of the
                // interpolation.
                const double value = column == 0 ? plain[0] + plain[1] / pr::trajectory_two_pi
                                                 : plain[component_of_column[column]];
                const mpq_class& exact = e.exact.grid[channel_of_column[column]][k];
                mpq_class gap = exact_of(value) - exact;
                gap = abs(gap);
                ASSERT_LE(gap, exact_of(e.bounds.allowances[column])) << "column " << column << " instant " << k;
            }
        }
    }
    // Guards against passing on a shortened corpus, where the loop would have less to check or
    // nothing at all.
    EXPECT_EQ(checked, 500);
}

// A trajectory whose five components hold the given values at every node.
pr::CardinalPolynomial flat_trajectory(const std::array<double, 5>& values) {
    // The linear flag and the increment keep their defaults; a caller that needs a ramp sets them
    // on the result.
    pr::CardinalPolynomial p;
    for (std::size_t j = 0; j < 20; ++j) {
        for (std::size_t k = 0; k < 5; ++k) {
            p.samples[j * 5 + k] = values[k];
        }
    }
    return p;
}

TEST(TrajectoryPolynomials, Cases) {
    const auto flat = [] { return flat_trajectory({0.25, 0.5, 0.75, 0.125, 440.0}); };
    {
        SCOPED_TRACE("all five components constant");
        const auto p = flat();
        const auto bounds = pr::cardinal_bounds(p);
        ASSERT_TRUE(bounds);
        EXPECT_EQ(bounds->allowances[1], 0.0);
        EXPECT_EQ(bounds->allowances[2], 0.0);
        EXPECT_EQ(bounds->allowances[3], 0.0);
        const auto controls = pr::mixture_step(*bounds);
        ASSERT_TRUE(controls);
        // Channel 0 gets the full degree even when phase and modulation are both constant. Its
        // higher coefficients are then tiny enclosures and not exact zeros, as the last check of
        // this block shows.
        EXPECT_EQ(controls->channels[0].degree, 19u);
        for (std::size_t c = 1; c < 4; ++c) {
            EXPECT_EQ(controls->channels[c].degree, 0u);
            for (const Enclosure& s : controls->channels[c].slopes) {
                EXPECT_TRUE(s.is_exact_zero());
            }
        }
        EXPECT_TRUE(controls->value_bounds[2].is_exact_zero());
        EXPECT_TRUE(controls->value_bounds[3].is_exact_zero());
        // A constant component is passed on with its exact bits, without a rounding step.
        EXPECT_TRUE(same_bits(controls->channels[2].coefficients[0], Enclosure{440.0, 440.0}));
        EXPECT_LT(controls->channels[0].coefficients[19].upper, 1e-300);
    }
    {
        SCOPED_TRACE("a linear phase with increment 0.01 and constant controls");
        auto p = flat();
        p.linear = true;
        p.increment = 0.01;
        for (std::size_t j = 0; j < 20; ++j) {
            // The samples follow the same ramp as the increment, with node 9 at 3.0.
            p.samples[j * 5] = 3.0 + (static_cast<double>(j) - 9.0) * 0.01;
        }
        const auto bounds = pr::cardinal_bounds(p);
        ASSERT_TRUE(bounds);
        const auto m = pr::midpoint_polynomial(*bounds);
        ASSERT_TRUE(m);
        const mpq_class modulation = exact_of(0.5) / exact_of(pr::trajectory_two_pi);
        // Here the power comes first and the channel second, the reverse of
        // controls.channels[c].coefficients[n]. The constant term is the phase half a sample after
        // node 9: 3.0 + 0.005 plus 0.5 over two pi.
        EXPECT_TRUE(encloses((*m)[0][0], exact_of(3.0) + exact_of(0.01) / 2 + modulation));
        EXPECT_TRUE(encloses((*m)[1][0], exact_of(0.01)));
        // Bounds the width as well: the upper endpoint of the slope may lie at most two steps
        // above the increment.
        EXPECT_LE((*m)[1][0].upper, dsp_core::step_up(dsp_core::step_up(0.01)));
    }
    struct Bad {
        const char* name;
        std::size_t component;
        double value;
    };
    for (const Bad bad : {Bad{"+inf phase", 0, mc_inf}, Bad{"NaN modulation", 1, mc_nan},
                          Bad{"-inf amplitude", 2, -mc_inf}, Bad{"NaN position", 3, mc_nan},
                          Bad{"+inf frequency", 4, mc_inf}}) {
        SCOPED_TRACE(bad.name);
        auto p = flat();
        // The bad value sits at node 7, with good samples before and after it, so looking at the
        // first node or at the two middle nodes would not find it.
        p.samples[7 * 5 + bad.component] = bad.value;
        EXPECT_FALSE(pr::cardinal_bounds(p).has_value());
    }
    {
        SCOPED_TRACE("0.0 and -0.0 mixed count as constant");
        auto p = flat();
        for (std::size_t j = 0; j < 20; ++j) {
            // The two zeros compare equal although their bits differ, so a constancy test on bits
            // would treat this component as moving.
            p.samples[j * 5 + 3] = j % 2 ? -0.0 : 0.0;
        }
        EXPECT_EQ(p.constant_value(3), 0.0);
        const auto bounds = pr::cardinal_bounds(p);
        ASSERT_TRUE(bounds);
        EXPECT_TRUE(bounds->constant[3]);
    }
    {
        SCOPED_TRACE("the increment is read only for a linear phase");
        auto p = flat();
        p.increment = mc_nan;
        EXPECT_TRUE(pr::cardinal_bounds(p).has_value());
        // The same NaN increment that was ignored a moment ago causes a refusal once the phase is
        // marked linear.
        p.linear = true;
        EXPECT_FALSE(pr::cardinal_bounds(p).has_value());
    }
    {
        SCOPED_TRACE("NaN at node 0 is not constant");
        auto p = flat();
        p.samples[2] = mc_nan;
        // NaN is not equal to itself, so even with identical nodes it would not count as a
        // constant value.
        EXPECT_FALSE(p.constant_value(2).has_value());
        EXPECT_DEATH((void)p.constant_value(5), "trajectory component below 5");
    }
}

// ------------------------------------------------------- steps and points

pr::MixtureControls flat_controls() {
    // The phase climbs by 0.01 per node with the linear flag left unset, so it goes through the
    // general polynomial. Channels 1, 2 and 3 are the constants 0.75, 440 and 0.375. Both results
    // are dereferenced unchecked because these inputs are finite and valid.
    pr::CardinalPolynomial p = flat_trajectory({0.0, 0.0, 0.75, 0.375, 440.0});
    for (std::size_t j = 0; j < 20; ++j) {
        p.samples[j * 5 + 0] = 0.25 + 0.01 * static_cast<double>(j);
    }
    return *pr::mixture_step(*pr::cardinal_bounds(p));
}

TEST(ControlSteps, Cases) {
    // The views work on these caches and on the controls, so both have to outlive them. Most cases
    // below share the one set of views.
    pr::IntervalControlCaches caches;
    const pr::MixtureControls controls = flat_controls();
    const pr::ControlViews views = caches.bind(controls);
    {
        SCOPED_TRACE("a = 31 with [1, 1] reaches one ulp past +1/2; a = 32 is refused");
        // A position s in slot a is t = (a + s)/32 - 1/2, so slot 31 at s = 1 is exactly 1/2
        // before the outward step. Slot 32 at s = 0 would be the same instant, yet it is refused
        // because of its index.
        const Enclosure t = pr::slot_time(31, 1.0, 1.0);
        EXPECT_EQ(t.upper, dsp_core::step_up(0.5));
        EXPECT_LE(t.lower, 0.5);
        EXPECT_TRUE(pr::slot_value_ch1(views, 31, 1.0, 1.0).has_value());
        EXPECT_FALSE(pr::slot_value_ch1(views, 32, 0.0, 0.0).has_value());
        EXPECT_FALSE(pr::slot_values_ch23(views, 32, 0.0, 0.0).has_value());
    }
    {
        SCOPED_TRACE("slot 16 with [0.25, 0.75]");
        // 16.25/32 - 1/2 = 0.0078125 and 16.75/32 - 1/2 = 0.0234375. The first two checks ask for
        // containment, the other two for an enclosure that is not needlessly wide.
        const Enclosure t = pr::slot_time(16, 0.25, 0.75);
        EXPECT_LE(t.lower, 0.0078125);
        EXPECT_GE(t.upper, 0.0234375);
        EXPECT_GE(t.lower, 0.0078125 - 1e-15);
        EXPECT_LE(t.upper, 0.0234375 + 1e-15);
    }
    struct Position {
        const char* name;
        double b;
        double c;
    };
    for (const Position pos : {Position{"b > c", 0.5, 0.25}, Position{"b < 0", -0.1, 0.5},
                               Position{"c > 1", 0.5, 1.5}, Position{"NaN b", mc_nan, 0.5},
                               Position{"NaN c", 0.5, mc_nan}, Position{"infinite c", 0.0, mc_inf}}) {
        // A position range needs 0 <= b <= c <= 1. Any violation, NaN included, makes the result
        // absent, in the value calls as well as in both forms of the expansion.
        SCOPED_TRACE(pos.name);
        EXPECT_FALSE(pr::slot_value_ch1(views, 3, pos.b, pos.c).has_value());
        EXPECT_FALSE(pr::slot_values_ch23(views, 3, pos.b, pos.c).has_value());
        EXPECT_FALSE(pr::slot_expansions(views, 3, false, pos.b, pos.c, 0.5).has_value());
        EXPECT_FALSE(pr::slot_expansions(views, 3, true, pos.b, pos.c, 0.5).has_value());
    }
    struct Step {
        const char* name;
        double d;
        bool present;
    };
    for (const Step step : {Step{"d = 0", 0.0, false}, Step{"d = -0", -0.0, false}, Step{"d < 0", -0.5, false},
                            Step{"d = +inf", mc_inf, false}, Step{"d NaN", mc_nan, false},
                            Step{"the smallest subnormal", mc_tiny, true}}) {
        SCOPED_TRACE(step.name);
        for (const bool packed : {false, true}) {
            // The step must be positive and finite. Zero of either sign is refused, while the
            // smallest subnormal is accepted, so there is no hidden lower threshold.
            EXPECT_EQ(pr::slot_expansions(views, 5, packed, 0.5, 0.5, step.d).has_value(), step.present);
            EXPECT_EQ(pr::slot_expansions_ch01(views, 5, packed, 0.5, 0.5, step.d).has_value(), step.present);
        }
    }
    {
        SCOPED_TRACE("degree-0 channels 2 and 3 bit for bit, channel 1 widened twice");
        const auto v23 = pr::slot_values_ch23(views, 7, 0.0, 1.0);
        ASSERT_TRUE(v23);
        EXPECT_TRUE(same_bits((*v23)[0], Enclosure{440.0, 440.0}));
        EXPECT_TRUE(same_bits((*v23)[1], Enclosure{0.375, 0.375}));
        const auto v1 = pr::slot_value_ch1(views, 7, 0.0, 1.0);
        ASSERT_TRUE(v1);
        EXPECT_TRUE(same_bits(*v1, Enclosure{dsp_core::step_down(dsp_core::step_down(0.75)),
                                              dsp_core::step_up(dsp_core::step_up(0.75))}));
        const auto quad = pr::slot_expansions(views, 7, false, 0.5, 0.5, 0.5);
        ASSERT_TRUE(quad);
        EXPECT_TRUE(same_bits((*quad)[2][0], Enclosure{440.0, 440.0}));
        EXPECT_TRUE((*quad)[2][1].is_exact_zero());
    }
    {
        SCOPED_TRACE("seeded cells: the stored slopes and channel 1's given values");
        pr::ChannelValueCells values{};
        // 0.5 differs from the channel's own 0.75, so the result tells whether the given cell or
        // the coefficient was used.
        values[0] = Enclosure{0.5, 0.5};
        pr::IntervalControlCaches seeded;
        const auto seeded_views = seeded.bind(controls, &values);
        const auto v = pr::slot_value_ch1(seeded_views, 7, 0.0, 1.0);
        ASSERT_TRUE(v);
        // One rounding step on each side, against two without the seed: taking the cell as given
        // saves one of the two widenings.
        EXPECT_TRUE(same_bits(*v, Enclosure{dsp_core::step_down(0.5), dsp_core::step_up(0.5)}));
        for (std::uint64_t n = 1; n <= controls.channels[0].degree; ++n) {
            // Binding has already filled channel 0's first-order cells from the stored slopes.
            // Cell (n, 1) is at 1 + n(n+1)/2 and takes slopes[n - 1], so n = 1 fills cell 2 from
            // slopes[0].
            EXPECT_TRUE(same_bits(*seeded.caches[0].cells[1 + n * (n + 1) / 2], controls.channels[0].slopes[n - 1]));
        }
    }
    {
        SCOPED_TRACE("one infinite coefficient makes the step absent");
        // A copy, because the shared views still refer to the unchanged controls.
        pr::MixtureControls broken = controls;
        // The channel was constant. Raising its degree to 1 brings coefficient 1 into use, and the
        // slope is set to match, since binding takes the first-order cells from the slopes.
        broken.channels[2].degree = 1;
        broken.channels[2].coefficients[1] = {1.0, mc_inf};
        broken.channels[2].slopes[0] = {1.0, mc_inf};
        pr::IntervalControlCaches other;
        const auto bad_views = other.bind(broken);
        EXPECT_FALSE(pr::slot_values_ch23(bad_views, 7, 0.0, 1.0).has_value());
        EXPECT_FALSE(pr::slot_expansions(bad_views, 7, false, 0.5, 0.5, 0.5).has_value());
        // The failure stays with the calls that read channel 2; channel 1 alone still has a value.
        EXPECT_TRUE(pr::slot_value_ch1(bad_views, 7, 0.0, 1.0).has_value());
    }
}

TEST(TrajectoryPoints, Cases) {
    const pr::CardinalPolynomial p = flat_trajectory({0.5, 0.25, 0.5, 0.125, 220.0});
    {
        SCOPED_TRACE("all constant");
        const auto point = pr::evaluate_point(p, Enclosure{0.25, 0.5});
        // Entries 4 to 7 are the values and 0 to 3 their slopes, in the order phase with
        // modulation, component 4, component 2, component 3. This matches the allowance columns,
        // not the channel order.
        EXPECT_TRUE(same_bits(point[5], Enclosure{220.0, 220.0}));
        EXPECT_TRUE(same_bits(point[6], Enclosure{0.5, 0.5}));
        EXPECT_TRUE(same_bits(point[7], Enclosure{0.125, 0.125}));
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_TRUE(point[i].is_exact_zero());
        }
        // The phase slope is a tiny interval around zero even for a flat phase, so code that looks
        // for an exact zero here would not recognise a constant phase.
        EXPECT_FALSE(point[0].is_exact_zero());
        EXPECT_LE(point[0].lower, 0.0);
        EXPECT_GE(point[0].upper, 0.0);
        EXPECT_LT(point[0].upper, 1e-300);
    }
    {
        SCOPED_TRACE("a ramp at x = 0");
        auto q = p;
        q.linear = true;
        q.increment = 0.03;
        // x is measured in samples from node 9, so at x = 0 the phase is that node's sample, 0.5,
        // and the slope is the increment itself.
        const auto point = pr::evaluate_point(q, Enclosure{0.0, 0.0});
        EXPECT_TRUE(encloses(point[4], exact_of(0.5) + exact_of(0.25) / exact_of(pr::trajectory_two_pi)));
        EXPECT_TRUE(encloses(point[0], exact_of(0.03)));
    }
    {
        SCOPED_TRACE("x = [1, 1] gives node 10's sample of a moving component");
        auto q = p;
        for (std::size_t j = 0; j < 20; ++j) {
            q.samples[j * 5 + 4] = 200.0 + 3.0 * static_cast<double>(j) + 0.1 * std::sin(static_cast<double>(j));
        }
        const auto point = pr::evaluate_point(q, Enclosure{1.0, 1.0});
        // At a node the interpolant equals the sample, so the true value is known without any
        // rational interpolation. The width check rules out a result that contains it only by
        // being very wide.
        EXPECT_TRUE(encloses(point[5], exact_of(q.sample(10, 4))));
        EXPECT_LT(point[5].upper - point[5].lower, 1e-9);
    }
    {
        SCOPED_TRACE("NaN at node 0 gives the whole line");
        auto q = p;
        // Index 3 is component 3 at node 0. A point evaluation has no refusal, so the bad input
        // comes back as an unbounded value, where cardinal_bounds would refuse the whole
        // trajectory.
        q.samples[3] = mc_nan;
        const auto point = pr::evaluate_point(q, Enclosure{0.5, 0.5});
        EXPECT_EQ(point[7].lower, -mc_inf);
        EXPECT_EQ(point[7].upper, mc_inf);
    }
}

TEST(TrajectoryCorpus, ExpansionsContainTheExactTaylorCoefficientsPackedAndScalarAlike) {
    const bool wide = dsp_core::simd_has_avx2();
    std::mt19937_64 rng(99);
    for (std::size_t i = 0; i < checked_corpus().size(); ++i) {
        const CorpusEntry& e = checked_corpus()[i];
        SCOPED_TRACE("trajectory " + std::to_string(i));
        const std::uint64_t slot = rng() % 32;
        // b is a multiple of 1/8 and d, below, a multiple of 1/16 up to 1/2. Both are exact in
        // binary64, so the rational reference uses the very same inputs.
        const double b = static_cast<double>(rng() % 9) / 8.0;
        const double d = 0.0625 * static_cast<double>(1 + rng() % 8);
        // Two sets of caches, so that the packed run cannot read products left by the scalar run.
        pr::IntervalControlCaches scalar_caches;
        pr::IntervalControlCaches packed_caches;
        const auto scalar_views = scalar_caches.bind(e.controls);
        const auto packed_views = packed_caches.bind(e.controls);
        const auto scalar = pr::slot_expansions(scalar_views, slot, false, b, b, d);
        ASSERT_TRUE(scalar.has_value());
        if (wide) {
            const auto packed = pr::slot_expansions(packed_views, slot, true, b, b, d);
            ASSERT_TRUE(packed.has_value());
            for (std::size_t c = 0; c < 4; ++c) {
                for (std::size_t k = 0; k < 20; ++k) {
                    ASSERT_TRUE(same_bits((*packed)[c][k], (*scalar)[c][k])) << c << " " << k;
                }
            }
        }
        // Every few trajectories, the exact coefficients (rationals).
        if (i % 5 != 0) {
            continue;
        }
        // The centre and the step in units of t. Slot 16 with b = d = 0.5 gives t = 16.5/32 - 1/2
        // = 1/64 and w = 1/64.
        const mpq_class t = (mpq_class(static_cast<long>(slot)) + exact_of(b)) / 32 - mpq_class(1, 2);
        const mpq_class w = exact_of(d) / 32;
        for (std::size_t c = 0; c < 4; ++c) {
            mpq_class power = 1;
            for (std::size_t k = 0; k < 20; ++k) {
                // The expansion is scaled by the step: order k holds the Taylor coefficient times
                // w^k, with power carrying w^k from one order to the next.
                const mpq_class expected = taylor_coefficient(e.exact.coefficients[c], k, t) * power;
                ASSERT_TRUE(encloses((*scalar)[c][k], expected)) << "channel " << c << " order " << k;
                power *= w;
            }
        }
    }
    // The skip comes last, so without AVX2 the scalar expansions have still been checked against
    // the exact coefficients.
    if (!wide) {
        GTEST_SKIP() << "no AVX2 on this processor: packed expansions not compared";
    }
}

// ----------------------------------------------------------------- lanes

// The integral of B_k over [a, b] from the powers a^m and b^m, m = 0..8.
mpq_class exact_lane_integral(int k, const std::array<mpq_class, 9>& pa, const std::array<mpq_class, 9>& pb) {
    // B_k(s) = C(7, k) s^k (1 - s)^(7 - k) in monomials, integrated.
    mpq_class total = 0;
    // Expands (1 - s)^(7-k) by the binomial theorem, with alternating signs. The highest monomial
    // is s^7, whose integral needs the eighth power, hence nine entries in each power table. For k
    // = 7 a single term is left, (b^8 - a^8)/8.
    for (int i = 0; i <= 7 - k; ++i) {
        mpz_class c1;
        mpz_class c2;
        mpz_bin_uiui(c1.get_mpz_t(), 7, k);
        mpz_bin_uiui(c2.get_mpz_t(), 7 - k, i);
        const int m = k + i;
        const mpq_class term = mpq_class(c1 * c2) * (pb[m + 1] - pa[m + 1]) / (m + 1);
        total += (i % 2) ? mpq_class(-term) : term;
    }
    return total;
}

TEST(PanelLanes, Cases) {
    {
        SCOPED_TRACE("the whole slot and an empty panel are exact");
        // Over the whole slot each of the eight degree-7 Bernstein polynomials integrates to 1/8,
        // which binary64 holds exactly, so no outward step is allowed here.
        for (const Enclosure& w : pr::bernstein_panel_integrals(0.0, 1.0)) {
            EXPECT_TRUE(same_bits(w, Enclosure{0.125, 0.125}));
        }
        for (const Enclosure& w : pr::bernstein_panel_integrals(0.3, 0.3)) {
            EXPECT_TRUE(w.is_exact_zero());
        }
    }
    {
        SCOPED_TRACE("the halves hold 255/2048, 247/2048 and 1/2048, mirrored");
        // The integral of B_k from 0 to x is one eighth of the chance of at least k + 1 successes
        // in 8 trials with probability x. At x = 1/2 this gives (256 - 1)/2048, (256 - 1 - 8)/2048
        // and, for k = 7, 1/2048.
        const auto left = pr::bernstein_panel_integrals(0.0, 0.5);
        const auto right = pr::bernstein_panel_integrals(0.5, 1.0);
        EXPECT_TRUE(encloses(left[0], mpq_class(255, 2048)));
        EXPECT_TRUE(encloses(left[1], mpq_class(247, 2048)));
        EXPECT_TRUE(encloses(left[7], mpq_class(1, 2048)));
        EXPECT_TRUE(encloses(right[7], mpq_class(255, 2048)));
        EXPECT_TRUE(encloses(right[6], mpq_class(247, 2048)));
        EXPECT_TRUE(encloses(right[0], mpq_class(1, 2048)));
    }
    {
        SCOPED_TRACE("panels of one ulp stay within [0, 1/8]");
        // In panels this narrow the true weights are close to zero, where an outward step could
        // fall below it. The bounds 0 and 1/8 hold for any panel inside the slot, and the last
        // start value ends exactly at 1.
        for (const double a : {0.0, 0.25, 0.5, dsp_core::step_down(1.0)}) {
            for (const Enclosure& w : pr::bernstein_panel_integrals(a, dsp_core::step_up(a))) {
                EXPECT_GE(w.lower, 0.0);
                EXPECT_LE(w.upper, 0.125);
            }
        }
    }
    {
        SCOPED_TRACE("lane tolerances");
        // Even a zero weight gives a bound slightly below zero, by two of the smallest subnormals,
        // so an error of exactly zero does not fit under it.
        EXPECT_EQ(pr::scaled_interval_lower_bound(Enclosure{0.0, 0.0}, 1.0), -2 * mc_tiny);
        const double p = 3e-7;
        // The weight of the whole slot, 1/8, returns nearly the full tolerance: the bound is 8 *
        // 0.125 * p less a few rounding steps.
        const double got = pr::scaled_interval_lower_bound(Enclosure{0.125, 0.125}, p);
        EXPECT_LT(got, p);
        EXPECT_GE(got, p * (1.0 - 0x1p-51));
        // A NaN tolerance becomes minus infinity, under which no finite error fits, so it cannot
        // lead to acceptance.
        EXPECT_EQ(pr::scaled_interval_lower_bound(Enclosure{0.125, 0.125}, mc_nan), -mc_inf);
    }
    {
        SCOPED_TRACE("the panel error bound");
        // Only the largest magnitude of the second interval counts: [-3, 2] and [0, 3] both give 3
        // and therefore the same bound, about 1e-6 + 3e-9.
        const auto split = pr::panel_error_bound(Enclosure{1e-6, 1e-6}, Enclosure{-3.0, 2.0}, 1.0, 1e-9);
        const auto folded = pr::panel_error_bound(Enclosure{1e-6, 1e-6}, Enclosure{0.0, 3.0}, 1.0, 1e-9);
        EXPECT_TRUE(split.valid);
        EXPECT_EQ(split.beta, folded.beta);
        EXPECT_GE(split.beta, 1e-6 * (1.0 + 1e-9) + 3.0 * 1e-9);
        const auto broken = pr::panel_error_bound(Enclosure{1e-6, 1e-6}, Enclosure{0.0, 3.0}, 1.0, mc_nan);
        EXPECT_FALSE(broken.valid);
        EXPECT_EQ(broken.beta, mc_inf);
    }
    {
        SCOPED_TRACE("widening lane moments");
        pr::LaneEnclosures moments{};
        moments.fill({1.0, 2.0});
        pr::LaneValues errors{};
        errors[3] = -1e-300;
        // One negative error in a single lane makes the whole result absent, however small it is.
        // Negative zero is accepted as zero.
        EXPECT_FALSE(pr::widen_lane_moments(moments, errors).has_value());
        errors[3] = -0.0;
        const auto widened = pr::widen_lane_moments(moments, errors);
        ASSERT_TRUE(widened);
        // Even a zero error moves both endpoints by one step, because the widening rounds outward
        // regardless of the amount.
        EXPECT_TRUE(same_bits((*widened)[3], Enclosure{dsp_core::step_down(1.0), dsp_core::step_up(2.0)}));
        errors[5] = mc_inf;
        EXPECT_FALSE(pr::widen_lane_moments(moments, errors).has_value());
        const auto bounds = pr::lane_upper_bounds(pr::bernstein_panel_integrals(0.0, 1.0), 2.0);
        // 0.125 * 2 = 0.25 is exact, yet the bound is still one step higher. An invalid factor
        // gives plus infinity, the upper-bound counterpart of the minus infinity above.
        EXPECT_EQ(bounds[0], dsp_core::step_up(0.25));
        EXPECT_EQ(pr::lane_upper_bounds(moments, mc_nan)[0], mc_inf);
    }
    {
        SCOPED_TRACE("midpoints and radii");
        pr::LaneEnclosures x{};
        x.fill({1.0, 3.0});
        x[1] = {mc_nan, 3.0};
        // [1, 3] has midpoint 2 and half-width 1, and the radius is that half-width rounded up by
        // one step. With a NaN endpoint the radius is infinite and the midpoint NaN, so the radius
        // is the one to test for validity.
        EXPECT_EQ(pr::panel_midpoint_forms(x)[0], 1.0 + 0x1p-52);
        EXPECT_EQ(pr::panel_midpoint_forms(x)[1], mc_inf);
        EXPECT_EQ(pr::panel_midpoints(x)[0], 2.0);
        EXPECT_TRUE(std::isnan(pr::panel_midpoints(x)[1]));
        pr::LaneValues values = {1, 2, 3, 4, 5, 6, 7, 8};
        const auto cell = pr::FiniteCell4::from_enclosures(values);
        ASSERT_TRUE(cell);
        // Eight values are stored as four pairs in order: pairs[3][1] is the value at index 2 * 3
        // + 1 = 7.
        EXPECT_EQ(cell->pairs[3][1], 8.0);
        values[6] = mc_inf;
        EXPECT_FALSE(pr::FiniteCell4::from_enclosures(values).has_value());
    }
}

TEST(PanelLanes, WeightsContainTheExactIntegralsOnFixedSeedPanels) {
    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 2000; ++i) {
        double a = unit(rng);
        double b = unit(rng);
        if (i % 10 == 0) {
            // Every tenth panel is only 1 to 4 times 2^-40 wide, where b^m and a^m agree in most
            // of their digits and a plain difference would lose them. The cap keeps the panel
            // inside the slot.
            b = a + (1 + static_cast<double>(rng() % 4)) * std::ldexp(1.0, -40);
            b = std::fmin(b, 1.0);
        }
        if (a > b) {
            std::swap(a, b);
        }
        SCOPED_TRACE(i);
        const auto w = pr::bernstein_panel_integrals(a, b);
        const mpq_class qa = exact_of(a);
        const mpq_class qb = exact_of(b);
        std::array<mpq_class, 9> pa;
        std::array<mpq_class, 9> pb;
        pa[0] = 1;
        pb[0] = 1;
        for (std::size_t m = 1; m < 9; ++m) {
            pa[m] = pa[m - 1] * qa;
            pb[m] = pb[m - 1] * qb;
        }
        Enclosure sum{0.0, 0.0};
        for (int k = 0; k < 8; ++k) {
            ASSERT_GE(w[k].lower, 0.0);
            ASSERT_LE(w[k].upper, 0.125);
            ASSERT_TRUE(encloses(w[k], exact_lane_integral(k, pa, pb))) << "lane " << k;
            // The eight Bernstein polynomials add up to 1 at each point, so their integrals over
            // the panel add up to b - a. Outward addition has to keep that exact width inside the
            // sum.
            sum = Enclosure::add(sum, w[k]);
        }
        ASSERT_TRUE(encloses(sum, qb - qa));
    }
}

}  // namespace
