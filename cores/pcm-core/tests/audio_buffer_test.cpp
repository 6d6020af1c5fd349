/*
 * Tests the PCM check, the layout conversions and the device channel pick on buffers small enough
 * to work out by hand. Several inputs have shapes that check_pcm refuses, such as zero channels or
 * a cut-off last frame, because the conversions accept them and their results are fixed here.
 * Floats are compared for equality, so the inputs are chosen to give exact means, apart from one
 * case that relies on rounding.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pcm_core/audio_buffer.hpp"

namespace pcm_core {
namespace {

// Nothing is validated here, which lets the tests build broken shapes. Unless told otherwise the
// buffer is interleaved at 44100.
AudioBuffer make(PcmLayout layout, std::vector<float> samples, bool planar = false, std::uint32_t rate = 44100) {
    return AudioBuffer{layout, std::move(samples), rate, planar};
}

TEST(CheckPcm, ShapeAndContentTable) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        AudioBuffer buffer;
        std::optional<PcmError> expected;
    };
    // The "shape before content" row has both faults, three stereo samples and an infinity, and so
    // fixes which error wins. Multi with two channels is refused for its kind, although its frame
    // is complete.
    const Case cases[] = {
        {"empty mono passes", make(PcmLayout::mono(), {}), std::nullopt},
        {"rate 0 fails even when empty", make(PcmLayout::mono(), {}, false, 0), PcmError::InvalidFormat},
        {"mono with 3 samples passes", make(PcmLayout::mono(), {0, 0, 0}), std::nullopt},
        {"stereo with 3 samples fails", make(PcmLayout::stereo(), {0, 0, 0}), PcmError::InvalidFormat},
        {"multi with two channels fails", make(PcmLayout::multi(2), {0, 0}), PcmError::InvalidFormat},
        {"stereo with infinity", make(PcmLayout::stereo(), {0, inf}), PcmError::NonfiniteSample},
        {"shape before content", make(PcmLayout::stereo(), {inf, 0, 0}), PcmError::InvalidFormat},
        {"nan in planar mono", make(PcmLayout::mono(), {nan}, true), PcmError::NonfiniteSample},
        {"negative infinity", make(PcmLayout::mono(), {-inf}), PcmError::NonfiniteSample},
        {"large finite passes", make(PcmLayout::mono(), {std::numeric_limits<float>::max(), -3.0f}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.buffer.check_pcm();
        if (c.expected) {
            // Must be an ASSERT: reading error() from a result that holds a value is undefined.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
    EXPECT_EQ(to_string(PcmError::InvalidFormat), "PCM needs a sample rate and complete mono or stereo frames");
    EXPECT_EQ(to_string(PcmError::NonfiniteSample), "PCM contains a nonfinite sample");
}

TEST(Downmix, AveragesChannelsAndDropsIncompleteFrame) {
    // Frames (1, 3) and (2, 4) average to 2 and 3; the 5 is half a frame and is dropped.
    const AudioBuffer interleaved = make(PcmLayout::stereo(), {1, 3, 2, 4, 5}, false, 22050);
    const AudioBuffer mono = interleaved.downmix_to_mono();
    EXPECT_EQ(mono.layout, PcmLayout::mono());
    EXPECT_EQ(mono.samples, (std::vector<float>{2, 3}));
    EXPECT_EQ(mono.sample_rate, 22050u);
    EXPECT_FALSE(mono.planar);

    // The same two frames in planar order: left is 1, 2 and right is 3, 4.
    const AudioBuffer planar = make(PcmLayout::stereo(), {1, 2, 3, 4}, true);
    EXPECT_EQ(planar.downmix_to_mono().samples, (std::vector<float>{2, 3}));

    // Seven samples on 3 channels make two frames, 18 / 3 = 6 and 3 / 3 = 1, with the 7 left over.
    const AudioBuffer multi = make(PcmLayout::multi(3), {3, 6, 9, 1, 1, 1, 7});
    EXPECT_EQ(multi.downmix_to_mono().samples, (std::vector<float>{6, 1}));

    // Zero channels must return before the division by the channel count; two samples on four
    // channels are less than one frame.
    EXPECT_TRUE(make(PcmLayout::multi(0), {1, 2}).downmix_to_mono().samples.empty());
    EXPECT_TRUE(make(PcmLayout::multi(4), {1, 2}).downmix_to_mono().samples.empty());
}

TEST(Downmix, MonoIsCopiedWithItsPlanarFlag) {
    const AudioBuffer mono = make(PcmLayout::mono(), {0.25f, -0.5f}, true);
    const AudioBuffer out = mono.downmix_to_mono();
    EXPECT_TRUE(out.planar);
    EXPECT_EQ(out.samples, mono.samples);
}

TEST(Downmix, SumsSequentiallyInFloat) {
    // 1e8 + 1 - 1e8 in float: sequential sum gives 0, a wider sum would give 1.
    const AudioBuffer multi = make(PcmLayout::multi(3), {1e8f, 1.0f, -1e8f});
    // Floats near 1e8 are 8 apart, so the 1 is lost in the first addition.
    EXPECT_EQ(multi.downmix_to_mono().samples[0], 0.0f);
}

TEST(ToStereo, FoldsEachLayout) {
    const AudioBuffer mono = make(PcmLayout::mono(), {0.5f, -0.25f, 1.0f});
    EXPECT_EQ(mono.to_stereo().samples, (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f, 1.0f, 1.0f}));

    // Channels 0 and 2 give left (1 + 3) / 2 = 2, and channel 1 alone gives right 5.
    const AudioBuffer three = make(PcmLayout::multi(3), {1.0f, 5.0f, 3.0f});
    const AudioBuffer folded = three.to_stereo();
    EXPECT_EQ(folded.layout, PcmLayout::stereo());
    EXPECT_EQ(folded.samples, (std::vector<float>{2.0f, 5.0f}));

    // Multi with one channel is not treated as Mono: it takes the folding path, where no channel
    // feeds the right side, so that side stays 0 instead of repeating the left.
    EXPECT_EQ(make(PcmLayout::multi(1), {0.75f, 0.5f}).to_stereo().samples,
              (std::vector<float>{0.75f, 0.0f, 0.5f, 0.0f}));
    EXPECT_TRUE(make(PcmLayout::multi(0), {1.0f}).to_stereo().samples.empty());

    // Planar Multi(4): channels 0 and 2 left, 1 and 3 right.
    const AudioBuffer planar4 = make(PcmLayout::multi(4), {1, 2, 10, 20, 3, 4, 30, 40}, true);
    // Two frames per channel: frame 0 gives (1 + 3) / 2 = 2 and (10 + 30) / 2 = 20, frame 1 gives
    // 3 and 30.
    EXPECT_EQ(planar4.to_stereo().samples, (std::vector<float>{2, 20, 3, 30}));
}

TEST(ToStereo, StereoIsCopiedPlanarKept) {
    // Stereo input is not reordered, so a caller that needs interleaved samples has to convert as
    // well.
    const AudioBuffer planar = make(PcmLayout::stereo(), {1, 2, 3, 4}, true);
    const AudioBuffer out = planar.to_stereo();
    EXPECT_TRUE(out.planar);
    EXPECT_EQ(out.samples, planar.samples);
}

TEST(ToInterleaved, ReordersAndZeroesTrailingPartialFrame) {
    // The stride is 5 / 2 = 2 frames, which puts the right channel at index 2. The 99 belongs to
    // no whole frame, and its place in the result holds 0.
    const AudioBuffer planar = make(PcmLayout::stereo(), {10, 11, 20, 21, 99}, true);
    const AudioBuffer out = planar.to_interleaved();
    EXPECT_FALSE(out.planar);
    EXPECT_EQ(out.layout, PcmLayout::stereo());
    EXPECT_EQ(out.samples, (std::vector<float>{10, 20, 11, 21, 0}));

    // With zero channels there are no frames to copy, so the zero-filled result keeps its length
    // of 3.
    const AudioBuffer multi0 = make(PcmLayout::multi(0), {1, 2, 3}, true);
    EXPECT_EQ(multi0.to_interleaved().samples, (std::vector<float>{0, 0, 0}));

    // The channels are (1, 2), (3, 4) and (5, 6), so frame 0 reads 1, 3, 5.
    const AudioBuffer planar3 = make(PcmLayout::multi(3), {1, 2, 3, 4, 5, 6}, true);
    EXPECT_EQ(planar3.to_interleaved().samples, (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

TEST(ToInterleaved, IntoInterleavedMovesWithoutCopy) {
    AudioBuffer interleaved = make(PcmLayout::stereo(), {1, 2, 3, 4});
    const float* data = interleaved.samples.data();
    const AudioBuffer moved = std::move(interleaved).into_interleaved();
    // The same address shows that the vector was handed over, not copied.
    EXPECT_EQ(moved.samples.data(), data);

    AudioBuffer planar = make(PcmLayout::stereo(), {1, 2, 3, 4}, true);
    const AudioBuffer converted = std::move(planar).into_interleaved();
    EXPECT_EQ(converted.samples, (std::vector<float>{1, 3, 2, 4}));
    EXPECT_FALSE(converted.planar);
}

TEST(DeviceChannelSample, PicksMixesAndClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::size_t channel, device_channels;
        float left, right, expected;
    };
    // In the infinite mix, (infinity + 0) * 0.5 is still infinite and must give 0, not the clamp's
    // 1. No expected value is NaN, so plain equality works for each row.
    const Case cases[] = {
        {"mono device mixes", 0, 1, 1.0f, 0.5f, 0.75f},
        {"zero-channel device mixes", 0, 0, 0.5f, 0.5f, 0.5f},
        {"left", 0, 2, 0.25f, -0.5f, 0.25f},
        {"right", 1, 2, 0.25f, -0.5f, -0.5f},
        {"third channel of four is silent", 2, 4, 1.0f, 1.0f, 0.0f},
        {"nan becomes zero", 0, 2, nan, 0.0f, 0.0f},
        {"clamped high", 1, 2, 0.0f, 3.0f, 1.0f},
        {"clamped low", 0, 2, -7.0f, 0.0f, -1.0f},
        {"infinite mix becomes zero", 0, 1, std::numeric_limits<float>::infinity(), 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_channel_sample(c.channel, c.device_channels, c.left, c.right), c.expected);
    }
}

}  // namespace
}  // namespace pcm_core
