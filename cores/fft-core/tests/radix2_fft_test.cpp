/*
 * Compares the recursive transform with the reference DFT in both directions, then pins down its
 * edges: values past the given length, lengths 0 and 1, and lengths it must refuse.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fft_core/radix2_fft.hpp"
#include "naive_dft.hpp"

namespace fft_core {
namespace {

TEST(Radix2Fft, ForwardAndInverseMatchNaiveDft) {
    for (std::size_t n : {2u, 4u, 16u, 256u, 1024u}) {
        // The same sign goes to both routes, and neither scales its result, so the inverse is
        // compared without dividing by n.
        for (float sign : {-1.0f, 1.0f}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " sign " << sign);
            std::vector<float> re = random_values(n, static_cast<unsigned>(n));
            std::vector<float> im = random_values(n, static_cast<unsigned>(n) + 1);
            const auto expected = reference::naive_dft(re, im, sign);
            radix2_fft(re, im, n, sign);
            const double tolerance = 1e-5 * static_cast<double>(n);
            for (std::size_t k = 0; k < n; ++k) {
                EXPECT_NEAR(re[k], expected[k].real(), tolerance) << "bin " << k;
                EXPECT_NEAR(im[k], expected[k].imag(), tolerance) << "bin " << k;
            }
        }
    }
}

TEST(Radix2Fft, TransformsOnlyTheFirstNValues) {
    // The first four values are an impulse, which becomes four ones; the nines lie past n and must
    // survive.
    std::vector<float> re = {1, 0, 0, 0, 9, 9};
    std::vector<float> im = {0, 0, 0, 0, 9, 9};
    radix2_fft(re, im, 4, -1.0f);
    EXPECT_EQ(re, (std::vector<float>{1, 1, 1, 1, 9, 9}));
    EXPECT_EQ(im, (std::vector<float>{0, 0, 0, 0, 9, 9}));
}

// Both lengths return before any write, although the arrays hold more values.
TEST(Radix2Fft, LengthOneAndZeroLeaveDataUntouched) {
    std::vector<float> re = {0.25f, 3.0f};
    std::vector<float> im = {-1.0f, 2.0f};
    radix2_fft(re, im, 1, -1.0f);
    radix2_fft(re, im, 0, -1.0f);
    EXPECT_EQ(re, (std::vector<float>{0.25f, 3.0f}));
    EXPECT_EQ(im, (std::vector<float>{-1.0f, 2.0f}));
}

TEST(Radix2FftDeathTest, BadLengthsStop) {
    std::vector<float> re(8);
    std::vector<float> im(8);
    EXPECT_DEATH(radix2_fft(re, im, 6, -1.0f), "radix-2 FFT length must be a power of two within both arrays");
    // 16 is a power of two, so only the check against the eight values held can refuse it.
    EXPECT_DEATH(radix2_fft(re, im, 16, -1.0f), "radix-2 FFT length must be a power of two within both arrays");
}

}  // namespace
}  // namespace fft_core
