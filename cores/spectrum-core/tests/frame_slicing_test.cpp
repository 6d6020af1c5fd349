/*
 * Cuts signals into padded frames, builds Hann windows and computes the magnitude spectrum of a
 * single frame, checking each step by itself. Small cases have hand-written answers, and larger
 * ones are compared with numpy. Together they fix the conventions that the spectra rest on: where
 * frames start, what fills their ends, how the window is shaped and which FFT length is used.
 */
#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "numpy_route.hpp"
#include "spectrum_core/frame_magnitude_spectrum.hpp"
#include "spectrum_core/frame_spec.hpp"
#include "spectrum_core/hann_window.hpp"

namespace spectrum_core {
namespace {

// Each sample equals its own index, so the first value of a frame tells where the frame was cut.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

TEST(SliceFrames, StartsCountsAndPadding) {
    struct Case {
        const char* name;
        std::size_t length;
        FrameSpec framing;
        std::vector<std::size_t> starts;
        std::vector<float> last;
    };
    // A frame starts at every multiple of the hop below the signal's length, even when an earlier
    // frame already reached the end: at hop 3 the frame at 6 covers samples 6 to 9, yet another
    // starts at 9 with one real sample and three zeros.
    const Case cases[] = {
        {"size 4 hop 4", 10, {4, 4, 100}, {0, 4, 8}, {8, 9, 0, 0}},
        {"size 4 hop 3", 10, {4, 3, 100}, {0, 3, 6, 9}, {9, 0, 0, 0}},
        {"hop beyond the signal", 10, {16, 50, 100}, {0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0}},
        {"empty signal", 0, {4, 4, 100}, {}, {}},
        {"frame size 0", 10, {0, 4, 100}, {}, {}},
        {"hop 0", 10, {4, 0, 100}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> signal = ramp(c.length);
        const auto frames = slice_frames(signal, c.framing);
        ASSERT_EQ(frames.size(), c.starts.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].index, i);
            EXPECT_EQ(frames[i].start_sample, c.starts[i]);
            ASSERT_EQ(frames[i].samples.size(), c.framing.frame_size);
            EXPECT_EQ(frames[i].samples[0], static_cast<float>(c.starts[i]));
        }
        if (!frames.empty()) {
            EXPECT_EQ(frames.back().samples, c.last);
        }
    }
}

TEST(SliceFrames, HugeHopSaturatesAfterTheFirstFrame) {
    const std::vector<float> signal = ramp(5);
    // The arithmetic must not wrap: a rounded-up count written as (5 + SIZE_MAX - 1) / SIZE_MAX
    // would overflow to 3 / SIZE_MAX and give no frames instead of one.
    const auto frames = slice_frames(signal, {2, SIZE_MAX, 8000});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].samples, (std::vector<float>{0, 1}));
}

TEST(SliceFrames, FrameTimes) {
    const std::vector<float> signal(2048, 0.0f);
    const auto frames = slice_frames(signal, {1024, 512, 22050});
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].time_seconds, 0.0f);
    EXPECT_NEAR(frames[1].time_seconds, 0.02322, 1e-5);
    EXPECT_EQ(frames[3].time_seconds, 1536.0f / 22050.0f);
    // Without a sample rate there is no time scale, so every frame reports 0 instead of dividing
    // by zero.
    for (const auto& frame : slice_frames(signal, {1024, 512, 0})) {
        EXPECT_EQ(frame.time_seconds, 0.0f);
    }
}

TEST(HannWindow, SmallSizesExactly) {
    EXPECT_TRUE(hann_window(0).empty());
    // The general formula divides by n - 1, so a size of 1 needs its own answer.
    EXPECT_EQ(hann_window(1), (std::vector<float>{1.0f}));
    EXPECT_EQ(hann_window(2), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(hann_window(5), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f}));
}

TEST(HannWindow, MatchesNumpyHanning) {
    for (std::size_t n : {7u, 1024u, 4097u}) {
        SCOPED_TRACE(n);
        const std::vector<float> window = hann_window(n);
        // The script's only input is a float array, so the size travels as a float, which holds
        // these values exactly.
        const std::vector<float> size = {static_cast<float>(n)};
        const auto expected = reference::run_numpy("y = np.hanning(int(x[0]))", size);
        ASSERT_EQ(expected.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(window[i], expected[i], 2e-6f) << i;
        }
        EXPECT_EQ(window.front(), 0.0f);
    }
}

TEST(FrameMagnitudeSpectrum, PaddedLengths) {
    struct Case {
        std::size_t frame_length;
        std::size_t fft_size;
        std::size_t bins;
    };
    // The FFT size is rounded up to a power of two, at least 2, and p points give p / 2 + 1 bins:
    // 1000 becomes 1024 and gives 513. The frame's length does not affect the count.
    const Case cases[] = {{1000, 1000, 513}, {10, 0, 2}, {10, 1, 2}, {10, 2, 2}, {3000, 1024, 513}, {0, 64, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame_length << " samples, fft size " << c.fft_size);
        const std::vector<float> frame = ramp(c.frame_length);
        EXPECT_EQ(frame_magnitude_spectrum(frame, c.fft_size).size(), c.bins);
    }
}

TEST(FrameMagnitudeSpectrum, MeanIsRemoved) {
    EXPECT_EQ(frame_magnitude_spectrum(std::vector<float>(1000, 1.0f), 1000), std::vector<float>(513, 0.0f));
    // A lone sample is its own mean, so nothing remains; an empty frame still yields 8 / 2 + 1 = 5
    // bins.
    EXPECT_EQ(frame_magnitude_spectrum(std::vector<float>{0.7f}, 8), std::vector<float>(5, 0.0f));
    EXPECT_EQ(frame_magnitude_spectrum(std::vector<float>{}, 8), std::vector<float>(5, 0.0f));
}

TEST(FrameMagnitudeSpectrum, MatchesNumpy) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> frame(700);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = 0.5f + std::sin(0.05f * static_cast<float>(i)) + noise(rng);
    }
    const auto magnitudes = frame_magnitude_spectrum(frame, 1000);
    // Order matters: the mean goes first, then a window spanning the 700 real samples, then zeros
    // up to 1024. Windowing before removing the 0.5 offset would spread it over the low bins.
    const auto expected = reference::run_numpy(
        "m = len(x); v = x.astype(np.float64); v = v - v.mean()\n"
        "w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(m) / (m - 1))\n"
        "y = np.abs(np.fft.rfft(v * w, 1024))",
        frame);
    ASSERT_EQ(magnitudes.size(), expected.size());
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        EXPECT_NEAR(magnitudes[k], expected[k], 2e-3f) << "bin " << k;
    }
}

TEST(FrameMagnitudeSpectrumDeathTest, SizeWithoutAPowerOfTwoStops) {
    const std::vector<float> frame(4, 1.0f);
    // The size is one above the largest power of two that size_t can hold, so there is nothing to
    // round up to.
    EXPECT_DEATH(frame_magnitude_spectrum(frame, (SIZE_MAX >> 1) + 2), "FFT size must fit a power of two");
}

}  // namespace
}  // namespace spectrum_core
