/*
 * Checks how audio is brought to the form a model takes, mono at a given rate, and how the errors
 * of transcription read as text. Each preparation test builds a small buffer, passes it with a
 * target rate to prepare_model_audio and looks at the samples, rate and layout that come back. A
 * resampling failure has to keep its own text when it is wrapped as a transcription error.
 */
#include <gtest/gtest.h>

#include "pitch_core/model_audio.hpp"
#include "pitch_core/transcription_error.hpp"

namespace pitch_core {
namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;

TEST(TranscriptionErrorTest, DisplayTexts) {
    EXPECT_EQ(to_string(transcription_cancelled()), "operation cancelled");
    EXPECT_EQ(to_string(backend_unavailable("x")), "backend unavailable: x");
    EXPECT_EQ(to_string(analysis_failed("y")), "analysis failed: y");
    const auto resample = resample_core::resample_failed("z");
    EXPECT_EQ(to_string(transcription_resample(resample)), resample_core::to_string(resample));
}

TEST(PrepareModelAudioTest, MonoAtTargetRateIsCopied) {
    const AudioBuffer mono{PcmLayout::mono(), {0.1F, -0.2F, 0.3F}, 22050, false};
    auto out = prepare_model_audio(mono, 22050);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->samples, mono.samples);
    EXPECT_EQ(out->sample_rate, 22050U);
    EXPECT_EQ(out->layout, PcmLayout::mono());
}

TEST(PrepareModelAudioTest, StereoAtTargetRateIsOnlyDownmixed) {
    const AudioBuffer stereo{PcmLayout::stereo(), {1.0F, 0.0F, 0.5F, -0.5F}, 16000, false};
    auto out = prepare_model_audio(stereo, 16000);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->layout, PcmLayout::mono());
    // Each output sample is the mean of a left and right pair: (1.0 + 0.0) / 2 = 0.5 and (0.5 -
    // 0.5) / 2 = 0.
    EXPECT_EQ(out->samples, (std::vector<float>{0.5F, 0.0F}));
    EXPECT_EQ(stereo.samples.size(), 4U);
}

TEST(PrepareModelAudioTest, EmptyBufferAtOtherRateComesBackEmptyAtTarget) {
    const AudioBuffer empty{PcmLayout::mono(), {}, 44100, false};
    auto out = prepare_model_audio(empty, 22050);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->samples.empty());
    EXPECT_EQ(out->sample_rate, 22050U);
}

TEST(PrepareModelAudioTest, ResamplesToTargetRate) {
    AudioBuffer tone{PcmLayout::mono(), std::vector<float>(44100, 0.25F), 44100, false};
    auto out = prepare_model_audio(tone, 22050);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->sample_rate, 22050U);
    // One second stays one second, so 44,100 samples become about 22,050; two samples of
    // difference are allowed for the resampler's edges.
    EXPECT_NEAR(static_cast<double>(out->samples.size()), 22050.0, 2.0);
}

TEST(PrepareModelAudioTest, ZeroRateIsAResampleError) {
    const AudioBuffer bad{PcmLayout::mono(), {0.0F}, 0, false};
    auto out = prepare_model_audio(bad, 22050);
    ASSERT_FALSE(out);
    // Checks the kind of the error before its text, so a failure of another kind with the same
    // words would not pass.
    ASSERT_TRUE(out.error().is<TranscriptionError::Resample>());
    EXPECT_EQ(to_string(out.error()), "unsupported sample rate: 0");
}

}  // namespace
}  // namespace pitch_core
