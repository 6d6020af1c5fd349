/*
 * Tests of a sample-by-sample pitch shifter and a pair of stereo cut filters, driven only through
 * their public members. Expected values are exact where the result is a clamp, a bypass or a
 * copied sample, and have a tolerance where recursive filtering or accumulated rounding is
 * involved. Allocation scopes wrap the processing loops to show that running audio and fading a
 * filter out never touch the heap.
 */
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/stretch/vocoder.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"

namespace fx_core {
namespace {

using test_support::kNaNf;

// The rows follow 0.06 * rate held to 480..4096: 96000 would give 5760 and is cut to 4096, while
// 1000 would give 60 and is raised to 480. A NaN rate gets the 48 kHz window.
TEST(OutputPitchShifter, WindowIsSixtyMillisecondsWithinLimits) {
    struct Row {
        float rate;
        std::size_t window;
    };
    const Row rows[] = {{48000.0f, 2880}, {44100.0f, 2646}, {96000.0f, 4096}, {8000.0f, 480},
                        {384000.0f, 4096}, {kNaNf, 2880},    {1000.0f, 480},   {1e7f, 4096}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        const OutputPitchShifter shifter(row.rate);
        EXPECT_EQ(shifter.window(), row.window);
        EXPECT_EQ(shifter.ring_size(), 4 * row.window);
    }
}

TEST(OutputPitchShifter, SemitonesAreSanitised) {
    OutputPitchShifter shifter(48000.0f);
    shifter.set_semitones(0.0005f);
    EXPECT_EQ(shifter.semitones(), 0.0f);
    EXPECT_EQ(shifter.phase_step(), 0.0f);
    shifter.set_semitones(12.0f);
    EXPECT_EQ(shifter.ratio(), 2.0f);
    // An octave up has ratio 2, so the phase moves (2 - 1) / 2880 of a window per sample.
    EXPECT_EQ(shifter.phase_step(), 1.0f / 2880.0f);
    shifter.set_semitones(40.0f);
    EXPECT_EQ(shifter.semitones(), 24.0f);
    EXPECT_EQ(shifter.ratio(), 4.0f);
    // Moves the phase away from 0, so that the check after the NaN shows a real reset.
    for (int n = 0; n < 10; ++n) {
        shifter.process_sample(0.1f);
    }
    EXPECT_GT(shifter.phase(), 0.0f);
    shifter.set_semitones(kNaNf);
    EXPECT_EQ(shifter.semitones(), 0.0f);
    EXPECT_EQ(shifter.phase_step(), 0.0f);
    EXPECT_EQ(shifter.phase(), 0.0f);
    EXPECT_EQ(shifter.process_sample(0.3f), 0.3f);
}

TEST(OutputPitchShifter, BypassClipsAndKeepsHistory) {
    OutputPitchShifter shifter(48000.0f);
    EXPECT_EQ(shifter.process_sample(0.25f), 0.25f);
    EXPECT_EQ(shifter.process_sample(3.0f), 1.0f);
    EXPECT_EQ(shifter.process_sample(-3.0f), -1.0f);
    // Compared by bits because -0.0f == 0.0f would hide a lost sign.
    EXPECT_SAME_BITS(-0.0f, shifter.process_sample(-0.0f));
    // Numbered samples in bypass; right after a shift up is set, head 2 (at
    // half a window, weight 1) reads the sample of half a window ago.
    OutputPitchShifter fresh(48000.0f);
    // Dividing by a power of two is exact here, so each sample identifies its index, and all stay
    // far below the clipping level.
    const auto value = [](int n) { return static_cast<float>(n) / 65536.0f; };
    int n = 0;
    for (; n < 5000; ++n) {
        fresh.process_sample(value(n));
    }
    fresh.set_semitones(12.0f);
    // n is 5000 here, so the expected sample is number 3560, which was written while the shifter
    // was still in bypass.
    EXPECT_EQ(fresh.process_sample(value(n)), value(n - 1440));
}

// Energy of `x` at `frequency_hz` (Goertzel-style single DFT bin).
double tone_energy(const std::vector<float>& x, double frequency_hz, double rate) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        sum += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * frequency_hz * n / rate);
    }
    // The squared magnitude is not divided by the length, so only results from equally long
    // signals can be compared.
    return std::norm(sum);
}

TEST(OutputPitchShifter, ShiftsA440HzToneByTheRatio) {
    struct Row {
        float semitones;
        double expected_hz;
    };
    const Row rows[] = {{12.0f, 880.0}, {-12.0f, 220.0}, {7.0f, 440.0 * std::pow(2.0, 7.0 / 12.0)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.semitones);
        OutputPitchShifter shifter(48000.0f);
        shifter.set_semitones(row.semitones);
        std::vector<float> out;
        // Reserved before the allocation scope opens, otherwise push_back would be counted against
        // the shifter.
        out.reserve(24000);
        test_support::AllocationScope scope;
        for (int n = 0; n < 48000; ++n) {
            const float y = shifter.process_sample(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * n / 48000.0)));
            // The first half second is dropped as start-up. The 24000 samples kept hold whole
            // cycles of 220, 440 and 880 Hz, so those tones do not leak into each other's bins.
            if (n >= 24000) {
                out.push_back(y);
            }
        }
        EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
        const double shifted = tone_energy(out, row.expected_hz, 48000.0);
        EXPECT_GT(shifted, 20.0 * tone_energy(out, 440.0, 48000.0));
        for (const float y : out) {
            ASSERT_LE(std::fabs(y), 1.0f);
        }
    }
}

TEST(OutputPitchShifterDeathTest, AnUnallocatableRingStopsTheProcess) {
    // The failure is armed inside the death statement, so it hits only the child process. The size
    // is 4 * 2880 floats of 4 bytes, 46080 in all.
    EXPECT_DEATH(
        {
            test_support::fail_next_allocation();
            OutputPitchShifter shifter(48000.0f);
        },
        "out of memory: output pitch shifter ring \\(46080 bytes requested\\)");
}

TEST(CutFilterPair, ConstructionAndCutoffs) {
    CutFilterPair pair(48000.0);
    // 576 samples are 12 ms at 48 kHz, the time constant of the enable fade.
    EXPECT_NEAR(pair.low_cut.enable_smoothing, -std::expm1(-1.0 / 576.0), 1e-15);
    EXPECT_EQ(CutFilterPair(std::numeric_limits<double>::infinity()).high_cut.coefficient_smoothing, 1.0);
    const auto coefficient_at = [](double hz) {
        const double g = std::tan(std::numbers::pi * hz / 48000.0);
        return g / (1.0 + g);
    };
    // Both cutoffs lie outside the range and are held to 10 Hz and 0.45 * 48000 = 21600 Hz.
    // Without glide the coefficients and the enable are at their targets before any frame runs.
    pair.set_cutoffs(5.0, 30000.0, false);
    EXPECT_EQ(pair.low_cut.coefficient, coefficient_at(10.0));
    EXPECT_EQ(pair.high_cut.coefficient, coefficient_at(21600.0));
    EXPECT_EQ(pair.low_cut.enable, 1.0);

    // A low cut removes a constant; a high cut lets it through.
    StereoFrameF64 low;
    StereoFrameF64 high;
    // One second is about 63 time constants of a 10 Hz one-pole, enough to settle well within
    // 1e-9.
    for (int n = 0; n < 48000; ++n) {
        low = pair.low_cut.process({0.5, -0.5}, true);
        high = pair.high_cut.process({0.5, -0.5}, false);
    }
    EXPECT_NEAR(low.left, 0.0, 1e-9);
    EXPECT_NEAR(high.right, -0.5, 1e-9);

    // A cutoff of 0 switches off: without glide the next frame is dry.
    pair.set_cutoffs(0.0, std::numeric_limits<double>::quiet_NaN(), false);
    // The NaN cutoff given to the high cut counts as off, just like the 0 given to the low cut.
    EXPECT_EQ(pair.low_cut.process({0.25, 0.75}, true), (StereoFrameF64{0.25, 0.75}));
    EXPECT_EQ(pair.high_cut.process({0.25, 0.75}, false), (StereoFrameF64{0.25, 0.75}));
}

TEST(CutFilterPair, GlidingOffFadesOutThenClears) {
    CutFilterPair pair(48000.0);
    pair.set_cutoffs(200.0, 0.0, false);
    for (int n = 0; n < 1000; ++n) {
        pair.low_cut.process({0.3, 0.3}, true);
    }
    pair.set_cutoffs(-1.0, 0.0, true);
    test_support::AllocationScope scope;
    int cleared_at = -1;
    // Stops at the first frame whose enable is exactly 0. If that never happens, cleared_at stays
    // -1 and the check below fails.
    for (int n = 0; n < 48000 && cleared_at < 0; ++n) {
        const StereoFrameF64 out = pair.low_cut.process({0.3, 0.3}, true);
        ASSERT_LE(out.left, 0.3);
        if (pair.low_cut.enable == 0.0) {
            cleared_at = n;
            EXPECT_EQ(out, (StereoFrameF64{0.3, 0.3}));
        }
    }
    // With a 576-sample time constant about 18 % of the fade is left after 1000 frames, so an
    // earlier clear would be an audible jump.
    EXPECT_GT(cleared_at, 1000);
    EXPECT_EQ(pair.low_cut.state_left, 0.0);
    EXPECT_EQ(pair.low_cut.enable_target, 0.0);
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
}

}  // namespace
}  // namespace fx_core
