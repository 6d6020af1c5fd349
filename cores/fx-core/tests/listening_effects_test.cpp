// The smoothers and the effects that listen to their input: resonance
// suppressor, octave, harmonic tremolo and envelope filter.
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fx_core/dynamics/envelope_filter.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/modulation/harmonic_tremolo.hpp"
#include "fx_core/octave/octave_kernel.hpp"
#include "fx_core/resonance/suppressor.hpp"
#include "kernel_contract.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"

namespace fx_core {
namespace {

using filter_core::StereoFrame;

using test_support::kInf;
using test_support::kNaN;
// The tests below run at this rate unless they name another, so frame counts convert as 48 per
// millisecond: 8 ms are 384 frames and 12000 frames are 0.25 s.
constexpr float kListeningRate = 48000.0f;

// Sample n comes straight from the index, not from a running phase, so no rounding builds up and
// several kernels can be given the same sample. The computation is in double and narrows to float
// at the end. A caller that changes the frequency at some n also gets a jump in phase there.
float listening_sine(double frequency, double amplitude, std::size_t n, double rate = kListeningRate) {
    return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
}

// ---- smoothers ----

TEST(SmoothedParameter, CoefficientAndSingleSteps) {
    // A smoothing time of 0 gives the coefficient 1, so a single advance lands exactly on the new
    // target; that allows the exact comparison.
    SmoothedParameter jump = SmoothedParameter::create(0.5, 0.0, 48000.0);
    EXPECT_EQ(jump.coefficient, 1.0);
    jump.target = 1.0;
    EXPECT_EQ(jump.advance(1), 1.0);

    // 4 ms at 48 kHz are 192 samples, so the coefficient is 1 - e^(-1/192), about 0.0052. expm1
    // keeps the digits that a plain subtraction from 1 would lose for so small an exponent.
    EXPECT_DOUBLE_EQ(SmoothedParameter::smoothing_coefficient(4.0, 48000.0), -std::expm1(-1.0 / 192.0));
    // A time or a rate that is not finite ends in the coefficient 1, a jump to the target, and a
    // NaN start value begins at 0, so no NaN gets into the recursion.
    EXPECT_EQ(SmoothedParameter::smoothing_coefficient(kInf, 48000.0), 1.0);
    EXPECT_EQ(SmoothedParameter::smoothing_coefficient(4.0, std::nan("")), 1.0);
    EXPECT_EQ(SmoothedParameter::create(std::nan(""), 4.0, 48000.0).current, 0.0);

    // The fields are current value, target and coefficient. Half of the remaining distance goes
    // per step: 0 to 0.5, then 0.5 + 0.5 * 0.5 = 0.75.
    SmoothedParameter half{0.0, 1.0, 0.5};
    EXPECT_EQ(half.step(), 0.5);
    EXPECT_EQ(half.step(), 0.75);
    // Both at +inf: the blend keeps +inf where c (t - x) would give NaN.
    SmoothedParameter infinite{kInf, kInf, 0.5};
    EXPECT_EQ(infinite.step(), kInf);
}

// Advancing by a whole block has to land where the same number of single steps lands, because a
// parameter may be moved either way.
TEST(SmoothedParameter, AdvanceMatchesSingleSteps) {
    struct Row {
        const char* name;
        SmoothedParameter start;
        std::uint64_t n;
    };
    // The rows cover both directions and the extremes of the step size. 1000 steps of 1e-9 move
    // the value by only about 1e-6 of the distance, while 48000 steps of 1e-4 leave about
    // e^(-4.8), or 0.8 percent, of it. Zero samples must leave the start value as it is.
    const Row rows[] = {
        {"two steps", {0.0, 1.0, 0.3}, 2},       {"downward", {5.0, -3.0, 0.01}, 37},
        {"tiny coefficient", {1.0, 2.0, 1e-9}, 1000}, {"a second at 48 kHz", {0.0, 1.0, 1e-4}, 48000},
        {"already there", {2.0, 2.0, 0.5}, 10},   {"no samples", {0.0, 1.0, 0.5}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SmoothedParameter stepped = row.start;
        for (std::uint64_t i = 0; i < row.n; ++i) {
            stepped.step();
        }
        SmoothedParameter block = row.start;
        // The tolerance grows with the size of the value, since the loop gathers rounding errors
        // over as many as 48000 steps and an exact match cannot be expected.
        EXPECT_NEAR(block.advance(row.n), stepped.current, 1e-12 * (1.0 + std::fabs(stepped.current)));
    }
    // An infinite target is reached as +inf, not as the NaN that inf - inf would give.
    SmoothedParameter far{0.0, kInf, 0.5};
    EXPECT_EQ(far.advance(3), kInf);
}

TEST(SmoothedParameterF32, AdvanceByPowers) {
    // What remains of the distance is (1 - c)^n: with c = 0.5 and three steps that is 0.125, exact
    // in float. Zero steps change nothing.
    SmoothedParameterF32 p{1.0f, 0.0f, 0.5f};
    EXPECT_EQ(p.advance(0), 1.0f);
    EXPECT_EQ(p.advance(3), 0.125f);
    // A count at the 64-bit maximum has to give the same result as 2147483647, the largest signed
    // 32-bit number. The copy is taken before either object advances, so both start from the same
    // state.
    SmoothedParameterF32 huge{1.0f, 3.0f, 1e-9f};
    SmoothedParameterF32 capped = huge;
    EXPECT_EQ(huge.advance(std::numeric_limits<std::uint64_t>::max()), capped.advance(2147483647u));
    // A value already at its target stays there exactly, without a rounding error from the power.
    SmoothedParameterF32 settled{2.0f, 2.0f, 0.25f};
    EXPECT_EQ(settled.advance(5), 2.0f);
}

// ---- resonance: window, peak picker, configuration ----

TEST(ResonancePeaks, CosineWindowTable) {
    // The window is 0.5 - 0.5 cos(2 pi k / 4), periodic in its size: the fourth entry is 0.5 and
    // the closing 0 is left out. The first two arguments pick the entries, with the end excluded,
    // so 2 to 4 gives entries 2 and 3.
    EXPECT_EQ(cosine_window_table(0, 4, 4), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
    EXPECT_EQ(cosine_window_table(2, 4, 4), (std::vector<float>{1.0f, 0.5f}));
    // Equal begin and end give an empty table.
    EXPECT_TRUE(cosine_window_table(3, 3, 4).empty());
}

// A flat spectrum at -60 dB with peaks of three bins (shoulders at half
// power) and its prefix sums.
struct Spectrum {
    // Linear power per bin, not dB: the background of 1e-6 is -60 dB.
    std::vector<double> power;
    // One entry longer than the power: entry k is the sum of all bins below k, so the sum over
    // bins a to b - 1 is prefix[b] - prefix[a].
    std::vector<double> prefix;

    explicit Spectrum(std::size_t bins) : power(bins, 1e-6) {}
    // Writes the bin and both neighbours, so the bin must be neither the first nor the last.
    // Values are replaced, not added: peaks closer than three bins would overwrite each other's
    // shoulders. Returning the object lets calls be chained.
    Spectrum& peak(std::size_t bin, double level, double left_shoulder = 0.5, double right_shoulder = 0.5) {
        power[bin] = level;
        power[bin - 1] = left_shoulder * level;
        power[bin + 1] = right_shoulder * level;
        return *this;
    }
    // The sums are built here and not in peak(), so they match the spectrum however many peaks
    // were set before.
    ResonancePeakList find(const ResonanceSearchSettings& s, double bin_width) {
        prefix.assign(power.size() + 1, 0.0);
        for (std::size_t k = 0; k < power.size(); ++k) {
            prefix[k + 1] = prefix[k] + power[k];
        }
        return find_resonance_peaks(power, prefix, s, bin_width);
    }
};

// A slot counts as used when its cut is above 0. The list can hold slots without a peak, so its
// size says nothing about how many were found.
std::size_t occupied(const ResonancePeakList& peaks) {
    std::size_t n = 0;
    for (const ResonancePeak& p : peaks) {
        n += p.cut_db > 0.0 ? 1 : 0;
    }
    return n;
}

TEST(ResonancePeaks, CutFollowsProminenceAndConfidence) {
    // Peak at bin 100 (2000 Hz at 20 Hz per bin) at -30 dB over -60 dB: the
    // cut is 0.65 (-30 + 60 - 9) = 13.65 dB, capped by the maximum cut, and
    // scaled by (level - floor) / 12 within 12 dB of the floor.
    struct Row {
        const char* name;
        double level;
        double floor_db;
        double max_cut;
        double cut;
    };
    // With the floor at -36 dB the level of -30 dB is 6 dB above it, which scales the cut by 6 /
    // 12 = 0.5. With the floor at -29 dB the peak lies below it. A power of 5e-6 is about -53 dB,
    // 7 dB over the background and short of the 9 dB that count as prominent.
    const Row rows[] = {
        {"capped", 1e-3, -48.0, 10.0, 10.0},
        {"uncapped", 1e-3, -48.0, 18.0, 13.65},
        {"near the floor", 1e-3, -36.0, 18.0, 0.5 * 13.65},
        {"below the floor", 1e-3, -29.0, 18.0, 0.0},
        {"not prominent", 5e-6, -75.0, 18.0, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResonanceSearchSettings s{90.0, 5800.0, 9.0, row.floor_db, row.max_cut, 14.0};
        // 1025 bins are half of a 2048 point transform plus one. The equal shoulders put the
        // vertex of the parabola on the bin itself, so the frequency is 100 * 20 = 2000 Hz without
        // an offset.
        const ResonancePeakList peaks = Spectrum(1025).peak(100, row.level).find(s, 20.0);
        EXPECT_EQ(occupied(peaks), row.cut > 0.0 ? 1u : 0u);
        for (const ResonancePeak& p : peaks) {
            if (p.cut_db > 0.0) {
                EXPECT_NEAR(p.cut_db, row.cut, 1e-9);
                EXPECT_NEAR(p.frequency_hz, 2000.0, 1e-9);
            }
        }
    }
}

TEST(ResonancePeaks, ParabolaRefinesFrequencyAndBandLimits) {
    ResonanceSearchSettings s{90.0, 5800.0, 9.0, -48.0, 18.0, 14.0};
    // Shoulders at 0.8 and 0.2: dB a = -31.0, b = -30, c = -37.0.
    const ResonancePeakList peaks = Spectrum(1025).peak(100, 1e-3, 0.8, 0.2).find(s, 20.0);
    // The expected frequency is the vertex of the parabola through the three dB values: 0.5 * 6.02
    // / -7.96 is about -0.378 bins, so the peak moves toward its stronger left shoulder, to about
    // 1992.4 Hz.
    const double a = 10.0 * std::log10(0.8e-3);
    const double b = -30.0;
    const double c = 10.0 * std::log10(0.2e-3);
    const double offset = 0.5 * (a - c) / (a - 2.0 * b + c);
    ASSERT_EQ(occupied(peaks), 1u);
    EXPECT_NEAR(peaks[0].frequency_hz, (100.0 + offset) * 20.0, 1e-9);
    EXPECT_LT(peaks[0].frequency_hz, 2000.0);

    // Outside the band: nothing.
    s.high_hz = 1900.0;
    EXPECT_EQ(occupied(Spectrum(1025).peak(100, 1e-3).find(s, 20.0)), 0u);
}

TEST(ResonancePeaks, CloseCandidatesKeepTheLargerCut) {
    // 2000 and 2060 Hz: spacing max(2000 / 22.4, 45) = 89 Hz. Whichever
    // comes first in the scan, only the stronger survives.
    const ResonanceSearchSettings s{90.0, 5800.0, 9.0, -75.0, 18.0, 14.0};
    // Both orders are run because the scan must replace a weaker candidate it already holds as
    // well as drop a weaker one that comes later.
    for (const bool stronger_first : {true, false}) {
        SCOPED_TRACE(stronger_first ? "stronger first" : "stronger second");
        Spectrum spectrum(1025);
        // The levels are -40 dB and about -45.2 dB. Bins 100 and 103 are as close as two peaks can
        // be here without sharing a shoulder bin: 99 to 101 and 102 to 104.
        spectrum.peak(100, stronger_first ? 1e-4 : 3e-5).peak(103, stronger_first ? 3e-5 : 1e-4);
        const ResonancePeakList peaks = spectrum.find(s, 20.0);
        ASSERT_EQ(occupied(peaks), 1u);
        for (const ResonancePeak& p : peaks) {
            if (p.cut_db > 0.0) {
                EXPECT_NEAR(p.frequency_hz, stronger_first ? 2000.0 : 2060.0, 1e-9);
            }
        }
    }
}

TEST(ResonancePeaks, FiveCandidatesLoseTheWeakest) {
    const ResonanceSearchSettings s{90.0, 12500.0, 9.0, -75.0, 18.0, 14.0};
    Spectrum spectrum(1025);
    // Levels -44, -41, -45 (weakest), -42, -43 dB at bins 100 .. 500.
    const double levels_db[] = {-44.0, -41.0, -45.0, -42.0, -43.0};
    // At 10 Hz per bin the peaks lie at 1000 to 5000 Hz, far enough apart that the spacing rule
    // drops none of them. At most 19 dB above the background, their cuts stay at or below 0.65 *
    // 10 = 6.5 dB, clear of the 18 dB maximum that would make them equal.
    for (std::size_t i = 0; i < 5; ++i) {
        spectrum.peak(100 + 100 * i, std::pow(10.0, levels_db[i] / 10.0));
    }
    const ResonancePeakList peaks = spectrum.find(s, 10.0);
    // The list has room for four, so the fifth candidate has to push out the weakest, which sits
    // at bin 300, or 3000 Hz.
    ASSERT_EQ(occupied(peaks), 4u);
    for (const ResonancePeak& p : peaks) {
        EXPECT_NE(p.frequency_hz, 3000.0);
    }
}

TEST(ResonanceAnalysis, ConfigurationPerRate) {
    struct Row {
        double rate;
        std::uint64_t decimation;
        double analysis_rate;
        std::uint64_t fft_size;
    };
    // The analysis rate is the sample rate divided by the decimation: 192000 / 5 = 38400. High
    // rates therefore need no longer transform than 48 kHz does.
    const Row rows[] = {{8000, 1, 8000, 256},      {44100, 1, 44100, 2048},  {48000, 1, 48000, 2048},
                        {96000, 2, 48000, 2048},   {192000, 5, 38400, 1024}, {384000, 10, 38400, 1024}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        const ResonanceAnalysisConfig c = resonance_analysis_config(row.rate);
        EXPECT_EQ(c.decimation, row.decimation);
        EXPECT_EQ(c.analysis_rate_hz, row.analysis_rate);
        EXPECT_EQ(c.fft_size, row.fft_size);
        EXPECT_EQ(c.sample_rate_hz, row.rate);
    }
    // One hop is a quarter of the transform: 512 samples at 48 kHz, or 10.6667 ms.
    EXPECT_NEAR(resonance_analysis_config(48000).hop_ms(), 10.6667, 1e-4);
}

// ---- resonance kernel ----

ResonanceKernel resonance_at(double rate, ResonanceSettings s = {}) {
    return ResonanceKernel(resonance_analysis_config(rate), s);
}

// A notch does not react to the first sight of a peak. It gathers persistence from list to list
// and gets a depth at the third one, so a short event leaves the sound alone.
TEST(ResonanceKernel, SteadyPeakIsCutFromTheThirdList) {
    ResonanceKernel kernel = resonance_at(48000);
    struct ListSeen {
        std::size_t frame;
        double persistence;
        double target_depth;
        double frequency;
    };
    std::vector<ListSeen> lists;
    double depth_before_third = -1.0;
    // The loop ends with the fourth list, not after a fixed time; the assertion at its end stops
    // it after one second if the lists fail to come.
    for (std::size_t n = 0; lists.size() < 4; ++n) {
        const float x = listening_sine(3000.0, 0.25, n);
        // Phase and depth are read before the frame is processed. A change from Transforming to
        // Collecting across this one call marks the frame on which a new peak list took effect.
        const auto before = kernel.analyzer().phase();
        const double depth_before = kernel.notches()[0].depth;
        kernel.process_frame({x, x});
        if (before == ResonanceAnalyzer::Phase::Transforming &&
            kernel.analyzer().phase() == ResonanceAnalyzer::Phase::Collecting) {
            if (lists.size() == 2) {
                // The depth just before the third list, which shows that nothing was cut until
                // then. The start value of -1 would fail the check for 0 if this line were not
                // reached.
                depth_before_third = depth_before;
            }
            const ResonanceNotch& notch = kernel.notches()[0];
            lists.push_back({n, notch.persistence_ms, notch.target_depth, notch.target_frequency_hz});
        }
        ASSERT_LT(n, 48000u);
    }
    // The first list comes after one block of 2048 samples, its copy (64
    // frames) and its transform; then one per hop of 512.
    EXPECT_GT(lists[0].frame, 2048u + 64u);
    // Copy and transform together must be done in less than one hop after the block is full.
    EXPECT_LT(lists[0].frame, 2048u + 512u);
    EXPECT_EQ(lists[1].frame - lists[0].frame, 512u);
    // The hop in milliseconds: a quarter of 2048 samples, times 1000, over the rate. Persistence
    // is 0 at the first list and grows by this much with each of the next two.
    const double hop = 250.0 * 2048.0 / 48000.0;
    EXPECT_EQ(lists[0].persistence, 0.0);
    EXPECT_NEAR(lists[1].persistence, hop, 1e-9);
    EXPECT_NEAR(lists[2].persistence, 2.0 * hop, 1e-9);
    EXPECT_EQ(lists[0].target_depth, 0.0);
    EXPECT_EQ(lists[1].target_depth, 0.0);
    EXPECT_EQ(depth_before_third, 0.0);
    // -12 dBFS is 36 dB above the floor and far above its surroundings: the
    // full 10 dB cut.
    EXPECT_NEAR(lists[2].target_depth, 1.0 - std::pow(10.0, -0.5), 1e-9);
    // The bins are 48000 / 2048 = 23.4375 Hz wide, so 3000 Hz falls exactly on bin 128. The 10 dB
    // cut is a gain of about 0.316, hence a depth of about 0.684.
    EXPECT_NEAR(lists[2].frequency, 3000.0, 3.0);
    // A single peak must take a single notch; a frequency of 0 marks the others as unused.
    for (std::size_t slot = 1; slot < 4; ++slot) {
        EXPECT_EQ(kernel.notches()[slot].target_frequency_hz, 0.0);
    }
}

TEST(ResonanceKernel, MixAndDifferenceListen) {
    ResonanceSettings bypass;
    bypass.parallel_mix = 0.0;
    ResonanceSettings listen;
    listen.difference_listen = 1.0;
    // Three kernels get the same input: the processed signal, the dry signal at a parallel mix of
    // 0, and the part that the cut takes away.
    ResonanceKernel plain = resonance_at(48000);
    ResonanceKernel dry = resonance_at(48000, bypass);
    ResonanceKernel removed = resonance_at(48000, listen);
    EXPECT_EQ(removed.listen(), 1.0);
    std::mt19937 random(3);
    // Separate noise on the two channels makes them differ, so a mix-up of left and right would
    // show.
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    double largest_removed = 0.0;
    for (std::size_t n = 0; n < 12000; ++n) {
        const StereoFrame x{listening_sine(3000.0, 0.25, n) + noise(random), listening_sine(3000.0, 0.25, n) + noise(random)};
        const StereoFrame y = plain.process_frame(x);
        const StereoFrame d = dry.process_frame(x);
        const StereoFrame r = removed.process_frame(x);
        // The dry signal is compared exactly. The removed signal is the difference of two computed
        // floats and gets a small tolerance.
        ASSERT_EQ(d, x) << "frame " << n;
        ASSERT_NEAR(r.left, x.left - y.left, 1e-6) << "frame " << n;
        ASSERT_NEAR(r.right, x.right - y.right, 1e-6) << "frame " << n;
        largest_removed = std::max(largest_removed, static_cast<double>(std::fabs(r.left)));
    }
    // Guards against a pass with nothing cut, where the difference would be 0 throughout. At full
    // depth about 0.684 * 0.25 = 0.17 is removed, well above this limit.
    EXPECT_GT(largest_removed, 0.1);
}

TEST(ResonanceKernel, DetectionLimitsAtTheRate) {
    ResonanceSettings s;
    s.detection_high_hz = 12500.0;
    s.detection_low_hz = 10000.0;
    const ResonanceKernel kernel = resonance_at(22050, s);
    // The upper limit asked for, 12500 Hz, lies above 0.42 of the rate and comes down to 9261 Hz.
    // The lower limit of 10000 Hz would then be above the upper one, so it moves to a semitone
    // below it, about 8741 Hz.
    EXPECT_EQ(kernel.search_settings().high_hz, 0.42 * 22050.0);
    EXPECT_NEAR(kernel.search_settings().high_hz, 9261.0, 1e-9);
    EXPECT_EQ(kernel.search_settings().low_hz, 9261.0 / 1.059463094359);
    const ResonanceKernel high_rate = resonance_at(192000);
    EXPECT_EQ(high_rate.analyzer().config().analysis_rate_hz, 38400.0);
    EXPECT_EQ(high_rate.analyzer().config().fft_size, 1024u);
}

TEST(ResonanceKernel, SettingsDeriveOnlyWhatChanged) {
    ResonanceKernel kernel = resonance_at(48000);
    const double attack = kernel.attack_coefficient();
    // 7 ms are 336 samples. The coefficient is rounded to float before it is widened again, and
    // the expected value has to take the same two casts to be equal to the last bit.
    EXPECT_EQ(attack, static_cast<double>(static_cast<float>(-std::expm1(-1000.0 / (7.0 * 48000.0)))));
    ResonanceSettings s;
    s.release_ms = 200.0;
    // A NaN here counts as 0, so the kernel keeps playing the processed signal.
    s.difference_listen = std::nan("");
    kernel.apply_settings(s);
    EXPECT_EQ(kernel.attack_coefficient(), attack);
    EXPECT_EQ(kernel.release_coefficient(),
              static_cast<double>(static_cast<float>(-std::expm1(-1000.0 / (200.0 * 48000.0)))));
    EXPECT_EQ(kernel.listen(), 0.0);
}

// ---- octave ----

TEST(OctaveDetector, RatesWindowsAndPeriods) {
    struct Row {
        float rate;
        double detector_rate;
        std::uint64_t window;
        std::uint64_t period;
        std::uint64_t lags;
    };
    // The detector runs on a reduced rate: 48000 / 16 = 3000, 44100 / 14 = 3150, 8000 / 2 = 4000
    // and 96000 / 32 = 3000. The window spans about 36 ms and the longest lag about 46 ms at each
    // of them, so the sample counts follow the reduced rate.
    const Row rows[] = {{48000.0f, 3000.0, 108, 11, 138}, {44100.0f, 3150.0, 113, 11, 145},
                        {8000.0f, 4000.0, 144, 14, 183},  {96000.0f, 3000.0, 108, 11, 138}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        const OctaveDetector d(row.rate);
        EXPECT_EQ(d.detector_rate_hz(), row.detector_rate);
        EXPECT_EQ(d.window(), row.window);
        EXPECT_EQ(d.estimate_period_samples(), row.period);
        EXPECT_EQ(d.lag_limit(), row.lags);
    }
}

TEST(OctaveDetector, OctaveGuardOnFrequencyRatios) {
    // Selected: 250 Hz at clarity 0.9 under a 350 Hz limit. Candidates are
    // listed from the smallest lag, the highest frequency first.
    using Kind = OctaveGuardResult::Kind;
    struct Row {
        const char* name;
        std::vector<PitchCandidate> candidates;
        Kind kind;
        double frequency;
    };
    const PitchCandidate selected{true, 250.0, 0.9};
    // A candidate near twice or three times the selected 250 Hz is taken when its clarity is close
    // enough to 0.9. NotFound means the scan met a candidate at or below the limit, Exhausted that
    // the list ended first: 470 / 250 = 1.88 is no octave, and nothing follows it.
    const Row rows[] = {
        {"ratio 2.04, clarity 0.97x", {{true, 510.0, 0.97 * 0.9}, selected}, Kind::Found, 510.0},
        {"ratio 2.06", {{true, 515.0, 0.97 * 0.9}, selected}, Kind::NotFound, 0.0},
        {"clarity 0.96x", {{true, 510.0, 0.96 * 0.9}, selected}, Kind::NotFound, 0.0},
        {"ratio 3 after a miss", {{true, 750.0, 0.9}, {true, 515.0, 0.9}, selected}, Kind::Found, 750.0},
        {"invalid entries skipped", {{false, 500.0, 1.0}, {true, 500.0, 0.88}, selected}, Kind::Found, 500.0},
        {"a tracked candidate ends the scan", {{true, 300.0, 0.95}, {true, 500.0, 0.95}}, Kind::NotFound, 0.0},
        {"ratio below 1.95", {{true, 470.0, 0.99}}, Kind::Exhausted, 0.0},
        {"empty", {}, Kind::Exhausted, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The arguments after the list are the tracking limit, then the frequency and the clarity
        // of the selected candidate.
        const OctaveGuardResult r = OctaveDetector::estimate_period(row.candidates, 350.0, 250.0, 0.9);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.frequency_hz, row.frequency);
    }
}

OctaveSettings octave_only(double down, double two_down, double dry) {
    OctaveSettings s;
    s.octave_down_level = down;
    s.two_octaves_down_level = two_down;
    s.dry_level = dry;
    return s;
}

// With the dry level and the lower voice at 0, whatever comes out is the voice one octave down, so
// its energy shows that the voice sounds.
TEST(OctaveKernel, TracksASteadyBassNote) {
    OctaveKernel kernel(octave_only(1.0, 0.0, 0.0), kListeningRate);
    double late_energy = 0.0;
    for (std::size_t n = 0; n < 24000; ++n) {
        const float x = listening_sine(110.0, 0.25, n);
        const StereoFrame y = kernel.process_frame({x, x});
        ASSERT_EQ(y.left, y.right);
        // The first quarter of a second is left out, so the time until the pitch locks does not
        // lower the mean.
        if (n >= 12000) {
            late_energy += static_cast<double>(y.left) * y.left;
        }
    }
    EXPECT_NEAR(kernel.target_pitch_hz(), 110.0, 0.5);
    EXPECT_NEAR(kernel.glided_pitch_hz(), 110.0, 0.5);
    EXPECT_TRUE(kernel.locked());
    EXPECT_GT(kernel.voice_envelope(), 0.2);
    EXPECT_GT(late_energy / 12000.0, 0.001);
}

TEST(OctaveKernel, NoteAboveTheTrackingRangeGivesNoVoices) {
    OctaveKernel kernel(OctaveSettings{}, kListeningRate);
    // A detector of its own runs beside the kernel. It shows that the silence of the voices comes
    // from the limit and not from a note that went unnoticed.
    OctaveDetector detector(kListeningRate);
    double estimated = 0.0;
    for (std::size_t n = 0; n < 24000; ++n) {
        const float x = listening_sine(500.0, 0.25, n);
        const StereoFrame y = kernel.process_frame({x, x});
        ASSERT_EQ(y, (StereoFrame{x, x})) << "frame " << n;
        double l = x;
        double r = x;
        const PitchEstimate e = detector.process(l, r, 350.0);
        if (e.kind == PitchEstimate::Kind::Pitch) {
            estimated = e.frequency_hz;
        }
    }
    EXPECT_EQ(kernel.target_pitch_hz(), 0.0f);
    EXPECT_EQ(kernel.voice_envelope(), 0.0);
    // The detector itself reports the note, above the limit.
    EXPECT_NEAR(estimated, 500.0, 5.0);
}

TEST(OctaveKernel, SilenceAndDryLevel) {
    OctaveKernel unity(OctaveSettings{}, kListeningRate);
    OctaveKernel half(octave_only(0.55, 0.2, 0.5), kListeningRate);
    for (std::size_t n = 0; n < 4800; ++n) {
        ASSERT_EQ(unity.process_frame({0.0f, 0.0f}), (StereoFrame{0.0f, 0.0f}));
        // A single sample of 1e-4, or -80 dB, is too quiet to start a voice. The output must
        // therefore be exactly the input times the dry level, with no trace of the octaves.
        const float quiet = n == 100 ? 1e-4f : 0.0f;
        ASSERT_EQ(half.process_frame({quiet, -quiet}), (StereoFrame{0.5f * quiet, -0.5f * quiet}));
    }
    EXPECT_TRUE(unity.is_silent());
}

TEST(OctaveKernel, GlideZeroFollowsAtOnce) {
    OctaveSettings s = octave_only(1.0, 0.0, 0.0);
    s.pitch_glide_ms = 0.0;
    OctaveKernel kernel(s, kListeningRate);
    for (std::size_t n = 0; n < 12000; ++n) {
        // The note drops from 110 to 82.5 Hz halfway, so the target moves while a voice is
        // sounding.
        const float x = listening_sine(n < 6000 ? 110.0 : 82.5, 0.25, n);
        kernel.process_frame({x, x});
        // Without a detected pitch or a sounding voice there is nothing for the glide to follow,
        // so those frames are not compared.
        if (kernel.target_pitch_hz() > 0.0f && kernel.voice_envelope() > 0.0) {
            ASSERT_EQ(kernel.glided_pitch_hz(), static_cast<double>(kernel.target_pitch_hz())) << "frame " << n;
        }
    }
    EXPECT_NEAR(kernel.target_pitch_hz(), 82.5, 0.5);
}

// ---- harmonic tremolo ----

HarmonicTremoloSettings tremolo_with(std::function<void(HarmonicTremoloSettings&)> change) {
    HarmonicTremoloSettings s;
    change(s);
    return s;
}

// Each count is tried one short and one over, so the resonance row runs with 10 and 12 values.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(ListeningEffectsDeathTest, ParameterArraysOfAnotherLengthStop) {
    const DescriptorShape kinds[] = {
        {"resonance descriptor shape", 11,
         [](std::span<const double> v) { (void)ResonanceSettings::from_parameters(v); }},
        {"octave descriptor shape", 15, [](std::span<const double> v) { (void)OctaveSettings::from_parameters(v); }},
        {"harmonic tremolo descriptor shape", 17,
         [](std::span<const double> v) { (void)HarmonicTremoloSettings::from_parameters(v); }},
        {"envelope filter descriptor shape", 18,
         [](std::span<const double> v) { (void)EnvelopeFilterSettings::from_parameters(v); }},
    };
    expect_descriptor_shape_stops(kinds);
}

TEST(HarmonicTremoloDeathTest, DivisionsAboveSevenStop) {
    std::array<double, 17> values{3.2, 0.64, 0.76, 1, 3, 0.18, 0.5, 4, 180, 52, 630, 0, 0, 0, 0.35, -40, 95};
    // 8 is the first whole number past the end of the table; 1e30 and infinity are beyond it as
    // well and must stop the program, not saturate to 7.
    for (const double division : {8.0, 1e30, kInf}) {
        SCOPED_TRACE(division);
        values[4] = division;
        EXPECT_DEATH((void)HarmonicTremoloSettings::from_parameters(values), "harmonic tremolo division must be 0..=7");
    }
}

TEST(HarmonicTremolo, DivisionsAndTempo) {
    EXPECT_EQ(studio_division_table()[3], 2.0 / 3.0);
    std::array<double, 17> values{3.2, 0.64, 0.76, 1, 3, 0.18, 0.5, 4, 180, 52, 630, 0, 0, 0, 0.35, -40, 95};
    EXPECT_EQ(HarmonicTremoloSettings::from_parameters(values).division_beats, 2.0 / 3.0);
    // The integer part, saturating.
    const std::pair<double, double> divisions[] = {
        {7, 0.25}, {7.9, 0.25}, {2.5, 0.75}, {-3, 0.0}, {-0.5, 0.0}, {kNaN, 0.0}, {-kInf, 0.0}};
    for (const auto& [division, beats] : divisions) {
        SCOPED_TRACE(division);
        // Index 4 is the division. Fractions are cut off, so 7.9 reads entry 7; negative numbers
        // and NaN read entry 0, whose 0 beats mean that the oscillator runs free.
        values[4] = division;
        EXPECT_EQ(HarmonicTremoloSettings::from_parameters(values).division_beats, beats);
    }

    struct Row {
        const char* name;
        double beats;
        double tempo;
        double hz;
    };
    // The rate is tempo / 60 / beats: 120 / 60 / 0.5 = 4 Hz. The tempo is held to 20 to 480 first,
    // so 600 gives 480 / 60 / 0.5 = 16 Hz. At 0 beats the tempo has no effect and the default of
    // 3.2 Hz applies.
    const Row rows[] = {{"half a beat at 120", 0.5, 120.0, 4.0},
                        {"600 counts as 480", 0.5, 600.0, 16.0},
                        {"10 counts as 20", 1.0, 10.0, 20.0 / 60.0},
                        {"a NaN tempo counts as 120", 0.5, std::nan(""), 4.0},
                        {"free running", 0.0, 120.0, 3.2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HarmonicTremoloKernel kernel(tremolo_with([&](auto& s) { s.division_beats = row.beats; }), kListeningRate);
        kernel.process_frame({0.1f, 0.1f}, row.tempo);
        // The phase starts at 0, so after one frame it equals one increment: 4 / 48000 for the
        // first row.
        EXPECT_NEAR(kernel.phase(), row.hz / 48000.0, 1e-15);
    }
}

// Both ways to switch the effect off must return the input bit for bit. With both depths at 0 this
// means that splitting into bands and adding them up again must not leave a rounding error.
TEST(HarmonicTremolo, NeutralSettingsPassExactly) {
    HarmonicTremoloKernel no_mix(tremolo_with([](auto& s) { s.mix = 0.0; }), kListeningRate);
    HarmonicTremoloKernel no_depth(tremolo_with([](auto& s) {
                                       s.low_depth = 0.0;
                                       s.high_depth = 0.0;
                                   }),
                                   kListeningRate);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t n = 0; n < 4800; ++n) {
        const StereoFrame x{noise(random), noise(random)};
        const StereoFrame a = no_mix.process_frame(x, 120.0);
        const StereoFrame b = no_depth.process_frame(x, 120.0);
        ASSERT_SAME_BITS(x.left, a.left);
        ASSERT_SAME_BITS(x.right, a.right);
        ASSERT_SAME_BITS(x.left, b.left);
        ASSERT_SAME_BITS(x.right, b.right);
    }
}

TEST(HarmonicTremolo, ModulationShape) {
    const std::array<double, 4> offsets{0.0, 0.25, 0.5, 0.75};
    // After the offsets come the phase, the symmetry and the shape. Symmetry 0.5 puts the trough
    // in the middle of the cycle and shape 0 is a plain cosine: 1, 0, -1 at 0, a quarter and a
    // half.
    const auto cosine = HarmonicTremoloKernel::modulation(offsets, 0.0, 0.5, 0.0);
    EXPECT_DOUBLE_EQ(cosine[0], 1.0);
    EXPECT_NEAR(cosine[1], 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(cosine[2], -1.0);
    // The squarer shape keeps peak, zero crossing and trough where they were and steepens what
    // lies between: a sixth of a cycle in, the cosine of 0.5 becomes 0.875.
    const auto square = HarmonicTremoloKernel::modulation(offsets, 0.0, 0.5, 1.0);
    EXPECT_DOUBLE_EQ(square[0], 1.0);
    EXPECT_NEAR(square[1], 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(square[2], -1.0);
    // Shape 1 at c = 0.5: 3.5 / 4.
    EXPECT_NEAR(HarmonicTremoloKernel::modulation({1.0 / 6.0, 0, 0, 0}, 0.0, 0.5, 1.0)[0], 0.875, 1e-12);
    // Symmetry moves the trough; a negative total phase wraps.
    EXPECT_DOUBLE_EQ(HarmonicTremoloKernel::modulation({0.2, 0, 0, 0}, 0.0, 0.2, 0.3)[0], -1.0);
    // -0.75 wraps to 0.25, where the cosine crosses zero.
    EXPECT_NEAR(HarmonicTremoloKernel::modulation({-0.75, 0, 0, 0}, 0.0, 0.5, 0.0)[0], 0.0, 1e-12);
}

TEST(HarmonicTremolo, SyncJumpsCrossfade) {
    HarmonicTremoloKernel kernel(tremolo_with([](auto& s) { s.division_beats = 1.0; }), kListeningRate);
    // One frame first, so that there are modulation values for a later crossfade to start from.
    kernel.process_frame({0.1f, 0.1f}, 120.0);
    // A request at the phase the oscillator already has: no crossfade.
    kernel.request_sync(kernel.phase());
    kernel.process_frame({0.1f, 0.1f}, 120.0);
    EXPECT_EQ(kernel.crossfade_countdown(), 0u);
    // Half a cycle away: an 8 ms crossfade starting from the last values.
    const auto before = kernel.values();
    kernel.request_sync(kernel.phase() + 0.5);
    kernel.process_frame({0.1f, 0.1f}, 120.0);
    // 8 ms are 384 frames, and the frame that took up the request has already used one of them.
    EXPECT_EQ(kernel.crossfade_length(), 384u);
    EXPECT_EQ(kernel.crossfade_countdown(), 383u);
    for (std::size_t k = 0; k < 4; ++k) {
        // The crossfade begins at the old values, so the jump of half a cycle makes no step in the
        // gain on its first frame.
        EXPECT_NEAR(kernel.values()[k], before[k], 1e-9);
    }
    for (int i = 0; i < 383; ++i) {
        kernel.process_frame({0.1f, 0.1f}, 120.0);
    }
    EXPECT_EQ(kernel.crossfade_countdown(), 0u);
    // A free-running oscillator ignores requests.
    HarmonicTremoloKernel free(HarmonicTremoloSettings{}, kListeningRate);
    free.request_sync(0.5);
    free.process_frame({0.1f, 0.1f}, 120.0);
    // One increment from 0, not 0.5 plus one increment.
    EXPECT_NEAR(free.phase(), 3.2 / 48000.0, 1e-15);
}

TEST(HarmonicTremolo, PickLowersTheDepth) {
    HarmonicTremoloKernel kernel(HarmonicTremoloSettings{}, kListeningRate);
    // 100 ms of a steady, quiet level let the detector settle; it must not take such a level for a
    // pick.
    for (int n = 0; n < 4800; ++n) {
        kernel.process_frame({0.001f, 0.001f}, 120.0);
    }
    EXPECT_EQ(kernel.pick_hold(), 0.0);
    // A jump by a factor of 800, about 58 dB, within one frame counts as a pick.
    kernel.process_frame({0.8f, 0.8f}, 120.0);
    const double struck = kernel.pick_hold();
    EXPECT_GT(struck, 0.9);
    for (int n = 0; n < 4800; ++n) {
        kernel.process_frame({0.0f, 0.0f}, 120.0);
    }
    // 100 ms of a 95 ms recovery: about e^(-100/95) of the hold is left.
    EXPECT_LT(kernel.pick_hold(), struck * 0.45);
    // e^(-100/95) is about 0.35, and the two bounds leave room on either side of it.
    EXPECT_GT(kernel.pick_hold(), struck * 0.25);
}

// ---- envelope filter ----

EnvelopeFilterSettings envelope_with(std::function<void(EnvelopeFilterSettings&)> change) {
    EnvelopeFilterSettings s;
    change(s);
    return s;
}

TEST(EnvelopeFilter, DryWetZeroPassesExactly) {
    EnvelopeFilterKernel kernel(envelope_with([](auto& s) { s.dry_wet = 0.0; }), kListeningRate);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int n = 0; n < 4800; ++n) {
        const StereoFrame x{noise(random), noise(random)};
        ASSERT_EQ(kernel.process_frame(x), x);
    }
}

TEST(EnvelopeFilter, CutoffRange) {
    // Without a span the top equals the base, so the cutoff must stay exactly at the default of
    // 115 Hz even under a loud signal.
    EnvelopeFilterKernel flat(envelope_with([](auto& s) { s.sweep_span_oct = 0.0; }), kListeningRate);
    for (std::size_t n = 0; n < 4800; ++n) {
        const float x = listening_sine(300.0, 0.9, n);
        flat.process_frame({x, x});
        ASSERT_EQ(flat.cutoff_left_hz(), 115.0f);
    }
    const EnvelopeFilterKernel capped(envelope_with([](auto& s) {
                                          s.base_cutoff_hz = 1800.0;
                                          s.sweep_span_oct = 5.0;
                                      }),
                                      kListeningRate);
    // Five octaves above 1800 Hz would be 57600 Hz, so the top is held at 0.45 of the rate, 21600
    // Hz.
    EXPECT_EQ(capped.top_cutoff_hz(), 0.45 * 48000.0);
}

TEST(EnvelopeFilter, SensitivityLevelSweepsHalfWay) {
    // A steady level equal to the sensitivity (peak detection, no sidechain
    // cuts, linear shape): n = 0.5, the geometric middle of base and top.
    EnvelopeFilterKernel kernel(envelope_with([](auto& s) {
                                    s.envelope_shape = 0.0;
                                    s.peak_rms_blend = 0.0;
                                    // The input below is constant, and a low cut would remove it,
                                    // leaving the detector nothing to follow.
                                    s.sidechain_low_cut_hz = 0.0;
                                    s.sidechain_high_cut_hz = 0.0;
                                }),
                                kListeningRate);
    const auto level = static_cast<float>(std::pow(10.0, -24.0 / 20.0));
    for (int n = 0; n < 48000; ++n) {
        // Opposite signs on the two channels: the detector works on the magnitude, so both must
        // reach the same cutoff.
        kernel.process_frame({level, -level});
    }
    // The geometric mean of 115 Hz and the top, 3.75 octaves higher: 115 * 2^1.875, about 422 Hz.
    const double middle = std::sqrt(115.0 * 115.0 * std::exp2(3.75));
    EXPECT_NEAR(kernel.cutoff_left_hz(), middle, 1e-3 * middle);
    EXPECT_NEAR(kernel.cutoff_right_hz(), middle, 1e-3 * middle);
}

TEST(EnvelopeFilter, LowEndProtectionBlend) {
    // 10 Hz is half the protection: its filter runs at 20 Hz like a 20 Hz
    // setting, so the output is the mean of the unprotected and the fully
    // protected one.
    const auto at = [](double hz) {
        return EnvelopeFilterKernel(envelope_with([&](auto& s) { s.low_end_protection_hz = hz; }), kListeningRate);
    };
    EnvelopeFilterKernel off = at(0.0);
    EnvelopeFilterKernel half = at(10.0);
    EnvelopeFilterKernel full = at(20.0);
    EXPECT_EQ(off.low_end_blend(), 0.0);
    // The blend is the setting over 20 Hz, here 10 / 20.
    EXPECT_EQ(half.low_end_blend(), 0.5);
    EXPECT_EQ(full.low_end_blend(), 1.0);
    for (std::size_t n = 0; n < 9600; ++n) {
        const float x = listening_sine(60.0, 0.5, n) + listening_sine(900.0, 0.2, n);
        const StereoFrame a = off.process_frame({x, x});
        const StereoFrame b = half.process_frame({x, x});
        const StereoFrame c = full.process_frame({x, x});
        ASSERT_NEAR(b.left, 0.5f * (a.left + c.left), 2e-6) << "frame " << n;
    }
}

TEST(EnvelopeFilter, ListeningPlaysTheSidechain) {
    EnvelopeFilterKernel kernel(envelope_with([](auto& s) {
                                    s.listen_to_sidechain = 1.0;
                                    s.dry_wet = 1.0;
                                }),
                                kListeningRate);
    EXPECT_EQ(kernel.listen(), 1.0);
    // The expected output is built from the same kind of cut filters, set up apart from the
    // kernel. Their 45 and 3600 Hz have to match the kernel's default sidechain cuts.
    CutFilterPair reference(48000.0);
    reference.set_cutoffs(45.0, 3600.0, false);
    for (std::size_t n = 0; n < 4800; ++n) {
        // 7000 Hz on the left lies above the high cut and 30 Hz on the right below the low cut, so
        // both filters have something to remove and the channels stay distinct.
        const StereoFrame x{listening_sine(200.0, 0.5, n) + listening_sine(7000.0, 0.3, n), listening_sine(30.0, 0.5, n)};
        const StereoFrame y = kernel.process_frame(x);
        // The order is low cut, then high cut. Both filters hold state, so they must run exactly
        // once per frame to stay in step with the kernel.
        auto sc = reference.low_cut.process({x.left, x.right}, true);
        sc = reference.high_cut.process(sc, false);
        ASSERT_NEAR(y.left, sc.left, 1e-6) << "frame " << n;
        ASSERT_NEAR(y.right, sc.right, 1e-6) << "frame " << n;
    }
}

// ---- every kernel of this file: silence and no allocation ----

TEST(ListeningEffects, TurnSilentAfterSignalAndNeverAllocate) {
    ResonanceKernel resonance = resonance_at(48000);
    OctaveKernel octave(OctaveSettings{}, kListeningRate);
    HarmonicTremoloKernel tremolo(HarmonicTremoloSettings{}, kListeningRate);
    EnvelopeFilterKernel envelope(EnvelopeFilterSettings{}, kListeningRate);
    const EnvelopeFilterSettings envelope_defaults;
    // The lambdas refer to the kernels declared above, which must outlive the table. The
    // std::function objects are built here, before any allocation is counted.
    const KernelUnderTest kernels[] = {
        {"resonance", [&](StereoFrame f) { return resonance.process_frame(f); }, [&] { return resonance.is_silent(); },
         [&] { resonance.reset(); }},
        {"octave", [&](StereoFrame f) { return octave.process_frame(f); }, [&] { return octave.is_silent(); },
         [&] { octave.reset(); }},
        {"harmonic tremolo", [&](StereoFrame f) { return tremolo.process_frame(f, 120.0); },
         [&] { return tremolo.is_silent(); }, [&] { tremolo.reset(); }},
        {"envelope filter", [&](StereoFrame f) { return envelope.process_frame(f); },
         [&] {
             // This silence test depends on settings the kernel does not read for itself here, so
             // it is given the defaults the kernel was built with.
             return envelope.is_silent(envelope_defaults.dry_wet, envelope_defaults.listen_to_sidechain,
                                       envelope_defaults.low_end_protection_hz);
         },
         [&] { envelope.reset(); }},
    };
    // A bass note with a resonance above it, 0.3 s, then zeros.
    std::vector<StereoFrame> signal(14400);
    for (std::size_t n = 0; n < signal.size(); ++n) {
        const float x = listening_sine(110.0, 0.3, n) + listening_sine(3000.0, 0.2, n);
        // The right channel gets half the level, so the two are not identical.
        signal[n] = {x, 0.5f * x};
    }
    for (const KernelUnderTest& k : kernels) {
        // Up to 10 seconds of zeros are allowed before a kernel must report silence.
        expect_silence_contract(k, signal, 480000);
    }
    // Counting starts after the table and the signal were built, since those may allocate.
    test_support::AllocationScope settings_scope;
    // Each call changes a frequency from its default, so the kernel has new values to derive and
    // the check covers more than settings that stay the same.
    resonance.apply_settings(ResonanceSettings{.detection_low_hz = 900.0});
    octave.apply_settings(OctaveSettings{.voice_cutoff_hz = 900.0});
    tremolo.apply_settings(HarmonicTremoloSettings{.crossover_hz = 900.0});
    envelope.apply_settings(EnvelopeFilterSettings{.sidechain_low_cut_hz = 90.0});
    EXPECT_EQ(settings_scope.counts().allocations, 0u);
}

}  // namespace
}  // namespace fx_core
