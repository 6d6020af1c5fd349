/*
 * Drives the dynamics kernels frame by frame and checks gains, delays, limits and silence. Kernels
 * are built from a parameter vector in descriptor order; a test copies the defaults, overwrites a
 * few slots, then reads output and internal state. Where a result can be rebuilt independently, a
 * reference core, filter or crossover is fed the same samples in step and compared bit for bit, so
 * reference and kernel must see identical input from the first frame. Level checks wait for
 * settling and use tolerances. The closing tests run several kernels through shared rules: no
 * allocation while running, finite output, silence after the tail, and a fixed parameter count.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fx_core/dynamics/de_esser.hpp"
#include "fx_core/dynamics/dynamic_eq.hpp"
#include "fx_core/dynamics/transient_shaper.hpp"
#include "fx_core/gate/expander.hpp"
#include "fx_core/graph/compressor_kernel.hpp"
#include "fx_core/loudness/limiter.hpp"
#include "fx_core/multiband/multiband_kernel.hpp"
#include "fx_core/oversample/true_peak_table.hpp"
#include "kernel_contract.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"

namespace fx_core {
namespace {

using test_support::kNaN;
// At this rate 1 ms is 48 frames, which is how most frame counts below are derived: 384 frames are
// 8 ms, 4800 are 100 ms.
constexpr float kRate = 48000.0f;

// The graph's defaults of each node kind, in descriptor order.
std::vector<double> compressor_defaults() {
    // Slots the tests overwrite, counted from 0: 0 threshold, 1 ratio, 2 attack, 6 dry/wet, 7 low
    // cut in Hz, 9 RMS average in ms, 10 blend, 11 reduction limit in dB, 12 gain hold in ms, 14
    // stereo link, 15 listen. Tests address them by number, so inserting a value here shifts the
    // meaning of the slots after it.
    return {-20, 4, 10, 120, 6, 0, 1, 0, 0, 12, 0, 0, 0, 0, 1, 0};
}
// Five shared values, then nine per band, 5 + 3 x 9 = 32 in total. Offset k of a band lives at 5 +
// 9 * band + k; the middle band's ratio is 5 + 9 + 1 = slot 15. Slot 2 is the mix and slot 4 the
// solo index.
std::vector<double> multiband_defaults() {
    return {180, 2800, 1, 1, 0,                    //
            -24, 2.5, 24, 160, 6, 12, 0, 0.8, 18,  // low
            -22, 2, 12, 110, 6, 12, 0, 0.8, 12,    // middle
            -26, 2.5, 4, 75, 6, 12, 0, 0.65, 6};   // high
}
// Slots used below: 0 threshold, 1 ratio, 3 maximum attenuation, 4 hysteresis, 5 attack, 6 hold in
// ms, 9 the peak/RMS choice, 11 sidechain low cut, 13 link, 14 listen. The lookahead is not among
// them; it is a separate constructor argument.
std::vector<double> expander_defaults() { return {-40, 3, 6, 30, 4, 0.8, 25, 90, 12, 0.25, 10, 80, 0, 1, 0, 1}; }
// Slots used below: 0 frequency, 1 Q, 2 static gain, 3 range (its sign chooses cut or boost), 4
// threshold, 5 ratio, 11 stereo link, 12 listen.
std::vector<double> dynamic_eq_defaults() { return {2800, 2, 0, -6, -24, 2.5, 6, 8, 110, 1, 12, 1, 0}; }
// Slots used below: 0 and 1 band frequency and Q, 2 threshold, 3 ratio, 4 maximum reduction, 10
// split-band blend, 11 dry/wet, 12 listen.
std::vector<double> de_esser_defaults() { return {7000, 1.8, -25, 5, 10, 1.5, 60, 6, 3, 1, 1, 1, 0}; }
// Slots used below: 0 attack gain, 1 sustain gain, 4 link, 5 low cut, 6 output gain, 7 dry/wet.
std::vector<double> transient_defaults() { return {4, 0, 1.8, 45, 1, 0, 0, 1}; }
// Slots used below: 0 trim, 1 ceiling, 3 hold in ms, 5 gain contour, 6 transient link, 7 release
// link.
std::vector<double> limiter_defaults() { return {0, -1, 75, 0, 0.35, 0.65, 1, 1}; }

// The phase is computed from n in double and rounded to float last, so no error accumulates and a
// second call with the same n yields the same bits. Tests rely on this when they regenerate an
// input sample instead of storing it.
float dynamics_sine(std::size_t n, double hz, double amplitude, double rate = kRate, double phase = 0.0) {
    return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate + phase));
}

// The fixed seed makes a run repeatable, but the standard leaves the distribution's algorithm to
// the library. Tests therefore compare against a reference fed the same vector, not against stored
// numbers. Some read the vector as mono, others as interleaved left/right pairs.
std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> x(count);
    for (float& v : x) {
        v = u(random);
    }
    return x;
}

// Amplitude of the `hz` component of x[first ..] (Goertzel over whole cycles
// is close enough for level checks).
double amplitude_at(const std::vector<float>& x, std::size_t first, double hz, double rate = kRate) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t n = first; n < x.size(); ++n) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate;
        re += x[n] * std::cos(phase);
        im += x[n] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(x.size() - first);
}

// For amplitude ratios: 0.5 gives about -6.02 dB. A ratio of 0 gives minus infinity.
double db(double ratio) { return 20.0 * std::log10(ratio); }

// ---- graph compressor ----

TEST(CompressorKernel, DefaultsLinkBothChannelsToTheLouder) {
    // The default detector settings link the channels fully, so one shared gain is expected on
    // both sides even though the inputs differ in level and frequency.
    CompressorStage stage({-20, 4, 10, 120, 6, 0}, kRate);
    stage.apply_detector_settings({});
    // The independent route: one core fed the louder channel's peak level.
    CompressorCore reference({-20, 4, 10, 120, 6, 0}, kRate);
    for (std::size_t n = 0; n < 4800; ++n) {
        const StereoFrame in{dynamics_sine(n, 440, 0.9), dynamics_sine(n, 660, 0.1)};
        const CompressorStageOutput s = stage.process_frame(in);
        const float expected = reference.gain_step(peak_level_db(in.left, in.right));
        ASSERT_SAME_BITS(s.gains.left, s.gains.right);
        ASSERT_SAME_BITS(expected, s.gains.left);
    }
    // Only a loose bound: 0.9 is about -0.9 dB, some 19 dB over the threshold, and ratio 4 asks
    // for three quarters of that, about 14 dB at the peaks.
    EXPECT_LT(stage.linked().gain_db, -5.0f);
    // The node applies that gain to both channels.
    CompressorKernel kernel(compressor_defaults(), kRate);
    for (std::size_t n = 0; n < 4800; ++n) {
        const StereoFrame in{dynamics_sine(n, 440, 0.9), dynamics_sine(n, 660, 0.1)};
        const StereoFrame out = kernel.process_frame(in);
        // Read after process_frame, because that call advances the gain before applying it;
        // reading earlier would give the previous frame's gain. The conversion stays in float
        // throughout, since a double one could round differently and break the bit comparison.
        const float gain = std::pow(10.0f, kernel.stage().linked().gain_db / 20.0f);
        ASSERT_SAME_BITS(in.left * gain, out.left);
        ASSERT_SAME_BITS(in.right * gain, out.right);
    }
}

// Out-of-range and not-a-number parameters must arrive as usable detector values. The checks read
// the state right after construction, so initial settings have to take effect without a glide.
TEST(CompressorKernel, DetectorSettingsFromParameters) {
    std::vector<double> v = compressor_defaults();
    v[7] = 5.0;     // low cut: raised to 10 Hz
    v[9] = kNaN;    // RMS average: 12 ms
    v[12] = 100.0;  // gain hold: 4800 samples at 48 kHz
    v[11] = 6.0;
    CompressorKernel kernel(v, kRate);
    const CutFilter& low = kernel.stage().detector().cuts.low_cut;
    // The coefficient is rebuilt from the clamped 10 Hz, not from the requested 5 Hz: t is about
    // 0.000654. Exact equality needs the same double-precision expression on both sides.
    const double t = std::tan(std::numbers::pi * 10.0 / 48000.0);
    EXPECT_EQ(low.coefficient, t / (1.0 + t));
    EXPECT_EQ(low.enable, 1.0);
    EXPECT_EQ(kernel.stage().detector().cuts.high_cut.enable, 0.0);
    // 12 ms are 576 samples, so the one-pole coefficient is 1 - exp(-1/576), about 0.0017.
    EXPECT_EQ(kernel.stage().detector().rms_coefficient.current, 1.0 - std::exp(-1.0 / (0.012 * 48000.0)));
    // The settings must reach the channel cores as well, although they idle while the link is 1;
    // otherwise a later unlink would run them with stale hold and limit values.
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(kernel.stage().core(c).hold_samples, 4800u);
        EXPECT_EQ(kernel.stage().core(c).reduction_limit_db, 6.0f);
    }
    // Off again: 0 Hz switches the filter off.
    v[7] = 0.0;
    kernel.apply_settings(v);
    EXPECT_EQ(kernel.stage().detector().cuts.low_cut.enable, 0.0);
    // The rate is held to 8000 .. 384000 Hz.
    EXPECT_EQ(CompressorKernel(compressor_defaults(), 1000.0f).stage().linked().sample_rate_hz, 8000.0f);
    // Not-a-number is neither below nor above a limit, so it selects 48000 Hz instead of being
    // clamped to one end.
    EXPECT_EQ(CompressorKernel(compressor_defaults(), std::nanf("")).stage().linked().sample_rate_hz, 48000.0f);
}

// The hold must freeze the gain exactly for its full length and let go on the very next frame; the
// limit must cap a reduction that would otherwise be far deeper.
TEST(CompressorKernel, GainHoldAndReductionLimit) {
    std::vector<double> v = compressor_defaults();
    v[2] = 0.01;   // attack
    v[12] = 100;   // hold
    CompressorKernel held(v, kRate);
    // Both channels have constant magnitude 0.9 and the attack is very short, so the gain is
    // settled near -14 dB before the silence starts.
    for (std::size_t n = 0; n < 2400; ++n) {
        held.process_frame({0.9f, -0.9f});
    }
    const float reduced = held.stage().linked().gain_db;
    ASSERT_LT(reduced, -10.0f);
    // 100 ms at 48 kHz are 4800 frames. Equality is exact on purpose: a slow creep during the hold
    // would count as a failure.
    for (std::size_t n = 0; n < 4800; ++n) {
        held.process_frame({0.0f, 0.0f});
        ASSERT_EQ(held.stage().linked().gain_db, reduced) << "frame " << n << " of the hold";
    }
    // Silent frame 4801 is the first one on which the gain may rise.
    held.process_frame({0.0f, 0.0f});
    EXPECT_GT(held.stage().linked().gain_db, reduced);

    v = compressor_defaults();
    // Threshold -60 with ratio 100 asks a full-scale sine for about 60 x 0.99 = 59.4 dB of
    // reduction, so the 6 dB limit is what decides the result.
    v[0] = -60;
    v[1] = 100;
    v[11] = 6;
    CompressorKernel limited(v, kRate);
    float lowest = 1.0f;
    for (std::size_t n = 0; n < 48000; ++n) {
        const StereoFrame out = limited.process_frame({dynamics_sine(n, 300, 1.0), dynamics_sine(n, 300, 1.0)});
        // Output divided by input gives the applied gain. Samples near the zero crossings are left
        // out because the quotient is unreliable there.
        if (std::fabs(dynamics_sine(n, 300, 1.0)) > 0.5f) {
            lowest = std::min(lowest, out.left / dynamics_sine(n, 300, 1.0));
        }
    }
    EXPECT_GE(limited.stage().linked().gain_db, -6.0f);
    EXPECT_NEAR(db(lowest), -6.0, 0.01);
}

// While linked, only the shared core advances. When the link drops below 1 the channel cores must
// begin from the shared state, since starting from 0 dB would make the level jump by the whole
// reduction.
TEST(CompressorKernel, UnlinkingStartsFromTheLinkedReduction) {
    CompressorStage stage({-20, 4, 10, 120, 6, 0}, kRate);
    stage.apply_detector_settings({});
    for (std::size_t n = 0; n < 9600; ++n) {
        stage.process_frame({dynamics_sine(n, 200, 0.9), dynamics_sine(n, 200, 0.2)});
    }
    const float linked = stage.linked().gain_db;
    ASSERT_LT(linked, -5.0f);
    EXPECT_EQ(stage.core(2).gain_db, 0.0f) << "linked, the channel cores do not run";
    CompressorStageSettings half;
    half.stereo_link = 0.5f;
    stage.apply_detector_settings(half);
    // Index 9600 continues the sine where the loop stopped, so a jump in gain could not be blamed
    // on a jump in the input.
    const CompressorStageOutput first = stage.process_frame({dynamics_sine(9600, 200, 0.9), dynamics_sine(9600, 200, 0.2)});
    // The channel cores took over the linked state before their own step:
    // no jump in gain.
    EXPECT_NEAR(stage.core(1).gain_db, linked, 0.05f);
    EXPECT_NEAR(stage.core(2).gain_db, linked, 0.05f);
    EXPECT_NEAR(db(first.gains.right), linked, 0.05);
    // The link glides over 16 ms toward 0.5: later the quiet right channel
    // is reduced less.
    CompressorStageOutput later{};
    for (std::size_t n = 9601; n < 9601 + 9600; ++n) {
        later = stage.process_frame({dynamics_sine(n, 200, 0.9), dynamics_sine(n, 200, 0.2)});
    }
    // 9600 frames are 200 ms, more than twelve times the 16 ms glide, so what is left of the way
    // from 1 to 0.5 lies under the 1e-5 tolerance.
    EXPECT_NEAR(stage.link_ramp().current, 0.5, 1e-5);
    // Alone, the right channel at 0.2 (-14 dB) is 6 dB over the threshold and asks for about 4.5
    // dB, against about 14 dB on the left. Half linked, the two gains must part; the factor 1.2 is
    // only about 1.6 dB of that.
    EXPECT_GT(later.gains.right, later.gains.left * 1.2f);
}

// The -40 threshold keeps the gain computer busy, so an exact copy of the input at dry/wet 0 shows
// that the reduction does not leak into the dry path.
TEST(CompressorKernel, DryWetAndListen) {
    const std::vector<float> x = noise(9600, 0.8f, 3);
    std::vector<double> v = compressor_defaults();
    v[0] = -40;
    v[6] = 0;  // dry/wet
    CompressorKernel dry(v, kRate);
    for (std::size_t n = 0; n < x.size(); n += 2) {
        const StereoFrame out = dry.process_frame({x[n], x[n + 1]});
        ASSERT_SAME_BITS(x[n], out.left);
        ASSERT_SAME_BITS(x[n + 1], out.right);
    }

    // Listen on from the start: the output is the filtered sidechain, no
    // gain reduction.
    v = compressor_defaults();
    v[0] = -40;
    v[7] = 1000;
    v[15] = 1;
    CompressorKernel listening(v, kRate);
    CutFilterPair reference(48000.0);
    reference.set_cutoffs(1000.0, 0.0, false);
    for (std::size_t n = 0; n < x.size(); n += 2) {
        // The reference keeps the kernel's order, low cut then disabled high cut, and stays in
        // double until the final cast. Casting between the filters would change the low bits.
        // Listen is set at construction, so it must be fully on from frame 0 without a fade.
        StereoFrameF64 side = reference.low_cut.process({x[n], x[n + 1]}, true);
        side = reference.high_cut.process(side, false);
        const StereoFrame out = listening.process_frame({x[n], x[n + 1]});
        ASSERT_SAME_BITS(static_cast<float>(side.left), out.left);
        ASSERT_SAME_BITS(static_cast<float>(side.right), out.right);
    }
    EXPECT_FALSE(listening.is_silent());

    // Switched on while running, listen fades in over about 8 ms.
    v[15] = 0;
    CompressorKernel fading(v, kRate);
    // One frame puts the kernel into its running state, where a change glides. Without it the
    // change could jump, as the next test shows after a reset.
    fading.process_frame({0.1f, 0.1f});
    v[15] = 1;
    fading.apply_settings(v);
    for (int n = 0; n < 384; ++n) {
        fading.process_frame({0.1f, 0.1f});
    }
    // 384 frames are 8 ms, one time constant, so the ramp has covered 1 - 1/e, about 0.632.
    EXPECT_NEAR(fading.stage().listen_ramp().current, 1.0 - std::exp(-1.0), 0.01);
    EXPECT_TRUE(CompressorKernel(compressor_defaults(), kRate).is_silent());
}

// A reset must finish pending glides at their targets and clear the gain. Until the next frame is
// processed, a new setting is then taken over at once.
TEST(CompressorKernel, ResetMakesTheNextChangeJump) {
    std::vector<double> v = compressor_defaults();
    CompressorKernel kernel(v, kRate);
    for (std::size_t n = 0; n < 4800; ++n) {
        kernel.process_frame({dynamics_sine(n, 100, 1.0), dynamics_sine(n, 100, 1.0)});
    }
    v[10] = 1.0;  // blend glides while running
    kernel.apply_settings(v);
    kernel.process_frame({0.5f, 0.5f});
    // One frame into the glide the blend has barely left 0, which proves that the value 1.0 after
    // the reset comes from the reset and not from the change itself.
    EXPECT_LT(kernel.stage().detector().blend.current, 0.01);
    kernel.reset();
    EXPECT_EQ(kernel.stage().detector().blend.current, 1.0);
    EXPECT_EQ(kernel.stage().linked().gain_db, 0.0f);
    v[14] = 0.25;  // after reset a change jumps
    kernel.apply_settings(v);
    EXPECT_EQ(kernel.stage().link_ramp().current, 0.25);
}

// ---- multiband ----

TEST(MultibandKernel, MixZeroIsTheCrossoverSum) {
    std::vector<double> v = multiband_defaults();
    v[2] = 0.0;
    MultibandKernel kernel(v, kRate);
    EXPECT_EQ(kernel.frequencies(), (CrossoverFrequencies{180.0, 2800.0}));
    ThreeBandCrossover left(kernel.frequencies(), kRate);
    const std::vector<float> x = noise(4800, 0.9f, 7);
    bool differs = false;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const ThreeBands b = left.split(x[n]);
        const StereoFrame out = kernel.process_frame({x[n], 0.0f});
        // The sum is formed in double in the order low, middle, high and then cast; another order
        // may round to different bits.
        ASSERT_SAME_BITS(static_cast<float>(b.low + b.middle + b.high), out.left);
        differs = differs || out.left != x[n];
    }
    EXPECT_TRUE(differs) << "the all-pass sum is not the input";
}

// With mix 0 no compression interferes, so the output is the sum of the bands weighted by the solo
// ramps.
TEST(MultibandKernel, SoloFadesToTheMiddleBand) {
    std::vector<double> v = multiband_defaults();
    v[2] = 0.0;
    MultibandKernel kernel(v, kRate);
    ThreeBandCrossover reference(kernel.frequencies(), kRate);
    const std::vector<float> x = noise(9600, 0.5f, 11);
    for (std::size_t n = 0; n < 100; ++n) {
        // The returned bands are dropped, but the call is needed: the filters have memory, and
        // skipping these samples would leave the reference in another state than the kernel.
        reference.split(x[n]);
        kernel.process_frame({x[n], x[n]});
    }
    v[4] = 2.0;
    kernel.apply_settings(v);
    EXPECT_EQ(kernel.solo_index(), 2u);
    for (std::size_t n = 100; n < 100 + 192; ++n) {
        reference.split(x[n]);
        kernel.process_frame({x[n], x[n]});
    }
    // 4 ms: about 1/e of the way left.
    EXPECT_NEAR(kernel.solo_ramps()[0].current, std::exp(-1.0), 0.01);
    EXPECT_NEAR(kernel.solo_ramps()[1].current, 1.0, 1e-12);
    for (std::size_t n = 292; n < x.size(); ++n) {
        const ThreeBands b = reference.split(x[n]);
        const StereoFrame out = kernel.process_frame({x[n], x[n]});
        // 48 x 80 frames are 80 ms, twenty time constants. The remaining weight of the other bands
        // is about 2e-9, far under the 1e-6 tolerance.
        if (n > 292 + 48 * 80) {
            ASSERT_NEAR(out.left, b.middle, 1e-6) << "frame " << n;
        }
    }
    // Any index above 3 silences every band; fractions are dropped.
    v[4] = 3.9;
    kernel.apply_settings(v);
    EXPECT_EQ(kernel.solo_index(), 3u);
    v[4] = 7.0;
    kernel.apply_settings(v);
    for (const SmoothedParameter& ramp : kernel.solo_ramps()) {
        EXPECT_EQ(ramp.target, 0.0);
    }
}

// The cap bounds the reduction before makeup is added, so the lowest total gain of a band is
// makeup minus cap.
TEST(MultibandKernel, CapsAndMakeup) {
    std::vector<double> v = multiband_defaults();
    for (std::size_t band = 0; band < 3; ++band) {
        v[5 + 9 * band] = -60;        // threshold: everything is loud
        v[5 + 9 * band + 1] = 20;     // ratio
        v[5 + 9 * band + 5] = 12;     // cap
        v[5 + 9 * band + 6] = 3;      // makeup
    }
    // This is slot 19. A cap of 0 is carried through as ratio 1, which the checks below read back.
    // In the graph compressor a reduction limit of 0 leaves the reduction unlimited, so the two
    // zeros mean opposite things.
    v[5 + 9 * 1 + 5] = 0;  // the middle band's cap 0: no compression
    MultibandKernel kernel(v, kRate);
    const std::vector<float> x = noise(48000, 0.9f, 13);
    for (std::size_t n = 0; n < x.size(); ++n) {
        kernel.process_frame({x[n], x[n]});
        for (const MultibandBand& band : kernel.bands()) {
            // Checked on each frame, not just at the end, so that a short overshoot past the 12 dB
            // cap is caught too.
            ASSERT_GE(band.stage.linked().gain_db, -12.0f);
        }
    }
    EXPECT_LT(kernel.bands()[0].stage.linked().gain_db, -10.0f);
    const MultibandBand& middle = kernel.bands()[1];
    EXPECT_EQ(middle.stage.linked().gain_db, 0.0f);
    EXPECT_EQ(middle.stage.linked().settings.ratio, 1.0f);
    EXPECT_EQ(middle.stage.linked().makeup_gain, std::pow(10.0f, 3.0f / 20.0f));
    // Cap 12 dB and makeup 3 dB give a floor of -12 + 3 = -9 dB, about 0.355.
    EXPECT_FLOAT_EQ(kernel.bands()[0].floor, std::pow(10.0f, -9.0f / 20.0f));
    // RMS times are held to 1 .. 80 ms.
    v[13] = 100;
    // The RMS time is the last of a band's nine slots: 5 + 8 = 13 for the low band and 5 + 9 + 8 =
    // 22 for the middle one.
    v[22] = 0.5;
    MultibandKernel clamped(v, kRate);
    EXPECT_EQ(clamped.bands()[0].stage.detector().rms_coefficient.current,
              1.0 - std::exp(-1.0 / (0.08 * 48000.0)));
    EXPECT_EQ(clamped.bands()[1].stage.detector().rms_coefficient.current,
              1.0 - std::exp(-1.0 / (0.001 * 48000.0)));
}

// Crossover requests that cross each other or exceed the rate are pulled into order, and the
// silence flag follows the filter state.
TEST(MultibandKernel, CrossoverRequestsAndSilence) {
    std::vector<double> v = multiband_defaults();
    v[0] = 5000;
    v[1] = 3000;
    MultibandKernel kernel(v, 8000.0f);
    // The low crossover was asked to lie above the high one. It is moved below it by the factor
    // 2^(1/6), a sixth of an octave: 3000 / 1.1225 is about 2673 Hz.
    EXPECT_EQ(kernel.frequencies(), (CrossoverFrequencies{3000.0 / 1.122462048309373, 3000.0}));
    v[1] = 30000;
    kernel.apply_settings(v);
    // The 30000 Hz request is held to 3600 Hz, which is 0.45 times the 8000 Hz rate.
    EXPECT_EQ(kernel.frequencies().high_hz, 3600.0);
    EXPECT_TRUE(kernel.is_silent());
    // A single nonzero frame leaves energy in the filters, so the kernel may not report silence
    // until that has gone or a reset clears it.
    kernel.process_frame({0.25f, 0.0f});
    EXPECT_FALSE(kernel.is_silent());
    kernel.reset();
    EXPECT_TRUE(kernel.is_silent());
}

// ---- expander ----

TEST(ExpanderKernel, LookaheadDelaysByWholeFramesAtAnyRate) {
    for (const float rate : {8000.0f, 44100.0f, 96000.0f}) {
        SCOPED_TRACE(rate);
        std::vector<double> v = expander_defaults();
        v[11] = 0.0;  // no sidechain cut: the first frame opens the gate
        ExpanderKernel kernel(v, 2, rate);
        EXPECT_EQ(kernel.latency_frames(), 240u);
        std::vector<float> x;
        for (std::size_t n = 0; n < 4000; ++n) {
            // The phase of pi/2 makes the sine start at its crest of 0.5. Starting at 0 would
            // leave the gate nothing to open on in the first frame.
            x.push_back(dynamics_sine(n, 500, 0.5, rate, std::numbers::pi / 2));
            const StereoFrame out = kernel.process_frame({x[n], -x[n]});
            // A bit-exact copy requires the gain to be exactly 1 when the first delayed sample
            // leaves, and the frames before it to be positive zeros.
            ASSERT_SAME_BITS(n < 240 ? 0.0f : x[n - 240], out.left) << "frame " << n;
            ASSERT_SAME_BITS(n < 240 ? 0.0f : -x[n - 240], out.right) << "frame " << n;
        }
    }
    EXPECT_EQ(ExpanderKernel::lookahead_frames(0), 0u);
    EXPECT_EQ(ExpanderKernel::lookahead_frames(1), 96u);
    EXPECT_EQ(ExpanderKernel::lookahead_frames(3), 480u);
}

// 25 ms are 1200 frames at 48 kHz. The lookahead frames are added because the detector runs ahead
// of the delayed audio; without them the gate would close early by that amount: 1200 + 96 = 1296.
// With hold 0 the lookahead alone remains, 480 frames.
TEST(ExpanderKernel, HoldLengthIncludesTheLookahead) {
    EXPECT_EQ(ExpanderKernel(expander_defaults(), 0, kRate).hold_length(), 1200u);
    EXPECT_EQ(ExpanderKernel(expander_defaults(), 1, kRate).hold_length(), 1296u);
    std::vector<double> v = expander_defaults();
    v[6] = 0;
    EXPECT_EQ(ExpanderKernel(v, 3, 44100.0f).hold_length(), 480u);
}

// At ratio 1 the attenuation is (1 - 1) times the distance to the threshold, which is 0, so quiet
// input must pass unchanged.
TEST(ExpanderKernel, RatioOneAndMaximumAttenuation) {
    const std::vector<float> x = noise(96000, 0.01f, 17);  // about -43 dBFS peak: below the threshold
    std::vector<double> v = expander_defaults();
    v[1] = 1.0;
    ExpanderKernel unity(v, 0, kRate);
    for (std::size_t n = 0; n < x.size(); n += 2) {
        const StereoFrame out = unity.process_frame({x[n], x[n + 1]});
        ASSERT_SAME_BITS(x[n], out.left);
    }
    v = expander_defaults();
    v[0] = 0.0;
    // With threshold 0 and ratio 20, noise 40 dB down asks for 19 x 40 = 760 dB. The 18 dB maximum
    // has to hold, so no sample may shrink below about 0.126 of its input; the 0.9999 leaves room
    // for rounding.
    v[1] = 20.0;
    v[3] = 18.0;
    ExpanderKernel deep(v, 0, kRate);
    for (std::size_t n = 0; n < x.size(); n += 2) {
        const StereoFrame out = deep.process_frame({x[n], x[n + 1]});
        for (const ExpanderGate& gate : deep.gates()) {
            ASSERT_LE(gate.attenuation_db, 18.0);
        }
        ASSERT_GE(std::fabs(out.left), std::fabs(x[n]) * std::pow(10.0f, -18.0f / 20.0f) * 0.9999f);
    }
    EXPECT_NEAR(deep.gates()[2].attenuation_db, 18.0, 1e-3);
}

// Walks one gate through its life: open, kept open inside the hysteresis, held, released, then
// following the level while closed. The steps depend on each other, so their order matters. Gate 2
// is the one read while the channels are linked.
TEST(ExpanderKernel, HysteresisKeepsTheGateOpenThenHoldAndRelease) {
    std::vector<double> v = expander_defaults();
    v[9] = 0.0;  // peak detection
    ExpanderKernel kernel(v, 0, kRate);
    std::size_t n = 0;
    // n is captured by reference and runs on across calls, so the sine keeps its phase when the
    // level changes.
    auto run = [&](double amplitude_db, std::size_t frames) {
        const double a = std::pow(10.0, amplitude_db / 20.0);
        for (std::size_t end = n + frames; n < end; ++n) {
            kernel.process_frame({dynamics_sine(n, 1000, a), dynamics_sine(n, 1000, a)});
        }
    };
    run(-6.0, 4800);
    ASSERT_TRUE(kernel.gates()[2].open);
    run(-41.5, 96000);  // between threshold - hysteresis (-44) and threshold (-40)
    EXPECT_TRUE(kernel.gates()[2].open);
    EXPECT_LT(kernel.gates()[2].attenuation_db, 1.0);
    // The first 1000 frames at -70 dB fall within the 1200-frame hold and the next 1000 go past
    // it, so the gate must close somewhere in the second run.
    run(-70.0, 1000);  // below: held for 1200 samples
    EXPECT_TRUE(kernel.gates()[2].open);
    run(-70.0, 1000);
    EXPECT_FALSE(kernel.gates()[2].open);
    run(-70.0, 48000);  // then the release: (3 - 1) x 26 dB, capped at 30
    EXPECT_NEAR(kernel.gates()[2].attenuation_db, 30.0, 0.5);
    // A closed gate follows the level against the threshold: at -45 dB it
    // wants (3 - 1) x about 5.2 dB, not the 30 dB it closed with.
    run(-45.0, 48000);
    EXPECT_FALSE(kernel.gates()[2].open);
    EXPECT_NEAR(kernel.gates()[2].attenuation_db, 10.4, 0.5);
}

// Right is at -60 dB, 20 dB under the threshold, and left is loud. Unlinked, the right gate asks
// for 2 x 20 = 40 dB, capped at 30, a gain of about 0.03; linked, left holds the shared gate open.
TEST(ExpanderKernel, LinkListenAndInstantAttack) {
    std::vector<double> v = expander_defaults();
    v[5] = 0.0;  // instant attack
    v[13] = 0.0;
    ExpanderKernel independent(v, 0, kRate);
    v[13] = 1.0;
    ExpanderKernel linked(v, 0, kRate);
    StereoFrame a{};
    StereoFrame b{};
    for (std::size_t n = 0; n < 48000; ++n) {
        const StereoFrame in{dynamics_sine(n, 700, 0.5), dynamics_sine(n, 700, 0.001)};
        a = independent.process_frame(in);
        b = linked.process_frame(in);
        // The first half second lets the unlinked right gate finish its release, and samples near
        // zero are skipped because they say nothing about the gain.
        if (std::fabs(in.right) > 5e-4f && n > 24000) {
            ASSERT_LT(std::fabs(a.right), std::fabs(in.right) * 0.1f) << n;
            ASSERT_SAME_BITS(in.right, b.right);
        }
    }
    // One loud frame opens a closed gate at once.
    ASSERT_GT(independent.gates()[1].attenuation_db, 20.0);
    // With attack 0 the attenuation must reach exactly 0 within this one frame. The check before
    // it makes sure the gate was closed, or this would prove nothing.
    independent.process_frame({0.5f, 0.9f});
    EXPECT_EQ(independent.gates()[1].attenuation_db, 0.0);

    // Listen plays the filtered sidechain, delayed like the audio.
    v = expander_defaults();
    v[14] = 1.0;
    ExpanderKernel listening(v, 1, kRate);
    CutFilterPair cuts(48000.0);
    cuts.set_cutoffs(80.0, 0.0, false);
    const std::vector<float> x = noise(2000, 0.5f, 19);
    std::vector<float> side;
    for (std::size_t n = 0; n < x.size(); ++n) {
        // The filtered samples are stored because the kernel plays them 96 frames later, the delay
        // of lookahead 1. The default 80 Hz low cut feeds the reference too.
        side.push_back(static_cast<float>(cuts.high_cut.process(cuts.low_cut.process({x[n], 0.0}, true), false).left));
        const StereoFrame out = listening.process_frame({x[n], 0.0f});
        ASSERT_SAME_BITS(n < 96 ? 0.0f : side[n - 96], out.left) << n;
    }
    EXPECT_FALSE(listening.is_silent());
    listening.reset();
    EXPECT_TRUE(listening.is_silent());
}

// ---- dynamic EQ ----

TEST(DynamicEqKernel, RangeZeroOrRatioOneIsAStaticBell) {
    for (const std::size_t slot : {std::size_t{3}, std::size_t{5}}) {
        SCOPED_TRACE(slot == 3 ? "range 0" : "ratio 1");
        std::vector<double> v = dynamic_eq_defaults();
        v[2] = 4.5;  // static gain
        v[slot] = slot == 3 ? 0.0 : 1.0;
        DynamicEqKernel kernel(v, kRate);
        filter_core::SvfSection bell(kRate);
        const std::vector<float> x = noise(9600, 0.9f, 23);
        for (std::size_t n = 0; n < x.size(); ++n) {
            const double lift = bell.set_bell(2800.0, 2.0, 4.5);
            // The bell is the input plus a scaled band-pass. The scale is the value set_bell
            // returned, so that call has to come before the tick of the same sample.
            const double y = x[n] + lift * bell.k() * bell.tick(x[n]).band;
            const StereoFrame out = kernel.process_frame({x[n], x[n]});
            ASSERT_SAME_BITS(static_cast<float>(y), out.left) << n;
        }
    }
}

// The tone at 0.5 is about 18 dB over the -24 dB threshold, and ratio 20 asks for about 17 dB, so
// the 6 dB range is the limit in both directions.
TEST(DynamicEqKernel, LoudBandIsCutOrBoostedByAtMostTheRange) {
    for (const double range : {-6.0, 6.0}) {
        SCOPED_TRACE(range);
        std::vector<double> v = dynamic_eq_defaults();
        v[3] = range;
        v[5] = 20.0;  // ratio
        DynamicEqKernel kernel(v, kRate);
        std::vector<float> out;
        double largest = 0.0;
        for (std::size_t n = 0; n < 48000; ++n) {
            out.push_back(kernel.process_frame({dynamics_sine(n, 2800, 0.5), dynamics_sine(n, 2800, 0.5)}).left);
            // amount_db is a magnitude: it reaches +6 for a range of -6 as well as +6, and the
            // sign of the range decides between cut and boost. Tracking the maximum catches an
            // overshoot on the way there.
            largest = std::max<double>(largest, kernel.bands()[0].amount_db);
        }
        EXPECT_LE(largest, 6.0);
        EXPECT_NEAR(kernel.bands()[0].amount_db, 6.0f, 0.01f);
        // Measured over the second half, after the amount has settled, as 1400 whole cycles.
        EXPECT_NEAR(db(amplitude_at(out, 24000, 2800) / 0.5), range, 0.1);
    }
}

TEST(DynamicEqKernel, ListenAndStereoLink) {
    std::vector<double> v = dynamic_eq_defaults();
    v[12] = 1.0;
    DynamicEqKernel listening(v, kRate);
    filter_core::SvfSection detector(kRate);
    detector.set(2800.0, 2.0);
    const std::vector<float> x = noise(4800, 0.5f, 29);
    for (std::size_t n = 0; n < x.size(); ++n) {
        // Listen plays the detector's band-pass, which stays at the set frequency and Q. Scaling
        // by k matches the level the kernel outputs.
        const double d = detector.k() * detector.tick(x[n]).band;
        ASSERT_SAME_BITS(static_cast<float>(d), listening.process_frame({x[n], 0.0f}).left);
    }
    // Linked, the quiet right channel is cut as the loud left one is: the
    // bells are the same, so the outputs keep the inputs' ratio.
    for (const double link : {1.0, 0.0}) {
        v = dynamic_eq_defaults();
        v[11] = link;
        DynamicEqKernel kernel(v, kRate);
        std::vector<float> left;
        std::vector<float> right;
        for (std::size_t n = 0; n < 24000; ++n) {
            // 256 is a power of two, so the right input is an exact scaled copy of the left one
            // and the input ratio carries no rounding error.
            const StereoFrame out = kernel.process_frame({dynamics_sine(n, 2800, 0.5), dynamics_sine(n, 2800, 0.5 / 256)});
            left.push_back(out.left);
            right.push_back(out.right);
        }
        const double ratio = amplitude_at(left, 12000, 2800) / amplitude_at(right, 12000, 2800);
        if (link == 1.0) {
            EXPECT_NEAR(ratio, 256.0, 1e-3);
        } else {
            // Unlinked, the right tone at about -54 dB stays under the threshold and is not cut,
            // while the left one loses up to 6 dB. The ratio drops from 256 toward 128, well below
            // 200.
            EXPECT_LT(ratio, 200.0);
        }
    }
    listening.reset();
    EXPECT_TRUE(listening.is_silent());
}

// ---- de-esser ----

TEST(DeEsserKernel, PassThroughCases) {
    struct Row {
        const char* name;
        std::size_t slot;
        double value;
    };
    const Row rows[] = {{"maximum reduction 0", 4, 0.0}, {"dry/wet 0", 11, 0.0}};
    const std::vector<float> x = noise(19200, 0.9f, 31);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<double> v = de_esser_defaults();
        v[2] = -60.0;
        v[row.slot] = row.value;
        DeEsserKernel kernel(v, kRate);
        for (std::size_t n = 0; n < x.size(); n += 2) {
            const StereoFrame out = kernel.process_frame({x[n], x[n + 1]});
            ASSERT_SAME_BITS(x[n], out.left);
            ASSERT_SAME_BITS(x[n + 1], out.right);
        }
    }
}

// Blend 1 lowers the band around 7000 Hz alone, blend 0 lowers the whole signal. The 200 Hz tone
// tells them apart: it stays at 0 dB in the first case and falls by 6 dB in the second.
TEST(DeEsserKernel, SplitBandTurnsDownTheBandOrTheWholeSignal) {
    for (const double blend : {1.0, 0.0}) {
        SCOPED_TRACE(blend);
        std::vector<double> v = de_esser_defaults();
        v[2] = -60.0;  // always over the threshold
        v[3] = 40.0;
        v[4] = 6.0;    // at most 6 dB
        v[10] = blend;
        DeEsserKernel kernel(v, kRate);
        std::vector<float> out;
        for (std::size_t n = 0; n < 48000; ++n) {
            const float x = dynamics_sine(n, 7000, 0.3) + dynamics_sine(n, 200, 0.3);
            out.push_back(kernel.process_frame({x, x}).left);
        }
        // The 6 dB maximum as a gain: 10^(-6/20) = 10^(-0.3), about 0.501.
        EXPECT_FLOAT_EQ(kernel.gain_floor(), std::pow(10.0f, -0.3f));
        const double sibilance = db(amplitude_at(out, 24000, 7000) / 0.3);
        const double body = db(amplitude_at(out, 24000, 200) / 0.3);
        EXPECT_NEAR(sibilance, -6.0, 0.2);
        if (blend == 1.0) {
            EXPECT_NEAR(body, 0.0, 0.2);
        } else {
            EXPECT_NEAR(body, -6.0, 0.05);
        }
    }
}

// The reference is a band-pass set once with the default 7000 Hz and Q 1.8; the reset at the end
// must clear the state that the noise left in the kernel.
TEST(DeEsserKernel, ListenPlaysTheBand) {
    std::vector<double> v = de_esser_defaults();
    v[12] = 1.0;
    DeEsserKernel kernel(v, kRate);
    filter_core::SvfSection band(kRate);
    band.set(7000.0, 1.8);
    const std::vector<float> x = noise(4800, 0.5f, 37);
    for (std::size_t n = 0; n < x.size(); ++n) {
        const auto b = static_cast<float>(band.k() * band.tick(x[n]).band);
        ASSERT_SAME_BITS(b, kernel.process_frame({x[n], x[n]}).left);
    }
    EXPECT_FALSE(kernel.is_silent());
    kernel.reset();
    EXPECT_TRUE(kernel.is_silent());
}

// ---- transient shaper ----

TEST(TransientShaperKernel, SilenceAndNeutralGains) {
    TransientShaperKernel quiet(transient_defaults(), kRate);
    for (int n = 0; n < 1000; ++n) {
        const StereoFrame out = quiet.process_frame({0.0f, 0.0f});
        ASSERT_EQ(out, (StereoFrame{0.0f, 0.0f}));
    }
    EXPECT_EQ(quiet.detectors()[0].fast, 0.0f);
    EXPECT_EQ(quiet.low_cut_coefficient(), 0.0f);

    std::vector<double> v = transient_defaults();
    v[0] = 0.0;
    v[6] = -6.0;
    TransientShaperKernel neutral(v, kRate);
    // The -6 dB output gain is still set here, yet the dry kernel must return its input exactly:
    // the output gain applies to the wet path and not to the dry one.
    v[7] = 0.0;
    TransientShaperKernel dry(v, kRate);
    const std::vector<float> x = noise(9600, 0.8f, 41);
    for (std::size_t n = 0; n < x.size(); n += 2) {
        const StereoFrame out = neutral.process_frame({x[n], x[n + 1]});
        ASSERT_SAME_BITS(neutral.output_gain() * x[n], out.left);
        const StereoFrame passed = dry.process_frame({x[n], x[n + 1]});
        ASSERT_SAME_BITS(x[n], passed.left);
    }
    // Only "Dry/wet" changed: no coefficient moves.
    const float fast = dry.fast_coefficient();
    v[7] = 0.5;
    dry.apply_settings(v);
    EXPECT_SAME_BITS(fast, dry.fast_coefficient());
    v[5] = 100.0;
    dry.apply_settings(v);
    // 1 - exp(-2 pi x 100 / 48000), about 0.0130. expm1 avoids the digits lost by subtracting a
    // number close to 1.
    EXPECT_FLOAT_EQ(dry.low_cut_coefficient(), static_cast<float>(-std::expm1(-2.0 * std::numbers::pi * 100.0 / 48000.0)));
}

// The onset must raise the gain by the attack setting and the later drop in level must apply the
// sustain setting. The linked channels share the gain, and right is exactly half of left, so
// halving the left output must reproduce the right one bit for bit.
TEST(TransientShaperKernel, AttackThenSustainAndLink) {
    std::vector<double> v = transient_defaults();
    v[0] = 6.0;
    v[1] = -6.0;
    v[4] = 1.0;
    TransientShaperKernel kernel(v, kRate);
    v[4] = 0.0;
    TransientShaperKernel unlinked(v, kRate);
    double onset = 0.0;
    double tail = 10.0;
    double linked_steady = 0.0;
    double unlinked_steady = 0.0;
    for (std::size_t n = 0; n < 24000; ++n) {
        // 200 silent frames let the detectors start from rest. Frame 200 falls 1.25 cycles into
        // the 300 Hz sine, so the tone enters at its crest; at frame 4800 it drops from 0.8 to
        // 0.2.
        const float x = n < 200 ? 0.0f : dynamics_sine(n, 300, n < 4800 ? 0.8 : 0.2);
        const StereoFrame out = kernel.process_frame({x, 0.5f * x});
        ASSERT_SAME_BITS(0.5f * out.left, out.right) << "linked channels share one gain";
        if (std::fabs(x) > 0.1f && n > 200 && n < 240) {
            onset = std::max(onset, static_cast<double>(out.left / x));
        }
        // tail starts at 10, so the check below would fail if no sample passed this filter.
        if (std::fabs(x) > 0.1f && n > 4800 && n < 4900) {
            tail = std::min(tail, static_cast<double>(out.left / x));
        }
    }
    EXPECT_NEAR(onset, std::pow(10.0, 6.0 / 20.0), 0.01);  // t clamps at 1
    EXPECT_LT(tail, std::pow(10.0, -3.0 / 20.0));          // the drop reads as sustain
    // A steady right channel takes the left channel's attack only when linked.
    TransientShaperKernel linked(transient_defaults(), kRate);
    for (std::size_t n = 0; n < 9600; ++n) {
        const float left = n < 4800 ? 0.0f : dynamics_sine(n, 300, 0.8);
        const float right = dynamics_sine(n, 300, 0.3);
        const StereoFrame a = linked.process_frame({left, right});
        const StereoFrame b = unlinked.process_frame({left, right});
        // The window is the first 5 ms after left starts. By then right has been steady for 100
        // ms, so a rise in its gain can only come from left.
        if (n > 4800 && n < 5040 && std::fabs(right) > 0.1f) {
            linked_steady = std::max(linked_steady, static_cast<double>(a.right / right));
            unlinked_steady = std::max(unlinked_steady, static_cast<double>(b.right / right));
        }
    }
    EXPECT_GT(linked_steady, 1.3);
    EXPECT_LT(unlinked_steady, 1.2);
}

// ---- limiter ----

TEST(LimiterKernel, DelaysBy384AndPassesQuietSignalsExactly) {
    LimiterKernel kernel(limiter_defaults(), kRate);
    for (std::size_t n = 0; n < 2000; ++n) {
        const StereoFrame out = kernel.process_frame(n == 0 ? StereoFrame{0.5f, -0.25f} : StereoFrame{});
        ASSERT_SAME_BITS(n == 384 ? 0.5f : 0.0f, out.left) << n;
        ASSERT_SAME_BITS(n == 384 ? -0.25f : 0.0f, out.right) << n;
    }
    const std::vector<float> x = noise(40000, 0.1f, 43);
    kernel.reset();
    for (std::size_t n = 0; n < x.size(); n += 2) {
        const StereoFrame out = kernel.process_frame({x[n], x[n + 1]});
        // n counts interleaved samples, so the 384-frame delay is 768 here. The zeros at the start
        // also show that the reset emptied the delay line used by the impulse above.
        if (n < 768) {
            ASSERT_EQ(out, (StereoFrame{}));
        } else {
            ASSERT_SAME_BITS(x[n - 768], out.left);
            ASSERT_SAME_BITS(x[n - 767], out.right);
        }
    }
    EXPECT_FALSE(kernel.is_silent());
    // After the noise the delay line still holds 384 frames. The same number of zero frames pushes
    // them out, and then the kernel may call itself silent.
    for (int n = 0; n < 384; ++n) {
        kernel.process_frame({});
    }
    EXPECT_TRUE(kernel.is_silent());
    // Not-a-number enters as zero.
    LimiterKernel nan_in(limiter_defaults(), kRate);
    for (int n = 0; n < 1000; ++n) {
        ASSERT_EQ(nan_in.process_frame({std::nanf(""), -std::numeric_limits<float>::infinity()}), (StereoFrame{}));
    }
    EXPECT_TRUE(nan_in.is_silent());
}

// The largest eight-phase reconstruction of y over every full window.
float reconstructed_peak(const std::vector<float>& y, std::size_t first) {
    const TruePeakPhaseTable& t = true_peak_phase_table();
    float peak = 0.0f;
    for (std::size_t n = first + 128; n < y.size(); ++n) {
        for (std::size_t p = 0; p < 8; ++p) {
            double s = 0.0;
            for (std::size_t j = 0; j < 129; ++j) {
                s += y[n - 128 + j] * t.at(j, p);
            }
            peak = std::max(peak, static_cast<float>(std::fabs(s)));
        }
    }
    return peak;
}

// Checks the finished output with a reconstruction of its own instead of trusting the limiter's
// estimate. The rows vary the ceiling, the frequency and the shape of the gain crossfade.
TEST(LimiterKernel, HoldsReconstructedPeaksUnderTheCeiling) {
    struct Row {
        const char* name;
        double ceiling;
        double hz;
        double contour;
    };
    const Row rows[] = {{"full-scale 997 Hz at -1 dBTP", -1.0, 997.0, 0.65},
                        {"11 kHz at -3 dBTP, linear crossfade", -3.0, 11025.0, 0.0},
                        {"near Nyquist at -1 dBTP, smoothstep", -1.0, 19000.0, 1.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<double> v = limiter_defaults();
        v[1] = row.ceiling;
        v[5] = row.contour;
        LimiterKernel kernel(v, kRate);
        std::vector<float> left;
        std::vector<float> right;
        for (std::size_t n = 0; n < 9600; ++n) {
            // The right level swells between 0.2 and 1.0 at 8 Hz, and its phase is offset from the
            // left, so the limiter has to follow a moving peak and channels that do not peak
            // together.
            const float swell = static_cast<float>(0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 8.0 * n / 48000.0));
            const StereoFrame out = kernel.process_frame({dynamics_sine(n, row.hz, 1.0), swell * dynamics_sine(n, row.hz, 1.0, kRate, 1.0)});
            left.push_back(out.left);
            right.push_back(out.right);
        }
        // The same factor is part of ceiling_gain(), as the settings test shows, so the bound is a
        // little under the nominal ceiling: at -1 dB it is about 0.874. The 1.00001 below absorbs
        // float rounding.
        const float bound = std::pow(10.0f, static_cast<float>(row.ceiling) / 20.0f) * 0.98078525f;
        EXPECT_LE(reconstructed_peak(left, 384), bound * 1.00001f);
        EXPECT_LE(reconstructed_peak(right, 384), bound * 1.00001f);
        EXPECT_GT(reconstructed_peak(left, 384), bound * 0.9f) << "the limiter should not overshoot downwards";
    }
}

// Gain decisions are made once per 128-frame block, so the hold is rounded up to whole blocks: 100
// ms is 4800 / 128 = 37.5, so 38 at 48 kHz, and 4410 / 128 = 34.5, so 35 at 44.1 kHz.
TEST(LimiterKernel, HoldInWholeBlocks) {
    struct Row {
        float rate;
        std::uint32_t blocks;
    };
    for (const Row row : {Row{48000.0f, 38}, Row{44100.0f, 35}}) {
        SCOPED_TRACE(row.rate);
        std::vector<double> v = limiter_defaults();
        v[3] = 100.0;
        LimiterKernel kernel(v, row.rate);
        for (std::size_t n = 0; n < 256; ++n) {
            kernel.process_frame({dynamics_sine(n, 1000, 1.0, row.rate), dynamics_sine(n, 1000, 1.0, row.rate)});
        }
        EXPECT_EQ(kernel.hold_counters()[0], row.blocks);
        EXPECT_EQ(kernel.hold_counters()[1], row.blocks);
        // The gain after each decision (the last frame of every block) in
        // the silence that follows: it falls while the burst is still in the
        // window, stands for the hold, then releases.
        std::vector<float> decided;
        std::vector<std::uint32_t> counters;
        for (std::size_t n = 256; n < 256 + 128 * 60; ++n) {
            kernel.process_frame({});
            if (n % 128 == 127) {
                decided.push_back(kernel.current_gains()[0]);
                counters.push_back(kernel.hold_counters()[0]);
            }
        }
        std::size_t last_attack = 0;
        // The hold counts from the last decision that lowered the gain, because a further attack
        // reloads the counter. The burst is still inside the lookahead when the silence begins, so
        // that decision can come some blocks later.
        for (std::size_t i = 1; i < decided.size(); ++i) {
            if (decided[i] < decided[i - 1]) {
                last_attack = i;
            }
        }
        // Keeps the indices below inside the vector; 60 recorded blocks leave room for a few
        // attacks, the hold and one release.
        ASSERT_LT(last_attack + row.blocks + 1, decided.size());
        EXPECT_EQ(counters[last_attack], row.blocks);
        for (std::size_t i = last_attack + 1; i <= last_attack + row.blocks; ++i) {
            EXPECT_EQ(decided[i], decided[last_attack]) << "decision " << i;
        }
        // The first decision after the hold is the first that may raise the gain.
        EXPECT_GT(decided[last_attack + row.blocks + 1], decided[last_attack]);
    }
}

TEST(LimiterKernel, SettingsInDescriptorOrderAndOnARunningKernel) {
    const std::vector<double> v{30, kNaN, 2000, 50, 0.1, 0.2, 0.3, 0.4};
    LimiterKernel kernel(v, kRate);
    // 30 is clamped to 24, 2000 to 1000, and the not-a-number ceiling becomes -1 dB.
    EXPECT_EQ(kernel.settings(), (LimiterSettings{24, -1, 1000, 50, 0.1f, 0.3f, 0.4f, 0.2f}));
    EXPECT_FLOAT_EQ(kernel.trim_gain(), std::pow(10.0f, 24.0f / 20.0f));
    EXPECT_FLOAT_EQ(kernel.ceiling_gain(), std::pow(10.0f, -0.05f) * 0.98078525f);
    EXPECT_FLOAT_EQ(kernel.block_duration_ms(), 128000.0f / 48000.0f);

    LimiterKernel running(limiter_defaults(), kRate);
    // One frame makes the kernel a running one, so the trim change that follows has to glide while
    // the ceiling change takes effect at once.
    running.process_frame({0.1f, 0.1f});
    running.apply_settings(std::vector<double>{6, 0, 75, 0, 0.35, 0.9, 0.8, 0.7});
    EXPECT_EQ(running.settings().gain_contour, 0.9f);
    EXPECT_EQ(running.settings().transient_link, 0.8f);
    EXPECT_EQ(running.settings().release_link, 0.7f);
    EXPECT_EQ(running.ceiling_gain(), 0.98078525f);  // 0 dBTP at once
    EXPECT_EQ(running.trim_gain(), 1.0f);            // the trim glides
    EXPECT_FLOAT_EQ(running.trim_target(), std::pow(10.0f, 0.3f));
    for (int n = 0; n < 288; ++n) {  // 6 ms
        running.process_frame({0.0f, 0.0f});
    }
    // 288 frames are one 6 ms time constant. From 1 toward 1.995 the trim has covered 63.2
    // percent, reaching about 1.629.
    EXPECT_NEAR(running.trim_gain(), 1.0 + (std::pow(10.0, 0.3) - 1.0) * (1.0 - std::exp(-1.0)), 2e-3);
    running.reset();
    EXPECT_FLOAT_EQ(running.trim_gain(), std::pow(10.0f, 0.3f));
}

// Left is over the ceiling and right, at 0.2, is far below it. With both links at 1 the gains must
// be equal; with both at 0 the right gain must stay exactly 1.
TEST(LimiterKernel, LinksShareTheReduction) {
    for (const double link : {1.0, 0.0}) {
        SCOPED_TRACE(link);
        std::vector<double> v = limiter_defaults();
        v[6] = link;
        v[7] = link;
        LimiterKernel kernel(v, kRate);
        for (std::size_t n = 0; n < 4800; ++n) {
            kernel.process_frame({dynamics_sine(n, 500, 1.0), dynamics_sine(n, 500, 0.2)});
        }
        const std::array<float, 2> g = kernel.current_gains();
        if (link == 1.0) {
            EXPECT_EQ(g[0], g[1]);
        } else {
            EXPECT_EQ(g[1], 1.0f);
        }
        EXPECT_LT(g[0], 0.9f);
    }
}

// The flag given to the constructor selects one of two code paths. Their peaks must agree to the
// bit, and the wide result is also checked against a plain double-precision sum.
TEST(TruePeakReconstruction, EstimatesThePartsOfEachBlockOnEveryPath) {
    TruePeakReconstruction wide(true);
    TruePeakReconstruction narrow(false);
    const TruePeakPhaseTable& t = true_peak_phase_table();
    std::vector<ReconstructionFrame> window;
    const std::vector<float> x = noise(2 * 600, 0.7f, 47);
    for (std::size_t n = 0; n < 600; ++n) {
        // The weight runs from 0 at a block's first frame to 127/128 at its last. A frame carries
        // the samples and the samples times this weight, so a crossfade between two block gains
        // can be applied later without recomputing the peak.
        const float w = static_cast<float>(n % 128) / 128.0f;
        const ReconstructionFrame frame{x[2 * n], x[2 * n + 1], x[2 * n] * w, x[2 * n + 1] * w};
        window.push_back(frame);
        // Number of taps in the 129-frame window that belong to the earlier block. At a block's
        // first frame 128 are older and one is new; at its last, one is older and 128 are new. The
        // value stays within 1 and 128.
        const std::size_t split = 128 - n % 128;
        const TruePeakEstimate a = wide.push_frame(frame, split);
        const TruePeakEstimate b = narrow.push_frame(frame, split);
        ASSERT_SAME_BITS(a.peak_left, b.peak_left);
        ASSERT_SAME_BITS(a.peak_right, b.peak_right);
        ASSERT_EQ(a.previous, b.previous);
        // Until 128 earlier frames exist, window[n - 128 + j] would index before the start.
        if (n < 128) {
            continue;
        }
        // In double precision from the definitions: older taps scale with
        // the previous block (x - xw) and the current one (xw), newer taps
        // with the current (x - xw) and the next (xw).
        for (std::size_t ch = 0; ch < 2; ++ch) {
            double peak = 0.0;
            for (std::size_t p = 0; p < 8; ++p) {
                double parts[3] = {0.0, 0.0, 0.0};
                for (std::size_t j = 0; j < 129; ++j) {
                    const ReconstructionFrame& f = window[n - 128 + j];
                    const double d = static_cast<double>(f[ch]) - f[ch + 2];
                    const double e = f[ch + 2];
                    // Part 0 collects what the previous block's gain scales, part 1 the current
                    // one's and part 2 the next one's. The last sample of a window is j = 128,
                    // which is at or beyond split in every case.
                    parts[j < split ? 0 : 1] += d * t.at(j, p);
                    parts[j < split ? 1 : 2] += e * t.at(j, p);
                }
                // Adding magnitudes gives a bound that holds for gains of at most 1 on the three
                // parts, whatever those gains turn out to be.
                peak = std::max(peak, std::fabs(parts[0]) + std::fabs(parts[1]) + std::fabs(parts[2]));
            }
            ASSERT_NEAR(ch == 0 ? a.peak_left : a.peak_right, peak, 1e-5) << "frame " << n;
        }
        ASSERT_TRUE(a.previous && a.current);
        ASSERT_EQ(a.next, n % 128 != 0) << "a block's first frame has weight 0";
    }
    // After clear, an empty frame must find no trace of the 600 frames before it, neither in the
    // peaks nor in the count of nonzero frames.
    wide.clear();
    const TruePeakEstimate silent = wide.push_frame({}, 5);
    EXPECT_EQ(silent.peak_left, 0.0f);
    EXPECT_FALSE(silent.previous || silent.current || silent.next);
    EXPECT_EQ(wide.nonzero_frames(), 0);
}

// ---- every kernel ----

TEST(DynamicsKernels, NothingAllocatesWhileRunning) {
    CompressorKernel compressor(compressor_defaults(), kRate);
    MultibandKernel multiband(multiband_defaults(), kRate);
    ExpanderKernel expander(expander_defaults(), 3, kRate);
    DynamicEqKernel dynamic_eq(dynamic_eq_defaults(), kRate);
    DeEsserKernel de_esser(de_esser_defaults(), kRate);
    TransientShaperKernel transient(transient_defaults(), kRate);
    LimiterKernel limiter(limiter_defaults(), kRate);
    const std::vector<double> c = compressor_defaults();
    const std::vector<double> m = multiband_defaults();
    const std::vector<double> e = expander_defaults();
    const std::vector<double> d = dynamic_eq_defaults();
    const std::vector<double> s = de_esser_defaults();
    const std::vector<double> t = transient_defaults();
    const std::vector<double> l = limiter_defaults();
    // Opened only after the kernels and parameter vectors exist, because building those allocates.
    // From here on, applying settings, processing and resetting must not touch the heap, as they
    // would in an audio callback.
    test_support::AllocationScope scope;
    for (std::size_t n = 0; n < 2000; ++n) {
        const StereoFrame in{dynamics_sine(n, 440, 0.9), dynamics_sine(n, 550, 0.7)};
        // Settings are applied before each frame, even though the values do not change, so that
        // the update path is covered as well as processing.
        compressor.apply_settings(c);
        compressor.process_frame(in);
        multiband.apply_settings(m);
        multiband.process_frame(in);
        expander.apply_settings(e);
        expander.process_frame(in);
        dynamic_eq.apply_settings(d);
        dynamic_eq.process_frame(in);
        de_esser.apply_settings(s);
        de_esser.process_frame(in);
        transient.apply_settings(t);
        transient.process_frame(in);
        limiter.apply_settings(l);
        limiter.process_frame(in);
    }
    compressor.reset();
    multiband.reset();
    expander.reset();
    dynamic_eq.reset();
    de_esser.reset();
    transient.reset();
    limiter.reset();
    EXPECT_TRUE(compressor.is_silent() && multiband.is_silent() && expander.is_silent() && dynamic_eq.is_silent() &&
                de_esser.is_silent() && transient.is_silent() && limiter.is_silent());
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
}

// Noise with samples that are not finite among it.
std::vector<StereoFrame> burst_with_non_finite_samples() {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::vector<float> x = noise(1600, 0.8f, 29);
    std::vector<StereoFrame> frames;
    frames.push_back({std::numeric_limits<float>::quiet_NaN(), kInf});
    for (std::size_t n = 0; n < x.size(); n += 2) {
        frames.push_back({x[n], x[n + 1]});
    }
    frames[300] = {-kInf, std::numeric_limits<float>::quiet_NaN()};
    return frames;
}

TEST(DynamicsKernels, TurnSilentAfterSignalWithNonFiniteSamplesAndNeverAllocate) {
    std::vector<double> c = compressor_defaults();
    // The low cut together with listen routes the sidechain filter's state to the output, so its
    // decay becomes part of the tail under test.
    c[7] = 100.0;  // sidechain low cut
    c[15] = 1.0;   // listen
    CompressorKernel compressor(c, kRate);
    MultibandKernel multiband(multiband_defaults(), kRate);
    ExpanderKernel expander(expander_defaults(), 3, kRate);  // with its default 80 Hz sidechain cut
    DynamicEqKernel dynamic_eq(dynamic_eq_defaults(), kRate);
    DeEsserKernel de_esser(de_esser_defaults(), kRate);
    LimiterKernel limiter(limiter_defaults(), kRate);
    // Every output is finite, before the tail as well as after it.
    std::size_t non_finite = 0;
    // Counts instead of asserting, because it runs inside callbacks that must return the frame. It
    // captures non_finite by reference, as the callbacks below capture the kernels, so those
    // locals must outlive the loop.
    const auto finite = [&](StereoFrame y) {
        non_finite += std::isfinite(y.left) && std::isfinite(y.right) ? 0 : 1;
        return y;
    };
    const KernelUnderTest kernels[] = {
        {"compressor", [&](StereoFrame f) { return finite(compressor.process_frame(f)); },
         [&] { return compressor.is_silent(); }, [&] { compressor.reset(); }},
        {"multiband", [&](StereoFrame f) { return finite(multiband.process_frame(f)); },
         [&] { return multiband.is_silent(); }, [&] { multiband.reset(); }},
        {"expander", [&](StereoFrame f) { return finite(expander.process_frame(f)); },
         [&] { return expander.is_silent(); }, [&] { expander.reset(); }},
        {"dynamic EQ", [&](StereoFrame f) { return finite(dynamic_eq.process_frame(f)); },
         [&] { return dynamic_eq.is_silent(); }, [&] { dynamic_eq.reset(); }},
        {"de-esser", [&](StereoFrame f) { return finite(de_esser.process_frame(f)); },
         [&] { return de_esser.is_silent(); }, [&] { de_esser.reset(); }},
        {"limiter", [&](StereoFrame f) { return finite(limiter.process_frame(f)); },
         [&] { return limiter.is_silent(); }, [&] { limiter.reset(); }},
    };
    const std::vector<StereoFrame> burst = burst_with_non_finite_samples();
    for (const KernelUnderTest& k : kernels) {
        expect_silence_contract(k, burst, 48000);
        EXPECT_EQ(non_finite, 0u) << k.name;
        // The counter is shared. Clearing it after each kernel keeps one failure from being
        // reported under the names of those that follow.
        non_finite = 0;
    }

    // The transient shaper keeps no tail: its outputs stay finite and it
    // returns zeros for zeros.
    TransientShaperKernel transient(transient_defaults(), kRate);
    for (const StereoFrame& x : burst) {
        finite(transient.process_frame(x));
    }
    for (int n = 0; n < 100; ++n) {
        finite(transient.process_frame({0.0f, 0.0f}));
    }
    EXPECT_EQ(non_finite, 0u) << "transient shaper";
    // Exact zeros are expected after 100 silent frames, although the non-finite samples passed
    // through the detectors earlier.
    EXPECT_EQ(transient.process_frame({0.0f, 0.0f}), (StereoFrame{0.0f, 0.0f}));
}

// Slots are addressed by position, so an array of another length would shift or miss parameters.
// Construction has to stop the program instead of continuing.
TEST(DynamicsKernelsDeathTest, ParameterArraysOfAnotherLengthStop) {
    // Pairs a message with the expected length and a constructor call. The lengths equal the sizes
    // of the default vectors at the top, for instance 5 + 3 x 9 = 32 for multiband, so a new
    // parameter must be added in both places.
    const DescriptorShape kinds[] = {
        {"multiband descriptor shape", 32, [](std::span<const double> v) { (void)MultibandKernel{v, kRate}; }},
        {"expander descriptor shape", 16, [](std::span<const double> v) { (void)ExpanderKernel{v, 0, kRate}; }},
        {"dynamic EQ descriptor shape", 13, [](std::span<const double> v) { (void)DynamicEqKernel{v, kRate}; }},
        {"de-esser descriptor shape", 13, [](std::span<const double> v) { (void)DeEsserKernel{v, kRate}; }},
        {"transient shaper descriptor shape", 8,
         [](std::span<const double> v) { (void)TransientShaperKernel{v, kRate}; }},
        {"limiter descriptor shape", 8, [](std::span<const double> v) { (void)LimiterKernel{v, kRate}; }},
    };
    expect_descriptor_shape_stops(kinds);
}

}  // namespace
}  // namespace fx_core
