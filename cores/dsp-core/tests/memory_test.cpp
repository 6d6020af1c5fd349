#include "dsp_core/memory.hpp"

#include "dsp_core/fractional_delay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <thread>
#include <vector>

namespace dsp_core {

// Amounts changed behind the budget's back, as only a fault could.
struct ReservationTestAccess {
    static void grow(SynthesisReservation& r, std::uint64_t bytes) { r.bytes_ += bytes; }
};

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SynthesisMemoryBudget, ReservesUpToTheLimitsAndReportsWhatWasRetained) {
    const SynthesisMemoryBudget budget({100, 2});
    auto base = budget.reserve(60, 1);
    ASSERT_TRUE(base.has_value());

    const auto refused = budget.reserve(41, 1);
    ASSERT_FALSE(refused.has_value());
    const LimitExceeded* limit = refused.error().limit_exceeded();
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->required, (StorageSize{41, 1}));
    EXPECT_EQ(limit->retained, (StorageSize{60, 1}));
    EXPECT_EQ(limit->limits, (ResourceLimits{100, 2}));
    EXPECT_EQ(to_string(refused.error()), "synthesis memory budget exceeded");
    EXPECT_EQ(debug_string(refused.error()),
              "LimitExceeded { required: StorageSize { bytes: 41, allocations: 1 }, retained: StorageSize { bytes: "
              "60, allocations: 1 }, limits: ResourceLimits { maximum_bytes: 100, maximum_allocations: 2 } }");
    EXPECT_EQ(budget.reserved(), (StorageSize{60, 1}));
    EXPECT_FALSE(budget.reserve(0, 2).has_value());  // one allocation too many

    {
        auto rest = budget.reserve(40, 1);
        ASSERT_TRUE(rest.has_value());
        EXPECT_EQ(budget.reserved(), (StorageSize{100, 2}));
        EXPECT_TRUE(budget.reserve(0, 0).has_value());
    }
    EXPECT_EQ(budget.reserved(), (StorageSize{60, 1}));
    base = budget.reserve(0, 0);  // assigning over a reservation ends it
    EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(SynthesisMemoryBudget, AnOverflowingTotalIsALayoutErrorNotALimit) {
    const SynthesisMemoryBudget budget({100, 2});
    const auto held = budget.reserve(60, 1);
    const auto overflow = budget.reserve(kMax, 0);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), SynthesisMemoryError::layout(SynthesisStorageError::CapacityOverflow));
    EXPECT_EQ(to_string(overflow.error()), "synthesis storage exceeds an addressable allocation layout");
    EXPECT_EQ(debug_string(overflow.error()), "Layout(CapacityOverflow)");

    const SynthesisMemoryBudget empty({100, 2});
    const auto too_much = empty.reserve(kMax, 0);
    ASSERT_FALSE(too_much.has_value());
    EXPECT_NE(too_much.error().limit_exceeded(), nullptr);
    EXPECT_EQ(to_string(SynthesisStorageError::InvalidShape),
              "synthesis storage does not match a valid construction shape");
}

TEST(SynthesisReservation, SplitAndTransferMoveAmountsWithoutChangingTheTotals) {
    const SynthesisMemoryBudget budget({1000, 10});
    auto held = budget.reserve(8, 1);
    ASSERT_TRUE(held.has_value());
    const auto too_big = held->split_off(10, 1);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), SynthesisMemoryError::layout(SynthesisStorageError::InvalidShape));
    EXPECT_EQ(held->size(), (StorageSize{8, 1}));

    auto part = held->split_off(5, 1);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(held->size(), (StorageSize{3, 0}));
    EXPECT_EQ(part->size(), (StorageSize{5, 1}));
    EXPECT_EQ(budget.reserved(), (StorageSize{8, 1}));

    ASSERT_TRUE(part->transfer_to(*held, 2, 1).has_value());
    EXPECT_EQ(held->size(), (StorageSize{5, 1}));
    EXPECT_EQ(part->size(), (StorageSize{3, 0}));
    EXPECT_FALSE(part->transfer_to(*held, 4, 0).has_value());

    const SynthesisMemoryBudget other({1000, 10});
    auto foreign = other.reserve(1, 1);
    const auto expected_refusal = SynthesisMemoryError::layout(SynthesisStorageError::InvalidShape);
    EXPECT_EQ(held->can_transfer(*foreign, 0, 0), std::unexpected(expected_refusal));
    EXPECT_EQ(held->transfer_to(*foreign, 0, 0), std::unexpected(expected_refusal));
    EXPECT_EQ(held->size(), (StorageSize{5, 1}));
    EXPECT_EQ(foreign->size(), (StorageSize{1, 1}));

    // A moved-from reservation holds and releases nothing.
    SynthesisReservation moved = std::move(*part);
    EXPECT_EQ(part->size(), (StorageSize{0, 0}));
    part = std::unexpected(expected_refusal);
    EXPECT_EQ(budget.reserved(), (StorageSize{8, 1}));
}

TEST(SynthesisReservation, ReservationsEndedOnOtherThreadsReturnTheTotalsToZero) {
    const SynthesisMemoryBudget budget({1u << 20, 1u << 12});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&budget] {
            for (int i = 0; i < 50; ++i) {
                auto r = budget.reserve(64, 1);
                ASSERT_TRUE(r.has_value());
                auto part = r->split_off(16, 0);
                ASSERT_TRUE(part.has_value());
                std::thread([held = std::move(*r), p = std::move(*part)]() mutable {
                    SynthesisReservation end = std::move(held);
                }).join();
            }
        });
    }
    std::vector<SynthesisReservation> handed_over;
    for (int i = 0; i < 32; ++i) {
        handed_over.push_back(*budget.reserve(8, 1));
    }
    std::thread ender([list = std::move(handed_over)]() mutable { list.clear(); });
    for (std::thread& t : threads) {
        t.join();
    }
    ender.join();
    EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(SharedBacking, StrongClonesShareOneBlockPaidForByItsReservation) {
    const SynthesisMemoryBudget budget({4096, 4});
    {
        const SharedBacking block = SharedBacking::reserved_block(*budget.reserve(256, 1), 256);
        ASSERT_NE(block.block(), nullptr);
        const SharedBacking second = block.clone_strong();
        EXPECT_EQ(second.data(), block.data());
        EXPECT_EQ(block.block()->strong_count.load(), 2u);
        EXPECT_EQ(budget.reserved(), (StorageSize{256, 1}));
    }
    EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));

    auto storage = std::make_shared<int>(7);
    const SharedBacking ordinary{std::shared_ptr<const void>(storage)};
    const SharedBacking copy = ordinary.clone_strong();
    EXPECT_EQ(copy.block(), nullptr);
    EXPECT_EQ(copy.data(), storage.get());
    EXPECT_EQ(storage.use_count(), 3);
}

TEST(SynthesisMemoryDeathTest, FaultsStopTheProgramWithTheirTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SynthesisMemoryBudget budget({100, 2});
    EXPECT_DEATH(
        {
            auto r = budget.reserve(10, 1);
            ReservationTestAccess::grow(*r, 1);
        },
        "each synthesis reservation is released exactly once");

    const SharedBacking block = SharedBacking::reserved_block(*budget.reserve(8, 1), 8);
    block.block()->strong_count.store((std::uint64_t{1} << 63) - 1);
    EXPECT_DEATH((void)block.clone_strong(), "shared strong-reference count overflow");
    block.block()->strong_count.store(1);
}

// The kernel against an independent design (the library's Bessel function
// for the Kaiser window), and the delay it actually applies: the phase delay
// at low frequencies is 31 + fraction.
TEST(FractionalDelayKernel, MatchesAKaiserWindowedSincAndDelaysBy31PlusTheFraction) {
    for (const float fraction : {0.001f, 0.25f, 0.5f, 0.75f, 0.999f}) {
        SCOPED_TRACE(fraction);
        const auto taps = fractional_delay_kernel(fraction);
        std::array<double, fractional_delay_taps> h{};
        double total = 0.0;
        for (int j = 0; j < fractional_delay_taps; ++j) {
            const double s = j - (31.0 + fraction);
            const double sinc = s == 0.0 ? 1.0 : std::sin(M_PI * s) / (M_PI * s);
            const double u = (j - 31.5) / 31.5;
            const double window = std::cyl_bessel_i(0.0, 8.6 * std::sqrt(std::max(1.0 - u * u, 0.0))) /
                                  std::cyl_bessel_i(0.0, 8.6);
            h[static_cast<std::size_t>(j)] = sinc * window;
            total += sinc * window;
        }
        double sum = 0.0;
        for (std::size_t j = 0; j < taps.size(); ++j) {
            EXPECT_NEAR(taps[j], h[j] / total, 1e-7) << "tap " << j;
            sum += taps[j];
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
        for (const double omega : {0.01, 0.1, 0.5}) {
            std::complex<double> response = 0.0;
            for (std::size_t j = 0; j < taps.size(); ++j) {
                response += static_cast<double>(taps[j]) * std::polar(1.0, -omega * static_cast<double>(j));
            }
            // What is left of the phase once a delay of 31 + fraction is taken out.
            const double residual = std::arg(response * std::polar(1.0, omega * (31.0 + fraction))) / omega;
            EXPECT_NEAR(residual, 0.0, 1e-4) << "omega " << omega;
        }
    }
    const auto half = fractional_delay_kernel(0.5f);
    for (std::size_t j = 0; j < half.size(); ++j) {
        EXPECT_EQ(half[j], half[63 - j]) << "tap " << j;
    }
}

TEST(FractionalDelayKernelDeathTest, AFractionOutsideTheOpenUnitIntervalStops) {
    for (const float fraction : {0.0f, 1.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(fraction);
        EXPECT_DEATH((void)fractional_delay_kernel(fraction), "assertion failed: fraction > 0.0 && fraction < 1.0");
    }
}

}  // namespace
}  // namespace dsp_core
