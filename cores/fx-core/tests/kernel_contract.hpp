// The contract every effect kernel with a silence test keeps: silent when
// new; not silent once signal went in; silent again after a bounded run of
// zeros, and then only zeros come out; silent right after a reset; and none
// of it allocates.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "filter_core/stereo_frame.hpp"
#include "test_support/allocation_counter.hpp"

namespace fx_core {

struct KernelUnderTest {
    const char* name;
    std::function<filter_core::StereoFrame(filter_core::StereoFrame)> process;
    std::function<bool()> is_silent;
    std::function<void()> reset;
};

// Feeds `signal`, then at most `max_zero_frames` zeros.
inline void expect_silence_contract(const KernelUnderTest& k, std::span<const filter_core::StereoFrame> signal,
                                    std::size_t max_zero_frames) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(k.is_silent());
    test_support::AllocationScope scope;
    for (const filter_core::StereoFrame& x : signal) {
        k.process(x);
    }
    EXPECT_FALSE(k.is_silent());
    std::size_t silent_at = 0;
    for (std::size_t n = 0; n < max_zero_frames && silent_at == 0; ++n) {
        k.process({0.0f, 0.0f});
        if (k.is_silent()) {
            silent_at = n + 1;
        }
    }
    ASSERT_GT(silent_at, 0u) << "never silent";
    for (int n = 0; n < 1000; ++n) {
        ASSERT_EQ(k.process({0.0f, 0.0f}), (filter_core::StereoFrame{0.0f, 0.0f}));
    }
    k.process({0.5f, -0.5f});
    k.reset();
    EXPECT_TRUE(k.is_silent());
    EXPECT_EQ(scope.counts().allocations, 0u);
    EXPECT_EQ(scope.counts().frees, 0u);
}

// A kind whose parameter array must hold exactly `count` values; `read`
// takes the array as the kind's construction does.
struct DescriptorShape {
    const char* message;
    std::size_t count;
    std::function<void(std::span<const double>)> read;
};

// One value fewer and one value more both stop the program with the kind's
// message.
inline void expect_descriptor_shape_stops(std::span<const DescriptorShape> kinds) {
    const std::vector<double> values(64, 0.0);
    for (const DescriptorShape& kind : kinds) {
        for (const std::size_t count : {kind.count - 1, kind.count + 1}) {
            SCOPED_TRACE(testing::Message() << kind.message << ", " << count << " values");
            EXPECT_DEATH(kind.read(std::span(values).first(count)), kind.message);
        }
    }
}

}  // namespace fx_core
