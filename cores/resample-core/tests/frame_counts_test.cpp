/*
 * Checks the integer arithmetic that sizes resampled output and the test that decides whether
 * trailing zeros may be fed. Two tables pin the same product, frames x target / source, under two
 * roundings: to nearest for a whole clip, upward for playback. The third covers can_flush_tail at
 * both sides of its limits and with ratios that are not usable numbers.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "frame_counts.hpp"

namespace resample_core {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(FrameCounts, WholeClipRoundsToNearestHalvesUp) {
    struct Case {
        const char* name;
        std::uint64_t frames;
        std::uint32_t source;
        std::uint32_t target;
        u128 expected;
    };
    const Case cases[] = {
        {"one frame 48k to 44.1k", 1, 48000, 44100, 1},          // (44100 + 24000) / 48000
        {"one frame 48k to 8k", 1, 48000, 8000, 0},              // (8000 + 24000) / 48000
        {"one second 44.1k to 48k", 44100, 44100, 48000, 48000},
        {"exact half rounds up", 1, 2, 1, 1},                    // 0.5
        {"odd source, below half", 1, 3, 1, 0},                  // (1 + 1) / 3
        {"1.5 rounds up", 3, 4, 2, 2},
        {"no frames", 0, 48000, 44100, 0},
        {"beyond 64 bits", u64_max, 1, 4294967295u, static_cast<u128>(u64_max) * 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison sits inside EXPECT_TRUE, so a failure prints no counts; the trace with
        // the case name tells which row broke.
        EXPECT_TRUE(whole_clip_frame_count(c.frames, c.source, c.target) == c.expected);
    }
}

// Any started output frame counts here: 1 frame from 48 kHz to 1 Hz is 1/48000 of a frame and
// still gives 1, where rounding to nearest would give 0.
TEST(FrameCounts, PlaybackRoundsUp) {
    struct Case {
        const char* name;
        std::uint64_t frames;
        std::uint32_t source;
        std::uint32_t target;
        u128 expected;
    };
    const Case cases[] = {
        {"one second 44.1k to 48k", 44100, 44100, 48000, 48000},
        {"one frame 48k to 44.1k", 1, 48000, 44100, 1},
        {"one frame 48k to 1 Hz", 1, 48000, 1, 1},
        {"two chunks 44.1k to 48k", 8192, 44100, 48000, 8917},  // 8916.46 up
        {"no frames", 0, 44100, 48000, 0},
        {"beyond 64 bits", u64_max, 1, 2, static_cast<u128>(u64_max) * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(playback_frame_count(c.frames, c.source, c.target) == c.expected);
    }
}

TEST(FrameCounts, TailFlushNeedsSaneRatioAndLookAheadInOneChunk) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::uint64_t next_output_frames;
        double ratio;
        bool expected;
    };
    // The accepted maximum is 4096 x 48 + 10 = 196,618. The look-ahead is the reciprocal of the
    // ratio rounded up, plus 258, and may fill 4096 frames exactly. 1e-320 is positive and finite,
    // but its reciprocal overflows to infinity. NaN compares false with everything, so a bare
    // "ratio <= 0" test would let it through.
    const Case cases[] = {
        {"equal rates", 4106, 1.0, true},
        {"44.1k to 48k", 4468, 48000.0 / 44100.0, true},
        {"largest expected output", 196'618, 48.0, true},
        {"expected output too large", 196'619, 48.0, false},
        {"no expected output", 0, 1.0, false},
        {"look-ahead just fits", 11, 1.0 / 3837.5, true},     // 3838 + 258 = 4096
        {"look-ahead too long", 11, 1.0 / 3838.5, false},     // 3839 + 258
        {"1 Hz device from 48 kHz", 10, 1.0 / 48000.0, false},
        {"zero ratio", 10, 0.0, false},
        {"negative ratio", 10, -1.0, false},
        {"infinite ratio", 10, inf, false},
        {"nan ratio", 10, nan, false},
        {"ratio with infinite reciprocal", 10, 1e-320, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(can_flush_tail(c.next_output_frames, c.ratio), c.expected);
    }
}

}  // namespace
}  // namespace resample_core
