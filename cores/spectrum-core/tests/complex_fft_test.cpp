/*
 * Compares the planned single-precision FFT with a direct double-precision sum, then checks
 * scaling, refused lengths, concurrent planning and mismatched buffers. The usual path is to make
 * a plan for a length and direction, copy the input into a ComplexFftBuffer of the same length,
 * and execute the plan. Execution overwrites the buffer, so the tests keep the input separately
 * for the reference.
 */
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "spectrum_core/complex_fft.hpp"

namespace spectrum_core {
namespace {

// Direct O(n^2) DFT in double precision as the independent route.
std::vector<std::complex<double>> naive_dft(const std::vector<std::complex<float>>& x, double sign) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> y(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // The factor repeats every n steps, so k * j is reduced first to keep the angle within
            // one turn and its rounding error small: for n = 12, 7 * 5 = 35 becomes 11.
            const double angle =
                sign * 2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            sum += std::complex<double>(x[j]) * std::polar(1.0, angle);
        }
        y[k] = sum;
    }
    return y;
}

std::vector<std::complex<float>> random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<std::complex<float>> v(n);
    for (auto& z : v) {
        // Braces evaluate left to right, so the real part takes the first draw; the arguments of a
        // function call would have no fixed order.
        z = {dist(rng), dist(rng)};
    }
    return v;
}

std::shared_ptr<const ComplexFft> fft_plan_of(std::size_t n, FftDirection direction) {
    auto plan = ComplexFft::plan(n, direction);
    // ASSERT_TRUE returns from the enclosing function without a value, so it cannot be used here.
    // The failure is recorded and the caller gets a null pointer to test.
    EXPECT_TRUE(plan.has_value());
    return plan ? *plan : nullptr;
}

TEST(ComplexFft, MatchesTheDirectDftForAnyLength) {
    for (const std::size_t n : {1u, 2u, 7u, 12u, 64u, 100u, 2048u}) {
        for (const FftDirection direction : {FftDirection::Forward, FftDirection::Inverse}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " inverse=" << (direction == FftDirection::Inverse));
            const auto input = random_values(n, static_cast<unsigned>(n));
            const auto plan = fft_plan_of(n, direction);
            ASSERT_NE(plan, nullptr);
            ComplexFftBuffer buffer(n);
            ASSERT_TRUE(buffer.valid());
            std::copy(input.begin(), input.end(), buffer.values().begin());
            plan->execute(buffer);
            const auto expected = naive_dft(input, direction == FftDirection::Forward ? -1.0 : 1.0);
            // The allowed error grows with the size of the sums: about 1.1e-5 for n = 1 and 5e-3
            // for n = 2048. The + 1.0 keeps the logarithm above 0 for n = 1.
            const double tolerance =
                1e-5 * std::sqrt(static_cast<double>(n)) * std::log2(static_cast<double>(n) + 1.0) + 1e-6;
            for (std::size_t k = 0; k < n; ++k) {
                EXPECT_NEAR(buffer.values()[k].real(), expected[k].real(), tolerance) << "bin " << k;
                EXPECT_NEAR(buffer.values()[k].imag(), expected[k].imag(), tolerance) << "bin " << k;
            }
        }
    }
}

TEST(ComplexFft, ForwardThenInverseScalesByTheLength) {
    const std::size_t n = 1024;
    const auto input = random_values(n, 3);
    const auto forward = fft_plan_of(n, FftDirection::Forward);
    const auto inverse = fft_plan_of(n, FftDirection::Inverse);
    ComplexFftBuffer buffer(n);
    std::copy(input.begin(), input.end(), buffer.values().begin());
    forward->execute(buffer);
    inverse->execute(buffer);
    for (std::size_t j = 0; j < n; ++j) {
        // Neither direction divides by n, so an input of 0.5 comes back as 512; code that needs
        // the original values must scale by 1 / n itself.
        EXPECT_NEAR(buffer.values()[j].real(), static_cast<float>(n) * input[j].real(), 1e-3f);
        EXPECT_NEAR(buffer.values()[j].imag(), static_cast<float>(n) * input[j].imag(), 1e-3f);
    }
}

TEST(ComplexFft, RefusesLengthsItCannotPlan) {
    const auto zero = ComplexFft::plan(0, FftDirection::Forward);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), "complex FFT length must be nonzero");
    const auto huge = ComplexFft::plan(std::size_t{1} << 40, FftDirection::Forward);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), "complex FFT length 1099511627776 exceeds the largest plannable length 2147483647");
    EXPECT_FALSE(ComplexFftBuffer(0).valid());
}

TEST(ComplexFft, PlansFromManyThreadsGiveTheSameBits) {
    const std::size_t n = 480;
    const auto input = random_values(n, 9);
    // Sized before the threads start, so no element moves while they run. Each thread writes only
    // its own slot and therefore needs no lock; the slots are compared after the joins.
    std::vector<std::vector<std::complex<float>>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                auto plan = ComplexFft::plan(n, FftDirection::Forward);
                ComplexFftBuffer buffer(n);
                std::copy(input.begin(), input.end(), buffer.values().begin());
                (*plan)->execute(buffer);
                results[t].assign(buffer.values().begin(), buffer.values().end());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 1; t < results.size(); ++t) {
        EXPECT_EQ(results[t], results[0]);
    }
}

TEST(ComplexFftDeathTest, BufferOfAnotherLengthStops) {
    const auto plan = fft_plan_of(8, FftDirection::Forward);
    // The buffer is larger than the plan needs and is still refused: the lengths must be equal,
    // not merely sufficient.
    ComplexFftBuffer buffer(16);
    EXPECT_DEATH(plan->execute(buffer), "complex FFT buffer must match the plan's length");
}

}  // namespace
}  // namespace spectrum_core
