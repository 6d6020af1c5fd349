/*
 * Checks the test helpers themselves: allocation counting per thread, the one-shot allocation
 * failure and the bitwise float comparison. The counting tests open an AllocationScope and compare
 * its counts with exact numbers, so a stray allocation between the opening and the check would
 * fail them. The bit tests use the macro for matches and call same_bits_format directly for
 * mismatches, so that the failed result can be inspected.
 */
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"

namespace test_support {
namespace {

// The counter is what every "allocates nothing" test relies on: it must see
// each form of operator new, only on the calling thread.
TEST(AllocationCounter, CountsCallsBytesAndFreesOfThisThreadOnly) {
    AllocationScope scope;
    EXPECT_EQ(scope.counts(), AllocationCounts{});
    auto single = std::make_unique<int>(3);
    auto* array = new double[10];
    auto* aligned = new (std::align_val_t{64}) float[4];
    void* quiet = ::operator new(7, std::nothrow);
    // Four allocations and no frees yet; with a 4-byte int the bytes are 4 + 80 + 16 + 7 = 107.
    EXPECT_EQ(scope.counts(), (AllocationCounts{4, sizeof(int) + 10 * sizeof(double) + 4 * sizeof(float) + 7, 0}));
    ::operator delete(quiet, std::nothrow);
    ::operator delete[](aligned, std::align_val_t{64});
    delete[] array;
    single.reset();
    EXPECT_EQ(scope.counts().frees, 4u);

    // A snapshot, so that the check after the join sees just what was added on this thread since.
    const AllocationCounts before_thread = scope.counts();
    std::uint64_t other_thread_allocations = 0;
    std::thread worker([&] {
        AllocationScope inner;
        std::vector<int> v(100);
        other_thread_allocations = inner.counts().allocations;
    });
    worker.join();
    EXPECT_EQ(other_thread_allocations, 1u);
    // Starting a thread may allocate here (its state), but never the
    // worker's vector.
    EXPECT_LT(scope.counts().bytes - before_thread.bytes, 100 * sizeof(int));
}

TEST(AllocationCounter, FailNextMakesExactlyOneAllocationFail) {
    fail_next_allocation();
    EXPECT_TRUE(allocation_failure_pending());
    EXPECT_THROW(static_cast<void>(std::make_unique<int>(1)), std::bad_alloc);
    EXPECT_FALSE(allocation_failure_pending());
    // The throw above used up the armed failure, so this allocation goes through.
    auto fine = std::make_unique<int>(2);
    EXPECT_EQ(*fine, 2);

    fail_next_allocation();
    EXPECT_EQ(::operator new(16, std::nothrow), nullptr);
    // Opened after the failed call, so the counts hold one allocation of 16 bytes and its free.
    AllocationScope scope;
    void* p = ::operator new(16, std::nothrow);
    EXPECT_NE(p, nullptr);
    ::operator delete(p);
    EXPECT_EQ(scope.counts(), (AllocationCounts{1, 16, 1}));
}

TEST(BitPatterns, SameBitsTellsZerosAndNaNsApart) {
    EXPECT_SAME_BITS(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_SAME_BITS(-0.0, -0.0);
    EXPECT_FALSE(same_bits_format("a", "b", 0.0f, -0.0f));
    EXPECT_FALSE(same_bits_format("a", "b", std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()));
    const auto failure = same_bits_format("expected", "actual", 1.0f, 2.0f);
    // 1.0f has the bits 0x3f800000, so the message must show the pattern and not only the decimal
    // value.
    EXPECT_NE(std::string(failure.message()).find("0x3f800000"), std::string::npos) << failure.message();
    // Every row of the table is a distinct bit pattern.
    const auto rows = special_floats();
    // j starts after i, so each pair is compared once: 11 rows make 55 pairs.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            EXPECT_NE(bits_of(rows[i].value), bits_of(rows[j].value)) << rows[i].name << " / " << rows[j].name;
        }
    }
}

}  // namespace
}  // namespace test_support
