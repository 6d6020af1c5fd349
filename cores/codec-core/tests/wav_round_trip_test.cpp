// Files from the WAV writer read back through the decoder.
#include <cmath>

#include <gtest/gtest.h>

#include "codec_core/audio_decode.hpp"
#include "codec_core/wav_writer.hpp"

namespace codec_core {
namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;

// Each channel gets its own base frequency, 300 Hz and then 500 Hz, so swapped channels cannot
// pass the comparison. The peak of 0.8 stays clear of full scale, which keeps integer clamping out
// of the measured error.
AudioBuffer chirp(PcmLayout layout, std::uint32_t rate, std::size_t frames) {
    const std::size_t channels = layout.channel_count();
    AudioBuffer buffer{layout, std::vector<float>(frames * channels), rate, false};
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < channels; ++k) {
            // Time restarts from the frame index each time, so no rounding error builds up. The
            // phase factor t x (1 + t) makes the pitch rise: at 0.1 s it is 1.2 times the base.
            const double t = static_cast<double>(f) / rate;
            buffer.samples[f * channels + k] =
                static_cast<float>(0.8 * std::sin(2 * M_PI * (300.0 + 200.0 * k) * t * (1.0 + t)));
        }
    }
    return buffer;
}

TEST(WavRoundTrip, EveryFormatRateAndLayout) {
    struct Case {
        const char* name;
        WavSampleFormat format;
        float tolerance;  // one quantisation step, half of it without dither
    };
    // Float32 must come back exactly. The integer formats may be off by half a step, since no
    // dither seed is passed below.
    const Case formats[] = {
        {"float32", WavSampleFormat::Float32, 0.0f},
        {"int24", WavSampleFormat::Int24, 0.5f / 8388608.0f},
        {"int16", WavSampleFormat::Int16, 0.5f / 32768.0f},
    };
    for (const std::uint32_t rate : {8000u, 192000u}) {
        for (const PcmLayout layout : {PcmLayout::mono(), PcmLayout::stereo()}) {
            // At 8000 Hz this gives 803 frames. The odd count makes the mono Int24 payload 803 x 3
            // = 2409 bytes, an odd length.
            const AudioBuffer original = chirp(layout, rate, rate / 10 + 3);
            for (const Case& c : formats) {
                SCOPED_TRACE(testing::Message() << c.name << " at " << rate << " Hz, " << layout.channel_count()
                                                << " channel(s)");
                std::vector<std::uint8_t> bytes;
                ASSERT_TRUE(write_wav_asset(memory_sink(bytes), original, c.format, std::nullopt).has_value());
                const auto decoded = decode_audio_bytes(bytes, AudioDecodeLimits::UNLIMITED);
                ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
                EXPECT_EQ(decoded->layout, layout);
                EXPECT_EQ(decoded->sample_rate, rate);
                EXPECT_FALSE(decoded->planar);
                // Must stay an ASSERT: the loop below indexes both vectors by the original's size.
                ASSERT_EQ(decoded->samples.size(), original.samples.size());
                // Tracking the largest deviation gives one check per case instead of one for each
                // sample.
                float worst = 0.0f;
                for (std::size_t i = 0; i < original.samples.size(); ++i) {
                    worst = std::max(worst, std::fabs(decoded->samples[i] - original.samples[i]));
                }
                EXPECT_LE(worst, c.tolerance);
            }
        }
    }
}

TEST(WavRoundTrip, EmptyFloatFileDecodesEmpty) {
    std::vector<std::uint8_t> bytes;
    const AudioBuffer empty{PcmLayout::mono(), {}, 44100, false};
    ASSERT_TRUE(write_wav_asset(memory_sink(bytes), empty, WavSampleFormat::Float32, std::nullopt).has_value());
    // With no samples the file is just the 68-byte extensible header, and the decoder must still
    // report layout and rate from it.
    ASSERT_EQ(bytes.size(), 68u);
    const auto decoded = decode_audio_bytes(bytes, AudioDecodeLimits::UNLIMITED);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    EXPECT_EQ(decoded->layout, PcmLayout::mono());
    EXPECT_EQ(decoded->sample_rate, 44100u);
    EXPECT_TRUE(decoded->samples.empty());
}

}  // namespace
}  // namespace codec_core
