#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "synth_core/voice_workers.hpp"

namespace {

// Every call runs each item exactly once, spread over the group, and its
// writes are seen by the caller when run returns; thousands of calls in a
// row (a render makes one per chunk) never lose or repeat an item.
TEST(VoiceWorkers, EveryItemRunsOnceInEveryCall) {
    struct Row {
        unsigned workers;
        unsigned expected_workers;
    };
    for (const Row row : {Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{8, 8}, Row{200, 64}}) {
        SCOPED_TRACE(row.workers);
        synth_core::VoiceWorkers workers(row.workers);
        EXPECT_LE(workers.workers(), row.expected_workers);
        EXPECT_GE(workers.workers(), 1U);
        std::vector<std::uint32_t> hits(48, 0);
        std::uint64_t sum = 0;
        for (std::uint32_t call = 0; call < 3000; ++call) {
            const std::size_t count = call % 49;
            auto body = [&](std::size_t i) { hits[i] += call; };
            workers.run(count, body);
            for (std::size_t i = 0; i < count; ++i) sum += hits[i];
        }
        std::uint64_t expected = 0;
        std::vector<std::uint64_t> plain(48, 0);
        for (std::uint32_t call = 0; call < 3000; ++call) {
            const std::size_t count = call % 49;
            for (std::size_t i = 0; i < count; ++i) plain[i] += call;
            for (std::size_t i = 0; i < count; ++i) expected += plain[i];
        }
        EXPECT_EQ(sum, expected);
    }
}

}  // namespace
