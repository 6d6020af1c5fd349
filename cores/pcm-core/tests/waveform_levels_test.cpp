/*
 * Checks the peak and RMS levels that WaveformLevels gathers per bin from interleaved float
 * frames. Each case gives the constructor a total frame count, a wanted bin count and a channel
 * count, pushes samples or silence, then calls finish() on the moved object, so nothing is pushed
 * after it. Some cases compare with levels worked out by hand; others feed two objects the same
 * signal in different ways and want identical vectors. Equality is exact wherever both sides can
 * be the same float.
 */
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_core/waveform_levels.hpp"

namespace pcm_core {
namespace {

TEST(WaveformLevels, BinCountFollowsFrames) {
    {
        // No frames still give one bin of level 0, not an empty list and not 1,400 bins.
        WaveformLevels levels(0, 1400, 1);
        const WaveformSummary s = std::move(levels).finish();
        EXPECT_EQ(s.peaks, std::vector<float>{0.0f});
        EXPECT_EQ(s.rms, std::vector<float>{0.0f});
    }
    {
        // With fewer frames than wanted bins, the bin count drops to the frame count.
        WaveformLevels levels(10, 1400, 1);
        std::vector<float> ramp(10);
        for (int i = 0; i < 10; ++i) ramp[i] = static_cast<float>(i) / 10.0f;
        levels.push_interleaved(ramp);
        const WaveformSummary s = std::move(levels).finish();
        ASSERT_EQ(s.peaks.size(), 10u);
        EXPECT_EQ(s.peaks, ramp);  // one frame per bin
    }
}

TEST(WaveformLevels, BinsCoverCeilingBoundaries) {
    // total 10, 3 bins: frames 0..4, 4..7, 7..10. Mark each frame with its
    // index so the peak of a bin is its last frame.
    WaveformLevels levels(10, 3, 1);
    std::vector<float> frames(10);
    // Each value is the frame index plus one, so a bin's peak times 16 is its exclusive end: bin 1
    // starts at ceil(10 / 3) = 4 and ends at ceil(20 / 3) = 7. Sixteenths are exact in binary,
    // which permits exact comparison.
    for (int i = 0; i < 10; ++i) frames[i] = static_cast<float>(i + 1) / 16.0f;
    levels.push_interleaved(frames);
    const WaveformSummary s = std::move(levels).finish();
    EXPECT_EQ(s.peaks, (std::vector<float>{4 / 16.0f, 7 / 16.0f, 10 / 16.0f}));
}

TEST(WaveformLevels, PoolsChannelsAndSkipsNonFinite) {
    {
        WaveformLevels levels(1, 1, 2);
        levels.push_interleaved(std::vector<float>{0.5f, -1.0f});
        const WaveformSummary s = std::move(levels).finish();
        EXPECT_EQ(s.peaks[0], 1.0f);
        // The mean runs over samples, not frames: (0.25 + 1) / 2 for this single stereo frame.
        EXPECT_EQ(s.rms[0], static_cast<float>(std::sqrt(1.25 / 2.0)));
    }
    {
        WaveformLevels levels(2, 1, 1);
        // The NaN is left out of the divisor too; counting it would give sqrt(0.25 / 2), about
        // 0.354, instead of 0.5.
        levels.push_interleaved(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.5f});
        const WaveformSummary s = std::move(levels).finish();
        EXPECT_EQ(s.peaks[0], 0.5f);
        EXPECT_EQ(s.rms[0], 0.5f);
    }
    {
        WaveformLevels levels(1, 1, 1);
        // A bin with no finite sample reads 0 rather than the result of dividing by a count of
        // zero.
        levels.push_interleaved(std::vector<float>{std::numeric_limits<float>::infinity()});
        const WaveformSummary s = std::move(levels).finish();
        EXPECT_EQ(s.peaks[0], 0.0f);
        EXPECT_EQ(s.rms[0], 0.0f);
    }
}

TEST(WaveformLevels, ExtraFramesGoToLastBin) {
    WaveformLevels levels(10, 5, 1);
    std::vector<float> frames(12, 0.1f);
    frames[10] = 0.9f;
    frames[11] = -0.8f;
    levels.push_interleaved(frames);
    const WaveformSummary s = std::move(levels).finish();
    ASSERT_EQ(s.peaks.size(), 5u);
    EXPECT_EQ(s.peaks[4], 0.9f);
    EXPECT_EQ(s.peaks[3], 0.1f);
    // Last bin: frames 8..12, two of 0.1 and the extra two.
    const double expected = std::sqrt((2 * 0.1f * 0.1f + 0.9f * 0.9f + 0.8f * 0.8f) / 4.0);
    // Compared with a tolerance because the expected sum is rounded in float before the division.
    EXPECT_FLOAT_EQ(s.rms[4], static_cast<float>(expected));
}

TEST(WaveformLevels, SplitPushesEqualOnePush) {
    std::vector<float> stereo(20);
    for (int i = 0; i < 20; ++i) stereo[i] = std::sin(static_cast<float>(i) * 0.7f);
    WaveformLevels whole(10, 3, 2);
    whole.push_interleaved(stereo);
    WaveformLevels parts(10, 3, 2);
    // Ten stereo samples are five frames, so the cut falls inside bin 1 (frames 4..7), whose
    // partial sum and peak must survive between pushes.
    parts.push_interleaved(std::span<const float>(stereo).first(10));
    parts.push_interleaved(std::span<const float>());
    parts.push_interleaved(std::span<const float>(stereo).subspan(10));
    const WaveformSummary a = std::move(whole).finish();
    const WaveformSummary b = std::move(parts).finish();
    EXPECT_EQ(a.peaks, b.peaks);
    EXPECT_EQ(a.rms, b.rms);
}

// Silence pushed without samples gives the levels that pushing as many
// zero frames gives (peaks and RMS alike), between sounding pushes, across
// bin edges and past the declared total.
TEST(WaveformLevels, PushedSilenceEqualsPushedZeros) {
    struct Case {
        std::uint64_t total;
        std::size_t bins;
        std::size_t channels;
        std::vector<std::pair<bool, std::size_t>> pushes;  // (silence, frames)
    };
    const std::vector<Case> cases = {
        {10, 1400, 1, {{true, 3}, {false, 4}, {true, 3}}},
        {1000, 7, 2, {{false, 1}, {true, 500}, {false, 142}, {true, 357}}},
        {1000, 7, 1, {{true, 1000}}},
        {999, 1400, 2, {{true, 0}, {false, 2}, {true, 990}, {false, 7}}},
        {100, 3, 3, {{false, 10}, {true, 95}, {false, 5}, {true, 20}}},  // past the total
        {5, 2, 1, {{true, 2}, {true, 1}, {false, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << " frames, " << c.bins << " bins, " << c.channels << " channels");
        WaveformLevels skipped(c.total, c.bins, c.channels);
        WaveformLevels pushed(c.total, c.bins, c.channels);
        float level = 0.1f;
        for (const auto& [silence, frames] : c.pushes) {
            std::vector<float> samples(frames * c.channels, 0.0f);
            if (!silence) {
                for (float& x : samples) {
                    // Alternating sign and growing by 7% makes every sample's magnitude distinct,
                    // so a frame put in the wrong bin shows.
                    level = -level * 1.07f;
                    x = level;
                }
            }
            if (silence) {
                skipped.push_silence(frames);
            } else {
                skipped.push_interleaved(samples);
            }
            pushed.push_interleaved(samples);
        }
        const WaveformSummary a = std::move(skipped).finish();
        const WaveformSummary b = std::move(pushed).finish();
        EXPECT_EQ(a.peaks, b.peaks);
        EXPECT_EQ(a.rms, b.rms);
    }
}

// Three samples in two channels leave half a frame, which must end the process with this message.
TEST(WaveformLevelsDeathTest, IncompleteFrameStops) {
    WaveformLevels levels(4, 2, 2);
    EXPECT_DEATH(levels.push_interleaved(std::vector<float>{0.1f, 0.2f, 0.3f}), "incomplete channel frame");
}

}  // namespace
}  // namespace pcm_core
