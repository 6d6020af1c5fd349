/*
 * Exercises StftPlan from creation to use on several threads. Single spectra from stft_magnitudes
 * are compared with numpy and with zero-padded input; spectrogram is then compared with
 * stft_magnitudes run on sliced frames, so its correctness rests on those earlier checks. Input is
 * seeded noise, which makes runs repeatable. Refused sizes and limits are checked through their
 * error texts.
 */
#include <climits>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numpy_route.hpp"
#include "spectrum_core/frame_spec.hpp"
#include "spectrum_core/stft_plan.hpp"

namespace spectrum_core {
namespace {

// Uniform samples from -1 to 1; the same n and seed give the same signal again, so a failure can
// be reproduced.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// For sizes that creation accepts. The plan is moved out of the result, so the caller owns it.
// EXPECT is used because gtest's ASSERT macros need a function returning void.
StftPlan plan_of(std::size_t n) {
    auto plan = StftPlan::create(n);
    EXPECT_TRUE(plan.has_value());
    return std::move(*plan);
}

TEST(StftError, DisplayTexts) {
    EXPECT_EQ(to_string(StftError{StftError::ZeroFrameSize{}}), "STFT frame size must be nonzero");
    EXPECT_EQ(to_string(StftError{StftError::InputLimitExceedsPlan{4096, 2048}}),
              "STFT input limit 4096 exceeds planned frame size 2048");
    EXPECT_EQ(to_string(StftError{StftError::Transform{"no plan"}}), "FFT failed: no plan");
}

TEST(StftPlan, CreationFailures) {
    const auto zero = StftPlan::create(0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(to_string(zero.error()), "STFT frame size must be nonzero");

    // Longer than the transform can take: refused before anything of that
    // size is allocated.
    const auto huge = StftPlan::create(std::size_t{1} << 40);
    // 2^40 is 1099511627776, above the largest int, 2147483647, which the message names as the
    // limit.
    ASSERT_FALSE(huge.has_value());
    ASSERT_TRUE(huge.error().is<StftError::Transform>());
    EXPECT_EQ(to_string(huge.error()),
              "FFT failed: real FFT length 1099511627776 exceeds the largest plannable length 2147483647");
}

TEST(StftPlan, LimitBeyondThePlanFails) {
    const StftPlan plan = plan_of(2048);
    const std::vector<float> frame(4096, 0.0f);
    const auto result = stft_magnitudes(plan, frame, 4096);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), "STFT input limit 4096 exceeds planned frame size 2048");

    // Here the limit comes from the framing's frame size, 4096, and meets the same check and text
    // as the direct call.
    const auto spectra = plan.spectrogram(frame, {4096, 512, 44100});
    ASSERT_FALSE(spectra.has_value());
    EXPECT_EQ(to_string(spectra.error()), "STFT input limit 4096 exceeds planned frame size 2048");
}

// The windowed real FFT against numpy's rfft with the window built by numpy,
// at a power-of-two, an even and an odd length.
TEST(StftPlan, MagnitudesMatchNumpyRfft) {
    for (std::size_t n : {4096u, 1000u, 999u}) {
        SCOPED_TRACE(n);
        const StftPlan plan = plan_of(n);
        ASSERT_EQ(plan.window().size(), n);
        // Seeding with n gives each length its own fixed signal.
        const std::vector<float> frame = noise(n, static_cast<unsigned>(n));
        const auto magnitudes = stft_magnitudes(plan, frame, n);
        ASSERT_TRUE(magnitudes.has_value());
        // A real input of n samples has n / 2 + 1 distinct bins: 2049, 501 and 500 for the three
        // lengths.
        ASSERT_EQ(magnitudes->size(), n / 2 + 1);
        // The window divides by n - 1, not n, so it is symmetric and falls to 0 at both ends.
        // numpy works in double precision here, and run_numpy brings the result back as float.
        const auto expected = reference::run_numpy(
            "n = len(x); w = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n) / (n - 1)))\n"
            "y = np.abs(np.fft.rfft(x.astype(np.float64) * w))",
            frame);
        // run_numpy returns an empty vector when the script fails; without this check the loop
        // would then compare nothing and the test would pass.
        ASSERT_EQ(expected.size(), magnitudes->size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_NEAR((*magnitudes)[k], expected[k], 1e-3f) << "bin " << k;
        }
    }
}

TEST(StftPlan, ShortFramesAndLimitsUseTheFirstWindowValues) {
    const StftPlan plan = plan_of(256);
    const std::vector<float> frame = noise(100, 3);
    // Reference: the frame cut to e samples and zero-padded to the plan.
    const auto padded = [&](std::size_t e) {
        // Needs e to be at most 100, the length of frame; the rest of the 256 values stay zero.
        std::vector<float> v(256, 0.0f);
        std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(e), v.begin());
        return v;
    };
    const auto short_frame = stft_magnitudes(plan, frame, 256);
    const auto as_padded = stft_magnitudes(plan, padded(100), 256);
    ASSERT_TRUE(short_frame && as_padded);
    // Exact equality holds because both calls should feed the transform the same values: samples 0
    // to 99 times the first 100 values of the 256-point window. A window rebuilt for 100 samples
    // would give other magnitudes.
    EXPECT_EQ(*short_frame, *as_padded);

    // The limit, not the frame length, cuts the input here: 50 of the 100 samples are used.
    const auto limited = stft_magnitudes(plan, frame, 50);
    const auto cut = stft_magnitudes(plan, padded(50), 256);
    ASSERT_TRUE(limited && cut);
    EXPECT_EQ(*limited, *cut);
    // Guards against a limit that is ignored, which would make both spectra equal.
    EXPECT_NE(*limited, *short_frame);
}

TEST(StftPlan, SizeOnePlanPassesTheSampleThrough) {
    const StftPlan plan = plan_of(1);
    // At length 1 the window formula would divide by n - 1 = 0. The single bin must be |-0.75| =
    // 0.75, so the sample has to be weighted by 1.
    const auto magnitudes = stft_magnitudes(plan, std::vector<float>{-0.75f}, 1);
    ASSERT_TRUE(magnitudes.has_value());
    EXPECT_EQ(*magnitudes, (std::vector<float>{0.75f}));
}

// The spectrogram is slice_frames followed by stft_magnitudes, bit for bit,
// including the padded frames at the end and a framing shorter than the plan.
TEST(StftPlan, SpectrogramEqualsSlicedFrames) {
    const StftPlan plan = plan_of(512);
    const std::vector<float> signal = noise(3000, 11);
    for (const FrameSpec framing : {FrameSpec{512, 128, 22050}, FrameSpec{300, 200, 8000}}) {
        SCOPED_TRACE(framing.frame_size);
        const auto spectra = plan.spectrogram(signal, framing);
        ASSERT_TRUE(spectra.has_value());
        const auto frames = slice_frames(signal, framing);
        ASSERT_EQ(spectra->size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // The limit is the framing's frame size, not the plan's 512: with 300, the input ends
            // there and the transform is still 512 long.
            const auto expected = stft_magnitudes(plan, frames[i].samples, framing.frame_size);
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ((*spectra)[i].magnitudes, *expected) << "frame " << i;
            EXPECT_EQ((*spectra)[i].time_seconds, frames[i].time_seconds);
        }
    }
    // An empty signal is a success with no frames, not an error.
    const auto empty = plan.spectrogram({}, {512, 128, 22050});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(StftPlan, SharedAcrossThreadsGivesTheSameSpectra) {
    const StftPlan plan = plan_of(4096);
    const std::vector<float> signal = noise(4096 * 8, 21);
    const FrameSpec framing{4096, 1024, 44100};
    const auto expected = plan.spectrogram(signal, framing);
    ASSERT_TRUE(expected.has_value());
    // Sized before the threads start, so the elements do not move, and each thread writes just its
    // own one.
    std::vector<std::vector<SpectrumFrame>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // t is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Planning and dropping other plans meanwhile must be safe too.
            const auto other = StftPlan::create(1000 + t);
            auto spectra = plan.spectrogram(signal, framing);
            // If either call fails, results[t] stays empty and the size comparison after the joins
            // reports it from the main thread.
            if (spectra && other) {
                results[t] = std::move(*spectra);
            }
        });
    }
    // The results may be read once every writer has been joined.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& spectra : results) {
        ASSERT_EQ(spectra.size(), expected->size());
        for (std::size_t i = 0; i < spectra.size(); ++i) {
            EXPECT_EQ(spectra[i].magnitudes, (*expected)[i].magnitudes);
        }
    }
}

}  // namespace
}  // namespace spectrum_core
