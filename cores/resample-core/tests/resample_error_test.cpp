/*
 * Checks the exact display text of each kind of resample error by running a table of error values
 * through to_string.
 */
#include <gtest/gtest.h>

#include "resample_core/resample_error.hpp"

namespace resample_core {
namespace {

TEST(ResampleError, DisplayTexts) {
    // 2^100 does not fit in 64 bits, so a byte count narrowed on its way to the text would print 0
    // instead of the 31 digits expected below.
    const u128 huge = static_cast<u128>(1) << 100;
    struct Case {
        ResampleError error;
        const char* text;
    };
    // 4294967295 is the largest 32-bit rate; formatted as signed it would read -1.
    const Case cases[] = {
        {unsupported_sample_rate(0), "unsupported sample rate: 0"},
        {unsupported_sample_rate(4294967295u), "unsupported sample rate: 4294967295"},
        {unsupported_channel_layout("Only Mono and Stereo target channels are supported"),
         "unsupported channel layout: Only Mono and Stereo target channels are supported"},
        {resample_failed("output frame count overflow"), "resample failed: output frame count overflow"},
        {allocation_failed("left playback channel", 4000),
         "audio allocation failed for left playback channel (4000 bytes requested)"},
        {allocation_failed("prepared playback frames", 0),
         "audio allocation failed for prepared playback frames (0 bytes requested)"},
        {allocation_failed("resampled audio", huge),
         "audio allocation failed for resampled audio (1267650600228229401496703205376 bytes requested)"},
        {{ResampleError::BackendUnavailable{"no converter"}}, "backend unavailable: no converter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The whole string must match, so rewording a message means changing its row too; a
        // mismatch does not stop the remaining rows.
        EXPECT_EQ(to_string(c.error), c.text);
    }
}

}  // namespace
}  // namespace resample_core
