/*
 * Runs signals through the feature extractor and checks each frame against values recomputed from
 * its samples and spectrum. Some features depend on a single frame, flux also needs the spectrum
 * before it, and onset and percussive need the largest flux of the whole run. The tests follow
 * that order of dependence, and also fix the positions at which a frame's values are stored. Exact
 * comparisons are intended: the recomputed values use the same public functions, while generated
 * tones are compared with theory within tolerances.
 */
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "spectrum_core/chroma.hpp"
#include "spectrum_core/feature_extractor.hpp"
#include "spectrum_core/mel_bands.hpp"
#include "spectrum_core/spectral_measures.hpp"

namespace spectrum_core {
namespace {

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t length, float amplitude = 0.5f) {
    std::vector<float> v(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The phase is computed in double and only the finished sine is narrowed, so long signals
        // do not drift in frequency.
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return v;
}

std::vector<FeatureFrame> extract(const FrameSpec& framing, const std::vector<float>& signal) {
    const FeatureExtractor extractor(framing);
    auto frames = extract_feature_frames(extractor, signal);
    EXPECT_TRUE(frames.has_value());
    // A failed extraction is already recorded above; the empty list lets the calling test go on,
    // so callers check the size before indexing.
    return frames ? std::move(*frames) : std::vector<FeatureFrame>{};
}

TEST(FeatureExtraction, EmptyAndShortSignals) {
    EXPECT_TRUE(extract({4096, 512, 22050}, {}).empty());
    const auto frames = extract({4096, 512, 22050}, tone(440.0, 22050, 300));
    // 300 samples are fewer than one hop, so a single padded frame results. It has no predecessor,
    // which makes its flux 0, and with no flux in the run onset and percussive are 0 as well.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flux(), 0.0f);
    EXPECT_EQ(frames[0].onset(), 0.0f);
    EXPECT_EQ(frames[0].percussive(), 0.0f);
    EXPECT_GT(frames[0].rms(), 0.0f);
}

// Every value of a frame comes from the frame's own samples (padding
// included) and magnitudes, with the plan's frame size as fft size and the
// framing's rate; recomputing them through the public functions must give the
// same bits.
TEST(FeatureExtraction, FrameValuesComeFromTheFrameAndItsSpectrum) {
    const FrameSpec framing{1024, 256, 22050};
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // 5,000 samples at hop 256 give 20 frames; the last starts at 4864 and holds 136 real samples,
    // so padded frames are compared too.
    std::vector<float> signal = tone(330.0, 22050, 5000);
    for (float& x : signal) {
        x += noise(rng);
    }
    const auto frames = extract(framing, signal);
    const auto sliced = slice_frames(signal, framing);
    const auto plan = StftPlan::create(1024);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(frames.size(), sliced.size());
    std::vector<float> previous;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const FeatureFrame& f = frames[i];
        const auto mags = stft_magnitudes(*plan, sliced[i].samples, 1024);
        ASSERT_TRUE(mags.has_value());
        EXPECT_EQ(f.rms(), rms(sliced[i].samples));
        EXPECT_EQ(f.centroid_hz(), spectral_centroid(*mags, 22050, 1024));
        EXPECT_EQ(f.rolloff_hz(), spectral_rolloff(*mags, 22050, 1024, 0.85f));
        EXPECT_EQ(f.low_band_share(), low_band_share(*mags, 22050, 1024, 250.0f));
        // Flux compares neighbouring spectra, so previous must be updated at the end of each pass;
        // the first frame is defined as 0.
        EXPECT_EQ(f.flux(), i == 0 ? 0.0f : spectral_flux(previous, *mags));
        EXPECT_EQ(f.time_seconds(), sliced[i].time_seconds);
        const Chroma chroma = frame_chroma(*mags, 22050, 1024);
        EXPECT_TRUE(std::equal(chroma.begin(), chroma.end(), f.chroma().begin()));
        const auto mel = mel_bands(*mags, 22050, 1024);
        EXPECT_TRUE(std::equal(mel.begin(), mel.end(), f.mel().begin()));
        // A frame without a tuning estimate stores 0, the same value as a frame exactly in tune.
        EXPECT_EQ(f.tuning_cents(), estimate_frame_tuning(*mags, 22050, 1024).value_or(0.0f));
        // Levels are frequencies scaled to a fixed ceiling and capped at 1: a centroid of 2,000 Hz
        // gives 0.25.
        EXPECT_EQ(f.centroid_level(), std::min(f.centroid_hz() / 8000.0f, 1.0f));
        EXPECT_EQ(f.rolloff_level(), std::min(f.rolloff_hz() / 16000.0f, 1.0f));
        const float tilt = std::fabs((mel[12] + mel[13] + mel[14] + mel[15]) / 4.0f -
                                     (mel[0] + mel[1] + mel[2] + mel[3]) / 4.0f);
        EXPECT_EQ(f.tilt(), std::min(tilt, 1.0f));
        previous = *mags;
    }
}

// Both blocks at their fixed positions, with every copy equal.
TEST(FeatureExtraction, BlocksHoldEqualCopies) {
    const auto frames = extract({2048, 512, 44100}, tone(220.0, 44100, 20000));
    ASSERT_FALSE(frames.empty());
    for (const FeatureFrame& f : frames) {
        const auto v = f.values();
        const auto vec = f.vector_block();
        const auto desc = f.descriptor_block();
        EXPECT_EQ(vec.data(), v.data());
        // Both blocks are views into the array behind values(), the second starting at index 32.
        // So v[42] is entry 10 of the descriptor block and must repeat v[28] from the vector
        // block.
        EXPECT_EQ(desc.data(), v.data() + 32);
        EXPECT_EQ(v[28], f.onset());
        EXPECT_EQ(v[42], f.onset());
        EXPECT_EQ(v[29], f.rms_level());
        EXPECT_EQ(v[32], f.rms_level());
        EXPECT_EQ(v[30], f.low_band_share());
        EXPECT_EQ(v[34], f.low_band_share());
        EXPECT_EQ(v[43], f.low_band_share());
        EXPECT_EQ(v[31], f.percussive());
        EXPECT_EQ(v[47], f.percussive());
        EXPECT_EQ(v[36], f.tonalness());
        EXPECT_EQ(v[46], f.tonalness());
        EXPECT_EQ(v[38], f.time_seconds());
        EXPECT_EQ(v[39], f.rms());
        EXPECT_EQ(v[45], f.tuning_cents());
        EXPECT_EQ(f.rms_level(), std::min(f.rms(), 1.0f));
    }
}

TEST(FeatureExtraction, ToneGivesItsPitchClassAndTuning) {
    // A4 raised by 20 cents, long frames as the chord service uses them.
    const double hz = 440.0 * std::pow(2.0, 20.0 / 1200.0);
    const auto frames = extract({8192, 2048, 44100}, tone(hz, 44100, 44100));
    ASSERT_GT(frames.size(), 4u);
    // This frame covers samples 4096 to 12287, well inside the signal, so no padding disturbs its
    // level or spectrum.
    const FeatureFrame& f = frames[2];
    const auto chroma = f.chroma();
    EXPECT_EQ(std::max_element(chroma.begin(), chroma.end()) - chroma.begin(), 9);
    EXPECT_GT(f.tonalness(), 0.8f);
    // Bins are 5.38 Hz apart, about 21 cents at this pitch, so the estimate comes from weighting
    // several bins and can only be close to 20.
    EXPECT_NEAR(f.tuning_cents(), 20.0f, 5.0f);
    EXPECT_NEAR(f.rms(), 0.5f / std::sqrt(2.0f), 0.01f);
}

TEST(FeatureExtraction, OnsetFollowsTheLargestFlux) {
    // Silence, then a burst of noise from sample 8192 on.
    std::vector<float> signal(16384, 0.0f);
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (std::size_t i = 8192; i < signal.size(); ++i) {
        signal[i] = dist(rng);
    }
    const auto frames = extract({1024, 512, 44100}, signal);
    float peak = 0.0f;
    for (const auto& f : frames) {
        peak = std::max(peak, f.flux());
    }
    ASSERT_GT(peak, 0.0f);
    int at_peak = 0;
    for (const auto& f : frames) {
        // The loudest change is scaled to exactly 1. The noise first enters frame 15, which starts
        // at 7680 and is half silent; the frames before it have no flux.
        EXPECT_EQ(f.onset(), f.flux() / peak);
        // Tonal frames count as less percussive: tonalness 0.5 with onset 1 gives 1 - 0.225 =
        // 0.775.
        EXPECT_EQ(f.percussive(), std::clamp((1.0f - 0.45f * f.tonalness()) * f.onset(), 0.0f, 1.0f));
        at_peak += f.onset() == 1.0f;
    }
    EXPECT_EQ(at_peak, 1);
    EXPECT_EQ(frames[0].onset(), 0.0f);

    // A silent run has no onsets at all.
    for (const auto& f : extract({1024, 512, 44100}, std::vector<float>(8000, 0.0f))) {
        // The largest flux is 0 here, and dividing by it would give NaN, which fails this
        // comparison.
        EXPECT_EQ(f.onset(), 0.0f);
        EXPECT_EQ(f.percussive(), 0.0f);
        EXPECT_EQ(f.tonalness(), 0.0f);
        EXPECT_EQ(f.tuning_cents(), 0.0f);
    }
}

TEST(FeatureExtraction, AnalysisFailedText) {
    EXPECT_EQ(fmt_analysis_failed("FFT failed: boom"), "analysis failed: FFT failed: boom");
}

TEST(FeatureExtractorDeathTest, ZeroFrameSizeStops) {
    // The constructor itself stops, before any signal is seen, whereas slice_frames answers a
    // frame size of 0 with an empty list.
    EXPECT_DEATH(FeatureExtractor(FrameSpec{0, 512, 44100}), "feature extraction requires a nonzero FFT frame size");
}

}  // namespace
}  // namespace spectrum_core
