/*
 * Checks the biquad design functions and the stereo FilterBand built on them. The design tests
 * compare coefficients bit for bit or evaluate the transfer function directly, without running
 * audio. The band tests then cover clamped settings, state kept across updates, the steady-state
 * gain, decay to exact zeros, and block processing against the frame-by-frame path, which serves
 * as the reference.
 */
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "filter_core/biquad_designs.hpp"
#include "filter_core/filter_band.hpp"
#include "filter_core/state_flush.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"

namespace filter_core {
namespace {

using test_support::kNaN;
using test_support::kInf;

// Comparing bits is stricter than ==: it tells +0.0 from -0.0, so a design that takes another
// route to nearly the same number fails.
void expect_same(const BiquadCoefficients& expected, const BiquadCoefficients& actual) {
    EXPECT_SAME_BITS(expected.b0, actual.b0);
    EXPECT_SAME_BITS(expected.b1, actual.b1);
    EXPECT_SAME_BITS(expected.b2, actual.b2);
    EXPECT_SAME_BITS(expected.a1, actual.a1);
    EXPECT_SAME_BITS(expected.a2, actual.a2);
}

// |H(e^jw)| in dB at `frequency_hz`, from the coefficients alone.
double response_db(const BiquadCoefficients& c, double frequency_hz, double rate) {
    // z1 is one sample of delay at this frequency. At 12 kHz and a 48 kHz rate the angle is -pi /
    // 2, so z1 = -i and z2 = -1. The leading 1.0 in the denominator below means the coefficients
    // are already divided by a0.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency_hz / rate);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> h = (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
    return 20.0 * std::log10(std::abs(h));
}

// Each row puts one NaN or infinity into an otherwise ordinary call, so between them the rows
// cover frequency, gain, rate and q. The expected result is the identity design rather than NaN
// coefficients, which would poison a filter's state.
TEST(BiquadDesigns, NonFiniteArgumentsGiveTheIdentity) {
    struct Row {
        const char* name;
        BiquadCoefficients design;
    };
    const Row rows[] = {
        {"low-pass at NaN Hz", biquad_low_pass(kNaN, 48000.0, 0.7)},
        {"bell at +inf dB", biquad_bell(1000.0, kInf, 48000.0, 1.0)},
        {"low shelf at NaN dB", biquad_low_shelf(100.0, kNaN, 48000.0, 0.7)},
        {"high shelf at an infinite rate", biquad_high_shelf(8000.0, 3.0, kInf, 0.7)},
        {"high-pass with NaN q", biquad_high_pass(100.0, 48000.0, kNaN)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_same(BiquadCoefficients::identity(), row.design);
    }
}

// Each row designs twice, once with an argument out of range and once with the limit written out.
// Equal bits show that the clamp happens before any arithmetic on the argument; the bell at 30
// kHz, for instance, must match 0.499 * 48000 = 23952 Hz.
TEST(BiquadDesigns, ArgumentsAreClampedBeforeDesigning) {
    struct Row {
        const char* name;
        BiquadCoefficients asked;
        BiquadCoefficients designed;
    };
    const Row rows[] = {
        {"30 kHz bell at 48 kHz is designed at 0.499 x rate", biquad_bell(30000.0, 6.0, 48000.0, 1.0),
         biquad_bell(23952.0, 6.0, 48000.0, 1.0)},
        {"rate 0.5 counts as 1 Hz", biquad_low_pass(0.3, 0.5, 0.7), biquad_low_pass(0.3, 1.0, 0.7)},
        {"frequency floor 1e-4 Hz", biquad_high_pass(0.0, 1.0, 0.7), biquad_high_pass(1e-4, 1.0, 0.7)},
        {"q 0 is 1e-4", biquad_bell(1000.0, 6.0, 48000.0, 0.0), biquad_bell(1000.0, 6.0, 48000.0, 1e-4)},
        {"q 1e9 is 1e4", biquad_low_pass(1000.0, 48000.0, 1e9), biquad_low_pass(1000.0, 48000.0, 1e4)},
        {"+200 dB is +120 dB", biquad_low_shelf(100.0, 200.0, 48000.0, 0.7),
         biquad_low_shelf(100.0, 120.0, 48000.0, 0.7)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_same(row.designed, row.asked);
    }
}

// The cookbook's promises, read from the frequency response: the bell and
// the shelves reach their gain where they should and leave the rest flat;
// the low-pass and high-pass pass unity on their side and reach q at the
// cutoff.
TEST(BiquadDesigns, ResponsesHaveTheirCookbookShape) {
    const double rate = 48000.0;
    const auto bell = biquad_bell(1000.0, 9.0, rate, 1.4);
    EXPECT_NEAR(response_db(bell, 1000.0, rate), 9.0, 1e-9);
    EXPECT_NEAR(response_db(bell, 20.0, rate), 0.0, 0.05);
    const auto low_shelf = biquad_low_shelf(200.0, -7.0, rate, 0.707);
    EXPECT_NEAR(response_db(low_shelf, 1e-3, rate), -7.0, 1e-6);
    EXPECT_NEAR(response_db(low_shelf, 23999.0, rate), 0.0, 1e-3);
    // At its corner frequency a shelf sits at half its gain in dB, here -7 / 2.
    EXPECT_NEAR(response_db(low_shelf, 200.0, rate), -3.5, 1e-9);
    const auto high_shelf = biquad_high_shelf(6000.0, 5.0, rate, 0.707);
    EXPECT_NEAR(response_db(high_shelf, 23999.99, rate), 5.0, 1e-3);
    EXPECT_NEAR(response_db(high_shelf, 1e-3, rate), 0.0, 1e-6);
    const auto low_pass = biquad_low_pass(2000.0, rate, 2.0);
    EXPECT_NEAR(response_db(low_pass, 1e-3, rate), 0.0, 1e-9);
    // A low-pass or high-pass has magnitude q at its cutoff: q = 2 reads +6.02 dB here, and q =
    // 0.5 reads -6.02 dB for the high-pass below.
    EXPECT_NEAR(response_db(low_pass, 2000.0, rate), 20.0 * std::log10(2.0), 1e-9);
    const auto high_pass = biquad_high_pass(300.0, rate, 0.5);
    EXPECT_NEAR(response_db(high_pass, 23999.999, rate), 0.0, 1e-6);
    EXPECT_NEAR(response_db(high_pass, 300.0, rate), 20.0 * std::log10(0.5), 1e-9);
}

// Requires exact equality with the double design rounded to float at the very end. A twin that did
// its arithmetic in float would differ in the last bits.
TEST(BiquadDesigns, SinglePrecisionTwinsNarrowTheDoubleDesign) {
    const auto narrow = [](const BiquadCoefficients& c) {
        return BiquadCoefficientsF32{static_cast<float>(c.b0), static_cast<float>(c.b1), static_cast<float>(c.b2),
                                     static_cast<float>(c.a1), static_cast<float>(c.a2)};
    };
    const float f = 1234.5f;
    const float g = -4.25f;
    const float rate = 44100.0f;
    const float q = 0.9f;
    EXPECT_EQ(biquad_bell_f32(f, g, rate, q), narrow(biquad_bell(f, g, rate, q)));
    EXPECT_EQ(biquad_low_shelf_f32(f, g, rate, q), narrow(biquad_low_shelf(f, g, rate, q)));
    EXPECT_EQ(biquad_high_shelf_f32(f, g, rate, q), narrow(biquad_high_shelf(f, g, rate, q)));
    EXPECT_EQ(biquad_high_pass_f32(f, rate, q), narrow(biquad_high_pass(f, rate, q)));
}

TEST(FilterBand, SettingsAreSanitisedAndTheTypeKept) {
    // NaN in each setting and in the rate brings out the fallbacks: 1 kHz, 0 dB, q 0.707 and 48
    // kHz.
    const FilterBand fallback({kNaN, kNaN, kNaN, 0}, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(fallback.sample_rate_hz(), 48000.0);
    EXPECT_EQ(fallback.frequency_hz(), 1000.0);
    EXPECT_EQ(fallback.gain_db(), 0.0);
    EXPECT_EQ(fallback.q(), 0.707);
    expect_same(biquad_bell(1000.0, 0.0, 48000.0, 0.707), fallback.coefficients());

    // Finite values out of range go to the nearest limit instead of the fallback. The frequency
    // limit follows the clamped rate, not the requested one: 0.45 * 384000 = 172800 Hz.
    const FilterBand fast({1e9, 99.0, 0.0, 2}, 1e6f);
    EXPECT_EQ(fast.sample_rate_hz(), 384000.0);
    EXPECT_EQ(fast.frequency_hz(), 0.45 * 384000.0);
    EXPECT_EQ(fast.gain_db(), 24.0);
    EXPECT_EQ(fast.q(), 0.1);

    // An unknown type is reported back as given but designed as a bell; the update to type 3 then
    // has to switch the design to a low-pass.
    FilterBand odd({500.0, 3.0, 2.0, 9}, 48000.0f);
    EXPECT_EQ(odd.band_type(), 9);
    expect_same(biquad_bell(500.0, 3.0, 48000.0, 2.0), odd.coefficients());
    odd.update({500.0, 3.0, 2.0, 3});
    EXPECT_EQ(odd.band_type(), 3);
    expect_same(biquad_low_pass(500.0, 48000.0, 2.0), odd.coefficients());
}

// Settings that differ only beyond the clamps leave the design and the
// running state alone.
TEST(FilterBand, UpdateRedesignsOnlyOnEffectiveChanges) {
    // Both 50 kHz and the later 60 kHz clamp to 0.45 * 48000 = 21600 Hz, so the first update
    // changes nothing effective.
    FilterBand band({50000.0, 6.0, 1.0, 0}, 48000.0f);
    band.process_frame(0.5f, -0.25f);
    const auto state = band.state();
    band.update({60000.0, 6.0, 1.0, 0});
    EXPECT_EQ(band.frequency_hz(), 21600.0);
    expect_same(biquad_bell(21600.0, 6.0, 48000.0, 1.0), band.coefficients());
    EXPECT_EQ(band.state(), state);
    // This one does change the design, and the running state must survive it as well.
    band.update({1000.0, 30.0, 1.0, 0});
    EXPECT_EQ(band.gain_db(), 24.0);
    EXPECT_EQ(band.state(), state);
}

// A steady sine comes out scaled by the design's response at its frequency.
TEST(FilterBand, SteadySineFollowsTheDesignedResponse) {
    const float rate = 48000.0f;
    FilterBand band({1000.0, 6.0, 0.8, 0}, rate);
    double peak_left = 0.0;
    double peak_right = 0.0;
    for (int n = 0; n < 48000; ++n) {
        // 1 kHz at 48 kHz is exactly 48 samples per period, so the crest of the sine falls on a
        // sample. At its centre a bell shifts no phase, so the output crest does too and the
        // sampled peak is the true one.
        const float x = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 1000.0 * n / rate));
        const StereoFrame y = band.process_frame(x, -x);
        // The first half second is left out so that the starting transient cannot raise the peaks.
        if (n >= 24000) {
            peak_left = std::max(peak_left, std::fabs(static_cast<double>(y.left)));
            peak_right = std::max(peak_right, std::fabs(static_cast<double>(y.right)));
        }
    }
    EXPECT_NEAR(20.0 * std::log10(peak_left / 0.25), 6.0, 0.01);
    // The right channel gets the negated input, so equal peaks show that both channels run the
    // same filter.
    EXPECT_NEAR(peak_left, peak_right, 1e-6);
}

// Without flushing, a 120 Hz low shelf at 48 kHz sits on subnormal states
// for ever after an impulse (3.95e-322). The flush brings every band to
// exact zeros, and until a state falls below 2^-126 the output is that of
// the plain recursion, bit for bit.
TEST(FilterBand, ImpulseDecaysToExactSilence) {
    struct Row {
        const char* name;
        FilterBandSettings settings;
    };
    const Row rows[] = {
        {"120 Hz low shelf +6 dB", {120.0, 6.0, 0.707, 1}},
        {"1 kHz bell -9 dB", {1000.0, -9.0, 0.8, 0}},
        {"8 kHz high shelf +12 dB", {8000.0, 12.0, 0.707, 2}},
        {"60 Hz high-pass", {60.0, 0.0, 0.707, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FilterBand band(row.settings, 48000.0f);
        EXPECT_TRUE(band.is_silent());
        const BiquadCoefficients c = band.coefficients();
        // Held in double and evaluated in a fixed order, because another grouping of the sum below
        // could round differently and break the bit comparison.
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;  // the plain recursion
        bool plain_agrees = true;
        // Stays -1 if the band never falls silent within the 400000 frames, which the check after
        // the loop then reports.
        int silent_at = -1;
        for (int n = 0; n < 400000 && silent_at < 0; ++n) {
            const float x = n == 0 ? 1.0f : 0.0f;
            const StereoFrame out = band.process_frame(x, x);
            const double y = ((c.b0 * x + c.b1 * x1) + c.b2 * x2) - c.a1 * y1 - c.a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            if (plain_agrees) {
                EXPECT_SAME_BITS(static_cast<float>(y), out.left) << "frame " << n;
                EXPECT_SAME_BITS(out.left, out.right);
                // Updated after the comparison, so the frame where the reference first drops below
                // the threshold is still compared. An exact zero does not end the agreement, since
                // flushing leaves it unchanged.
                plain_agrees = std::fabs(y) >= kStateFlushThreshold || y == 0.0;
            }
            if (n == 0) {
                EXPECT_FALSE(band.is_silent());
            }
            if (band.is_silent()) {
                silent_at = n;
            }
        }
        EXPECT_GT(silent_at, 0);
        // One more silent frame must leave the zeros in place; silence has to be a resting point,
        // not a passing value.
        band.process_frame(0.0f, 0.0f);
        EXPECT_TRUE(band.is_silent());
    }
}

// process_block runs both channels side by side; it must give the frames'
// samples and states bit for bit: through impulses that decay into the
// flushed range (on one channel while the other carries noise), signed
// zeros, subnormal and non-finite inputs, in blocks of changing sizes.
TEST(FilterBand, BlocksGiveTheFramesBitForBit) {
    const FilterBandSettings rows[] = {
        {120.0, 6.0, 0.707, 1}, {1000.0, -9.0, 0.8, 0}, {8000.0, 12.0, 0.707, 2}, {60.0, 0.0, 0.707, 4},
        {3000.0, 0.0, 5.0, 3},
    };
    constexpr std::size_t kFrames = 300000;
    std::vector<float> left(kFrames), right(kFrames);
    std::uint32_t seed = 1;
    for (std::size_t n = 0; n < kFrames; ++n) {
        // A fixed seed and unsigned wrap-around make the noise identical on every run.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly, so the noise covers -0.5 up to but not including
        // 0.5.
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        // Impulses fall at frames 0, 100000 and 200000. The first two decay while the right
        // channel still carries noise, at least up to frame 150000; the third decays beside signed
        // zeros and subnormals.
        left[n] = n % 100000 == 0 ? 1.0f : 0.0f;  // impulses left to decay
        right[n] = n < 150000 ? noise : (n % 2 == 0 ? -0.0f : 1e-40f);
    }
    // Placed late, so the decays are covered before a non-finite value enters either channel.
    left[260000] = kNaN;
    right[270000] = -kInf;
    // The sizes mix single frames, odd counts and long runs, and repeat in a cycle; the last block
    // is cut to the frames that remain.
    constexpr std::size_t kSizes[] = {1, 64, 37, 700, 5, 63, 2};
    for (const FilterBandSettings& settings : rows) {
        SCOPED_TRACE(settings.frequency_hz);
        FilterBand frames(settings, 44100.0f);
        FilterBand blocks(settings, 44100.0f);
        // Copies, because process_block is run in place, with the same pointers for input and
        // output, while the frame pass below still needs the untouched input.
        std::vector<float> block_left = left, block_right = right;
        for (std::size_t at = 0, k = 0; at < kFrames; ++k) {
            const std::size_t n = std::min(kSizes[k % std::size(kSizes)], kFrames - at);
            blocks.process_block(block_left.data() + at, block_right.data() + at, block_left.data() + at,
                                 block_right.data() + at, n);
            at += n;
        }
        for (std::size_t n = 0; n < kFrames; ++n) {
            const StereoFrame out = frames.process_frame(left[n], right[n]);
            // ASSERT rather than EXPECT stops at the first differing frame; the states carry any
            // difference forward, so later frames would only repeat the failure.
            ASSERT_SAME_BITS(out.left, block_left[n]) << n;
            ASSERT_SAME_BITS(out.right, block_right[n]) << n;
        }
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_SAME_BITS(frames.state()[i], blocks.state()[i]) << i;
        }
    }
}

TEST(FilterBand, ClearSilencesAndNothingAllocates) {
    FilterBand band({120.0, 6.0, 0.707, 1}, 48000.0f);
    // Opened after the band is built, so only processing, updating and clearing are held to
    // allocating nothing.
    test_support::AllocationScope scope;
    band.process_frame(0.3f, 0.1f);
    EXPECT_FALSE(band.is_silent());
    // Clearing comes after an update, so clear has to silence a band that was redesigned while its
    // state was not zero.
    band.update({130.0, 3.0, 0.707, 1});
    band.clear();
    EXPECT_TRUE(band.is_silent());
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
}

}  // namespace
}  // namespace filter_core
