#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "resample_core/whole_clip_resample.hpp"
#include "test_signals.hpp"

namespace resample_core {
namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;
using testing::decibels;
using testing::fit_tone;
using testing::ToneFit;
using testing::noise;
using testing::rms;
using testing::sine;

using testing::make;

void expect_same(const AudioBuffer& actual, const AudioBuffer& expected) {
    EXPECT_EQ(actual.layout, expected.layout);
    EXPECT_EQ(actual.samples, expected.samples);
    EXPECT_EQ(actual.sample_rate, expected.sample_rate);
    EXPECT_EQ(actual.planar, expected.planar);
}

std::string error_text(const std::expected<AudioBuffer, ResampleError>& result) {
    return result.has_value() ? std::string("(no error)") : to_string(result.error());
}

// Interleaved stereo from two channels.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

TEST(ResampleFinite, RejectsZeroRatesAndUnsupportedChannelCounts) {
    struct Case {
        const char* name;
        AudioBuffer buffer;
        std::uint32_t target;
        const char* text;
    };
    const Case cases[] = {
        {"source rate 0", make(PcmLayout::mono(), {0.1f}, 0), 44100, "unsupported sample rate: 0"},
        {"target rate 0", make(PcmLayout::mono(), {0.1f}, 44100), 0, "unsupported sample rate: 0"},
        {"both rates 0", make(PcmLayout::mono(), {}, 0), 0, "unsupported sample rate: 0"},
        {"three channels", make(PcmLayout::multi(3), {1, 2, 3}, 48000), 44100,
         "unsupported channel layout: the sample-rate converter only supports mono and stereo, not 3 channels"},
        {"no channels", make(PcmLayout::multi(0), {}, 48000), 44100,
         "unsupported channel layout: the sample-rate converter only supports mono and stereo, not 0 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(resample_finite(c.buffer, c.target)), c.text);
    }
}

TEST(ResampleFinite, EqualRatesReturnTheBufferUnchanged) {
    const AudioBuffer buffers[] = {
        make(PcmLayout::stereo(), {1, 2, 3, 4, 5}, 44100, true),
        make(PcmLayout::multi(3), {1, 2, 3, 4}, 22050),
        make(PcmLayout::mono(), {}, 8000, true),
    };
    for (const AudioBuffer& buffer : buffers) {
        SCOPED_TRACE(buffer.channels());
        const auto result = resample_finite(buffer, buffer.sample_rate);
        ASSERT_TRUE(result.has_value());
        expect_same(*result, buffer);
        const auto through_target = resample_buffer({std::nullopt, buffer.sample_rate, false}, buffer);
        ASSERT_TRUE(through_target.has_value());
        expect_same(*through_target, buffer);
    }
}

TEST(ResampleFinite, OutputLengthIsTheRoundedDuration) {
    struct Case {
        const char* name;
        AudioBuffer buffer;
        std::uint32_t target;
        std::size_t frames;
    };
    const Case cases[] = {
        {"one frame 48k to 44.1k", make(PcmLayout::mono(), {0.5f}, 48000), 44100, 1},
        {"one frame 48k to 8k", make(PcmLayout::mono(), {0.5f}, 48000), 8000, 0},
        {"empty", make(PcmLayout::stereo(), {}, 48000, true), 44100, 0},
        {"one second 44.1k to 48k", make(PcmLayout::stereo(), std::vector<float>(88200, 0.25f), 44100), 48000,
         48000},
        {"incomplete frame ignored", make(PcmLayout::stereo(), std::vector<float>(8821, 0.25f), 44100), 22050, 2205},
        {"1 Hz to 4 Hz", make(PcmLayout::mono(), {1, 2, 3}, 1), 4, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = resample_finite(c.buffer, c.target);
        ASSERT_TRUE(result.has_value()) << error_text(result);
        EXPECT_EQ(result->layout, c.buffer.layout);
        EXPECT_EQ(result->sample_rate, c.target);
        EXPECT_FALSE(result->planar);
        EXPECT_EQ(result->samples.size(), c.frames * c.buffer.channels());
    }
}

// Planar input, Multi(1) and Multi(2) give the same samples as the interleaved
// Mono and Stereo forms of the same signal; the layout is kept.
TEST(ResampleFinite, StorageOrderAndEquivalentLayoutsGiveTheSameSamples) {
    const std::vector<float> left = noise(3000, 1);
    const std::vector<float> right = noise(3000, 2);
    std::vector<float> planar = left;
    planar.insert(planar.end(), right.begin(), right.end());
    const auto stereo = resample_finite(make(PcmLayout::stereo(), interleave(left, right), 48000), 44100);
    const auto mono = resample_finite(make(PcmLayout::mono(), left, 48000), 44100);
    ASSERT_TRUE(stereo.has_value());
    ASSERT_TRUE(mono.has_value());
    ASSERT_EQ(stereo->samples.size(), 2u * 2756);  // 3000 x 0.91875 = 2756.25
    std::vector<float> stereo_left;
    for (std::size_t i = 0; i < stereo->samples.size(); i += 2) {
        stereo_left.push_back(stereo->samples[i]);
    }
    EXPECT_EQ(stereo_left, mono->samples);

    struct Case {
        const char* name;
        AudioBuffer buffer;
        const AudioBuffer& expected;
    };
    const Case cases[] = {
        {"planar stereo", make(PcmLayout::stereo(), planar, 48000, true), *stereo},
        {"interleaved Multi(2)", make(PcmLayout::multi(2), interleave(left, right), 48000), *stereo},
        {"planar Multi(2)", make(PcmLayout::multi(2), planar, 48000, true), *stereo},
        {"Multi(1)", make(PcmLayout::multi(1), left, 48000), *mono},
        {"planar mono", make(PcmLayout::mono(), left, 48000, true), *mono},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = resample_finite(c.buffer, 44100);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->layout, c.buffer.layout);
        EXPECT_FALSE(result->planar);
        EXPECT_EQ(result->samples, c.expected.samples);
    }
}

// Long clips are converted in ranges of output frames side by side: the
// same bits as the streamed conversion, at the clip's edges (zeros before
// and after) and at every range boundary, for the folded kernels (44.1 to
// 22.05 kHz, 48 to 44.1 kHz) and the interpolated rows (a rate pair whose
// positions do not repeat soon), in every storage order.
TEST(ResampleFinite, RangesSideBySideGiveTheStreamedSamples) {
    const std::vector<float> left = noise(300000, 3);
    const std::vector<float> right = noise(300000, 4);
    std::vector<float> planar = left;
    planar.insert(planar.end(), right.begin(), right.end());
    struct Case {
        const char* name;
        AudioBuffer buffer;
        std::uint32_t target;
    };
    const Case cases[] = {
        {"mono 44,100 to 22,050 Hz", make(PcmLayout::mono(), left, 44100), 22050},
        {"interleaved stereo 48,000 to 44,100 Hz", make(PcmLayout::stereo(), interleave(left, right), 48000), 44100},
        {"planar stereo 44,100 to 22,050 Hz", make(PcmLayout::stereo(), planar, 44100, true), 22050},
        {"mono 44,100 to 30,011 Hz (interpolated)", make(PcmLayout::mono(), left, 44100), 30011},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto streamed = resample_finite(c.buffer, c.target);
        const auto ranged = resample_finite(c.buffer, c.target, 4);
        ASSERT_TRUE(streamed.has_value()) << error_text(streamed);
        ASSERT_TRUE(ranged.has_value()) << error_text(ranged);
        ASSERT_GT(streamed->samples.size(), 2u * 65536u * streamed->channels());
        expect_same(*ranged, *streamed);
    }
}

// A 1 kHz sine at 48 kHz converted to 44.1 kHz lines up with the ideal 1 kHz
// sine at 44.1 kHz: the best-fitting phase is 0 and what remains is far below
// the signal. The edges, where the clip starts and ends against silence, are
// left out; the rest is a whole number of periods (441 frames hold 10).
TEST(ResampleFinite, SineLinesUpWithTheIdealSineAtLagZero) {
    const auto result = resample_finite(make(PcmLayout::mono(), sine(1000.0, 48000, 48000), 48000), 44100);
    ASSERT_TRUE(result.has_value());
    const std::vector<float>& y = result->samples;
    ASSERT_EQ(y.size(), 44100u);
    const double cycles_per_frame = 1000.0 / 44100.0;
    const ToneFit fit = fit_tone(y, cycles_per_frame, 441, 99 * 441);
    const double delay_frames = fit.phase / (2.0 * std::numbers::pi * cycles_per_frame);
    EXPECT_LT(std::abs(delay_frames), 1e-5);
    double sum = 0.0;
    for (std::size_t j = 441; j < 99 * 441; ++j) {
        const double ideal = 0.5 * std::sin(2.0 * std::numbers::pi * cycles_per_frame * static_cast<double>(j));
        sum += (y[j] - ideal) * (y[j] - ideal);
    }
    const double residual_db = decibels(std::sqrt(sum / (98 * 441)) / (0.5 / std::sqrt(2.0)));
    RecordProperty("residual_db", fmt::format("{:.1f}", residual_db));
    EXPECT_LT(residual_db, -130.0);
}

// An impulse at input sample 4800 (0.1 s) lands on the output frame at the same
// time, 0.1 s, as the peak of a response that is symmetric about it; the peak is
// the filter's cut-off relative to the input rate.
TEST(ResampleFinite, ImpulseLandsAtTheSameTime) {
    struct Case {
        std::uint32_t source;
        std::uint32_t target;
        std::size_t at;
        std::size_t expected_at;
        double peak;
    };
    const Case cases[] = {
        {48000, 44100, 4800, 4410, 0.95 * 44100.0 / 48000.0},
        {44100, 48000, 4410, 4800, 0.95},
        {48000, 16000, 4800, 1600, 0.95 / 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} Hz to {} Hz", c.source, c.target));
        std::vector<float> x(2 * c.at, 0.0f);
        x[c.at] = 1.0f;
        const auto result = resample_finite(make(PcmLayout::mono(), x, c.source), c.target);
        ASSERT_TRUE(result.has_value());
        const std::vector<float>& y = result->samples;
        const auto peak = std::max_element(y.begin(), y.end());
        EXPECT_EQ(static_cast<std::size_t>(peak - y.begin()), c.expected_at);
        EXPECT_NEAR(*peak, c.peak, 1e-5);
        double asymmetry = 0.0;
        for (std::size_t d = 1; d < 200; ++d) {
            asymmetry = std::max(asymmetry, std::abs(static_cast<double>(y[c.expected_at - d] - y[c.expected_at + d])));
        }
        EXPECT_LT(asymmetry, 1e-6);
    }
}

// Sines through 48 kHz to 44.1 kHz. Below the transition band (centred on the
// cut-off, 0.95 of 22.05 kHz, about 1.4 kHz each side) the gain is flat, and
// what is left after removing the fitted tone (rounding and the images of the
// tabulated filter) is far below the tone. Tones above the output's Nyquist
// frequency, which could only come back as aliases, are removed. Measured
// over 48 x 441 output frames, a whole number of periods of every tone here.
TEST(ResampleFinite, PassbandIsFlatAndAliasesAreRemoved) {
    struct Case {
        double frequency;
        bool passes;
    };
    const Case cases[] = {
        {100.0, true}, {10000.0, true}, {19000.0, true},
        {22500.0, false}, {23000.0, false}, {23900.0, false},
    };
    const double amplitude = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} Hz", c.frequency));
        const AudioBuffer tone = make(PcmLayout::mono(), sine(c.frequency, 48000, 24000, amplitude), 48000);
        const auto result = resample_finite(tone, 44100);
        ASSERT_TRUE(result.has_value());
        const ToneFit fit = fit_tone(result->samples, c.frequency / 44100.0, 441, 49 * 441);
        if (c.passes) {
            EXPECT_NEAR(decibels(fit.amplitude / amplitude), 0.0, 0.001);
            EXPECT_LT(decibels(fit.residual_rms / amplitude), -100.0);
        } else {
            EXPECT_LT(decibels(rms(result->samples, 441, 49 * 441) / amplitude), -125.0);
        }
    }
}

// An output that cannot be allocated is an error value, not an abort: 100,000
// frames from 1 Hz to 4,294,967,295 Hz would be 1.7 PB.
TEST(ResampleFinite, UnallocatableOutputIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's operator new aborts on failure instead of throwing std::bad_alloc";
#endif
    const auto result = resample_finite(make(PcmLayout::mono(), std::vector<float>(100000, 0.0f), 1), 4294967295u);
    EXPECT_EQ(error_text(result), "audio allocation failed for resampled audio (1717986918000000 bytes requested)");
}

TEST(ResampleBuffer, LayoutComesFirstThenRate) {
    const std::vector<float> left = noise(2000, 5);
    const std::vector<float> right = noise(2000, 6);
    const AudioBuffer stereo = make(PcmLayout::stereo(), interleave(left, right), 48000);
    const AudioBuffer three = make(PcmLayout::multi(3), noise(3000, 9), 48000);

    // Layout only: the pcm conversion itself, no converter involved.
    const auto mono = resample_buffer({PcmLayout::mono(), std::nullopt, false}, stereo);
    ASSERT_TRUE(mono.has_value());
    expect_same(*mono, stereo.downmix_to_mono());
    const auto same_layout = resample_buffer({PcmLayout::stereo(), 48000, false}, stereo);
    ASSERT_TRUE(same_layout.has_value());
    expect_same(*same_layout, stereo);

    struct Case {
        const char* name;
        ResampleTarget target;
        AudioBuffer buffer;
        AudioBuffer converted_from;
    };
    const Case cases[] = {
        {"three channels folded to stereo, then converted", {PcmLayout::stereo(), 44100, false}, three,
         three.to_stereo()},
        {"stereo downmixed, then converted", {PcmLayout::mono(), 22050, false}, stereo, stereo.downmix_to_mono()},
        {"mono doubled, then converted", {PcmLayout::stereo(), 44100, false}, *mono, mono->to_stereo()},
        {"Multi(2) is not Stereo", {PcmLayout::stereo(), 44100, false},
         make(PcmLayout::multi(2), stereo.samples, 48000), stereo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = resample_buffer(c.target, c.buffer);
        ASSERT_TRUE(result.has_value()) << error_text(result);
        const auto expected = resample_finite(c.converted_from, *c.target.sample_rate);
        ASSERT_TRUE(expected.has_value());
        expect_same(*result, *expected);
    }

    EXPECT_EQ(error_text(resample_buffer({PcmLayout::multi(4), std::nullopt, false}, stereo)),
              "unsupported channel layout: Only Mono and Stereo target channels are supported");
    EXPECT_EQ(error_text(resample_buffer({PcmLayout::multi(2), 44100, false}, stereo)),
              "unsupported channel layout: Only Mono and Stereo target channels are supported");
    EXPECT_EQ(error_text(resample_buffer({std::nullopt, 0, false}, stereo)), "unsupported sample rate: 0");
    EXPECT_EQ(error_text(resample_to_rate(three, 44100)), error_text(resample_finite(three, 44100)));
}

TEST(ResampleBuffer, NormalisesOnlyPeaksBetweenSilenceAndFullScale) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"peak 0.5 is doubled", {0.25f, -0.5f, 0.125f}, {0.5f, -1.0f, 0.25f}},
        {"peak 1.2 is left", {1.2f, -0.5f}, {1.2f, -0.5f}},
        {"peak 1.0 is left", {1.0f, 0.5f}, {1.0f, 0.5f}},
        {"nearly silent is left", {0.000005f, -0.000001f}, {0.000005f, -0.000001f}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioBuffer buffer = make(PcmLayout::mono(), c.samples, 44100);
        const auto result = resample_buffer({std::nullopt, std::nullopt, true}, buffer);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->samples, c.expected);
        EXPECT_EQ(buffer.samples, c.samples);
    }
    // After conversion the peak of the converted samples is what counts.
    const auto converted = resample_buffer({std::nullopt, 44100, true},
                                           make(PcmLayout::mono(), sine(1000.0, 48000, 4800, 0.25), 48000));
    ASSERT_TRUE(converted.has_value());
    float peak = 0.0f;
    for (const float s : converted->samples) {
        peak = std::max(peak, std::abs(s));
    }
    EXPECT_FLOAT_EQ(peak, 1.0f);
}

}  // namespace
}  // namespace resample_core
