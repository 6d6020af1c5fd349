// The Moment20 road's filters: the B-spline moment prefilter (its numerator
// table, its two paths and their failures, the enclosures against exact
// rationals) and the decimator's bounds target (against the cascade in
// exact rationals with the stored taps), with the four-wide enclosure forms
// against the scalar ones.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dsp_core/cpu_features.hpp"
#include "support/exact_road.hpp"
#include "synth/phase_reconstruction/decimator/bounds/target.hpp"
#include "synth/phase_reconstruction/prefilter/filters/filter.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
using dsp_core::Enclosure;

// Serves both as the end of unbounded enclosures and as the direction argument of std::nextafter,
// where only its sign matters.
constexpr double mf_inf = std::numeric_limits<double>::infinity();
constexpr double mf_nan = std::numeric_limits<double>::quiet_NaN();

// Built on first use and shared by the tests below as a const object. A test that needs another
// avx2 setting has to change a copy, as the wide and scalar comparison does.
const pr::PrefilterKernels& mf_kernels() {
    static const pr::PrefilterKernels kernels = pr::PrefilterKernels::build();
    return kernels;
}

const pr::DecimatorKernels& mf_decimator() {
    static const pr::DecimatorKernels kernels = pr::DecimatorKernels::build();
    return kernels;
}

// The finite checks come first because GMP has no rational for an infinity or a NaN. A finite
// double converts to a rational without rounding, so both comparisons are exact, and a value lying
// on either end counts as held.
bool mf_encloses(const Enclosure& e, const mpq_class& v) {
    return std::isfinite(e.lower) && std::isfinite(e.upper) && mpq_class(e.lower) <= v && v <= mpq_class(e.upper);
}

// n / d in canonical form (gmpxx leaves a constructed fraction as given).
mpq_class mf_ratio(std::int64_t n, std::int64_t d) {
    mpq_class q{mpz_class(static_cast<long>(n)), mpz_class(static_cast<long>(d))};
    // GMP's arithmetic and comparisons expect operands in lowest terms, so 120 / 5040 has to
    // become 1 / 42 before it is used. The denominator must not be zero.
    q.canonicalize();
    return q;
}

// Stricter than operator== on doubles: 0.0 and -0.0 differ here, while two NaNs with the same bits
// match. Padding bytes would be compared too, so T should be a plain type without any.
template <typename T>
bool mf_same_bytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A block whose sub-interval n has f64 moments and point enclosures value(n, j).
pr::IntervalMoments mf_block(const std::function<double(std::size_t, std::size_t)>& value) {
    pr::IntervalMoments block{};
    for (std::size_t n = 0; n < 32; ++n) {
        for (std::size_t j = 0; j < 8; ++j) {
            // One call feeds both paths. Calling value once for the midpoint and again for the
            // enclosure would draw two different numbers from a random generator, and the
            // enclosure would no longer hold its midpoint.
            const double v = value(n, j);
            block.slots[n].midpoints[j] = v;
            block.slots[n].moments[j] = Enclosure{v, v};
        }
    }
    return block;
}

// Random dyadic moments k / 256, |k| <= 1024.
pr::IntervalMoments mf_random_block(std::mt19937_64& rng) {
    // Each k / 256 is exact in a double and lies in [-4, 4], so an exact rational reference starts
    // from the very same inputs, with no rounding on the way in.
    std::uniform_int_distribution<int> numerator(-1024, 1024);
    return mf_block([&](std::size_t, std::size_t) { return numerator(rng) / 256.0; });
}

TEST(PrefilterKernels, NumeratorTableAndWeights) {
    // Rows are ages 0 to 7 in sub-intervals, columns are moments 0 to 7, and the common
    // denominator is 5040. Every column sums to 5040, for example 64 + 946 + 2416 + 1436 + 176 + 2
    // for column 1, so equal moments pass with a total weight of 1 each.
    const pr::PrefilterNumerators expected = {{
        {1, 0, 0, 0, 0, 0, 0, 0},
        {120, 64, 32, 16, 8, 4, 2, 1},
        {1191, 946, 716, 520, 368, 256, 176, 120},
        {2416, 2416, 2336, 2176, 1952, 1696, 1436, 1191},
        {1191, 1436, 1696, 1952, 2176, 2336, 2416, 2416},
        {120, 176, 256, 368, 520, 716, 946, 1191},
        {1, 2, 4, 8, 16, 32, 64, 120},
        {0, 0, 0, 0, 0, 0, 0, 1},
    }};
    EXPECT_EQ(pr::prefilter_numerators(), expected);

    const pr::PrefilterKernels& kernels = mf_kernels();
    int exact_zeros = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 8; ++j) {
            SCOPED_TRACE(testing::Message() << "row " << i << " column " << j);
            const mpq_class exact = mf_ratio(expected[i][j], 5040);
            // Both weight tables are flat and stored row by row, so row 2, column 3 is at index
            // 19.
            const Enclosure w = kernels.enclosure_weights[i * 8 + j];
            EXPECT_TRUE(mf_encloses(w, exact));
            EXPECT_TRUE(mf_encloses(w, mpq_class(kernels.weights[i * 8 + j])));
            // Nearest to n / 5040: off by at most half a unit in the last place.
            const double plain = kernels.weights[i * 8 + j];
            const mpq_class off = abs(mpq_class(plain) - exact);
            // Beating both neighbouring doubles is enough: any other double lies further out on
            // the same side. The distances are taken as rationals, so the comparison itself cannot
            // round.
            EXPECT_LE(off, abs(mpq_class(std::nextafter(plain, mf_inf)) - exact));
            EXPECT_LE(off, abs(mpq_class(std::nextafter(plain, -mf_inf)) - exact));
            if (expected[i][j] == 0) {
                EXPECT_TRUE(w.is_exact_zero());
                ++exact_zeros;
            } else {
                const double d = exact.get_d();
                // An enclosure could pass the checks above merely by being wide. This caps its
                // width at four spacings of the doubles near the exact weight.
                EXPECT_LE(w.upper - w.lower, 4.0 * (std::nextafter(d, mf_inf) - d));
            }
        }
    }
    // Seven zeros in row 0 and seven in row 7. The count catches a change in the table's shape
    // even if the expected values were edited along with it.
    EXPECT_EQ(exact_zeros, 14);

    // The form that fills a caller's object must leave the same weights as the one that returns a
    // new object, and both must take the avx2 flag from the running CPU.
    pr::PrefilterKernels filled{};
    pr::PrefilterKernels::build(filled);
    EXPECT_EQ(filled.weights, kernels.weights);
    EXPECT_EQ(filled.enclosure_weights, kernels.enclosure_weights);
    EXPECT_EQ(filled.avx2, dsp_core::simd_has_avx2());
}

// Carries the plain and the enclosure history from block to block. filter() only tries a block and
// leaves both as they were, while advance() also commits the histories that come back, so a case
// can prepare a past with advance() and then probe a failing block with filter().
struct PrefilterRun {
    pr::PrefilterHistory history{};
    pr::PrefilterEnclosureHistory enclosure_history{};

    std::expected<pr::PrefilterOutput, pr::PrefilterFailure> filter(
        const pr::IntervalMoments& block, const pr::PrefilterKernels& kernels = mf_kernels()) {
        // Copies taken before the call show that filter_block leaves its input histories alone, on
        // success and on failure alike. New histories come back in the output, and the caller
        // decides whether to adopt them.
        const pr::PrefilterHistory plain_before = history;
        const pr::PrefilterEnclosureHistory enclosure_before = enclosure_history;
        auto out = pr::MomentPrefilter::filter_block(kernels, history, block, enclosure_history);
        EXPECT_TRUE(mf_same_bytes(plain_before, history));
        EXPECT_TRUE(mf_same_bytes(enclosure_before, enclosure_history));
        return out;
    }
    // Filters and commits the new histories.
    pr::PrefilterOutput advance(const pr::IntervalMoments& block) {
        auto out = filter(block);
        EXPECT_TRUE(out.has_value());
        // EXPECT_TRUE records the failure but does not stop the function, so this return keeps an
        // empty result from being dereferenced below.
        if (!out) {
            return pr::PrefilterOutput{};
        }
        // A block is 32 sub-intervals and the ring has 8 slots, so a block goes round exactly four
        // times and ends where it began: (5 + 32) % 8 is 5 again.
        EXPECT_EQ(out->history.position, history.position);
        EXPECT_EQ(out->enclosure_history.position, enclosure_history.position);
        history = out->history;
        enclosure_history = out->enclosure_history;
        return *out;
    }
};

// Samples n with lo <= n <= hi are non-zero on both paths, all others are
// exactly zero.
void mf_expect_support(const pr::PrefilterOutput& out, std::size_t lo, std::size_t hi) {
    // A range with lo above hi, such as (1, 0), holds no sample and so demands that the whole
    // block be exactly zero.
    for (std::size_t n = 0; n < 32; ++n) {
        SCOPED_TRACE(testing::Message() << "sample " << n);
        const bool inside = n >= lo && n <= hi;
        EXPECT_EQ(out.samples[n] != 0.0, inside);
        EXPECT_EQ(!out.enclosures[n].is_exact_zero(), inside);
    }
}

TEST(MomentPrefilter, BlockCases) {
    std::mt19937_64 rng(71);
    const pr::IntervalMoments seed_block = mf_random_block(rng);
    const auto zeros = mf_block([](std::size_t, std::size_t) { return 0.0; });

    struct Case {
        const char* name;
        std::function<void(PrefilterRun&)> run;
    };
    // Each case gets a fresh PrefilterRun with zero histories and both positions at 0, so cases do
    // not depend on their order. Only the two const blocks above are shared.
    const std::vector<Case> cases = {
        {"zero moments give exact zeros",
         [&](PrefilterRun& run) {
             const pr::PrefilterOutput out = run.advance(zeros);
             for (std::size_t n = 0; n < 32; ++n) {
                 EXPECT_EQ(out.samples[n], 0.0);
                 EXPECT_EQ(out.enclosures[n].lower, 0.0);
                 EXPECT_EQ(out.enclosures[n].upper, 0.0);
             }
         }},
        {"moments of 1/8 give 1 from sub-interval 7",
         [&](PrefilterRun& run) {
             // Each column of weights sums to 1, so eight moments of 1/8 give 8 x 1/8 = 1 once all
             // eight ages are filled. The first pass starts from zero history; the second has a
             // full one from its first sample.
             const auto eighths = mf_block([](std::size_t, std::size_t) { return 0.125; });
             for (int pass = 0; pass < 2; ++pass) {
                 const pr::PrefilterOutput out = run.advance(eighths);
                 for (std::size_t n = 0; n < 32; ++n) {
                     SCOPED_TRACE(testing::Message() << "pass " << pass << " sample " << n);
                     if (pass == 0 && n < 7) {
                         // Short of 1 by the history's zeros: at least 1/40320.
                         EXPECT_GT(out.samples[n], 0.0);
                         // Sample 6 comes closest to 1, as it lacks only age 7. That row holds the
                         // single numerator 1, so the shortfall is 1/5040 x 1/8 = 1/40320, about
                         // 2.48e-5, and the bound of 2e-5 leaves room for rounding.
                         EXPECT_LT(out.samples[n], 1.0 - 2e-5);
                     } else {
                         EXPECT_NEAR(out.samples[n], 1.0, 1e-15);
                         EXPECT_TRUE(mf_encloses(out.enclosures[n], mpq_class(1)));
                         EXPECT_LT(out.enclosures[n].upper - out.enclosures[n].lower, 1e-14);
                     }
                 }
             }
         }},
        {"a NaN moment fails the plain path at its index",
         [&](PrefilterRun& run) {
             run.advance(seed_block);
             auto bad = seed_block;
             // Only the midpoint is spoiled and the enclosures stay finite, so the failure must
             // come from the plain path. A NaN times zero is still NaN, so the zero weight does
             // not hide it.
             bad.slots[5].midpoints[6] = mf_nan;  // meets weight [0][6] = 0 in its own sample
             const auto out = run.filter(bad);
             ASSERT_FALSE(out.has_value());
             EXPECT_EQ(out.error(), (pr::PrefilterFailure{pr::PrefilterFailureKind::Plain, 5}));
         }},
        {"one vector reaches n to n + 7 only, across the block boundary",
         [&](PrefilterRun& run) {
             auto single = zeros;
             for (std::size_t j = 0; j < 8; ++j) {
                 single.slots[28].midpoints[j] = (j + 1) / 16.0;
                 // The midpoint sits on the upper end. Moment 0 gives [0, 1/16], which touches
                 // zero but is not exactly zero, so sample 28 must still count as non-zero through
                 // weight [0][0].
                 single.slots[28].moments[j] = Enclosure{j / 16.0, (j + 1) / 16.0};
             }
             // Sub-interval 28 is seen at ages 0 to 7, by stream samples 28 to 35. Four of them
             // end this block, samples 32 to 35 are 0 to 3 of the next, and the block after that
             // must be exactly zero again.
             mf_expect_support(run.advance(single), 28, 31);
             mf_expect_support(run.advance(zeros), 0, 3);
             mf_expect_support(run.advance(zeros), 1, 0);
         }},
        {"an unbounded enclosure meeting only zero weights fails at its index",
         [&](PrefilterRun& run) {
             // Moment 1 of the last sub-interval meets only weight [0][1] = 0
             // within the block; its sample stays finite.
             auto bad = zeros;
             // The unbounded moment has to be refused in the block where it enters. Otherwise it
             // would go into the history and first meet a non-zero weight, 64/5040 at age 1, in
             // the next block's sample 0.
             bad.slots[31].moments[1] = Enclosure::whole();
             const auto out = run.filter(bad);
             ASSERT_FALSE(out.has_value());
             EXPECT_EQ(out.error(), (pr::PrefilterFailure{pr::PrefilterFailureKind::Enclosure, 31}));
         }},
        {"a half-open enclosure fails at its index",
         [&](PrefilterRun& run) {
             run.advance(seed_block);
             auto bad = seed_block;
             // One infinite end is enough to fail. The midpoint keeps its finite seed value, so
             // the plain path passes and the failure is the enclosure path's own.
             bad.slots[5].moments[0] = Enclosure{-mf_inf, 1.0};
             const auto out = run.filter(bad);
             ASSERT_FALSE(out.has_value());
             EXPECT_EQ(out.error(), (pr::PrefilterFailure{pr::PrefilterFailureKind::Enclosure, 5}));
         }},
        {"positions that disagree fail the enclosure path at 0",
         [&](PrefilterRun& run) {
             // The plain history stays at position 0, so the two rings no longer line up. No
             // single sample is at fault, and the failure is reported at index 0.
             run.enclosure_history.position = 3;
             const auto out = run.filter(seed_block);
             ASSERT_FALSE(out.has_value());
             EXPECT_EQ(out.error(), (pr::PrefilterFailure{pr::PrefilterFailureKind::Enclosure, 0}));
             // The plain path is checked first.
             auto bad = seed_block;
             // Both faults are now present, since the failed call above left the positions
             // unequal. The answer must name the plain path and the sub-interval of the infinity,
             // not the position mismatch.
             bad.slots[2].midpoints[0] = mf_inf;
             const auto plain = run.filter(bad);
             ASSERT_FALSE(plain.has_value());
             EXPECT_EQ(plain.error(), (pr::PrefilterFailure{pr::PrefilterFailureKind::Plain, 2}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrefilterRun run;
        c.run(run);
    }
}

TEST(MomentPrefilter, EnclosuresHoldTheExactPrefilteredValues) {
    // Histories with both positions at 5 and random contents, then three
    // blocks of random dyadic moments, some enclosures widened around their
    // value; the exact sample n is the sum of numerator / 5040 x moment over
    // ages 0..7 of the whole stream.
    std::mt19937_64 rng(7105);
    std::uniform_int_distribution<int> numerator(-1024, 1024);
    const pr::PrefilterNumerators table = pr::prefilter_numerators();

    PrefilterRun run;
    run.history.position = 5;
    run.enclosure_history.position = 5;
    // The first sample of the first block reaches back through age 7, so the reference needs seven
    // vectors from before the stream's first block.
    std::vector<std::array<double, 8>> stream(7);
    for (std::size_t back = 1; back <= 7; ++back) {
        for (std::size_t j = 0; j < 8; ++j) {
            const double v = numerator(rng) / 256.0;
            stream[7 - back][j] = v;
            // The vector `back` steps before the block goes `back` slots behind position 5: 1 goes
            // to slot 4, 5 to slot 0, 6 wraps to slot 7 and 7 to slot 6. Adding 8 first keeps the
            // unsigned difference from wrapping below zero. Slot 5 itself stays zero.
            run.history.slots[(5 + 8 - back) % 8][j] = v;
            run.enclosure_history.slots[(5 + 8 - back) % 8][j] = Enclosure{v, v};
        }
    }
    for (int b = 0; b < 3; ++b) {
        pr::IntervalMoments block = mf_random_block(rng);
        for (std::size_t n = 0; n < 32; n += 3) {
            // Stepping n by 3 and taking n % 8 moves the widened entry through all the moments: 0,
            // 3, 6, 1, 4, 7, 2, 5. The widening is lopsided, so the true value is not the centre
            // of its interval.
            Enclosure& e = block.slots[n].moments[n % 8];
            e = Enclosure{e.lower - 0x1p-10, e.upper + 0x1p-12};
        }
        // Index of this block's sub-interval 0 in the whole stream. It is at least 7, so base + n
        // - i below cannot go under zero.
        const std::size_t base = stream.size();
        for (const pr::SlotMoments& slot : block.slots) {
            stream.push_back(slot.midpoints);
        }
        const pr::PrefilterOutput out = run.advance(block);
        for (std::size_t n = 0; n < 32; ++n) {
            SCOPED_TRACE(testing::Message() << "block " << b << " sample " << n);
            mpq_class exact = 0;
            for (std::size_t i = 0; i < 8; ++i) {
                for (std::size_t j = 0; j < 8; ++j) {
                    exact += mf_ratio(table[i][j], 5040) * mpq_class(stream[base + n - i][j]);
                }
            }
            EXPECT_TRUE(mf_encloses(out.enclosures[n], exact));
            // Moments are at most 4 in size and each column's weights sum to 1, so a sample is at
            // most 32 in size. Doubles just below 32 are about 3.6e-15 apart, which leaves this
            // bound some 28 spacings for rounding.
            EXPECT_LT(std::abs(out.samples[n] - exact.get_d()), 1e-13);
            // Any eight consecutive sub-intervals hold at most three widened moments, each about
            // 0.00122 wide and weighted by at most 2416/5040. That gives about 0.0018, under 2^-8,
            // which is about 0.0039, so a needlessly loose enclosure would show.
            EXPECT_LT(out.enclosures[n].upper - out.enclosures[n].lower, 0x1p-8);
        }
    }
}

TEST(MomentPrefilter, WideAndScalarEnclosurePathsLeaveTheSameBits) {
    if (!dsp_core::simd_has_avx2()) {
        GTEST_SKIP() << "the wide form needs AVX2";
    }
    pr::PrefilterKernels wide = mf_kernels();
    wide.avx2 = true;
    // Copying the wide kernels and changing only the flag keeps the weights identical, so any
    // difference in the results comes from the code path taken.
    pr::PrefilterKernels scalar = wide;
    scalar.avx2 = false;
    std::mt19937_64 rng(7106);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::uniform_real_distribution<double> width(0.0, 1e-6);
    PrefilterRun wide_run;
    PrefilterRun scalar_run;
    for (int b = 0; b < 4; ++b) {
        pr::IntervalMoments block{};
        for (pr::SlotMoments& slot : block.slots) {
            for (std::size_t j = 0; j < 8; ++j) {
                // Mixes exact zeros in among wide intervals, at moments 0 and 5 in block 0 and at
                // other places in later blocks, so the two forms must also agree on how they treat
                // zero.
                const double v = (j + b) % 5 == 0 ? 0.0 : value(rng);
                slot.midpoints[j] = v;
                slot.moments[j] = v == 0.0 ? Enclosure{0.0, 0.0} : Enclosure{v - width(rng), v + width(rng)};
            }
        }
        // Uses filter() because advance() runs with the shared kernels and would ignore the chosen
        // flag. The new histories are therefore committed by hand below.
        const auto w = wide_run.filter(block, wide);
        const auto s = scalar_run.filter(block, scalar);
        ASSERT_TRUE(w.has_value() && s.has_value());
        // The output carries the new histories as well as the samples and enclosures, so this one
        // comparison also covers what the next block will start from.
        ASSERT_TRUE(mf_same_bytes(*w, *s)) << "block " << b;
        wide_run.history = w->history;
        wide_run.enclosure_history = w->enclosure_history;
        scalar_run.history = s->history;
        scalar_run.enclosure_history = s->enclosure_history;
    }
}

std::array<Enclosure, 32> mf_points(const std::array<double, 32>& values) {
    std::array<Enclosure, 32> out;
    for (std::size_t i = 0; i < 32; ++i) {
        out[i] = Enclosure{values[i], values[i]};
    }
    return out;
}

TEST(DecimatorBounds, ZerosStayExactlyZero) {
    pr::DecimatorBoundsState state{};
    const std::array<Enclosure, 32> zeros{};
    // Unlike the prefilter, the decimator updates the state it is given, so the order of the calls
    // matters and each block continues from the one before.
    for (int b = 0; b < 3; ++b) {
        const pr::DecimationBoundsOutcome out = pr::DecimatorBounds::target(state, mf_decimator(), zeros);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->lower, 0.0);
        EXPECT_EQ(out->upper, 0.0);
    }
    // The stored samples are checked as well as the outputs: a tiny outward rounding of a zero
    // inside a ring would otherwise remain for later blocks to pick up.
    for (const pr::HalfbandBoundsStage& stage : state.halfband_stages) {
        for (const Enclosure& e : stage.even_ring) {
            EXPECT_TRUE(e.is_exact_zero());
        }
    }
}

TEST(DecimatorBounds, PointInputsEncloseTheExactCascade) {
    // 64 blocks: past the cascade's latency of 46 output samples, so the
    // later outputs carry the whole filter. The plain checked law on the same
    // samples lands next to the same exact value (the same output instant).
    const pr::DecimatorKernels& kernels = mf_decimator();
    std::mt19937_64 rng(7107);
    std::uniform_int_distribution<int> value(-4096, 4096);
    pr::DecimatorBoundsState state{};
    pr::DecimatorState plain{};
    // Takes the same stored taps as the code under test, so the rounding of the taps themselves is
    // not part of the differences measured here.
    pr::testing::ExactCascade exact(kernels);
    for (int b = 0; b < 64; ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        std::array<double, 32> samples;
        for (double& s : samples) {
            s = value(rng) / 4096.0;
        }
        // The exact cascade, the bounds and the plain decimator each keep their own state. Each
        // must receive every block exactly once and in the same order, or their outputs belong to
        // different instants.
        const mpq_class target = exact.push(samples);
        const pr::DecimationBoundsOutcome out = pr::DecimatorBounds::target(state, kernels, mf_points(samples));
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(mf_encloses(*out, target)) << out->lower << " " << target.get_d() << " " << out->upper;
        EXPECT_LT(out->upper - out->lower, 1e-12);
        const pr::DecimationOutcome y = pr::decimate_checked(plain, kernels, samples);
        ASSERT_TRUE(y.has_value());
        EXPECT_LT(std::abs(*y - target.get_d()), 1e-13);
    }
}

TEST(DecimatorBounds, NonFiniteInputsAndOverflowNameTheirStage) {
    const pr::DecimatorKernels& kernels = mf_decimator();
    std::mt19937_64 rng(7108);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    {
        SCOPED_TRACE("a half-open input");
        pr::DecimatorBoundsState state{};
        std::array<double, 32> samples;
        // Fills the state with real samples first, so the later check that a refused block leaves
        // it unchanged is not made on an all-zero state.
        for (int b = 0; b < 3; ++b) {
            for (double& s : samples) {
                s = value(rng);
            }
            ASSERT_TRUE(pr::DecimatorBounds::target(state, kernels, mf_points(samples)).has_value());
        }
        const pr::DecimatorBoundsState before = state;
        std::array<Enclosure, 32> input = mf_points(samples);
        input[5] = Enclosure{-mf_inf, 1.0};
        const pr::DecimationBoundsOutcome out = pr::DecimatorBounds::target(state, kernels, input);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), (pr::DecimationFailure{pr::DecimationStage::Input, 5}));
        // A refused input block must not be partly taken in: the state has to match the copy byte
        // for byte.
        EXPECT_TRUE(mf_same_bytes(before, state));
    }
    {
        // Huge first samples in pairs 3 and 4 of the first block: their pair
        // sum is tap c15's (offsets +-1) for half-band output n = (3 + 4 +
        // 31) / 2 = 19, the fourth output of the second block; outputs 16 to
        // 18 meet at most one of them.
        SCOPED_TRACE("an overflowing pair sum");
        pr::DecimatorBoundsState state{};
        std::array<Enclosure, 32> input{};
        // Indices 6 and 8 are the first samples of pairs 3 and 4. Each value is finite, but their
        // sum of 3e308 is past the largest double, about 1.8e308.
        input[6] = Enclosure{1.5e308, 1.5e308};
        input[8] = Enclosure{1.5e308, 1.5e308};
        ASSERT_TRUE(pr::DecimatorBounds::target(state, kernels, input).has_value());
        const std::array<Enclosure, 32> zeros{};
        // This block is all zeros, so the failure can only come from samples stored by the block
        // before. The half-band stage is named instead of the input, with the index counted within
        // this block: 19 - 16 = 3.
        const pr::DecimationBoundsOutcome out = pr::DecimatorBounds::target(state, kernels, zeros);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), (pr::DecimationFailure{pr::DecimationStage::Halfband1, 3}));
    }
}

TEST(DecimatorBounds, WideAndScalarLeaveTheSameBits) {
    if (!dsp_core::simd_has_avx2()) {
        GTEST_SKIP() << "the wide form needs AVX2";
    }
    pr::DecimatorKernels wide = mf_decimator();
    wide.avx2 = true;
    pr::DecimatorKernels scalar = wide;
    scalar.avx2 = false;
    std::mt19937_64 rng(7109);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_real_distribution<double> width(0.0, 1e-6);
    pr::DecimatorBoundsState wide_state{};
    pr::DecimatorBoundsState scalar_state{};
    for (int b = 0; b < 24; ++b) {
        std::array<Enclosure, 32> input;
        for (std::size_t i = 0; i < 32; ++i) {
            const double v = (i + b) % 7 == 0 ? 0.0 : value(rng);
            input[i] = v == 0.0 ? Enclosure{0.0, 0.0} : Enclosure{v - width(rng), v + width(rng)};
        }
        const auto w = pr::DecimatorBounds::target(wide_state, wide, input);
        const auto s = pr::DecimatorBounds::target(scalar_state, scalar, input);
        ASSERT_TRUE(w.has_value() && s.has_value());
        ASSERT_TRUE(mf_same_bytes(*w, *s)) << "block " << b;
        // The states are compared after every block, so a difference that has reached a ring but
        // not yet an output is caught in the block that made it.
        ASSERT_TRUE(mf_same_bytes(wide_state, scalar_state)) << "block " << b;
    }
}

TEST(MomentFiltersDeathTest, PositionsPastTheirRingsStop) {
    const auto zeros = mf_block([](std::size_t, std::size_t) { return 0.0; });
    pr::PrefilterHistory history{};
    // 8 is the first position outside the eight slots. Both histories get the same value, so the
    // stop cannot be put down to positions that disagree.
    history.position = 8;
    pr::PrefilterEnclosureHistory enclosure_history{};
    enclosure_history.position = 8;
    EXPECT_DEATH((void)pr::MomentPrefilter::filter_block(mf_kernels(), history, zeros, enclosure_history),
                 "prefilter history position below 8");
    pr::DecimatorBoundsState state{};
    // Again the first value out of range, this time in the third half-band stage, while the
    // earlier stages keep their valid starting positions. EXPECT_DEATH runs the call in a child
    // process and matches the text against its error output.
    state.halfband_stages[2].position = 64;
    const std::array<Enclosure, 32> input{};
    EXPECT_DEATH((void)pr::DecimatorBounds::target(state, mf_decimator(), input), "half-band bounds position below 64");
}

}  // namespace
