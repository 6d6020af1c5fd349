// Gauss-16, the moment tree, frame hulls, the Bernstein Fourier moments and
// the edge windows of the sinc reads, against exact rationals (GMP) and
// 200-bit MPFR values.
#include <mpfr.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dsp_core/gauss16.hpp"
#include "dsp_core/periodic/frames.hpp"
#include "dsp_core/periodic/moment_tree.hpp"
#include "dsp_core/sample_sinc.hpp"
#include "dsp_core/turn_proof/trig.hpp"
#include "enclosure_test_support.hpp"

namespace dsp_core {
namespace {

using namespace enclosure_testing;

// p(alpha + beta x) as a polynomial in x.
ExactPoly moment_poly_affine(const ExactPoly& p, const mpq_class& alpha, const mpq_class& beta) {
    // Horner's scheme on polynomials: each step multiplies by alpha + beta x, then adds the next
    // lower coefficient to the constant term. For p = 1 + 2x, alpha = 3 and beta = 4, out goes
    // from 0 to 2 and then to 2(3 + 4x) + 1 = 7 + 8x. Starting from {0} keeps out[0] valid on the
    // first pass.
    ExactPoly out{mpq_class(0)};
    for (std::size_t k = p.size(); k-- > 0;) {
        out = exact_mul(out, ExactPoly{alpha, beta});
        out[0] += p[k];
    }
    return out;
}

std::string moments_read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    // A file that cannot be opened gives an empty string rather than an error, so a wrong path
    // shows up only when the caller compares the text.
    text << in.rdbuf();
    return text.str();
}

namespace gauss16_committed {
#include "gauss16_table.inc"
}

// Checks the raw table first, through the copy included into its own namespace, and then the
// gauss16_node queries, which map an entry onto a cell [a, b].
TEST(Gauss16, TableRowsSymmetryAndQueries) {
    using gauss16_committed::gauss16_node_table;
    using gauss16_committed::gauss16_weight_table;
    EXPECT_EQ(to_bits(gauss16_node_table[0].lower), 0x3F75B4F66CA1E083u);
    EXPECT_EQ(to_bits(gauss16_weight_table[7].lower), 0x3FB83FEAE80E4DFBu);
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        // The nodes lie symmetrically about 1/2, so entries i and 15 - i add up to 1. Mirrored
        // weights are equal, and are stored with the same bits.
        EXPECT_TRUE(contains(Enclosure::add(gauss16_node_table[i], gauss16_node_table[15 - i]), 1));
        EXPECT_TRUE(same_bits(gauss16_weight_table[i], gauss16_weight_table[15 - i]));
        // Each table entry is exactly one double wide. All entries lie below 1, so nextafter
        // towards 1.0 steps upwards.
        EXPECT_EQ(gauss16_node_table[i].upper, std::nextafter(gauss16_node_table[i].lower, 1.0));
        EXPECT_EQ(gauss16_weight_table[i].upper, std::nextafter(gauss16_weight_table[i].lower, 1.0));
    }

    const auto first = gauss16_node(0, 0.0, 1.0);
    ASSERT_TRUE(first.has_value());
    // The node enclosure on [0, 1] holds the table entry whose lower end has
    // the bits 0x3F75B4F66CA1E083 and is a few doubles wider.
    EXPECT_LE(first->node.lower, from_bits(0x3F75B4F66CA1E083));
    EXPECT_GE(first->node.upper, from_bits(0x3F75B4F66CA1E084));
    // Doubles near 0.0053 are 2^-60 apart, about 8.7e-19, so this window of 5e-18 leaves the query
    // room for only about six spacings.
    EXPECT_GE(first->node.lower, 0.005299532504175031);
    EXPECT_LE(first->node.upper, 0.005299532504175036);
    const auto seventh = gauss16_node(7, 0.0, 1.0);
    ASSERT_TRUE(seventh.has_value());
    EXPECT_LE(seventh->weight.lower, from_bits(0x3FB83FEAE80E4DFB));
    EXPECT_GE(seventh->weight.upper, from_bits(0x3FB83FEAE80E4DFC));

    // Weights scale with the cell's length, so on [0.25, 0.75] they add up to 1/2 and not to 1.
    Enclosure weights_on_quarter{0, 0};
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const auto node = gauss16_node(i, 0.0, 1.0);
        const auto mirror = gauss16_node(15 - i, 0.0, 1.0);
        ASSERT_TRUE(node && mirror);
        EXPECT_TRUE(contains(Enclosure::add(node->node, mirror->node), 1));
        EXPECT_TRUE(same_bits(node->weight, mirror->weight));
        EXPECT_GE(node->node.lower, 0.0);
        EXPECT_LE(node->node.upper, 1.0);
        const auto quarter = gauss16_node(i, 0.25, 0.75);
        ASSERT_TRUE(quarter.has_value());
        weights_on_quarter = Enclosure::add(weights_on_quarter, quarter->weight);
    }
    EXPECT_TRUE(contains(weights_on_quarter, mpq_class(1, 2)));
    EXPECT_LT(weights_on_quarter.upper - weights_on_quarter.lower, 1e-14);

    // A cell one double wide: every node stays inside it.
    const double a = 0.3;
    // No double lies strictly between a and b, so outward rounding of a mapped node would easily
    // step past an end. The result has to be held to the cell, and the weight's lower end must not
    // drop below zero.
    const double b = std::nextafter(a, 1.0);
    for (std::size_t i = 0; i < 16; ++i) {
        const auto node = gauss16_node(i, a, b);
        ASSERT_TRUE(node.has_value());
        EXPECT_GE(node->node.lower, a);
        EXPECT_LE(node->node.upper, b);
        EXPECT_GE(node->weight.lower, 0.0);
    }
    struct Refused {
        const char* name;
        std::size_t i;
        double a, b;
    };
    // Each row breaks one precondition: an index below 16, finite ends, or 0 <= a < b <= 1. A
    // refused query returns an empty optional.
    for (const Refused& row :
         {Refused{"index 16", 16, 0, 1}, Refused{"empty", 1, 0.5, 0.5}, Refused{"below 0", 1, -0.1, 0.5},
          Refused{"above 1", 1, 0.5, 1.1}, Refused{"NaN", 1, kNan, 0.5}, Refused{"infinite", 1, 0, kInf},
          Refused{"inverted", 1, 0.6, 0.5}}) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(gauss16_node(row.i, row.a, row.b).has_value());
    }
    // Negative zero compares equal to zero, so it is a valid lower end.
    EXPECT_TRUE(gauss16_node(3, -0.0, 0.5).has_value());
}

// The rule integrates polynomials up to degree 31 exactly, so its enclosed
// sum holds the exact integral of t^k over the cell.
TEST(Gauss16, EnclosedSumsHoldExactIntegralsUpToDegree31) {
    // The ends of the third cell are rounded doubles. The expected integral is built from exact(a)
    // and exact(b), so it belongs to the cell that was really queried and not to the decimal 0.1.
    for (const auto& [a, b] : {std::pair{0.0, 1.0}, {0.25, 0.75}, {0.1, 0.1 + 1.0 / 1024}}) {
        // Degree 31 is 2 * 16 - 1, the highest that a 16-point Gauss rule integrates exactly.
        // Degree 0 leaves power at 1 and so checks the plain sum of the weights.
        for (const int k : {0, 1, 7, 16, 31}) {
            SCOPED_TRACE(fmt::format("[{}, {}] degree {}", a, b, k));
            Enclosure sum{0, 0};
            for (std::size_t i = 0; i < 16; ++i) {
                const auto node = gauss16_node(i, a, b);
                ASSERT_TRUE(node.has_value());
                Enclosure power{1, 1};
                for (int j = 0; j < k; ++j) {
                    power = Enclosure::mul(power, node->node);
                }
                sum = Enclosure::add(sum, Enclosure::mul(node->weight, power));
            }
            mpq_class b_power = 1, a_power = 1;
            // The loop runs k + 1 times because the antiderivative of t^k needs the power k + 1.
            // For k = 1 on [0.25, 0.75] this gives (0.5625 - 0.0625) / 2 = 0.25.
            for (int j = 0; j <= k; ++j) {
                b_power *= exact(b);
                a_power *= exact(a);
            }
            const mpq_class integral = (b_power - a_power) / (k + 1);
            EXPECT_TRUE(contains(sum, integral)) << testing::PrintToString(sum);
            // The width limit is relative, since the integral for degree 31 on the narrow cell is
            // tiny. The added 1e-300 keeps the limit above zero even for an integral that converts
            // to 0.
            EXPECT_LT(sum.upper - sum.lower, 1e-13 * (integral.get_d() + 1e-300));
        }
    }
}

// The committed table is what the generator writes.
TEST(Gauss16, GeneratorReproducesTheCommittedTable) {
    const std::string dir = std::string(LORVANE_SOURCE_DIR) + "/cores/dsp-core";
    // Only standard output comes through the pipe. popen starts a shell, so a missing interpreter
    // or script still gives a valid pipe and is noticed at pclose.
    std::FILE* pipe = ::popen(("/usr/bin/python3 " + dir + "/scripts/gauss16_table.py").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // fread does not terminate the buffer, so the count must be passed along.
        output.append(buffer, got);
    }
    // The exit status is asserted before the text is compared, so a script that failed is reported
    // as such and not as a difference in the table.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(output, moments_read_file(dir + "/src/gauss16_table.inc"));
}

TEST(Gauss16, BasisRowsContainTheExactValues) {
    // At 1e-300 the higher powers of t underflow in double arithmetic while the exact values stay
    // positive. The enclosures must still hold them without a negative lower end.
    for (const double t : {0.0, 1.0, 0.5, 0.125, 1.0 / 3.0, 0.9, 1e-300, 0.999999}) {
        SCOPED_TRACE(t);
        const auto row = bernstein7_basis_row(t, t);
        ASSERT_TRUE(row.has_value());
        Enclosure sum{0, 0};
        for (std::size_t k = 0; k < 8; ++k) {
            const ExactPoly basis = exact_bernstein(k);
            mpq_class value = 0;
            // Horner evaluation in rationals, from the highest coefficient down, gives the basis
            // value at the double t without rounding.
            for (std::size_t j = basis.size(); j-- > 0;) {
                value = value * exact(t) + basis[j];
            }
            EXPECT_TRUE(contains((*row)[k], value)) << "basis " << k;
            EXPECT_GE((*row)[k].lower, 0.0);
            EXPECT_LE((*row)[k].upper, 1.0);
            sum = Enclosure::add(sum, (*row)[k]);
        }
        // The eight Bernstein polynomials add up to 1 at every t, so the summed enclosures must
        // hold 1.
        EXPECT_TRUE(contains(sum, 1));
    }
    const auto at_zero = bernstein7_basis_row(0.0, 0.0);
    ASSERT_TRUE(at_zero.has_value());
    EXPECT_EQ((*at_zero)[0].upper, 1.0);
    EXPECT_TRUE(contains((*at_zero)[0], 1));
    // Every basis polynomial but the first has a factor t, so at 0 these entries are exact zeros
    // and not merely narrow enclosures around zero.
    for (std::size_t k = 1; k < 8; ++k) {
        EXPECT_TRUE(same_bits((*at_zero)[k], {0, 0})) << k;
    }
    EXPECT_FALSE(bernstein7_basis_row(-0.1, 0.5));
    EXPECT_FALSE(bernstein7_basis_row(0.5, 1.5));
    EXPECT_FALSE(bernstein7_basis_row(kNan, 0.5));
}

TEST(Gauss16DeathTest, BasisIndexPastSeven) {
    // The threadsafe style runs the test binary anew for the dying statement instead of only
    // forking, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const double binomials[8] = {1, 7, 21, 35, 35, 21, 7, 1};
    const std::array<Enclosure, 8> powers{};
    // Index 8 is the first one past the eight binomials and powers. The check has to end the
    // process before any of the arrays is read there.
    EXPECT_DEATH((void)bernstein7_basis_term(binomials, powers, powers, 8), "at most 7");
}

// A tree of 64 cells in heap order, node i holding i in every entry.
struct MomentTreeFixture {
    std::vector<BernsteinMoments> nodes;
    MomentTree tree;
    // Fifteen nodes are the levels 1 + 2 + 4 + 8, from the root over 64 cells down to leaves of 8
    // cells. The tree only views this vector, so it must not be resized once the tree is set.
    MomentTreeFixture() : nodes(15) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].entries.fill(Enclosure::point(static_cast<double>(i)));
        }
        tree = MomentTree{nodes, 64, 0.0, 0.0};
    }
};

TEST(MomentTree, AlignedNodes) {
    const MomentTreeFixture fixture;
    struct Row {
        const char* name;
        std::uint64_t start, count;
        bool present;
        std::uint64_t cells, index;
    };
    // The answer is the largest node that starts at start and fits into count. For start 16 and
    // count 40 that is 16 cells; this level begins at index 3, and 16 / 16 = 1 gives node 4. Count
    // 7 is less than a leaf, and start 4 is not a multiple of 8.
    for (const Row& row : {Row{"root", 0, 64, true, 64, 0}, Row{"16 cells at 16", 16, 40, true, 16, 4},
                           Row{"8 cells at 8", 8, 100, true, 8, 8}, Row{"half at 32", 32, 32, true, 32, 2},
                           Row{"count 7", 4, 7, false, 0, 0}, Row{"past the tree", 64, 8, false, 0, 0},
                           Row{"unaligned", 4, 60, false, 0, 0}}) {
        SCOPED_TRACE(row.name);
        const auto block = fixture.tree.aligned_node(row.start, row.count);
        ASSERT_EQ(block.has_value(), row.present);
        if (row.present) {
            EXPECT_EQ(block->cells, row.cells);
            // Comparing addresses shows that the block refers to the caller's node and not to a
            // copy.
            EXPECT_EQ(block->node, &fixture.nodes[row.index]);
        }
    }
}

TEST(MomentTreeDeathTest, NodeIndexPastTheList) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MomentTreeFixture fixture;
    // Seven nodes cover only the levels of 64, 32 and 16 cells. The leaf for cells 56 to 63 has
    // index 7 + 56 / 8 = 14, past the shortened list.
    fixture.tree.nodes = std::span<const BernsteinMoments>(fixture.nodes.data(), 7);
    EXPECT_DEATH((void)fixture.tree.aligned_node(56, 8), "node index past the node list");
}

// Node entries of a block signal g: enclosures of the integrals of g B_i
// over [0, 1].
BernsteinMoments moment_node_of(const ExactPoly& g) {
    BernsteinMoments node;
    for (std::size_t i = 0; i < 8; ++i) {
        // The integral is formed exactly and rounded only here, when it is enclosed in doubles.
        node.entries[i] = enclose(exact_integral(exact_mul(g, exact_bernstein(i)), 0, 1));
    }
    return node;
}

// The exact moments of g's block over [s, e] of the output interval.
std::array<mpq_class, 8> moment_exact_span(const ExactPoly& g, bool reversed, const mpq_class& s, const mpq_class& e) {
    // u = (tau - s) / (e - s), or 1 - u when reversed.
    const mpq_class scale = 1 / (e - s);
    // For s = 1/4 and e = 3/4 the scale is 2, so u = -1/2 + 2 tau, or 3/2 - 2 tau when reversed.
    // The second form gives 1 at s and 0 at e.
    const ExactPoly in_tau =
        reversed ? moment_poly_affine(g, 1 + s * scale, -scale) : moment_poly_affine(g, -s * scale, scale);
    std::array<mpq_class, 8> out;
    for (std::size_t k = 0; k < 8; ++k) {
        // The block is squeezed into [s, e], but the basis polynomials still run over the whole
        // output interval. That is why the product is integrated from s to e only.
        out[k] = exact_integral(exact_mul(in_tau, exact_bernstein(k)), s, e);
    }
    return out;
}

TEST(MomentTree, SpansContainTheExactMoments) {
    // A constant block over [0, 1/2]: entry 7 is (1/2)^8 / 8 = 2^-11.
    BernsteinMoments constant;
    // Each degree-7 Bernstein polynomial integrates to 1/8 over [0, 1], so these entries are the
    // moments of the constant 1.
    constant.entries.fill({0.125, 0.125});
    const auto half = node_moments_on_span(constant, false, {0, 0}, {0.5, 0.5});
    ASSERT_TRUE(half.has_value());
    const auto exact_half = moment_exact_span(ExactPoly{1}, false, 0, mpq_class(1, 2));
    EXPECT_EQ(exact_half[7], mpq_class(1, 2048));
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(contains(half->entries[k], exact_half[k])) << k;
    }

    // The polynomial is 1 at 0 and 1/2 at 1. Because it is not symmetric, a lost or doubled
    // reversal changes the moments.
    const ExactPoly g{mpq_class(1), mpq_class(2), mpq_class(-3), mpq_class(1, 2)};
    const BernsteinMoments node = moment_node_of(g);
    struct Row {
        const char* name;
        double s, e;
        bool reversed;
    };
    // Path A where the lower end of 1 - s is at least e's, path B otherwise.
    for (const Row& row : {Row{"path A", 0.25, 0.625, false}, Row{"path A reversed", 0.125, 0.5, true},
                           Row{"path B at 1 - s = e", 0.25, 0.75, false}, Row{"path B", 0.5, 0.875, false},
                           Row{"path B reversed", 0.625, 1.0 - 1.0 / 64, true}, Row{"prefix", 0.0, 0.375, false},
                           Row{"suffix", 0.75, 1.0, true}, Row{"suffix from a third", 1.0 / 3.0, 1.0, false}}) {
        SCOPED_TRACE(row.name);
        const auto moments = node_moments_on_span(node, row.reversed, {row.s, row.s}, {row.e, row.e});
        ASSERT_TRUE(moments.has_value());
        const auto expected = moment_exact_span(g, row.reversed, exact(row.s), exact(row.e));
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_TRUE(contains(moments->entries[k], expected[k])) << k;
            EXPECT_LT(moments->entries[k].upper - moments->entries[k].lower, 1e-12) << k;
        }
    }

    // The whole interval gives the node, reversed with the flag; a span whose
    // four ends are equal gives exact zeros; s.hi = 1 with e.lo = 0 nothing.
    const auto whole_span = node_moments_on_span(node, false, {0, 0}, {1, 1});
    ASSERT_TRUE(whole_span.has_value());
    const auto whole_reversed = node_moments_on_span(node, true, {0, 0}, {1, 1});
    ASSERT_TRUE(whole_reversed.has_value());
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(same_bits(whole_span->entries[k], node.entries[k]));
        // B_k(1 - u) equals B_(7-k)(u), so reversing the block only reverses the order of its
        // entries.
        EXPECT_TRUE(same_bits(whole_reversed->entries[k], node.entries[7 - k]));
    }
    const auto empty = node_moments_on_span(node, false, {0.5, 0.5}, {0.5, 0.5});
    ASSERT_TRUE(empty.has_value());
    for (const Enclosure& x : empty->entries) {
        EXPECT_TRUE(same_bits(x, {0, 0}));
    }
    EXPECT_FALSE(node_moments_on_span(node, false, {0.5, 1.0}, {0.0, 0.6}));
    EXPECT_FALSE(node_moments_on_span(node, false, {0.5, 0.5}, {0.25, 0.25}));
    EXPECT_FALSE(node_moments_on_span(node, false, {-0.5, 0.5}, {0.75, 0.75}));
    EXPECT_FALSE(node_moments_on_span(node, false, {0.25, 0.25}, {0.75, kNan}));

    // Prefix at [1, 1] returns its input; at [0, 0] entry 0 holds the sum of
    // all entries and the rest are exact zeros.
    const auto prefix_one = moments_on_prefix(node, {1, 1});
    ASSERT_TRUE(prefix_one.has_value());
    const auto prefix_zero = moments_on_prefix(node, {0, 0});
    ASSERT_TRUE(prefix_zero.has_value());
    mpq_class total = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(same_bits(prefix_one->entries[k], node.entries[k]));
        // As the basis adds up to 1, the total is the integral of g itself: 1 + 1 - 1 + 1/8 = 9/8.
        total += exact_integral(exact_mul(g, exact_bernstein(k)), 0, 1);
        if (k > 0) {
            EXPECT_TRUE(same_bits(prefix_zero->entries[k], {0, 0}));
        }
    }
    EXPECT_TRUE(contains(prefix_zero->entries[0], total));
    BernsteinMoments with_infinity = node;
    // One infinite end in one entry is enough to make the moments non-finite, and the prefix step
    // then refuses them.
    with_infinity.entries[3].upper = kInf;
    EXPECT_FALSE(finite_moments(with_infinity));
    EXPECT_FALSE(moments_on_prefix(with_infinity, {0.5, 0.5}));
}

// Four cells with distinct polynomials: cell 0 is 10 + s, cell 1 s, cell 2
// the constant -10 and cell 3 20 - s.
std::vector<FrameCell> hull_fixture_frame() {
    // The eight numbers are power coefficients in the local variable s, constant term first, and s
    // runs from 0 to 1 within a cell.
    return {FrameCell{10, 1, 0, 0, 0, 0, 0, 0}, FrameCell{0, 1, 0, 0, 0, 0, 0, 0}, FrameCell{-10, 0, 0, 0, 0, 0, 0, 0},
            FrameCell{20, -1, 0, 0, 0, 0, 0, 0}};
}

TEST(FrameHull, CellsPeriodsAndFallback) {
    // One period spans the four cells, so position t lies in cell floor(4t) with s as the
    // fraction. For t = 0.30, 4t = 1.2 gives cell 1 at s = 0.2.
    const std::vector<FrameCell> frame = hull_fixture_frame();
    // [0.30, 0.30]: cell 1 alone, at s = 0.2 within a few ulp.
    const auto point = frame_hull(frame, {0.30, 0.30});
    ASSERT_TRUE(point.has_value());
    EXPECT_LE(point->lower, 0.2);
    EXPECT_GE(point->upper, 0.2);
    EXPECT_LT(point->upper - point->lower, 1e-14);
    // [0.9, 1.1]: cell 3 of period 0 (19 .. 19.4), the wrap value 10 and
    // cell 0 of period 1 (10 .. 10.4).
    const auto split = frame_hull(frame, {0.9, 1.1});
    ASSERT_TRUE(split.has_value());
    // 4 * 0.9 = 3.6 is cell 3 at s = 0.6, where 20 - 0.6 = 19.4 is the largest value. 4 * 1.1 =
    // 4.4 is cell 0 of the next period at s = 0.4. The smallest value is the wrap value itself.
    EXPECT_LE(split->lower, 10.0);
    EXPECT_GT(split->lower, 9.99);
    EXPECT_GE(split->upper, 19.4);
    EXPECT_LT(split->upper, 19.41);
    // An interval whose outward-rounded end reaches the period's end merges
    // the wrap value (cell 0 at 0: 10) with cell 3 (19 .. 19.2).
    const auto to_end = frame_hull(frame, {0.95, std::nextafter(1.0, 0.0)});
    ASSERT_TRUE(to_end.has_value());
    EXPECT_LE(to_end->lower, 10.0);
    EXPECT_GT(to_end->lower, 9.99);
    EXPECT_LT(to_end->upper, 19.21);
    const auto inside = frame_hull(frame, {0.8, 0.9});
    ASSERT_TRUE(inside.has_value());
    // This interval ends at s = 0.6 of cell 3, short of the period's end, so the wrap value 10
    // must stay out of the hull.
    EXPECT_GT(inside->lower, 19.0);
    // Negative periods work alike.
    const auto negative = frame_hull(frame, {-0.70, -0.70});
    ASSERT_TRUE(negative.has_value());
    // -0.70 is 0.30 into period -1, so this is again cell 1 at s = 0.2.
    EXPECT_TRUE(negative->lower <= 0.2 && negative->upper >= 0.2);

    EXPECT_FALSE(frame_hull(frame, {0.5, 2.5}));
    EXPECT_FALSE(frame_hull(frame, {0.5, kInf}));
    EXPECT_FALSE(frame_hull(frame, {kNan, 0.5}));
    std::vector<FrameCell> eight(8, FrameCell{1, 0, 0, 0, 0, 0, 0, 0});
    // With eight cells, 0.6 of a period reaches 4.8 cells and touches five of them, which is
    // refused. The 0.45 below reaches 3.6 cells, touches four and is accepted.
    EXPECT_FALSE(frame_hull(eight, {0.0, 0.6}));
    EXPECT_TRUE(frame_hull(eight, {0.0, 0.45}));

    const FrameGrid grid{{frame, eight}};
    // Where frame_hull would refuse the interval, the grid returns the two bounds passed in,
    // unchanged.
    const Enclosure fallback = grid.enclosure_at(0, {0.5, 2.5}, -1.5, 1.5);
    EXPECT_TRUE(same_bits(fallback, {-1.5, 1.5}));
    const Enclosure found = grid.enclosure_at(1, {0.1, 0.2}, -1.5, 1.5);
    // Frame 1 is constantly 1. An upper end below 1.5 shows that the hull was used and not the
    // fallback.
    EXPECT_TRUE(found.lower <= 1.0 && found.upper >= 1.0 && found.upper < 1.5);
}

TEST(FrameHullDeathTest, EmptyFramesAndIndicesPastTheGrid) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)frame_hull({}, {0.1, 0.2}), "at least one cell");
    const FrameGrid grid{{hull_fixture_frame()}};
    EXPECT_DEATH((void)grid.enclosure_at(1, {0.1, 0.2}, 0, 0), "past the last frame");
}

TEST(BernsteinFourierMoments, SumsTermsAndRefusals) {
    // At frequency 0 the transform is the plain integral of each basis polynomial, 1/8, so no
    // series terms are needed.
    const auto zero = bernstein7_fourier_moments({0, 0}, 1e-12);
    ASSERT_TRUE(zero.present);
    EXPECT_EQ(zero.terms, 0u);
    for (const ComplexEnclosure& m : zero.moments) {
        EXPECT_TRUE(same_bits(m.real, {0.125, 0.125}) && same_bits(m.imag, {0, 0}));
    }
    // The requested radius must be a positive number, and both ends of the frequency must be
    // finite.
    EXPECT_FALSE(bernstein7_fourier_moments({1, 1}, 0.0).present);
    EXPECT_FALSE(bernstein7_fourier_moments({1, 1}, -1.0).present);
    EXPECT_FALSE(bernstein7_fourier_moments({1, 1}, kNan).present);
    EXPECT_FALSE(bernstein7_fourier_moments({1, kInf}, 1e-12).present);
    const auto far = bernstein7_fourier_moments({1000, 1000}, 1e-12);
    EXPECT_FALSE(far.present);
    // A refused result still reports how many terms were spent, here 128 without reaching the
    // radius.
    EXPECT_EQ(far.terms, 128u);

    // The moments add up to the transform of 1: sin 1 + j (1 - cos 1).
    const auto one = bernstein7_fourier_moments({1, 1}, 1e-12);
    ASSERT_TRUE(one.present);
    EXPECT_GT(one.terms, 5u);
    Enclosure real{0, 0}, imag{0, 0};
    for (const ComplexEnclosure& m : one.moments) {
        EXPECT_LE(Enclosure::midpoint_radius(m.real).radius, 1e-12);
        real = Enclosure::add(real, m.real);
        imag = Enclosure::add(imag, m.imag);
    }
    // From init to clear only EXPECT checks are used. An ASSERT would return early and leave the
    // MPFR value's memory unfreed.
    mpfr_t value;
    mpfr_init2(value, 200);
    mpfr_set_d(value, 1.0, MPFR_RNDN);
    mpfr_sin(value, value, MPFR_RNDN);
    EXPECT_TRUE(mpfr_cmp_d(value, real.lower) >= 0 && mpfr_cmp_d(value, real.upper) <= 0);
    mpfr_set_d(value, 1.0, MPFR_RNDN);
    mpfr_cos(value, value, MPFR_RNDN);
    mpfr_ui_sub(value, 1, value, MPFR_RNDN);
    EXPECT_TRUE(mpfr_cmp_d(value, imag.lower) >= 0 && mpfr_cmp_d(value, imag.upper) <= 0);
    mpfr_clear(value);

    // A band of frequencies: the moments at its ends lie in the band's
    // moments; a band as wide as the moments vary is refused.
    EXPECT_FALSE(bernstein7_fourier_moments({-2.5, 3.0}, 1e-3).present);
    // A moment's derivative in the frequency is at most 1/8 in size, because the extra factor t is
    // at most 1. Over a band of 1e-6 the moments move by at most 1.25e-7, well inside the radius
    // 1e-5.
    const auto band = bernstein7_fourier_moments({-2.5, -2.5 + 1e-6}, 1e-5);
    ASSERT_TRUE(band.present);
    for (const double theta : {-2.5, -2.5 + 1e-6}) {
        const auto at = bernstein7_fourier_moments({theta, theta}, 1e-12);
        ASSERT_TRUE(at.present);
        for (std::size_t i = 0; i < 8; ++i) {
            // The point results have a radius of their own, so the midpoint is tested for
            // membership and not the whole enclosure.
            const auto mid = [](Enclosure x) { return Enclosure::midpoint_radius(x).midpoint; };
            EXPECT_TRUE(contains(band.moments[i].real, exact(mid(at.moments[i].real))));
            EXPECT_TRUE(contains(band.moments[i].imag, exact(mid(at.moments[i].imag))));
        }
    }
}

// A single-frame kernel that keeps copies of the windows it was given.
float g_sinc_edge_left[64];
// These are globals because the recorder is installed as a plain kernel function, whose parameters
// have no room for a test context. Each read overwrites both arrays.
float g_sinc_edge_right[64];
StereoFrame sinc_edge_recorder(const SincKernelTable&, const SincRowSelection&, const float* left, const float* right) {
    std::copy_n(left, 64, g_sinc_edge_left);
    std::copy_n(right, 64, g_sinc_edge_right);
    return {};
}

TEST(SincWindow, EdgeWindowsOfBothChannels) {
    SincWindow window = SincWindow::standard();
    // With the kernel replaced, read_stereo still assembles its windows as usual but hands them to
    // the recorder, so the test sees the samples before any filtering.
    window.single_kernel = sinc_edge_recorder;
    const std::vector<float> left{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<float> right;
    for (int i = 0; i < 14; ++i) {
        // Right samples are 100 plus their index, so a value tells both channel and position.
        // Reading past the left length would show as 110 to 113.
        right.push_back(static_cast<float>(100 + i));
    }
    const std::vector<float> one{5.0f};
    struct Row {
        const char* name;
        const std::vector<float>* left;
        bool loop;
        double position;
        // Expected window sample i of the left channel, and the index the
        // right channel's sample i is read from.
        int (*index)(int i);
    };
    // Window sample 31 sits at floor(position), so sample i is read from floor(position) - 31 + i.
    // At 9.5 the first index is -22: -22 % 10 is -2 in C++, and adding 10 before the second
    // remainder gives 8. Position -4.25 floors to -5, not -4.
    const Row rows[] = {
        // The right channel is longer, but the left length bounds both.
        {"clamp at the end", &left, false, 9.5, [](int i) { return std::clamp(9 - 31 + i, 0, 9); }},
        {"loop wraps both channels at the left length", &left, true, 9.5,
         [](int i) { return (((9 - 31 + i) % 10) + 10) % 10; }},
        {"loop of negative positions", &left, true, -4.25, [](int i) { return (((-5 - 31 + i) % 10) + 10) % 10; }},
        {"a one-sample loop repeats it", &one, true, 0.5, [](int) { return 0; }},
        {"a one-sample clamp repeats it", &one, false, 123.0, [](int) { return 0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float>& l = *row.left;
        (void)window.read_stereo(l, right, row.loop, row.position, 1.0);
        for (int i = 0; i < 64; ++i) {
            // One index serves both channels, since the left length alone decides clamping and
            // wrapping.
            const auto k = static_cast<std::size_t>(row.index(i));
            EXPECT_EQ(g_sinc_edge_left[i], l[k]) << "left " << i;
            EXPECT_EQ(g_sinc_edge_right[i], right[k]) << "right " << i;
        }
    }
}

// The loop's remainder by the sample length is never taken for an empty
// sample: every read stops first.
TEST(SincWindowDeathTest, EmptyLoopSamplesStopBeforeTheRemainder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SincWindow window = SincWindow::standard();
    const std::vector<float> none;
    const std::vector<float> some(100, 0.5f);
    // The right channel has samples here, so the stop must come from the left length, which is the
    // divisor of the loop's remainder.
    EXPECT_DEATH((void)window.read_stereo(none, some, true, 3.0, 1.0), "non-empty left channel");
    float scratch[64];
    EXPECT_DEATH(assemble_sinc_window(none, 0, -28, true, scratch), "non-empty channel");
    std::array<SincReadRequest, 8> eight;
    eight.fill({some, some, 50.0, 1.0});
    // Only request 5 is empty, so looking at the first request alone would not stop the batch.
    eight[5] = {none, some, 3.0, 1.0};
    std::array<StereoFrame, 8> out8;
    EXPECT_DEATH(sample_sinc_read_batch(out8, window, eight, true), "non-empty left channel");
    // The span of four starts at request 4, which puts the empty request at position 1 of the
    // batch.
    std::array<StereoFrame, 4> out4;
    EXPECT_DEATH(
        sample_sinc_read_batch_addressed(out4, window, std::span<const SincReadRequest, 4>(eight.data() + 4, 4), true),
        "non-empty left channel");
}

}  // namespace
}  // namespace dsp_core
