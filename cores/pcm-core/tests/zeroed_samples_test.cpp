#include <cstdint>
#include <fstream>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include "pcm_core/zeroed_samples.hpp"

namespace pcm_core {
namespace {

// The resident bytes of this process, from /proc/self/statm.
std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

// Every sample reads 0 until written, a written one keeps its value, and
// making the storage writes nothing: a gigabyte of it adds far less than
// its size to what the process holds in memory, even once read through.
TEST(ZeroedSamples, ReadsZerosWithoutWritingThemAndKeepsWhatIsWritten) {
    constexpr std::size_t count = std::size_t{1} << 28;  // 1 GiB of floats
    const std::uint64_t before = resident_bytes();
    auto made = ZeroedSamples::allocate(count);
    ASSERT_TRUE(made.has_value());
    ZeroedSamples samples = std::move(*made);
    ASSERT_EQ(samples.size(), count);
    ASSERT_EQ(samples.span().size(), count);
    for (std::size_t i = 0; i < count; i += 4093) {
        ASSERT_EQ(samples.data()[i], 0.0f) << "sample " << i;
    }
    ASSERT_EQ(samples.span().back(), 0.0f);
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), std::uint64_t{64} << 20);

    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, count / 2, count - 1}) {
        samples.span()[at] = -0.25f;
    }
    const ZeroedSamples& seen = samples;
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, count / 2, count - 1}) {
        EXPECT_EQ(seen.span()[at], -0.25f) << "sample " << at;
    }
    EXPECT_EQ(seen.span()[2], 0.0f);
    EXPECT_EQ(seen.span()[count / 2 + 1], 0.0f);
}

// No samples map nothing; a count whose bytes cannot be had (or overflow)
// is OutOfMemory, not a throw or an end of the program.
TEST(ZeroedSamples, RoomThatCannotBeHadIsOutOfMemory) {
    auto none = ZeroedSamples::allocate(0);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->size(), 0u);
    EXPECT_EQ(none->data(), nullptr);
    for (const std::size_t count : {std::numeric_limits<std::size_t>::max(),
                                    std::numeric_limits<std::size_t>::max() / sizeof(float),
                                    std::size_t{1} << 61}) {
        SCOPED_TRACE(count);
        const auto refused = ZeroedSamples::allocate(count);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), PcmError::OutOfMemory);
    }
}

// Room well past what the machine has (four times its memory and swap)
// is refused as the heap refuses it, where the system counts what it
// hands out (any overcommit mode but "always"): an error now, not a
// mapping that ends the program once it is filled.
TEST(ZeroedSamples, RoomPastTheMachinesMemoryIsOutOfMemory) {
    std::ifstream mode_file("/proc/sys/vm/overcommit_memory");
    int mode = -1;
    mode_file >> mode;
    if (mode == 1) {
        GTEST_SKIP() << "the system hands out any mapping (overcommit always)";
    }
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    const std::uint64_t machine = (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
    const auto count = static_cast<std::size_t>(4 * machine / sizeof(float));
    const auto refused = ZeroedSamples::allocate(count);
    ASSERT_FALSE(refused.has_value()) << count << " samples were mapped";
    EXPECT_EQ(refused.error(), PcmError::OutOfMemory);
}

// A move hands the mapping over and leaves the source empty; assigning
// over a storage lets its own mapping go.
TEST(ZeroedSamples, AMoveHandsTheSamplesOver) {
    auto made = ZeroedSamples::allocate(1000);
    ASSERT_TRUE(made.has_value());
    made->span()[999] = 0.5f;
    const float* where = made->data();
    ZeroedSamples moved(std::move(*made));
    EXPECT_EQ(made->size(), 0u);
    EXPECT_EQ(made->data(), nullptr);
    ASSERT_EQ(moved.data(), where);
    EXPECT_EQ(moved.span()[999], 0.5f);

    auto other = ZeroedSamples::allocate(10);
    ASSERT_TRUE(other.has_value());
    *other = std::move(moved);
    EXPECT_EQ(other->size(), 1000u);
    EXPECT_EQ(other->span()[999], 0.5f);
    EXPECT_EQ(moved.size(), 0u);
}

}  // namespace
}  // namespace pcm_core
