// An FNV-1a hash over the bit patterns of samples, for tests that pin a
// kernel's output bit for bit: two outputs hash alike only when every
// sample has the same bits (so -0 and +0, or two NaN payloads, differ).
//
//   test_support::SampleHash hash;
//   for (float x : out) hash.add(x);
//   EXPECT_EQ(hash.value, pinned);
#pragma once

#include <bit>
#include <cstdint>

namespace test_support {

struct SampleHash {
    std::uint64_t value = 14695981039346656037ull;
    void add(float x) {
        const auto bits = std::bit_cast<std::uint32_t>(x);
        for (int shift = 0; shift < 32; shift += 8) {
            value = (value ^ ((bits >> shift) & 0xFFu)) * 1099511628211ull;
        }
    }
};

}  // namespace test_support
