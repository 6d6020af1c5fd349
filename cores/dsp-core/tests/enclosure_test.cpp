// Enclosure arithmetic, turn sine and cosine, the packed kernels and the
// processor-feature record, against exact rationals (GMP) and 200-bit
// MPFR values.
#include <mpfr.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/enclosure.hpp"
#include "dsp_core/enclosure/packed.hpp"
#include "dsp_core/turn_proof/trig.hpp"
#include "enclosure_probe_corpus.hpp"
#include "enclosure_test_support.hpp"

namespace dsp_core {
namespace {

using namespace enclosure_testing;

// A 200-bit MPFR number, freed on scope exit.
struct Mpfr200 {
    mpfr_t v;
    Mpfr200() { mpfr_init2(v, 200); }
    ~Mpfr200() { mpfr_clear(v); }
    // An mpfr_t holds a pointer to its digits, so a copied struct would make both destructors free
    // the same memory.
    Mpfr200(const Mpfr200&) = delete;
    Mpfr200& operator=(const Mpfr200&) = delete;
};

// The comparison is exact: the 200-bit value is not rounded to a double first, so a miss far
// smaller than one ulp still fails. Both ends count as inside.
bool mpfr_within(const Enclosure& x, const mpfr_t value) {
    return mpfr_cmp_d(value, x.lower) >= 0 && mpfr_cmp_d(value, x.upper) <= 0;
}

// Expected ends are compared as bits because == cannot tell -0 from +0 and never matches a NaN.
// Each operation is a closure, so it runs inside the loop under the trace that names its row.
TEST(EnclosureArithmetic, EdgeCasesAsBitPatterns) {
    using Op = std::function<Enclosure()>;
    const Enclosure whole = Enclosure::whole();
    struct Row {
        const char* name;
        Op op;
        Enclosure expected;
    };
    const Row rows[] = {
        {"1 + 1 steps both ends",
         [] {
             // The sum 2 is exact, yet both ends are still moved by one double: additions do not
             // check whether rounding occurred.
             return Enclosure::add({1, 1}, {1, 1});
         },
         {from_bits(0x3FFFFFFFFFFFFFFF), from_bits(0x4000000000000001)}},
        {"0 + 0 gives the smallest subnormals",
         [] {
             // One step down from zero is the smallest negative subnormal, which is the sign bit
             // plus 1 in the bit pattern.
             return Enclosure::add({0, 0}, {-0.0, -0.0});
         },
         {from_bits(0x8000000000000001), from_bits(0x0000000000000001)}},
        {"+inf + -inf is the whole line",
         [] {
             // The sum of opposite infinities is NaN, which bounds nothing, so the widest interval
             // is the only valid answer.
             return Enclosure::add({kInf, kInf}, {-kInf, -kInf});
         },
         whole},
        {"-inf end stays",
         [] {
             // Stepping down leaves -infinity in place, while the other end, 1 + 2 = 3, moves up
             // by one double.
             return Enclosure::add({-kInf, 1}, {0, 2});
         },
         {-kInf, from_bits(0x4008000000000001)}},
        {"NaN end gives the whole line",
         [] {
             return Enclosure::add({kNan, 1}, {0, 2});
         },
         whole},
        {"sub crosses the ends",
         [] {
             // The lower end is 1 - 1 = 0 stepped down, the upper end 2 - 0.5 = 1.5 stepped up.
             return Enclosure::sub({1, 2}, {0.5, 1});
         },
         {from_bits(0x8000000000000001), from_bits(0x3FF8000000000001)}},
        {"sum overflows to +inf",
         [] {
             // The rounded sum is infinite at both ends. Stepping the lower one down gives the
             // largest finite double, which is still below the exact sum.
             return Enclosure::add({kLargest, kLargest}, {kLargest, kLargest});
         },
         {kLargest, kInf}},
        {"0 times inf is the whole line",
         [] {
             return Enclosure::mul({0, 1}, {1, kInf});
         },
         whole},
        {"mul takes the extreme products",
         [] {
             // The four corner products are 10, -8, -15 and 12. The extremes -15 and 12 are then
             // stepped outward; for the negative end that raises the bit pattern by 1.
             return Enclosure::mul({-2, 3}, {-5, 4});
         },
         {from_bits(0xC02E000000000001), from_bits(0x4028000000000001)}},
        {"mul of subnormals",
         [] {
             // Half the smallest subnormal rounds to 0, so only the outward step keeps the exact
             // product inside.
             return Enclosure::mul({kTiny, kTiny}, {0.5, 0.5});
         },
         {from_bits(0x8000000000000001), from_bits(0x0000000000000001)}},
        {"[1, 2] / [4, 8]",
         [] {
             // The extremes are 1 / 8 = 0.125 and 2 / 4 = 0.5, each stepped outward.
             return Enclosure::div({1, 2}, {4, 8});
         },
         {from_bits(0x3FBFFFFFFFFFFFFF), from_bits(0x3FE0000000000001)}},
        {"divisor [0, 2]",
         [] {
             // A divisor that merely touches zero already allows arbitrarily large quotients.
             return Enclosure::div({1, 2}, {0, 2});
         },
         whole},
        {"divisor [-1, 0]",
         [] {
             return Enclosure::div({1, 2}, {-1, 0});
         },
         whole},
        {"divisor [-0, -0]",
         [] {
             // A negative zero counts as zero, so the sign bit does not let this divisor through.
             return Enclosure::div({1, 2}, {-0.0, -0.0});
         },
         whole},
        {"NaN divisor",
         [] {
             return Enclosure::div({1, 2}, {kNan, 1});
         },
         whole},
        {"clamp [-3, 5] into [0, 1]",
         [] {
             // Clamping selects existing values and computes nothing, so there is no outward step.
             return Enclosure::clamp_into({-3, 5}, 0, 1);
         },
         {0, 1}},
        {"clamp with bounds out of order",
         [] {
             return Enclosure::clamp_into({-3, 5}, 1, 0);
         },
         whole},
        {"clamp with a NaN bound",
         [] {
             return Enclosure::clamp_into({-3, 5}, kNan, 1);
         },
         whole},
        {"mul_exact_zero of [0, 0] and the whole line",
         [] {
             // An exact zero stands for the real number 0, so its product with any real number is
             // 0 although an end is infinite. The plain mul in the next row sees 0 times infinity
             // instead.
             return Enclosure::mul_exact_zero({0, 0}, Enclosure::whole());
         },
         {0, 0}},
        {"mul of [0, 0] and the whole line",
         [] {
             return Enclosure::mul({0, 0}, Enclosure::whole());
         },
         whole},
        {"mul_exact_zero with [-0, -0] is +0",
         [] {
             return Enclosure::mul_exact_zero({2, 3}, {-0.0, -0.0});
         },
         {0, 0}},
        {"add_exact_zero returns y bits",
         [] {
             // The other operand is handed back without an addition, so even its NaN and its
             // negative zero survive.
             return Enclosure::add_exact_zero({0, -0.0}, {kNan, -0.0});
         },
         {kNan, -0.0}},
        {"add_exact_zero returns x bits",
         [] {
             return Enclosure::add_exact_zero({1, 2}, {-0.0, 0});
         },
         {1, 2}},
        {"add_exact_zero otherwise adds",
         [] {
             return Enclosure::add_exact_zero({1, 1}, {1, 1});
         },
         {from_bits(0x3FFFFFFFFFFFFFFF), from_bits(0x4000000000000001)}},
        {"neg_finite flips exactly",
         [] {
             // Negation is exact in floating point, so the ends are swapped and negated without a
             // step.
             return Enclosure::neg_finite({-1, 2});
         },
         {-2, 1}},
        {"point of NaN", [] { return Enclosure::point(kNan); }, whole},
        {"step_up and step_down of specials",
         [] {
             // An infinity stepped towards zero becomes the largest finite double of the same
             // sign.
             return Enclosure{step_down(kInf), step_up(-kInf)};
         },
         {kLargest, -kLargest}},
        {"infinities stay",
         [] {
             return Enclosure{step_down(-kInf), step_up(kInf)};
         },
         {-kInf, kInf}},
        {"steps of negative numbers",
         [] {
             // Bit patterns of negative doubles grow with the magnitude, so stepping down adds 1
             // to the pattern and stepping up subtracts 1.
             return Enclosure{step_down(-1.0), step_up(-1.0)};
         },
         {from_bits(0xBFF0000000000001), from_bits(0xBFEFFFFFFFFFFFFF)}},
        {"steps across the smallest subnormal",
         [] {
             // Both steps land on zero, and each zero keeps the sign of the number it came from.
             return Enclosure{step_down(kTiny), step_up(-kTiny)};
         },
         {0.0, -0.0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Enclosure got = row.op();
        EXPECT_TRUE(same_bits(got, row.expected))
            << testing::PrintToString(got) << " expected " << testing::PrintToString(row.expected);
    }
    // A NaN end passes a clamp unchanged.
    const Enclosure clamped = Enclosure::clamp_into({kNan, 5}, 0, 1);
    EXPECT_TRUE(std::isnan(clamped.lower));
    EXPECT_EQ(clamped.upper, 1.0);

    struct MidRow {
        Enclosure x;
        double midpoint;
        double radius;
    };
    // The radius is stepped up, so a point has the smallest subnormal as its radius instead of 0,
    // and [1, 3] has the double just above 1.
    for (const MidRow& row : {MidRow{{2, 2}, 2, kTiny}, MidRow{{1, 3}, 2, from_bits(0x3FF0000000000001)},
                              MidRow{{0, kInf}, kInf, kInf}, MidRow{{-1, -1}, -1, kTiny}}) {
        SCOPED_TRACE(testing::PrintToString(row.x));
        const auto [m, r] = Enclosure::midpoint_radius(row.x);
        EXPECT_EQ(to_bits(m), to_bits(row.midpoint));
        EXPECT_EQ(to_bits(r), to_bits(row.radius));
    }

    const Enclosure pi = pi_enclosure().value();
    Mpfr200 exact_pi;
    mpfr_const_pi(exact_pi.v, MPFR_RNDN);
    EXPECT_LT(mpfr_cmp_d(exact_pi.v, pi.upper), 0);
    EXPECT_GT(mpfr_cmp_d(exact_pi.v, pi.lower), 0);
    // Pi is irrational, so no double equals it, and bounds that are neighbouring doubles are the
    // tightest possible.
    EXPECT_EQ(to_bits(pi.upper), to_bits(pi.lower) + 1);
    EXPECT_EQ(debug_string(Enclosure{1, 2.5}), "Enclosure { lower: 1, upper: 2.5 }");
}

// A finite double is an exact rational, so the GMP reference values have no rounding error of
// their own.
TEST(EnclosureArithmetic, RandomPairsContainTheExactResult) {
    EndCorpus corpus(58);
    int bounded_products = 0;
    for (int i = 0; i < 2000; ++i) {
        const Enclosure x = corpus.ordered();
        const Enclosure y = corpus.ordered();
        SCOPED_TRACE(testing::PrintToString(x) + " and " + testing::PrintToString(y));
        const mpq_class a = exact(x.lower), b = exact(x.upper), c = exact(y.lower), d = exact(y.upper);
        const Enclosure sum = Enclosure::add(x, y);
        EXPECT_TRUE(contains(sum, a + c) && contains(sum, b + d));
        // Outward steps at both ends leave a sum of two points with a positive width too.
        EXPECT_LT(sum.lower, sum.upper);
        const Enclosure difference = Enclosure::sub(x, y);
        // The smallest difference pairs the lower end of x with the upper end of y, the largest
        // the other way round.
        EXPECT_TRUE(contains(difference, a - d) && contains(difference, b - c));
        const Enclosure product = Enclosure::mul(x, y);
        // A product over two intervals takes its extremes at the corners, so four contained
        // corners prove the whole range contained.
        for (const mpq_class& p : std::array<mpq_class, 4>{a * c, a * d, b * c, b * d}) {
            EXPECT_TRUE(contains(product, p));
        }
        bounded_products += std::isfinite(product.lower) && std::isfinite(product.upper);
        const Enclosure quotient = Enclosure::div(x, y);
        // Only a divisor strictly on one side of zero has bounded quotients; the other pairs must
        // give the whole line.
        if (y.lower > 0.0 || y.upper < 0.0) {
            for (const mpq_class& q : std::array<mpq_class, 4>{a / c, a / d, b / c, b / d}) {
                EXPECT_TRUE(contains(quotient, q));
            }
        } else {
            EXPECT_EQ(quotient, Enclosure::whole());
        }
    }
    // An unbounded interval contains any value trivially. This count makes sure that many of the
    // products tested something.
    EXPECT_GT(bounded_products, 1000);
}

// For point inputs the accumulated enclosure holds the exact sum of products.
TEST(EnclosureArithmetic, ReversedProductsContainTheExactSums) {
    EndCorpus corpus(7);
    std::array<Enclosure, 8> a, b, acc;
    std::array<double, 8> c;
    std::array<mpq_class, 8> expected;
    const double s = 0.75;
    for (std::size_t k = 0; k < 8; ++k) {
        // 1.0 / 3.0 is already rounded, but the expected sums are built from the stored doubles,
        // so that rounding does not matter.
        const double ak = std::ldexp(static_cast<double>(k + 1), -3), bk = 1.0 / 3.0 + static_cast<double>(k);
        a[k] = {ak, ak};
        b[k] = {bk, bk};
        // The weights take both signs, and index 2 is exactly zero to reach the shortcut checked
        // at the end.
        c[k] = k == 2 ? 0.0 : static_cast<double>(k) - 2.5;
        acc[k] = {0.125, 0.125};
    }
    // One accumulator starts at exact zero, which lets add_exact_zero style handling be compared
    // with the ordinary sums.
    acc[5] = {0.0, 0.0};
    for (std::size_t k = 0; k < 8; ++k) {
        // The second factor runs backwards: index 1 pairs a[1] with b[6], and the product is
        // scaled by both s and c[1].
        expected[k] = exact(acc[k].lower) + exact(s) * exact(c[k]) * exact(a[k].lower) * exact(b[7 - k].lower);
    }
    // The two calls together must update all eight accumulators, the first from index 0 and the
    // second from index 4.
    accumulate_reversed_products(a, b, c, acc, 0, {s, s});
    accumulate_reversed_products(a, b, c, acc, 4, {s, s});
    for (std::size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(contains(acc[k], expected[k])) << testing::PrintToString(acc[k]);
    }
    // The zero weight c[2] leaves its accumulator's bits.
    EXPECT_TRUE(same_bits(acc[2], {0.125, 0.125}));
    (void)corpus;
}

TEST(EnclosureDeathTest, BrokenPreconditionsStop) {
    // This style starts the test program afresh for each death statement, which avoids forking a
    // process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)Enclosure::neg_finite({2, 1}), "finite, ordered enclosure");
    EXPECT_DEATH((void)Enclosure::neg_finite({0, kInf}), "finite, ordered enclosure");
    std::array<Enclosure, 8> a{}, acc{};
    std::array<double, 8> c{};
    // The previous test covers eight indices with starts 0 and 4. A start of 5 would run past
    // index 7.
    EXPECT_DEATH(accumulate_reversed_products(a, a, c, acc, 5, {1, 1}), "indices below 8");
    // Lists of three and four elements are enough to break the equal-length rule; the odd one out
    // stands in different argument places below.
    std::array<Enclosure, 3> three{};
    std::array<Enclosure, 4> four{};
    EXPECT_DEATH(packed_horner_step(false, three, four, {1, 1}), "equal lengths");
    EXPECT_DEATH(packed_scale_accumulate(false, three, four, {1, 1}), "equal lengths");
    EXPECT_DEATH(packed_symmetric_accumulate(false, four, three, four, 1.0), "equal lengths");
    EXPECT_DEATH(packed_horner_step_lanes(four, three, four), "equal lengths");
}

TEST(SincosTurns, QuadrantsIntervalsAndRefusals) {
    struct Row {
        const char* name;
        Enclosure phase;
        bool present;
        Enclosure sine;
        Enclosure cosine;
    };
    // Quarter turns must come back as exact points: 2.5 turns leaves 0.5, hence sine 0 and cosine
    // -1. The inverted phase is refused because its width is negative, while [0, 0.3] is valid but
    // too wide for anything tighter than [-1, 1].
    const Row rows[] = {
        {"quarter turn is exact", {0.25, 0.25}, true, {1, 1}, {0, 0}},
        {"minus a quarter", {-0.25, -0.25}, true, {-1, -1}, {0, 0}},
        {"half turn", {2.5, 2.5}, true, {0, 0}, {-1, -1}},
        {"whole turns", {-3, -3}, true, {0, 0}, {1, 1}},
        {"wider than a quarter", {0, 0.3}, true, {-1, 1}, {-1, 1}},
        {"inverted", {0.2, 0.1}, false, {}, {}},
        {"infinite end", {0, kInf}, false, {}, {}},
        {"NaN end", {kNan, 0}, false, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto sc = sincos_turns_enclosure(row.phase);
        ASSERT_EQ(sc.has_value(), row.present);
        // A refused phase holds no value, so its sine and cosine may not be read.
        if (row.present) {
            EXPECT_TRUE(same_bits(sc->sine, row.sine)) << testing::PrintToString(sc->sine);
            EXPECT_TRUE(same_bits(sc->cosine, row.cosine)) << testing::PrintToString(sc->cosine);
        }
    }
}

// MPFR's sinpi and cospi of 2t lie in the enclosures for both ends and the
// middle of each interval. The width of a point's enclosure: theta is a few
// ulp of pi / 4 wide (under 5e-16), each of the fifteen series subtractions
// steps both ends of a sum below 1 outward (at most 2 x 2.2e-16 each, 6.7e-15
// in all), the remainder is below 1e-30 and the final widening adds 4.4e-16:
// under 8e-15, so 1e-14.
TEST(SincosTurns, PhasesContainMpfrValues) {
    std::mt19937 rng(2058);
    Mpfr200 t, value;
    double widest_point = 0.0;
    for (int i = 0; i < 2000; ++i) {
        // The exponent is drawn uniformly, so tiny angles and angles of many thousand turns are
        // about equally common. The sign alternates with i.
        const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-6.0, 6.0)(rng));
        const double a = (i % 2 ? magnitude : -magnitude) * std::uniform_real_distribution<double>(0.1, 1.0)(rng);
        // One round in five is a single point; the other widths lie between 1e-12 and 1e-3, below
        // the quarter turn at which the result becomes [-1, 1].
        const double width =
            i % 5 == 0 ? 0.0 : std::pow(10.0, std::uniform_real_distribution<double>(-12.0, -3.0)(rng));
        const double b = a + width;
        SCOPED_TRACE(fmt::format("[{}, {}]", a, b));
        const auto sc = sincos_turns_enclosure({a, b});
        ASSERT_TRUE(sc.has_value());
        for (const double p : {a, b, 0.5 * a + 0.5 * b}) {
            // Doubling a double is exact here and 200 bits hold it without rounding, so the
            // reference angle is exactly p turns.
            mpfr_set_d(t.v, 2.0 * p, MPFR_RNDN);
            mpfr_sinpi(value.v, t.v, MPFR_RNDN);
            EXPECT_TRUE(mpfr_within(sc->sine, value.v)) << "sine at " << p;
            mpfr_cospi(value.v, t.v, MPFR_RNDN);
            EXPECT_TRUE(mpfr_within(sc->cosine, value.v)) << "cosine at " << p;
        }
        // The ends are compared instead of testing i, because a small width added to a large a can
        // round away and leave a point.
        if (a == b) {
            widest_point =
                std::max({widest_point, sc->sine.upper - sc->sine.lower, sc->cosine.upper - sc->cosine.lower});
        }
    }
    EXPECT_LE(widest_point, 1e-14);
    // A value above 0 shows that at least one point was measured, so the limit above was not met
    // by default.
    EXPECT_GT(widest_point, 0.0);
}

// Enclosure lists for the packed kernels: every special kind of end, exact
// zeros of both signs and sums that overflow.
std::vector<Enclosure> packed_test_list(EndCorpus& corpus, std::size_t n) {
    std::vector<Enclosure> list(n);
    for (Enclosure& x : list) {
        x = corpus.any();
    }
    return list;
}

bool packed_same_lists(const std::vector<Enclosure>& x, const std::vector<Enclosure>& y) {
    // memcmp compares signed zeros and NaN patterns as stored. The empty case is answered first
    // because an empty vector may have a null data pointer.
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(Enclosure)) == 0);
}

TEST(PackedKernels, WideAndScalarFormsLeaveTheSameBits) {
    if (!simd_has_avx2()) {
        GTEST_SKIP() << "the wide form needs a processor with AVX2";
    }
    EndCorpus corpus(4);
    // The round number picks the weight, so the overflowing, subnormal, infinite and NaN weights
    // recur with different lists.
    const double weights[] = {0.5, -3.0, 1e300, kTiny, 1.0, kInf, kNan};
    for (int round = 0; round < 60; ++round) {
        // The lengths include the empty list and both odd and even counts, so leftover elements
        // after full vector steps are covered too.
        for (std::size_t n = 0; n <= 13; ++n) {
            SCOPED_TRACE(fmt::format("round {} length {}", round, n));
            // Clean rounds (finite, ordered, non-zero) exercise the vector
            // path itself; the others mix in every special value.
            const bool clean = round % 3 == 0;
            const auto make = [&] {
                std::vector<Enclosure> list = packed_test_list(corpus, n);
                if (clean) {
                    for (Enclosure& x : list) {
                        x = corpus.ordered();
                        // Values within a factor of 4 of overflow are replaced, which keeps the
                        // inputs of clean rounds moderate. Later products may still become
                        // infinite.
                        if (!std::isfinite(x.lower * 4.0) || !std::isfinite(x.upper * 4.0)) {
                            x = {0.25, 0.5};
                        }
                    }
                }
                return list;
            };
            const std::vector<Enclosure> a = make(), b = make(), s_list = make(), start = make();
            const Enclosure s = round % 7 == 1 ? Enclosure{kNan, 1} : (clean ? corpus.ordered() : corpus.any());
            const double w = weights[static_cast<std::size_t>(round) % std::size(weights)];
            // Both copies start equal and are carried from one kernel to the next, so a difference
            // in the first check also shows up in the later ones.
            std::vector<Enclosure> scalar = start, wide = start;
            packed_horner_step(false, a, scalar, s);
            packed_horner_step(true, a, wide, s);
            EXPECT_TRUE(packed_same_lists(scalar, wide)) << "horner";
            packed_scale_accumulate(false, b, scalar, s);
            packed_scale_accumulate(true, b, wide, s);
            EXPECT_TRUE(packed_same_lists(scalar, wide)) << "scale";
            packed_symmetric_accumulate(false, a, b, scalar, w);
            packed_symmetric_accumulate(true, a, b, wide, w);
            EXPECT_TRUE(packed_same_lists(scalar, wide)) << "symmetric";
            // This kernel has no flag for its form, so the process-wide switch selects it. It must
            // be cleared again before the wide call.
            force_scalar_simd(true);
            packed_horner_step_lanes(s_list, b, scalar);
            force_scalar_simd(false);
            packed_horner_step_lanes(s_list, b, wide);
            EXPECT_TRUE(packed_same_lists(scalar, wide)) << "lanes";
        }
    }
}

TEST(PackedKernels, ElementRulesAndShortcuts) {
    const Enclosure whole = Enclosure::whole();
    // Without AVX2 both passes run the scalar form.
    for (const bool wide : {false, simd_has_avx2()}) {
        SCOPED_TRACE(wide ? "wide" : "scalar");
        // A zero multiplier copies c, also over the whole line.
        std::vector<Enclosure> acc{whole, {1, 2}, {-0.0, -0.0}, {3, 4}, {5, 6}};
        const std::vector<Enclosure> c{{1, 1}, {-0.0, -0.0}, {2, 3}, {kNan, 1}, {0.5, 0.75}};
        // The step computes acc * s + c. The multiplier is an exact zero despite its mixed signs,
        // so c must arrive with its bits intact, including the NaN and the negative zeros.
        packed_horner_step(wide, c, acc, {0, -0.0});
        EXPECT_TRUE(packed_same_lists(acc, c));

        // Scaled accumulation: a zero accumulator takes the stepped product,
        // a zero x leaves the accumulator's bits.
        std::vector<Enclosure> sums{{0, 0}, {1, 2}, {0, 0}, {1, 2}, {0.25, 0.5}};
        const std::vector<Enclosure> x{{1, 2}, {0, 0}, {-1, 1}, {-0.0, 0}, {0, 0}};
        packed_scale_accumulate(wide, x, sums, {3, 3});
        // The product ends 3 and 6 are stepped once only; a general addition to the zero
        // accumulator would have stepped them a second time.
        EXPECT_TRUE(same_bits(sums[0], {step_down(3.0), step_up(6.0)}));
        EXPECT_TRUE(same_bits(sums[1], {1, 2}));
        EXPECT_TRUE(same_bits(sums[2], {step_down(-3.0), step_up(3.0)}));
        EXPECT_TRUE(same_bits(sums[3], {1, 2}));
        const std::vector<Enclosure> before = sums;
        packed_scale_accumulate(wide, x, sums, {0, 0});
        EXPECT_TRUE(packed_same_lists(sums, before));

        // Symmetric accumulation: w = +inf on zero pairs is 0 times infinity,
        // w = 0 changes nothing.
        std::vector<Enclosure> sym{{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}};
        const std::vector<Enclosure> zeros(5, Enclosure{0, 0});
        std::vector<Enclosure> unchanged = sym;
        packed_symmetric_accumulate(wide, zeros, zeros, unchanged, 0.0);
        EXPECT_TRUE(packed_same_lists(unchanged, sym));
        // Here w is not zero, so no shortcut applies: infinity times the zero pair is NaN and
        // turns the sums into the whole line.
        packed_symmetric_accumulate(wide, zeros, zeros, sym, kInf);
        EXPECT_EQ(sym[0], whole);
        EXPECT_EQ(sym[4], whole);
        std::vector<Enclosure> halves{{0, 0}};
        packed_symmetric_accumulate(wide, std::vector<Enclosure>{{1, 1}}, std::vector<Enclosure>{{2, 2}}, halves, 0.5);
        // The kernel adds w times the sum of the pair: 0.5 * (1 + 2) = 3/2.
        EXPECT_TRUE(contains(halves[0], mpq_class(3, 2)));
    }
}

// Taylor coefficients of B_i(t + u) = C(7, i) (t + u)^i (1 - t - u)^(7 - i)
// in exact rationals, for point t.
std::array<mpq_class, 9> packed_exact_bernstein_taylor(std::size_t i, const mpq_class& t) {
    static const int binomials[8] = {1, 7, 21, 35, 35, 21, 7, 1};
    std::array<mpq_class, 9> r{};
    r[0] = binomials[i];
    // Multiplies the polynomial in r by c0 + c1 u and keeps the powers up to 8. Seven linear
    // factors reach only degree 7, so nothing is cut off.
    const auto multiply = [&r](const mpq_class& c0, const mpq_class& c1) {
        std::array<mpq_class, 9> out{};
        for (std::size_t k = 0; k < 9; ++k) {
            out[k] = r[k] * c0 + (k > 0 ? r[k - 1] * c1 : mpq_class(0));
        }
        r = out;
    };
    // The first i passes multiply by t + u and the remaining 7 - i by 1 - t - u. For i = 2 that
    // makes two factors of the first kind and five of the second.
    for (std::size_t k = 0; k < 7; ++k) {
        if (i <= k) {
            multiply(1 - t, -1);
        } else {
            multiply(t, 1);
        }
    }
    return r;
}

TEST(PackedKernels, BernsteinSeriesContainTheExactTaylorCoefficients) {
    // The ends 0 and 1 make one kind of factor vanish, while 0.1, 0.3 and 1/3 are rounded doubles
    // that exact() takes as they are.
    for (const double t : {0.0, 1.0, 0.5, 0.1, 0.3, 0.7, 0.999, 1.0 / 3.0}) {
        for (std::size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(fmt::format("t {} basis {}", t, i));
            const auto series = bernstein7_basis_enclosure(i, {t, t});
            ASSERT_TRUE(series.has_value());
            const auto expected = packed_exact_bernstein_taylor(i, exact(t));
            for (std::size_t k = 0; k < 9; ++k) {
                EXPECT_TRUE(contains((*series)[k], expected[k])) << "coefficient " << k;
            }
            // A polynomial of degree 7 has no eighth power, and the coefficient must be an exact
            // zero, not a tiny interval around it.
            EXPECT_TRUE(same_bits((*series)[8], {0, 0}));
        }
    }
    const auto at_zero = bernstein7_basis_enclosure(0, {0, 0});
    ASSERT_TRUE(at_zero.has_value());
    // At t = 0 the basis polynomial 0 is (1 - u)^7, which begins 1 - 7u.
    EXPECT_TRUE(contains((*at_zero)[0], 1) && contains((*at_zero)[1], -7));
    // The basis index runs from 0 to 7, and the parameter interval must lie within [0, 1] with no
    // NaN end.
    EXPECT_FALSE(bernstein7_basis_enclosure(8, {0.5, 0.5}));
    EXPECT_FALSE(bernstein7_basis_enclosure(1, {0.5, 1.5}));
    EXPECT_FALSE(bernstein7_basis_enclosure(1, {-0.1, 0.5}));
    EXPECT_FALSE(bernstein7_basis_enclosure(1, {0.5, kNan}));

    // The product of two series against the rational convolution.
    EnclosureSeries a{}, b{};
    for (std::size_t k = 0; k < 9; ++k) {
        a[k] = Enclosure::point(1.0 / static_cast<double>(k + 1));
        // Both b[3] and b[4] are zero, so the product meets exact zeros between ordinary
        // coefficients.
        b[k] = k == 3 ? Enclosure{0, 0} : Enclosure::point(static_cast<double>(k) - 4.0);
    }
    const EnclosureSeries p = truncated_series_product(a, b);
    for (std::size_t k = 0; k < 9; ++k) {
        mpq_class sum = 0;
        // Coefficient k collects the pairs whose powers add up to k; products beyond power 8 are
        // not part of the truncated series.
        for (std::size_t j = 0; j <= k; ++j) {
            sum += exact(a[j].lower) * exact(b[k - j].lower);
        }
        EXPECT_TRUE(contains(p[k], sum)) << "power " << k;
    }
}

// The record against the compiler's own detection (which also asks the
// operating system through XGETBV), and the scalar-forcing hook.
TEST(CpuFeatures, MatchTheProcessorAndTheScalarHook) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The builtin returns some positive integer when the feature is present, so it is turned into
    // a bool before the comparison.
    EXPECT_EQ(cpu_features().avx, __builtin_cpu_supports("avx") != 0);
    EXPECT_EQ(cpu_features().avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(cpu_features().avx512f, __builtin_cpu_supports("avx512f") != 0);
#endif
    EXPECT_EQ(simd_has_avx2(), cpu_features().avx2);
    force_scalar_simd(true);
    EXPECT_FALSE(simd_has_avx2());
    // The switch outlives this test, so it has to be cleared for tests that run later in the same
    // process.
    force_scalar_simd(false);
    EXPECT_EQ(simd_has_avx2(), cpu_features().avx2);
}

// The same corpus through the inline enclosure code of a program compiled
// with -O2 -mavx2 -mfma and only the options dsp_core passes on: it must give
// the bits of this program, and it reports a contractible product-sum of its
// own that would differ if contraction were on there.
TEST(ContractionGuard, AProgramBuiltWithFmaGivesTheSameBits) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // On a processor without these instructions the probe would be killed instead of printing its
    // report.
    if (!simd_has_avx2() || !__builtin_cpu_supports("fma")) {
        GTEST_SKIP() << "the probe program needs a processor with AVX2 and FMA";
    }
    // popen runs the command through a shell, so a program that cannot be started still gives a
    // valid pipe and shows up only as a non-zero status from pclose.
    std::FILE* pipe = ::popen(DSP_CORE_CONTRACTION_PROBE, "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t got = 0;
    // The pipe is drained to its end before it is closed; the report is far larger than one
    // buffer.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    ASSERT_EQ(::pclose(pipe), 0);
    const std::string expected = enclosure_probe_report();
    // The label with its space takes 12 characters and the bits 16, together 28. Zero bits show
    // that this program did not fuse the product-sum either.
    EXPECT_EQ(expected.substr(0, 28), "product-sum 0000000000000000");
    EXPECT_GT(expected.size(), 10000u);
    // Comparing inside EXPECT_TRUE keeps a failure readable: the report has 1500 lines of ten
    // enclosures, about half a million characters, and only the first 400 are printed.
    EXPECT_TRUE(output == expected) << "the probe's first lines:\n" << output.substr(0, 400);
#else
    GTEST_SKIP() << "the probe program needs an x86-64 processor with AVX2 and FMA";
#endif
}

TEST(EnclosureExactZeroFamily, DifferenceQuotientMagnitudeAndScaling) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double tiny = std::numeric_limits<double>::denorm_min();
    const Enclosure x{1.0, 2.0};
    struct Row {
        const char* name;
        Enclosure got;
        Enclosure expected;
    };
    // The results are computed while the table is built, before the loop sets its trace. Rows
    // named "rounded" expect the plain operation's result, which shows that the shortcut applies
    // only to an exact zero operand on the right side.
    const Row rows[] = {
        {"x - [0, 0] is x", Enclosure::sub_exact_zero(x, {-0.0, 0.0}), x},
        {"[0, 0] - x is rounded", Enclosure::sub_exact_zero({0.0, 0.0}, x), Enclosure::sub({0.0, 0.0}, x)},
        {"x - x is rounded", Enclosure::sub_exact_zero(x, x), Enclosure::sub(x, x)},
        {"[0, 0] / x is exactly zero", Enclosure::div_exact_zero({0.0, -0.0}, x), Enclosure{0.0, 0.0}},
        {"[0, 0] / [0, 1] is exactly zero", Enclosure::div_exact_zero({0.0, 0.0}, {0.0, 1.0}), Enclosure{0.0, 0.0}},
        {"x / x is rounded", Enclosure::div_exact_zero(x, x), Enclosure::div(x, x)},
        {"magnitude of a positive range", Enclosure::magnitude(x), x},
        {"magnitude of a negative range", Enclosure::magnitude({-3.0, -2.0}), Enclosure{2.0, 3.0}},
        {"magnitude across zero", Enclosure::magnitude({-3.0, 2.0}), Enclosure{0.0, 3.0}},
        {"magnitude with a NaN end", Enclosure::magnitude({nan, 2.0}), Enclosure{0.0, inf}},
        {"scaling steps outward", Enclosure::scale_outward(x, -2.0), Enclosure{step_down(-4.0), step_up(-2.0)}},
        {"scaling zero gives subnormals", Enclosure::scale_outward({0.0, 0.0}, 3.0), Enclosure{-tiny, tiny}},
        {"scaling infinity by zero", Enclosure::scale_outward({0.0, inf}, 0.0), Enclosure::whole()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.got.lower, row.expected.lower);
        EXPECT_EQ(row.got.upper, row.expected.upper);
        // The checks above treat -0 and +0 as equal, so the sign of the lower end is compared
        // separately; [0, 0] / x must give +0 there.
        EXPECT_EQ(std::signbit(row.got.lower), std::signbit(row.expected.lower));
    }
}

}  // namespace
}  // namespace dsp_core
