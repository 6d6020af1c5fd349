/*
 * Follows a clip through playback preparation: the check of its rate and channel count, the fold
 * of each frame to a left and right value, and the conversion to the device rate in chunks.
 * Expected samples come from playback_source_frame when the rates agree and from resample_finite
 * run on the folded clip when they differ. Comparisons are exact, since chunking must not change a
 * single sample. The last tests cover a zero device rate, a result that falls short and an
 * allocation that cannot succeed.
 */
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "resample_core/playback_resample.hpp"
#include "resample_core/whole_clip_resample.hpp"
#include "test_signals.hpp"

namespace resample_core {
namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;
using testing::noise;

using testing::make;

// A success yields a fixed placeholder, so a test that expects an error fails with a readable text
// mismatch instead of reading an error that is not there.
std::string playback_error_text(const std::expected<PlaybackChannels, ResampleError>& result) {
    return result.has_value() ? std::string("(no error)") : to_string(result.error());
}

TEST(PlaybackSource, AdmissionCheck) {
    struct Case {
        const char* name;
        AudioBuffer buffer;
        const char* text;  // nullptr: passes
    };
    // Sample data plays no part in admission: empty buffers pass, and so does a stereo buffer with
    // one lone sample. The second row breaks both rules at once, a zero rate and zero channels,
    // and fixes which error is reported.
    const Case cases[] = {
        {"rate 0", make(PcmLayout::stereo(), {0, 0}, 0), "unsupported sample rate: 0"},
        {"rate checked first", make(PcmLayout::multi(0), {}, 0), "unsupported sample rate: 0"},
        {"no channels", make(PcmLayout::multi(0), {}, 44100),
         "unsupported channel layout: playback needs at least one source channel"},
        {"mono", make(PcmLayout::mono(), {}, 44100), nullptr},
        {"stereo", make(PcmLayout::stereo(), {0}, 44100), nullptr},
        {"Multi(1)", make(PcmLayout::multi(1), {0}, 44100), nullptr},
        {"Multi(6)", make(PcmLayout::multi(6), {}, 44100), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_playback_source_channels(c.buffer);
        if (c.text == nullptr) {
            EXPECT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(to_string(checked.error()), c.text);
            // Preparation must refuse the same buffer with the same text, so callers may skip the
            // separate check and still get its message.
            EXPECT_EQ(playback_error_text(prepare_playback_resampled(c.buffer, 48000)), c.text);
        }
    }
}

TEST(PlaybackSource, FoldsEveryLayoutToAStereoPair) {
    struct Case {
        const char* name;
        AudioBuffer buffer;
        std::size_t frame;
        float left;
        float right;
    };
    // Mono is copied to both sides; beyond two channels the even ones average into left and the
    // odd ones into right. Planar channels start at multiples of the whole-frame count, and
    // leftovers are ignored: 5 stereo samples make 2 frames, so frame 1 reads samples 1 and 2 + 1,
    // the values 2 and 4.
    const Case cases[] = {
        {"mono", make(PcmLayout::mono(), {0.1f, 0.2f}, 1), 1, 0.2f, 0.2f},
        {"planar mono", make(PcmLayout::mono(), {0.1f, 0.2f}, 1, true), 1, 0.2f, 0.2f},
        {"Multi(1)", make(PcmLayout::multi(1), {0.1f, 0.2f}, 1), 0, 0.1f, 0.1f},
        {"interleaved stereo", make(PcmLayout::stereo(), {1, 2, 3, 4}, 1), 1, 3, 4},
        {"planar stereo", make(PcmLayout::stereo(), {1, 2, 3, 4, 5}, 1, true), 1, 2, 4},  // L/2 = 2
        {"interleaved Multi(3)", make(PcmLayout::multi(3), {1, 2, 3, 4, 6, 8}, 1), 1, 6, 6},  // (4+8)/2, 6
        {"planar Multi(3)", make(PcmLayout::multi(3), {1, 4, 2, 6, 3, 8, 9}, 1, true), 1, 6, 6},  // L/3 = 2
        {"Multi(6)", make(PcmLayout::multi(6), {1, 2, 3, 4, 5, 6}, 1), 0, 3, 4},  // (1+3+5)/3, (2+4+6)/3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StereoFrame pair = playback_source_frame(c.buffer, c.frame);
        EXPECT_EQ(pair.left, c.left);
        EXPECT_EQ(pair.right, c.right);
    }
}

TEST(PlaybackSourceDeathTest, FrameIndexMustBeInsideTheBuffer) {
    // Three stereo samples make one whole frame. Index 1 is therefore out of range even though a
    // left sample for it exists at position 2.
    const AudioBuffer stereo = make(PcmLayout::stereo(), {1, 2, 3}, 44100);
    EXPECT_DEATH((void)playback_source_frame(stereo, 1), "playback source frame index is past the end of the buffer");
    // With zero channels there are no frames, so even index 0 must stop the program.
    EXPECT_DEATH((void)playback_source_frame(make(PcmLayout::multi(0), {}, 44100), 0),
                 "playback source frame index is past the end of the buffer");
}

// At the device rate the prepared channels are the folded source frames.
TEST(PreparePlayback, DeviceRateKeepsEveryFrame) {
    const std::vector<float> six = noise(6 * 5000, 11);
    struct Case {
        const char* name;
        AudioBuffer buffer;
    };
    // The 5000-frame clips are longer than one 4096-frame chunk. Two rows end in a partial frame
    // that must vanish: 10,001 planar stereo samples give 5000 frames, and 3 x 700 + 2 samples
    // give 700.
    const Case cases[] = {
        {"mono", make(PcmLayout::mono(), noise(5000, 12), 48000)},
        {"planar stereo", make(PcmLayout::stereo(), noise(10001, 13), 48000, true)},
        {"Multi(6)", make(PcmLayout::multi(6), six, 48000)},
        {"Multi(3) with a partial frame", make(PcmLayout::multi(3), noise(3 * 700 + 2, 14), 48000)},
        {"empty", make(PcmLayout::stereo(), {}, 48000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = prepare_playback_resampled(c.buffer, 48000);
        ASSERT_TRUE(prepared.has_value()) << playback_error_text(prepared);
        // One channel stays one: the right is the left.
        const bool mono = c.buffer.channels() == 1;
        ASSERT_EQ(prepared->left.size(), c.buffer.frames());
        ASSERT_EQ(prepared->right.size(), mono ? 0 : c.buffer.frames());
        const std::vector<float>& right = mono ? prepared->left : prepared->right;
        // ASSERT ends the test at the first mismatch, which keeps one wrong offset from printing
        // thousands of failures.
        for (std::size_t i = 0; i < c.buffer.frames(); ++i) {
            const StereoFrame pair = playback_source_frame(c.buffer, i);
            ASSERT_EQ(prepared->left[i], pair.left) << "frame " << i;
            ASSERT_EQ(right[i], pair.right) << "frame " << i;
        }
    }
    // Six channels: left (c0 + c2 + c4) / 3, right (c1 + c3 + c5) / 3.
    const auto prepared = prepare_playback_resampled(make(PcmLayout::multi(6), six, 48000), 48000);
    // The loop above takes its expected values from playback_source_frame, so a wrong fold used on
    // both sides would go unnoticed. Here the averages are written out from the raw samples. Float
    // addition depends on order, so exact equality holds only while the fold adds the channels in
    // ascending order and divides last.
    ASSERT_TRUE(prepared.has_value());
    for (const std::size_t i : {std::size_t{0}, std::size_t{1234}, std::size_t{4999}}) {
        const float* f = six.data() + 6 * i;
        EXPECT_EQ(prepared->left[i], (f[0] + f[2] + f[4]) / 3.0f);
        EXPECT_EQ(prepared->right[i], (f[1] + f[3] + f[5]) / 3.0f);
    }
}

// Converted in chunks of 4096 frames, the prepared channels have exactly
// ceil(frames x device / source) frames and, where both are defined, the same
// samples as converting the folded stereo clip in one pass. Source lengths that
// are whole multiples of the chunk leave the look-ahead to the tail flush.
TEST(PreparePlayback, ConvertedChannelsHaveTheExactDurationAndMatchTheWholeClip) {
    struct Case {
        const char* name;
        PcmLayout layout;
        std::size_t frames;
        std::uint32_t source;
        std::uint32_t device;
        std::size_t expected_frames;
    };
    // The rate pairs reach both ways of computing an output. 44.1k to 48k repeats its positions
    // after 48000 / 300 = 160 frames and uses folded kernels; 44101 and 44100 share no factor, so
    // there are 44,100 positions, above the 2048 limit, and each output interpolates between table
    // rows.
    const Case cases[] = {
        {"one second 44.1k to 48k", PcmLayout::stereo(), 44100, 44100, 48000, 48000},
        {"two whole chunks, tail flush", PcmLayout::stereo(), 8192, 44100, 48000, 8917},  // 8916.46 up
        {"one whole chunk down, tail flush", PcmLayout::mono(), 4096, 48000, 44100, 3764},  // 3763.2 up
        {"one frame 48k to 44.1k", PcmLayout::mono(), 1, 48000, 44100, 1},
        {"six channels 48k to 22.05k", PcmLayout::multi(6), 9000, 48000, 22050, 4135},  // 4134.375 up
        {"8k to 96k", PcmLayout::mono(), 5000, 8000, 96000, 60000},
        {"odd rates", PcmLayout::stereo(), 7000, 44101, 44100, 7000},  // 6999.84 up
        {"no frames", PcmLayout::stereo(), 0, 44100, 48000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioBuffer buffer = make(c.layout, noise(c.frames * c.layout.channel_count(), 21), c.source);
        const auto prepared = prepare_playback_resampled(buffer, c.device);
        ASSERT_TRUE(prepared.has_value()) << playback_error_text(prepared);
        const bool mono = c.layout.channel_count() == 1;
        ASSERT_EQ(prepared->left.size(), c.expected_frames);
        ASSERT_EQ(prepared->right.size(), mono ? 0 : c.expected_frames);
        const std::vector<float>& right = mono ? prepared->left : prepared->right;

        // The reference is folded to stereo first because resample_finite refuses more than two
        // channels. A mono source becomes two equal channels, which lets one comparison serve
        // every layout.
        AudioBuffer folded = make(PcmLayout::stereo(), {}, c.source);
        for (std::size_t i = 0; i < c.frames; ++i) {
            const StereoFrame pair = playback_source_frame(buffer, i);
            folded.samples.push_back(pair.left);
            folded.samples.push_back(pair.right);
        }
        const auto whole = resample_finite(folded, c.device);
        ASSERT_TRUE(whole.has_value());
        // Playback rounds its length up while the whole clip rounds to nearest, so playback may
        // have one frame more: 8916.46 gives 8917 against 8916. The extra frame has no counterpart
        // and is not compared.
        const std::size_t common = std::min(c.expected_frames, whole->samples.size() / 2);
        ASSERT_GE(common + 1, c.expected_frames);
        for (std::size_t i = 0; i < common; ++i) {
            ASSERT_EQ(prepared->left[i], whole->samples[2 * i]) << "frame " << i;
            ASSERT_EQ(right[i], whole->samples[2 * i + 1]) << "frame " << i;
        }
    }
}

// A device rate of 0 is taken as 1 Hz: one second of a constant gives one frame,
// the filter's value at the first sample.
TEST(PreparePlayback, ZeroDeviceRateMeansOneHertz) {
    // The single output lies at input position 0 and its window ends at sample 128, well inside
    // the clip, so no tail flush is needed here.
    const AudioBuffer buffer = make(PcmLayout::mono(), std::vector<float>(48000, 0.5f), 48000);
    const auto prepared = prepare_playback_resampled(buffer, 0);
    ASSERT_TRUE(prepared.has_value()) << playback_error_text(prepared);
    ASSERT_EQ(prepared->left.size(), 1u);
    const auto one_hertz = prepare_playback_resampled(buffer, 1);
    ASSERT_TRUE(one_hertz.has_value());
    EXPECT_EQ(prepared->left, one_hertz->left);
    EXPECT_TRUE(prepared->right.empty()) << "one channel stays one";
}

// Without a tail flush (its look-ahead, 48,000 + 258 frames, exceeds a chunk)
// the last frame of 293 whole chunks from 48 kHz to 1 Hz lies 128 samples
// short of its window: the result falls one frame short and is an error.
TEST(PreparePlayback, MissingFramesAreAnError) {
    // 293 x 4096 = 1,200,128 frames last a little over 25 seconds, which rounds up to 26 outputs.
    // Output 25 lies at 25 x 48,000 = 1,200,000 and needs input up to index 1,200,128, but the
    // last index fed is 1,200,127. Silence will do as input, since only the number of frames
    // matters.
    const AudioBuffer buffer = make(PcmLayout::mono(), std::vector<float>(293 * 4096, 0.0f), 48000);
    EXPECT_EQ(playback_error_text(prepare_playback_resampled(buffer, 1)),
              "resample failed: resampler produced 25 of 26 required frames");
}

// 100,000 frames from 1 Hz to 4,294,967,295 Hz would need 1.7 PB per channel.
TEST(PreparePlayback, UnallocatableChannelIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's operator new aborts on failure instead of throwing std::bad_alloc";
#endif
    // The size is 100,000 x 4,294,967,295 frames x 4 bytes. The exact figure in the message also
    // shows that the product was not cut to 32 bits.
    const AudioBuffer buffer = make(PcmLayout::mono(), std::vector<float>(100000, 0.0f), 1);
    EXPECT_EQ(playback_error_text(prepare_playback_resampled(buffer, 4294967295u)),
              "audio allocation failed for left playback channel (1717986918000000 bytes requested)");
}

}  // namespace
}  // namespace resample_core
