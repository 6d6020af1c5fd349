/*
 * Checks the prepared transform from its tables up to its stepping. The table tests compare
 * exchanges and twiddles with hand-worked lists and index formulas, and the transform tests
 * compare results with a slow reference DFT and with inputs whose spectrum is known. The stepping
 * tests replay one input under several budgets and demand equal values and an exact number of
 * calls. The remaining tests cover the memory formula and the sizes that must stop the program.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fft_core/prepared_fft.hpp"
#include "naive_dft.hpp"

namespace fft_core {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Counting trailing zeros gives the logarithm only for powers of two, which holds for every size
// passed in here.
unsigned log2_of(std::size_t n) { return static_cast<unsigned>(std::countr_zero(n)); }

TEST(PreparedFftTables, SwapPairsOfSmallSizes) {
    EXPECT_EQ(Pairs(PreparedFft(2).swaps().begin(), PreparedFft(2).swaps().end()), Pairs{});
    const PreparedFft four(4);
    EXPECT_EQ(Pairs(four.swaps().begin(), four.swaps().end()), (Pairs{{1, 2}}));
    const PreparedFft eight(8);
    EXPECT_EQ(Pairs(eight.swaps().begin(), eight.swaps().end()), (Pairs{{1, 4}, {3, 6}}));
    // Of the 16 indices, 0, 6, 9 and 15 read the same in both directions and are absent. The other
    // twelve form the six pairs, for example 3 (0011) with 12 (1100).
    const PreparedFft sixteen(16);
    EXPECT_EQ(Pairs(sixteen.swaps().begin(), sixteen.swaps().end()),
              (Pairs{{1, 8}, {2, 4}, {3, 12}, {5, 10}, {7, 14}, {11, 13}}));
}

TEST(PreparedFftTables, SizesAndStageBlocks) {
    for (std::size_t n : {2u, 4u, 8u, 32u, 512u, 2048u}) {
        SCOPED_TRACE(n);
        const PreparedFft fft(n);
        ASSERT_EQ(fft.cos_table().size(), n - 1);
        ASSERT_EQ(fft.sin_table().size(), n - 1);
        // For n = 512 the logarithm is 9, so 2^5 = 32 indices stay in place and (512 - 32) / 2 =
        // 240 pairs are expected.
        const std::size_t palindromes = std::size_t{1} << ((log2_of(n) + 1) / 2);
        EXPECT_EQ(fft.swaps().size(), (n - palindromes) / 2);
        for (const auto& [i, j] : fft.swaps()) {
            EXPECT_LT(i, j);
        }
        // The block of half-size h starts at N - 2h and holds the angles
        // w 2 pi / 2h, which are entries w N / 2h of the first block.
        for (std::size_t h = 1; h < n; h *= 2) {
            for (std::size_t w = 0; w < h; ++w) {
                // With n = 8, h = 2 and w = 1, entry 8 - 4 + 1 = 5 must equal entry 1 x (8 / 4) =
                // 2. Exact equality is fair because the later blocks are copies and not fresh
                // cosines.
                const std::size_t t = n - 2 * h + w;
                EXPECT_EQ(fft.cos_table()[t], fft.cos_table()[w * (n / (2 * h))]);
                EXPECT_EQ(fft.sin_table()[t], fft.sin_table()[w * (n / (2 * h))]);
            }
        }
        EXPECT_EQ(fft.cos_table()[0], 1.0f);
        EXPECT_EQ(fft.sin_table()[0], 0.0f);
    }
}

TEST(PreparedFftTransform, MatchesNaiveDftOnRandomInput) {
    for (std::size_t n : {2u, 4u, 8u, 64u, 1024u}) {
        SCOPED_TRACE(n);
        // The seeds differ by one so that the real and imaginary parts are not the same sequence.
        std::vector<float> re = random_values(n, 1 + static_cast<unsigned>(n));
        std::vector<float> im = random_values(n, 2 + static_cast<unsigned>(n));
        const auto expected = reference::naive_dft(re, im);
        const PreparedFft fft(n);
        FftCursor cursor;
        ASSERT_TRUE(fft.process(re, im, cursor, kUnlimited));
        // Random unit-range input: bins are about sqrt(N); float error grows
        // with log2 N, so a bound of 1e-5 N covers it comfortably.
        const double tolerance = 1e-5 * static_cast<double>(n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(re[k], expected[k].real(), tolerance) << "bin " << k;
            EXPECT_NEAR(im[k], expected[k].imag(), tolerance) << "bin " << k;
        }
    }
}

TEST(PreparedFftTransform, ImpulseAndConstant) {
    const std::size_t n = 16;
    const PreparedFft fft(n);
    std::vector<float> re(n, 0.0f);
    std::vector<float> im(n, 0.0f);
    re[0] = 1.0f;
    FftCursor cursor;
    ASSERT_TRUE(fft.process(re, im, cursor, kUnlimited));
    // The impulse can be compared exactly: in every stage the lower half of each non-zero
    // butterfly group is still zero, so 1 is only added to or subtracted from zero.
    EXPECT_EQ(re, std::vector<float>(n, 1.0f));
    EXPECT_EQ(im, std::vector<float>(n, 0.0f));

    std::vector<float> ones(n, 1.0f);
    std::vector<float> zeros(n, 0.0f);
    // Without the reset the finished cursor would make process() return true and leave the new
    // data as it was.
    cursor = {};
    ASSERT_TRUE(fft.process(ones, zeros, cursor, kUnlimited));
    // Bin 0 doubles through 2, 4, 8 and 16 with a twiddle of exactly 1, so no rounding enters.
    EXPECT_EQ(ones[0], 16.0f);
    for (std::size_t k = 1; k < n; ++k) {
        EXPECT_NEAR(ones[k], 0.0f, 1e-6f) << k;
        EXPECT_NEAR(zeros[k], 0.0f, 1e-6f) << k;
    }
}

// Spreading a transform over calls must give the very same bits as one call:
// the work is the same sequence of operations, only cut differently.
TEST(PreparedFftTransform, BudgetedSteppingEqualsOneCallBitForBit) {
    for (std::size_t n : {2u, 4u, 8u, 256u}) {
        const PreparedFft fft(n);
        const std::vector<float> re0 = random_values(n, 7);
        const std::vector<float> im0 = random_values(n, 8);
        std::vector<float> whole_re = re0;
        std::vector<float> whole_im = im0;
        FftCursor whole;
        ASSERT_TRUE(fft.process(whole_re, whole_im, whole, kUnlimited));

        // For n = 8 this is 2 + 4 x 3 = 14 units. For n = 256 it is 120 + 128 x 8 = 1144, so with
        // a budget of 128 the first call does all 120 exchanges and 8 butterflies of the first
        // stage.
        const std::size_t units = fft.swaps().size() + (n / 2) * log2_of(n);
        for (std::size_t budget : {std::size_t{1}, std::size_t{3}, std::size_t{128}}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " budget " << budget);
            std::vector<float> re = re0;
            std::vector<float> im = im0;
            FftCursor cursor;
            std::size_t calls = 0;
            bool done = false;
            while (!done) {
                done = fft.process(re, im, cursor, budget);
                ++calls;
                // Bounds the loop, so a transform that never reports completion fails the test
                // instead of hanging it.
                ASSERT_LE(calls, units + 1);
            }
            // Rounds up: 14 units with a budget of 3 take 5 calls. This also requires the call
            // that does the last unit to return true itself, with no extra call to notice the end.
            EXPECT_EQ(calls, (units + budget - 1) / budget);
            EXPECT_EQ(re, whole_re);
            EXPECT_EQ(im, whole_im);

            // A finished transform stays finished and untouched.
            EXPECT_TRUE(fft.process(re, im, cursor, budget));
            // A zero budget takes the early return in process(), which must report a finished
            // transform as finished too.
            EXPECT_TRUE(fft.process(re, im, cursor, 0));
            EXPECT_EQ(re, whole_re);
        }
    }
}

TEST(PreparedFftTransform, ZeroBudgetOnFreshTransformDoesNothing) {
    const PreparedFft fft(8);
    std::vector<float> re = random_values(8, 3);
    std::vector<float> im = random_values(8, 4);
    const std::vector<float> before = re;
    FftCursor cursor;
    EXPECT_FALSE(fft.process(re, im, cursor, 0));
    EXPECT_EQ(re, before);
    EXPECT_EQ(cursor.next_swap, 0u);
    // The one visible change is that the cursor's half-size goes from 0 to its equivalent 1.
    EXPECT_EQ(cursor.half_size, 1u);
}

TEST(PreparedFftLayout, ByteAndAllocationCounts) {
    struct Case {
        std::size_t n;
        std::size_t bytes;
        std::size_t allocations;
    };
    // 44 N + 16 + 8 P with P = (N - 2^ceil(log2 N / 2)) / 2.
    const Case cases[] = {
        {2, 44 * 2 + 16, 8},
        {4, 44 * 4 + 16 + 8 * 1, 9},
        {8, 44 * 8 + 16 + 8 * 2, 9},
        {1024, 49'040, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const auto layout = PreparedFft::layout(c.n);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->bytes, c.bytes);
        EXPECT_EQ(layout->allocations, c.allocations);
    }
    // The largest size still fits a 64-bit word.
    const auto largest = PreparedFft::layout(std::size_t{1} << 32);
    ASSERT_TRUE(largest.has_value());
    const std::size_t n = std::size_t{1} << 32;
    // 65536 is 2^16, the number of 32-bit indices that are their own reversal.
    EXPECT_EQ(largest->bytes, 44 * n + 16 + 8 * ((n - 65536) / 2));
}

// Each expected message tells which of the two checks fired: 2^33 and 2^40 are powers of two and
// so reach the upper limit, while 0, 1, 3 and 12 fail the first check. The constructor checks
// before it reserves, so the huge size never asks for memory.
TEST(PreparedFftDeathTest, InvalidSizesStop) {
    EXPECT_DEATH(PreparedFft(3), "FFT size must be a power of two >= 2");
    EXPECT_DEATH(PreparedFft(0), "FFT size must be a power of two >= 2");
    EXPECT_DEATH(PreparedFft(1), "FFT size must be a power of two >= 2");
    EXPECT_DEATH(PreparedFft(std::size_t{1} << 33), "FFT size must fit the bit-reversal table");
    EXPECT_DEATH((void)PreparedFft::layout(12), "FFT size must be a power of two >= 2");
    EXPECT_DEATH((void)PreparedFft::layout(std::size_t{1} << 40), "FFT size must fit the bit-reversal table");
}

TEST(PreparedFftDeathTest, MismatchedSlicesStop) {
    const PreparedFft fft(8);
    std::vector<float> re(8);
    // Only the imaginary array is short, so the test fails if process() checks the real one alone.
    std::vector<float> im(4);
    FftCursor cursor;
    EXPECT_DEATH(fft.process(re, im, cursor, kUnlimited), "FFT input must hold exactly the prepared size");
}

}  // namespace
}  // namespace fft_core
