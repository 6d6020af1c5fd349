/*
 * Tests the synthesis memory budget, the reservations drawn on it and the shared blocks they pay
 * for, then the fractional delay kernel and the windowed-sinc reads. The memory tests follow
 * amounts from the budget into reservations, through splits, moves and transfers, and check that
 * the totals fall again when the holders end, so scopes and joins decide what is still charged.
 * The filter tests recompute kernels in double precision from their formulas and compare single,
 * eight-voice and four-voice reads of the same requests. Probe kernels swapped into a window
 * record the pointers they receive in two globals, which shows whether a channel was read in place
 * or through an assembled copy.
 */
#include "dsp_core/memory.hpp"

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/fractional_delay.hpp"
#include "dsp_core/sample_sinc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace dsp_core {

// Amounts changed behind the budget's back, as only a fault could.
struct ReservationTestAccess {
    // Raises what the reservation will give back but not what the budget has counted, so the two
    // disagree when the reservation ends.
    static void grow(SynthesisReservation& r, std::uint64_t bytes) { r.bytes_ += bytes; }
};

namespace {

// Added to a nonzero total this wraps 64 bits; added to zero it still fits, which separates the
// two kinds of refusal.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SynthesisMemoryBudget, ReservesUpToTheLimitsAndReportsWhatWasRetained) {
    const SynthesisMemoryBudget budget({100, 2});
    auto base = budget.reserve(60, 1);
    ASSERT_TRUE(base.has_value());

    // 60 + 41 = 101 bytes is over 100 while 1 + 1 = 2 allocations would fit, so the bytes alone
    // cause the refusal.
    const auto refused = budget.reserve(41, 1);
    ASSERT_FALSE(refused.has_value());
    const LimitExceeded* limit = refused.error().limit_exceeded();
    ASSERT_NE(limit, nullptr);
    // The error carries the refused request by itself, not the sum it would have led to; what was
    // already held is reported separately.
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
        // 60 + 40 = 100 bytes and 1 + 1 = 2 allocations meet both limits exactly, which is
        // allowed.
        auto rest = budget.reserve(40, 1);
        ASSERT_TRUE(rest.has_value());
        EXPECT_EQ(budget.reserved(), (StorageSize{100, 2}));
        // An empty request succeeds even with the budget full.
        EXPECT_TRUE(budget.reserve(0, 0).has_value());
    }
    // The inner reservation ended with its scope, so only the first one is still counted.
    EXPECT_EQ(budget.reserved(), (StorageSize{60, 1}));
    base = budget.reserve(0, 0);  // assigning over a reservation ends it
    EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(SynthesisMemoryBudget, AnOverflowingTotalIsALayoutErrorNotALimit) {
    const SynthesisMemoryBudget budget({100, 2});
    // Has to stay alive through the next call: its 60 bytes are what makes the new total overflow.
    const auto held = budget.reserve(60, 1);
    // 60 + (2^64 - 1) has no 64-bit value, so there is no total to compare with the limit and the
    // error is a layout one.
    const auto overflow = budget.reserve(kMax, 0);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), SynthesisMemoryError::layout(SynthesisStorageError::CapacityOverflow));
    EXPECT_EQ(to_string(overflow.error()), "synthesis storage exceeds an addressable allocation layout");
    EXPECT_EQ(debug_string(overflow.error()), "Layout(CapacityOverflow)");

    // With nothing held the total is 2^64 - 1 itself, which is representable, so the same request
    // is refused by the limit of 100 instead.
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
    // Asking for 10 of 8 bytes is refused as a whole: the allocation that was available is not
    // split off either.
    const auto too_big = held->split_off(10, 1);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), SynthesisMemoryError::layout(SynthesisStorageError::InvalidShape));
    EXPECT_EQ(held->size(), (StorageSize{8, 1}));

    // The single allocation goes with the 5 bytes, which leaves 3 bytes and no allocation behind.
    auto part = held->split_off(5, 1);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(held->size(), (StorageSize{3, 0}));
    EXPECT_EQ(part->size(), (StorageSize{5, 1}));
    EXPECT_EQ(budget.reserved(), (StorageSize{8, 1}));

    // Moves 2 bytes and the allocation back: 3 + 2 = 5 bytes on one side, 5 - 2 = 3 on the other,
    // still 8 in the budget.
    ASSERT_TRUE(part->transfer_to(*held, 2, 1).has_value());
    EXPECT_EQ(held->size(), (StorageSize{5, 1}));
    EXPECT_EQ(part->size(), (StorageSize{3, 0}));
    // Only 3 bytes are left in this part, so 4 cannot be transferred.
    EXPECT_FALSE(part->transfer_to(*held, 4, 0).has_value());

    // Equal limits do not make two budgets interchangeable. Even a transfer of zero amounts is
    // refused, as the reservations count on different totals.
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
    // Replacing the value by an error destroys the emptied reservation. The budget stays at 8
    // bytes because 5 are in held and 3 in moved.
    part = std::unexpected(expected_refusal);
    EXPECT_EQ(budget.reserved(), (StorageSize{8, 1}));
}

// A holder of a reservation reserves more from the same budget: the same
// totals and limits, and reservations that transfer between each other.
TEST(SynthesisReservation, ItsBudgetReservesOnTheSameTotals) {
    const SynthesisMemoryBudget budget({100, 4});
    auto held = budget.reserve(60, 1);
    ASSERT_TRUE(held.has_value());
    // Optional because a reservation may have no budget, as the moved-from and default-constructed
    // ones at the end show.
    const std::optional<SynthesisMemoryBudget> same = held->budget();
    ASSERT_TRUE(same.has_value());
    // 41 bytes would fit a separate budget of 100; the refusal and its retained 60 show that this
    // handle sees the amounts already held.
    const auto refused = same->reserve(41, 1);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().limit_exceeded(), nullptr);
    EXPECT_EQ(refused.error().limit_exceeded()->retained, (StorageSize{60, 1}));
    EXPECT_EQ(budget.reserved(), (StorageSize{60, 1}));
    {
        auto more = same->reserve(40, 1);
        ASSERT_TRUE(more.has_value());
        EXPECT_EQ(budget.reserved(), (StorageSize{100, 2}));
        // Only asks whether the transfer is possible. Nothing moves, so the 40 bytes are returned
        // when this scope closes and 60 remain.
        EXPECT_TRUE(more->can_transfer(*held, 40, 1).has_value());
    }
    EXPECT_EQ(budget.reserved(), (StorageSize{60, 1}));

    SynthesisReservation moved = std::move(*held);
    EXPECT_FALSE(held->budget().has_value());
    EXPECT_FALSE(SynthesisReservation{}.budget().has_value());
}

TEST(SynthesisReservation, ReservationsEndedOnOtherThreadsReturnTheTotalsToZero) {
    // Far above the peak of 4 * 64 + 32 * 8 = 512 bytes and 4 + 32 = 36 allocations, so no
    // reservation here is refused whatever the interleaving.
    const SynthesisMemoryBudget budget({1u << 20, 1u << 12});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&budget] {
            for (int i = 0; i < 50; ++i) {
                auto r = budget.reserve(64, 1);
                ASSERT_TRUE(r.has_value());
                auto part = r->split_off(16, 0);
                ASSERT_TRUE(part.has_value());
                // Both halves of the split end on a thread that did not reserve them. Joining at
                // once keeps each outer thread to one 64-byte reservation at a time.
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
    // These were reserved on the main thread and end on this one while the other threads are still
    // reserving and releasing.
    std::thread ender([list = std::move(handed_over)]() mutable { list.clear(); });
    for (std::thread& t : threads) {
        t.join();
    }
    // The totals are read only after all threads are joined; an earlier read could still see live
    // reservations.
    ender.join();
    EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
}

TEST(SharedBacking, StrongClonesShareOneBlockPaidForByItsReservation) {
    const SynthesisMemoryBudget budget({4096, 4});
    // The cost of a block is its header plus the storage, made as one allocation.
    const StorageSize size = *SharedBacking::block_size(256);
    EXPECT_EQ(size, (StorageSize{SharedBacking::block_header_bytes + 256, 1}));
    // The storage follows the header, so a header size that is a multiple of the strictest
    // alignment keeps the data aligned as well.
    EXPECT_EQ(SharedBacking::block_header_bytes % alignof(std::max_align_t), 0u);
    EXPECT_GE(SharedBacking::block_header_bytes, sizeof(ReservedBlockHeader));
    {
        // The reservation is handed over to the block, which keeps the budget charged for as long
        // as the block lives.
        const SharedBacking block = SharedBacking::reserved_block(*budget.reserve(size.bytes, 1), 256);
        ASSERT_NE(block.block(), nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % alignof(std::max_align_t), 0u);
        const SharedBacking second = block.clone_strong();
        EXPECT_EQ(second.data(), block.data());
        EXPECT_EQ(block.block()->strong_count.load(), 2u);
        // Two strong references, one charge: cloning reserves nothing more.
        EXPECT_EQ(budget.reserved(), size);
    }
    EXPECT_EQ(budget.reserved(), (StorageSize{0, 0}));
    // One byte more than the largest storage that fits: adding the header gives SIZE_MAX + 1,
    // which would wrap to 0.
    EXPECT_EQ(SharedBacking::block_size(SIZE_MAX - SharedBacking::block_header_bytes + 1).error(),
              SynthesisStorageError::CapacityOverflow);
    {
        // Without a budget: the same block, charged to nothing.
        const SharedBacking block = SharedBacking::unbudgeted_block(24);
        ASSERT_NE(block.block(), nullptr);
        EXPECT_EQ(block.block()->reservation.size(), StorageSize{});
        // The last of the 24 bytes reads as zero, so the storage is cleared up to its end.
        EXPECT_EQ(static_cast<const std::uint8_t*>(block.data())[23], 0u);
        EXPECT_EQ(block.clone_strong().data(), block.data());
    }

    auto storage = std::make_shared<int>(7);
    // Wraps storage owned by a shared_ptr, so there is no block header and the clone counts
    // through that pointer: storage, ordinary and copy make three owners.
    const SharedBacking ordinary{std::shared_ptr<const void>(storage)};
    const SharedBacking copy = ordinary.clone_strong();
    EXPECT_EQ(copy.block(), nullptr);
    EXPECT_EQ(copy.data(), storage.get());
    EXPECT_EQ(storage.use_count(), 3);
}

TEST(SynthesisMemoryDeathTest, FaultsStopTheProgramWithTheirTexts) {
    // Runs each death statement in a freshly started copy of the program instead of a bare fork,
    // which matters in a binary whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SynthesisMemoryBudget budget({100, 2});
    // The reservation ends at the closing brace and tries to return 11 bytes where 10 were
    // counted. That happens in the child process, so this budget is unaffected.
    EXPECT_DEATH(
        {
            auto r = budget.reserve(10, 1);
            ReservationTestAccess::grow(*r, 1);
        },
        "each synthesis reservation is released exactly once");

    const SharedBacking block = SharedBacking::unbudgeted_block(8);
    // Puts the count at 2^63 - 1, where one more reference has to stop the program.
    block.block()->strong_count.store((std::uint64_t{1} << 63) - 1);
    EXPECT_DEATH((void)block.clone_strong(), "shared strong-reference count overflow");
    // Restores the one real reference, so that the block's destructor sees the count reach zero
    // and frees it.
    block.block()->strong_count.store(1);

    // A reservation that is not exactly the block's size (its storage alone,
    // one byte more, two allocations) pays for nothing.
    const std::uint64_t whole = SharedBacking::block_size(8)->bytes;
    for (const StorageSize wrong : {StorageSize{8, 1}, StorageSize{whole + 1, 1}, StorageSize{whole, 2}}) {
        SCOPED_TRACE(testing::Message() << wrong.bytes << " bytes, " << wrong.allocations << " allocations");
        // Wide enough for each of the wrong sizes, so the reservation itself succeeds and the stop
        // comes from the block refusing it.
        const SynthesisMemoryBudget roomy({1024, 4});
        EXPECT_DEATH((void)SharedBacking::reserved_block(*roomy.reserve(wrong.bytes, wrong.allocations), 8),
                     "shared backing must consume its exact reserved layout");
    }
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
            // Distance of tap j from the sinc's centre, which moves with the fraction.
            const double s = j - (31.0 + fraction);
            const double sinc = s == 0.0 ? 1.0 : std::sin(M_PI * s) / (M_PI * s);
            // Maps taps 0 to 63 onto -1 to 1. The window is centred on 31.5 whatever the fraction
            // is; only the sinc shifts beneath it.
            const double u = (j - 31.5) / 31.5;
            const double window = std::cyl_bessel_i(0.0, 8.6 * std::sqrt(std::max(1.0 - u * u, 0.0))) /
                                  std::cyl_bessel_i(0.0, 8.6);
            h[static_cast<std::size_t>(j)] = sinc * window;
            total += sinc * window;
        }
        double sum = 0.0;
        for (std::size_t j = 0; j < taps.size(); ++j) {
            // Dividing by the total scales the reference to a sum of 1, the gain at zero frequency
            // that the kernel is also held to below.
            EXPECT_NEAR(taps[j], h[j] / total, 1e-7) << "tap " << j;
            sum += taps[j];
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
        for (const double omega : {0.01, 0.1, 0.5}) {
            std::complex<double> response = 0.0;
            for (std::size_t j = 0; j < taps.size(); ++j) {
                // The frequency response at omega radians per sample; a pure delay of D samples
                // would give it the phase -omega * D.
                response += static_cast<double>(taps[j]) * std::polar(1.0, -omega * static_cast<double>(j));
            }
            // What is left of the phase once a delay of 31 + fraction is taken out.
            const double residual = std::arg(response * std::polar(1.0, omega * (31.0 + fraction))) / omega;
            // The expected delay is removed before arg because the full phase, about 0.5 * 31.5 =
            // 15.75 radians at the highest omega, would wrap. Dividing by omega makes the residual
            // a number of samples.
            EXPECT_NEAR(residual, 0.0, 1e-4) << "omega " << omega;
        }
    }
    // At one half the sinc's centre, 31.5, is also the window's centre, so taps j and 63 - j
    // mirror each other, here to the last bit.
    const auto half = fractional_delay_kernel(0.5f);
    for (std::size_t j = 0; j < half.size(); ++j) {
        EXPECT_EQ(half[j], half[63 - j]) << "tap " << j;
    }
}

TEST(FractionalDelayKernelDeathTest, AFractionOutsideTheOpenUnitIntervalStops) {
    // Both ends are excluded. NaN is refused as well, since it makes both comparisons in the
    // assertion false.
    for (const float fraction : {0.0f, 1.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(fraction);
        EXPECT_DEATH((void)fractional_delay_kernel(fraction), "assertion failed: fraction > 0.0 && fraction < 1.0");
    }
}


TEST(SincReadPlan, RowsWeightsAndWindowStarts) {
    struct Row {
        const char* name;
        double position;
        double ratio;
        bool loop;
        SincRowSelection selection;
        std::int64_t start;
    };
    // For 100.25 the fraction gives r = 0.25 * 512 = 128 and the window starts at 100 - 31 = 69,
    // although the channel has only 10 frames. Ratio 1.5 gives t = 0.5 * 32 = 16, and 1.046875
    // gives 1.5, block 1 with weight 0.5. From ratio 2 on the selection stays at block 31 with
    // weight 1; below 1, or for NaN, it is block 0. -2.75 floors to -3, leaving 0.25.
    const Row rows[] = {
        {"100.25 at ratio 1", 100.25, 1.0, false, {0, 128, 0.0, 0.0}, 69},
        {"ratio 1.5", 100.25, 1.5, false, {16, 128, 0.0, 0.0}, 69},
        {"ratio 2", 7.0, 2.0, false, {31, 0, 0.0, 1.0}, -24},
        {"ratio 5", 7.0, 5.0, false, {31, 0, 0.0, 1.0}, -24},
        {"ratio 0.5", 7.0, 0.5, false, {0, 0, 0.0, 0.0}, -24},
        {"NaN ratio", 7.0, std::numeric_limits<double>::quiet_NaN(), false, {0, 0, 0.0, 0.0}, -24},
        {"ratio 1.046875 blends blocks 1 and 2 half and half", 0.0, 1.046875, false, {1, 0, 0.0, 0.5}, -31},
        {"negative position floors", -2.75, 1.0, false, {0, 128, 0.0, 0.0}, -34},
        {"huge negative clamps before the start", -1e19, 1.0, false, {0, 0, 0.0, 0.0}, -95},
        {"huge positive clamps past the end", 1e19, 1.0, false, {0, 0, 0.0, 0.0}, 10 + 64 - 31},
        // fmod(2^64, 10) = 6 and fmod(-2^64, 10) = -6, made non-negative: 4.
        {"huge in a loop takes the remainder", 18446744073709551616.0, 1.0, true, {0, 0, 0.0, 0.0}, 6 - 31},
        {"huge negative in a loop", -18446744073709551616.0, 1.0, true, {0, 0, 0.0, 0.0}, 4 - 31},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SincReadPlan plan = plan_sinc_read(row.position, row.ratio, 10, row.loop);
        EXPECT_EQ(plan.selection, row.selection);
        EXPECT_EQ(plan.window_start, row.start);
    }
    // The fraction times 512 is about 511.99995: row 511 with a weight just under 1, not rounded
    // up to the next row.
    const SincReadPlan almost = plan_sinc_read(5.9999999, 1.0, 10, false);
    EXPECT_EQ(almost.selection.r, 511);
    EXPECT_GT(almost.selection.fraction_weight, 0.99);
    EXPECT_LT(almost.selection.fraction_weight, 1.0);
}

// The standard window's vectorised eight-voice preparation (on processors
// with AVX2) gives every voice the row selection and window start of the
// scalar plan, bit for bit, including negative positions, -0, fractions
// just below 1 and every kind of ratio; a batch holding a position of
// magnitude 2^51 or more, or a NaN one, is declined and planned voice by
// voice.
TEST(SincReadPlan, TheEightVoicePreparationMatchesThePlan) {
    const SincWindow window = SincWindow::standard();
    if (!cpu_features().avx2) {
        EXPECT_EQ(window.prepare8, nullptr);
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    ASSERT_NE(window.prepare8, nullptr);
    const std::vector<float> channel(64, 0.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The third voice of the second batch, -1e-20, floors to -1, and its distance from there
    // rounds to exactly 1.0 in binary64. The last two voices of that batch lie just inside the
    // 2^51 limit.
    const std::array<std::array<std::pair<double, double>, 8>, 4> batches{{
        {{{100.25, 1.0}, {100.25, 1.5}, {7.0, 2.0}, {7.0, 5.0}, {7.0, 0.5}, {7.0, nan}, {0.0, 1.046875}, {-2.75, 1.0}}},
        {{{-0.0, 1.0}, {5.9999999, 1.0}, {-1e-20, 1.0}, {1e15 + 0.5, inf}, {-1e15 - 0.25, -inf}, {0.999999999999, 0.0},
          {2251799813685247.5, 1.9999999}, {-2251799813685247.0, 1.000000001}}},
        {{{3.0, 1.0}, {3.5, 1.25}, {-3.5, 1.75}, {1e-300, 2.0}, {-1e-300, 1.0}, {0.5, -1.0}, {41.0078125, 1.0},
          {12345.678, 1.4}}},
        {{{0.1, 1.0}, {0.2, 1.1}, {0.3, 1.2}, {0.4, 1.3}, {0.5, 1.4}, {0.6, 1.5}, {0.7, 1.6}, {0.8, 1.7}}},
    }};
    // Comparing bit patterns tells -0.0 from 0.0, which == would treat as equal.
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (std::size_t b = 0; b < batches.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "batch " << b);
        std::array<SincReadRequest, 8> requests;
        for (std::size_t i = 0; i < 8; ++i) {
            requests[i] = {channel, channel, batches[b][i].first, batches[b][i].second};
        }
        std::array<SincRowSelection, 8> selections;
        std::array<std::int64_t, 8> starts;
        ASSERT_TRUE(window.prepare8(window, requests, false, selections.data(), starts.data()));
        for (std::size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(testing::Message() << "voice " << i);
            const SincReadPlan plan = plan_sinc_read(requests[i].position, requests[i].rate_ratio, 64, false);
            EXPECT_EQ(selections[i].t, plan.selection.t);
            EXPECT_EQ(selections[i].r, plan.selection.r);
            EXPECT_EQ(bits(selections[i].fraction_weight), bits(plan.selection.fraction_weight));
            EXPECT_EQ(bits(selections[i].bandwidth_weight), bits(plan.selection.bandwidth_weight));
            EXPECT_EQ(starts[i], plan.window_start);
        }
    }
    for (const double far : {2251799813685248.0, -1e18, nan}) {
        SCOPED_TRACE(far);
        std::array<SincReadRequest, 8> requests;
        for (std::size_t i = 0; i < 8; ++i) {
            // One unsuitable position in voice 5 is enough to decline the batch, though the other
            // seven are ordinary.
            requests[i] = {channel, channel, i == 5 ? far : 1.5, 1.0};
        }
        std::array<SincRowSelection, 8> selections{};
        std::array<std::int64_t, 8> starts{};
        EXPECT_FALSE(window.prepare8(window, requests, false, selections.data(), starts.data()));
        // Position 1.5 would give a start of 1 - 31 = -30, so the 0 it was initialised with shows
        // that this output was left alone.
        EXPECT_EQ(starts[0], 0);
    }
}

TEST(SincWindow, EdgeWindowsClampOrWrap) {
    std::vector<float> channel(10);
    for (int i = 0; i < 10; ++i) {
        channel[static_cast<std::size_t>(i)] = static_cast<float>(i);
    }
    // Position 3: start 3 - 31 = -28.
    float clamped[64];
    // 28 window places lie before frame 0 and repeat the first sample, then come the ten frames,
    // and the last 64 - 38 = 26 places repeat the final sample, 9.
    assemble_sinc_window(channel, 10, -28, false, clamped);
    std::vector<float> expected(28, 0.0f);
    for (int i = 0; i < 10; ++i) {
        expected.push_back(static_cast<float>(i));
    }
    expected.resize(64, 9.0f);
    EXPECT_EQ(std::vector<float>(clamped, clamped + 64), expected);

    float wrapped[64];
    // -28 wraps to frame 2, as -28 + 30 = 2, so the window opens with 2 to 9 and then runs through
    // the loop for the other 56 places.
    assemble_sinc_window(channel, 10, -28, true, wrapped);
    expected.clear();
    for (int i = 2; i < 10; ++i) {
        expected.push_back(static_cast<float>(i));
    }
    for (int i = 0; i < 56; ++i) {
        expected.push_back(static_cast<float>(i % 10));
    }
    EXPECT_EQ(std::vector<float>(wrapped, wrapped + 64), expected);

    float far[64];
    // Adding the window index to this start would overflow after ten places, yet the whole window
    // must still clamp to the last sample.
    assemble_sinc_window(channel, 10, std::numeric_limits<std::int64_t>::max() - 10, false, far);
    EXPECT_TRUE(std::all_of(far, far + 64, [](float v) { return v == 9.0f; }));
}

// The table against the formula it documents, computed here independently
// (the library's Bessel function), and what the reads do with it.
TEST(SincKernelTable, RowsAreNormalisedKaiserSincsAndReadsInterpolateOrLowPass) {
    const auto table = shared_sinc_kernel_table();
    for (const auto& [t, r] : {std::pair{0, 0}, {0, 200}, {13, 77}, {31, 512}, {31, 256}}) {
        SCOPED_TRACE(testing::Message() << "row " << t << ", " << r);
        // Stretches the sinc from q = 1 in block 0 to q = 2 in block 31, which halves the pass
        // band there.
        const double q = 1.0 + t / 31.0;
        std::array<double, 64> h{};
        double total = 0.0;
        for (int j = 0; j < 64; ++j) {
            // Row 512 is centred on 32, one whole sample past row 0, so reads in the last step,
            // from row 511, have an upper neighbour to blend with.
            const double x = j - (31.0 + r / 512.0);
            const double y = x / q;
            const double sinc = y == 0.0 ? 1.0 : std::sin(M_PI * y) / (M_PI * y);
            // Here the window moves with the sinc's centre, unlike in the fractional delay kernel.
            const double u = x / 32.0;
            // The window's constant divisor is left out, since dividing by the total cancels any
            // common factor.
            h[static_cast<std::size_t>(j)] =
                sinc / q * std::cyl_bessel_i(0.0, 8.6 * std::sqrt(std::max(1.0 - u * u, 0.0)));
            total += h[static_cast<std::size_t>(j)];
        }
        for (int j = 0; j < 64; ++j) {
            EXPECT_NEAR(table->row(t, r)[j], h[static_cast<std::size_t>(j)] / total, 2e-7) << "tap " << j;
        }
    }

    // Sines at 0.05 and 0.4 of the rate, left and right.
    std::vector<float> low(400);
    std::vector<float> high(400);
    for (std::size_t i = 0; i < low.size(); ++i) {
        low[i] = static_cast<float>(std::sin(2.0 * M_PI * 0.05 * static_cast<double>(i)));
        high[i] = static_cast<float>(std::sin(2.0 * M_PI * 0.4 * static_cast<double>(i)));
    }
    const SincWindow window = SincWindow::standard();
    for (const double p : {100.0, 101.0, 250.0}) {
        // At ratio 1 a whole position puts the other taps on the sinc's zeros, so the read must
        // return the stored sample exactly.
        const StereoFrame exact = window.read_stereo(low, high, false, p, 1.0);
        EXPECT_EQ(exact.left, low[static_cast<std::size_t>(p)]);
        EXPECT_EQ(exact.right, high[static_cast<std::size_t>(p)]);
    }
    double worst_low = 0.0;
    double worst_high = 0.0;
    double worst_stop = 0.0;
    // Windows for these positions cover frames 69 to 332 at most, well inside the 400, so the
    // errors measured come from the kernel and not from clamped edges.
    for (double p = 100.0; p < 300.0; p += 0.37) {
        const StereoFrame full = window.read_stereo(low, high, false, p, 1.0);
        worst_low = std::max(worst_low, std::fabs(full.left - std::sin(2.0 * M_PI * 0.05 * p)));
        worst_high = std::max(worst_high, std::fabs(full.right - std::sin(2.0 * M_PI * 0.4 * p)));
        // At ratio 2 the pass band ends at a quarter of the rate: 0.4 is stopped.
        const StereoFrame half = window.read_stereo(low, high, false, p, 2.0);
        worst_stop = std::max(worst_stop, static_cast<double>(std::fabs(half.right)));
        EXPECT_NEAR(half.left, std::sin(2.0 * M_PI * 0.05 * p), 1e-3);
    }
    EXPECT_LT(worst_low, 1e-4);
    EXPECT_LT(worst_high, 1e-3);
    EXPECT_LT(worst_stop, 1e-3);
}

// A single-frame kernel that records where its windows came from.
const float* g_sinc_seen_left = nullptr;
// The addresses are only compared with the channel's range and not dereferenced later, so one that
// pointed into a temporary window does no harm.
const float* g_sinc_seen_lanes[8] = {};
// Returning sample 0 of each window makes the result reveal where the window began.
StereoFrame sinc_test_first_samples(const SincKernelTable&, const SincRowSelection&, const float* left,
                                    const float* right) {
    g_sinc_seen_left = left;
    return {left[0], right[0]};
}

TEST(SincBatch, LanesEqualSingleReadsAndOnlyEdgeVoicesAssemble) {
    std::vector<float> left(300);
    std::vector<float> right(300);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<float>(std::sin(0.3 * static_cast<double>(i)));
        right[i] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)));
    }
    const std::vector<float> short_left{1.0f, -2.0f, 3.0f};
    const std::vector<float> short_right{0.5f, 0.25f, -1.0f, 7.0f};
    // Voices 0, 3 and 4 reach over the ends of the 300 frames and voice 6 uses a channel shorter
    // than one window, so edge and inner voices share a batch.
    const double positions[8] = {2.5, 100.125, 150.9, 299.7, 1e19, 57.0, 1.25, 200.01};
    const double ratios[8] = {1.0, 1.5, 2.0, 0.5, 1.0, 3.7, 1.3, 1.0001};
    const SincWindow window = SincWindow::standard();
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop" : "clamp");
        std::array<SincReadRequest, 8> requests;
        for (std::size_t i = 0; i < 8; ++i) {
            const bool tiny = i == 6;
            requests[i] = {tiny ? std::span<const float>(short_left) : std::span<const float>(left),
                           tiny ? std::span<const float>(short_right) : std::span<const float>(right), positions[i],
                           ratios[i]};
        }
        std::array<StereoFrame, 8> eight;
        sample_sinc_read_batch(eight, window, requests, loop);
        std::array<StereoFrame, 4> four;
        // Takes voices 4 to 7 only, so result i - 4 belongs to voice i.
        sample_sinc_read_batch_addressed(four, window, std::span<const SincReadRequest, 4>(requests.data() + 4, 4),
                                         loop);
        for (std::size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            const StereoFrame single =
                window.read_stereo(requests[i].left, requests[i].right, loop, positions[i], ratios[i]);
            // Exact equality: batching must not change a single result.
            EXPECT_EQ(eight[i], single);
            if (i >= 4) {
                EXPECT_EQ(four[i - 4], single);
            }
        }
    }
    // Which windows are read in place: kernels that return window sample 0
    // and keep the window pointers.
    SincWindow probe = window;
    probe.single_kernel = sinc_test_first_samples;
    probe.kernel8 = [](const SincKernelTable&, const SincRowSelection*, const float* const* l, const float* const* r,
                       StereoFrame* out) {
        for (int i = 0; i < 8; ++i) {
            out[i] = {l[i][0], r[i][0]};
            g_sinc_seen_lanes[i] = l[i];
        }
    };
    (void)probe.read_stereo(left, right, false, 100.0, 1.0);
    // 100 - 31 = 69, and frames 69 to 132 all exist, so the kernel gets a pointer straight into
    // the channel.
    EXPECT_EQ(g_sinc_seen_left, left.data() + 69);
    (void)probe.read_stereo(left, right, false, 20.0, 1.0);
    // 20 - 31 = -11 lies before the channel, so the window had to be assembled elsewhere.
    EXPECT_FALSE(g_sinc_seen_left >= left.data() && g_sinc_seen_left < left.data() + left.size());
    std::array<SincReadRequest, 8> requests;
    for (std::size_t i = 0; i < 8; ++i) {
        requests[i] = {left, right, 100.0 + static_cast<double>(i), 1.0};
    }
    // Voice 0 now starts at 3 - 31 = -28 and needs assembling; the other seven must still be read
    // in place.
    requests[0].position = 3.0;
    std::array<StereoFrame, 8> out;
    sample_sinc_read_batch(out, probe, requests, false);
    EXPECT_FALSE(g_sinc_seen_lanes[0] >= left.data() && g_sinc_seen_lanes[0] < left.data() + left.size());
    // The assembled window opens with places before frame 0, which clamp to the first sample.
    EXPECT_EQ(out[0].left, left[0]);
    for (std::size_t i = 1; i < 8; ++i) {
        EXPECT_EQ(g_sinc_seen_lanes[i], left.data() + 100 + i - 31) << "voice " << i << " in place";
    }
    // A preparation hook that claims the work moves every window start.
    probe.prepare8 = [](const SincWindow&, std::span<const SincReadRequest, 8>, bool, SincRowSelection* s,
                        std::int64_t* starts) {
        // Ignores the requested positions: voice i starts at frame 10 * i instead of 69 + i, so
        // the results show whose starts were used. The last window ends at 70 + 63 = 133, inside
        // the channel.
        for (int i = 0; i < 8; ++i) {
            s[i] = {};
            starts[i] = 10 * i;
        }
        // True tells the batch read to use these selections and starts in place of planning each
        // voice.
        return true;
    };
    sample_sinc_read_batch(out, probe, requests, false);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i].left, left[10 * i]) << "voice " << i;
    }
}

TEST(SincWindowDeathTest, ChannelsMustHoldTheFrames) {
    const SincWindow window = SincWindow::standard();
    const std::vector<float> none;
    const std::vector<float> two{1.0f, 2.0f};
    const std::vector<float> one{1.0f};
    EXPECT_DEATH((void)window.read_stereo(none, two, false, 0.0, 1.0), "non-empty left channel");
    // The left channel sets the frame count, so a right channel of one sample is too short for a
    // left one of two.
    EXPECT_DEATH((void)window.read_stereo(two, one, false, 0.0, 1.0), "right channel as long as the left");
}

}  // namespace
}  // namespace dsp_core
