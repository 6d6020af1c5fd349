// The oscillator sync laws: the compensated phase, the cubic re-expansion,
// phase splits at sync events, the filters against the naive waveform and
// the band-limiting of a hard-synced saw.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fft_core/radix2_fft.hpp"
#include "synth_core/compensated_phase.hpp"
#include "synth_core/sync_laws.hpp"

namespace synth_core {
namespace {

TEST(CompensatedPhase, WrapsOnceWithItsTimeAndFoldsAStartAtZeroWithoutAReport) {
    CompensatedPhase phase{0.0, 0.0, 48000.0};
    phase.set_normalised(0.9);
    // The step is 9600 / 48000 = 0.2 cycles and the boundary lies 0.1 ahead of 0.9, so the wrap
    // falls halfway: wrap_time is a fraction of the step, not seconds.
    const PhaseAdvance forward = advance_compensated_phase(phase, 9600.0, 1.0);  // 0.2 cycles
    EXPECT_TRUE(forward.wrapped);
    EXPECT_EQ(forward.direction, 1);
    EXPECT_NEAR(forward.wrap_time, 0.5, 1e-12);
    EXPECT_NEAR(forward.after, 0.1, 1e-12);
    EXPECT_NEAR(forward.before, 0.9, 1e-15);

    // The forward step has moved the phase object, so this one starts from 0.1, crosses 0 after
    // half of its 0.2 cycles and lands back on 0.9.
    const PhaseAdvance backward = advance_compensated_phase(phase, -9600.0, 1.0);
    EXPECT_TRUE(backward.wrapped);
    EXPECT_EQ(backward.direction, -1);
    EXPECT_NEAR(backward.wrap_time, 0.5, 1e-12);
    EXPECT_NEAR(backward.after, 0.9, 1e-12);

    // A start exactly on 0 has no boundary left to cross on the way back: the result folds from
    // -0.1 to 0.9, yet neither a wrap nor a direction is reported.
    CompensatedPhase zero{0.0, 0.0, 48000.0};
    const PhaseAdvance folded = advance_compensated_phase(zero, -4800.0, 1.0);
    EXPECT_FALSE(folded.wrapped);
    EXPECT_EQ(folded.direction, 0);
    EXPECT_NEAR(folded.after, 0.9, 1e-12);

    // A million tiny steps do not drift.
    CompensatedPhase slow{0.0, 0.0, 48000.0};
    for (int i = 0; i < 1000000; ++i) {
        (void)advance_compensated_phase(slow, 0.001, 1.0);
    }
    // Near 0.02 a plain running sum could lose half a spacing, about 1.7e-18, at each step and up
    // to 1.7e-12 over a million; the bound of 1e-15 leaves no room for that.
    EXPECT_NEAR(slow.normalised(), 1000.0 / 48000.0, 1e-15);
}

TEST(CompensatedPhase, CubicSegmentReExpandsEachPolynomial) {
    const SyncLaw::Cubics cubics = {1, 2, 3, 4, 0, 0, 0, 1, -1, 0.5, 0, 0, 2, 0, -1, 0};
    const double m = 0.3;
    const double h = 0.25;
    // The result keeps the layout, constant first, but in t, where x = m + h t. For the second
    // row, x cubed, it is 0.027, 0.0675, 0.05625 and 0.015625, which add up at t = 1 to 0.166375 =
    // 0.55 cubed.
    const auto k = SyncLaw::cubic_segment(cubics, m, h);
    for (std::size_t j = 0; j < 4; ++j) {
        for (const double t : {-1.0, -0.4, 0.0, 0.7, 1.0}) {
            const double x = m + h * t;
            const double direct =
                cubics[4 * j] + cubics[4 * j + 1] * x + cubics[4 * j + 2] * x * x + cubics[4 * j + 3] * x * x * x;
            const double expanded = k[4 * j] + k[4 * j + 1] * t + k[4 * j + 2] * t * t + k[4 * j + 3] * t * t * t;
            EXPECT_NEAR(expanded, direct, 1e-14) << j << " at " << t;
        }
    }
}

SyncPhaseStep one_step(double follower_phase, SyncSettings settings, SyncDrive drive, double leader_phase = 0.0) {
    SyncPhaseState state = SyncPhaseState::create(48000.0f, leader_phase, follower_phase);
    return SyncPhaseLaw::advance(state, settings, drive);
}

TEST(SyncPhaseLaw, EventsSplitTheSampleByMode) {
    {
        SCOPED_TRACE("hard sync at a leader wrap at 0.3");
        // The leader moves 4800 / 48000 = 0.1 cycles from 0.97 and wraps after 0.03 of them, at
        // 0.3 of the sample. The follower restarts at 0 there and runs the remaining 0.7 at 0.05
        // cycles a sample, ending at 0.035.
        const auto step = one_step(0.2, {0.0, 1.0, SyncMode::Hard}, {SyncDrive::Leader, 0.0, 4800.0, 2400.0}, 0.97);
        ASSERT_EQ(step.segment_count, 2u);
        EXPECT_NEAR(step.sync_time, 0.3, 1e-9);
        EXPECT_EQ(step.segments[0].start, 0.0);
        EXPECT_NEAR(step.segments[0].end, 0.3, 1e-9);
        EXPECT_NEAR(step.segments[1].start, 0.3, 1e-9);
        EXPECT_EQ(step.segments[1].end, 1.0);
        EXPECT_EQ(step.segments[1].phase, 0.0);
        EXPECT_NEAR(step.segments[1].increment, 0.05, 1e-15);
        EXPECT_NEAR(step.follower_end, 0.7 * 0.05, 1e-9);
    }
    {
        SCOPED_TRACE("soft 0.5 from 0.9 toward 0.1 lands on 0");
        // The short way from 0.9 to 0.1 is 0.2 forward through the wrap, and half of it reaches
        // 1.0, which is 0. Rounding may leave the phase just below 1, so the check measures the
        // distance round the circle.
        const auto step = one_step(0.9, {0.1, 0.5, SyncMode::Soft}, {SyncDrive::Trigger, 0.0, 440.0, 0.0});
        ASSERT_EQ(step.split, 1u);
        EXPECT_LT(std::min(step.phase_after_sync, 1.0 - step.phase_after_sync), 1e-12);
    }
    {
        SCOPED_TRACE("a soft distance of exactly 0.5 moves forward");
        const auto step = one_step(0.25, {0.75, 0.5, SyncMode::Soft}, {SyncDrive::Trigger, 0.0, 440.0, 0.0});
        EXPECT_NEAR(step.phase_after_sync, 0.5, 1e-12);
    }
    {
        SCOPED_TRACE("two reverse events return the direction to +1 and leave the phase");
        // The direction lives in the state, so both events must act on the same one. With the
        // follower at 0 Hz nothing but the event could move the phase from 0.4.
        SyncPhaseState state = SyncPhaseState::create(48000.0f, 0.0, 0.4);
        const SyncDrive drive{SyncDrive::Trigger, 0.0, 440.0, 0.0};
        const auto first = SyncPhaseLaw::advance(state, {0.0, 1.0, SyncMode::Reverse}, drive);
        EXPECT_EQ(first.direction_after, -1);
        EXPECT_NEAR(first.phase_after_sync, 0.4, 1e-12);
        const auto second = SyncPhaseLaw::advance(state, {0.0, 1.0, SyncMode::Reverse}, drive);
        EXPECT_EQ(second.direction_after, 1);
    }
    for (const double t : {1.5, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(testing::Message() << "trigger " << t << " makes no event");
        const auto step = one_step(0.2, {0.0, 1.0, SyncMode::Hard}, {SyncDrive::Trigger, t, 440.0, 440.0});
        EXPECT_EQ(step.split, 0u);
        EXPECT_EQ(step.segment_count, 1u);
    }
    {
        SCOPED_TRACE("mode free never splits, soft 0 neither; frequencies are bounded");
        EXPECT_EQ(one_step(0.2, {0.0, 1.0, SyncMode::Free}, {SyncDrive::Leader, 0.0, 4800.0, 440.0}, 0.97).split, 0u);
        EXPECT_EQ(one_step(0.2, {0.0, 0.0, SyncMode::Soft}, {SyncDrive::Trigger, 0.5, 440.0, 440.0}).split, 0u);
        // The NaN leader frequency is replaced by 440 Hz, and the follower's 30000 / 48000 = 0.625
        // cycles a sample is held at 0.45.
        const auto fast = one_step(0.0, {}, {SyncDrive::None, 0.0, NAN, 30000.0});
        EXPECT_NEAR(fast.segments[0].increment, 0.45, 1e-15);
        EXPECT_NEAR(fast.leader_end, 440.0 / 48000.0, 1e-15);
    }
}

TEST(SyncFilters, OnASawTheTentFollowsTheNaiveOutputAndTheCubicTrailsItBySample) {
    SyncOscillatorLaw tent;
    tent.phase = SyncPhaseState::create(48000.0f);
    SyncOscillatorLaw cubic = tent;
    cubic.filter = SyncFilterLaw::cubic();
    const SyncDrive drive{SyncDrive::None, 0.0, 440.0, 1000.0};
    std::vector<double> naive;
    // Forty samples at 1000 Hz move the follower 40 / 48 of a cycle, less than one turn. The
    // comparisons begin once the start of the run has left each filter's output: at sample 1 for
    // the tent, 3 for the cubic.
    for (int n = 0; n < 40; ++n) {
        const auto t = tent.render_sample({}, drive);
        const auto c = cubic.render_sample({}, drive);
        naive.push_back(t.naive);
        if (n >= 1) {
            EXPECT_NEAR(t.y, t.naive, 1e-12) << n;
        }
        if (n >= 3) {
            EXPECT_NEAR(c.y, naive[n - 1], 1e-12) << n;
        }
    }
}

TEST(SyncFilters, MomentsAgreeAcrossTheSeriesThresholds) {
    for (const double threshold : {0.125, 0.5}) {
        // The two arguments are neighbouring doubles, so the true moments barely differ and what
        // remains is the gap between the two ways of computing them.
        const double below = std::nextafter(threshold, 0.0);
        const auto a = SyncWaveLaw::moments(below);
        const auto b = SyncWaveLaw::moments(threshold);
        for (std::size_t i = 0; i < 4; ++i) {
            const double ulp = std::nextafter(std::abs(b[i]), 1.0) - std::abs(b[i]);
            EXPECT_LE(std::abs(a[i] - b[i]), 8 * ulp) << "moment " << i << " at " << threshold;
        }
    }
    // A follower at 0 Hz holds its value from the first sample on, in both laws.
    for (const bool cubic : {false, true}) {
        MultiWaveLaw multi;
        multi.phase = SyncPhaseState::create(48000.0f, 0.0, 0.3);
        if (cubic) {
            multi.filter = SyncFilterLaw::cubic();
        }
        for (int n = 0; n < 6; ++n) {
            const auto s = multi.render_sample({}, {SyncDrive::None, 0.0, 440.0, 0.0});
            for (std::size_t w = 0; w < 4; ++w) {
                EXPECT_NEAR(s.y[w], s.naive[w], 1e-12) << cubic << " wave " << w << " sample " << n;
            }
        }
    }
}

// Power of a 1 s, 48 kHz signal away from the 440 Hz harmonic grid.
double off_grid_power(const std::vector<double>& signal) {
    // The signal must fit in n samples; 48000 of them are padded with zeros, which puts the bins
    // 48000 / 65536 = 0.73 Hz apart. The Hann window tapers both ends so that a harmonic stays
    // inside the 12 Hz margin below.
    constexpr std::size_t n = 65536;
    std::vector<float> re(n, 0.0f), im(n, 0.0f);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double window = 0.5 - 0.5 * std::cos(6.283185307179586 * i / signal.size());
        re[i] = static_cast<float>(signal[i] * window);
    }
    fft_core::radix2_fft(re, im, n, -1.0f);
    double off = 0.0;
    for (std::size_t k = 1; k < n / 2; ++k) {
        const double hz = k * 48000.0 / n;
        // Aliases of 440 Hz harmonics fold onto multiples of 40 Hz, the common divisor with 48000,
        // so a margin of 12 still counts them: harmonic 55 at 24200 Hz folds to 23800, 40 above
        // the nearest grid line at 23760.
        const double distance = std::abs(hz - 440.0 * std::round(hz / 440.0));
        if (distance > 12.0) {
            off += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
        }
    }
    return off;
}

TEST(SyncFilters, AHardSyncedSawIsBandLimited) {
    std::vector<double> naive, tent_out, cubic_out;
    SyncOscillatorLaw tent;
    tent.phase = SyncPhaseState::create(48000.0f);
    SyncOscillatorLaw cubic = tent;
    cubic.filter = SyncFilterLaw::cubic();
    SyncShape shape;
    shape.settings.mode = SyncMode::Hard;
    // Each leader wrap restarts the 3100 Hz follower, so the ideal output repeats at 440 Hz and
    // its true harmonics lie on the grid; aliases show up as power off the grid.
    const SyncDrive drive{SyncDrive::Leader, 0.0, 440.0, 3100.0};
    for (int i = 0; i < 48000; ++i) {
        const auto t = tent.render_sample(shape, drive);
        tent_out.push_back(t.y);
        naive.push_back(t.naive);
        cubic_out.push_back(cubic.render_sample(shape, drive).y);
    }
    const double naive_db = 10.0 * std::log10(off_grid_power(naive));
    const double tent_db = 10.0 * std::log10(off_grid_power(tent_out));
    const double cubic_db = 10.0 * std::log10(off_grid_power(cubic_out));
    EXPECT_LE(cubic_db, naive_db - 10.0);
    EXPECT_LT(tent_db, naive_db);
    RecordProperty("off_grid_db_naive_tent_cubic", testing::PrintToString(std::vector{naive_db, tent_db, cubic_db}));
}

}  // namespace
}  // namespace synth_core
