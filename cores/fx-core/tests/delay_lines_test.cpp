/*
 * Tests the delay line and what is built on it or sized for it: cubic, linear and modulated reads,
 * tap patterns, delay crossfades, the cut filter pair, the one-pole coefficient, and the plans
 * that turn times and rates into line lengths and bytes. Many read tests fill a line with a ramp,
 * so that the value read tells the delay it came from. In read_delayed and read_linear, delay 1 is
 * the newest sample.
 */
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "filter_core/state_flush.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/graph/storage_footprint.hpp"
#include "fx_core/reverb/plate_reverb_layout.hpp"
#include "fx_core/spatial/delay_crossfade.hpp"
#include "fx_core/spatial/one_pole.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"
#include "fx_core/spatial/tap_pattern.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"

namespace fx_core {
namespace {

using test_support::kNaN;

// A fresh line of 8 after writing 1, 0, 0, 0: the 1 sits at delay 4.
SpatialBuffer impulse_line() {
    SpatialBuffer line = SpatialBuffer::zeroed(8);
    for (const float x : {1.0f, 0.0f, 0.0f, 0.0f}) {
        line.write(x);
    }
    return line;
}

TEST(SpatialBuffer, FreshLineReadsZeroEverywhere) {
    const SpatialBuffer line = SpatialBuffer::zeroed(16);
    EXPECT_EQ(line.length(), 16u);
    EXPECT_EQ(line.nonzero_count(), 0u);
    // Quarter steps are exact in binary, so the loop reaches 16.0 itself and covers both ends of
    // the line, where an index could run out of range.
    for (double d = 0.0; d <= 16.0; d += 0.25) {
        EXPECT_EQ(line.read_delayed(d), 0.0f) << d;
        EXPECT_EQ(line.read_linear(d), 0.0f) << d;
    }
}

TEST(SpatialBuffer, CountsNonZeroSamplesExactly) {
    // With four slots, the fifth and later writes replace old samples, so the count must drop the
    // value that leaves as well as add the one that enters.
    SpatialBuffer line = SpatialBuffer::zeroed(4);
    line.write(0.0f);
    EXPECT_EQ(line.nonzero_count(), 0u);
    line.write(0.5f);
    line.write(-0.0f);  // -0 counts as zero
    EXPECT_EQ(line.nonzero_count(), 1u);
    line.write(0.25f);
    line.write(0.75f);  // overwrites the first 0
    // The line now holds 0.75, 0.5, -0 and 0.25.
    EXPECT_EQ(line.nonzero_count(), 3u);
    line.write(0.0f);  // overwrites the 0.5, length writes after it
    EXPECT_EQ(line.nonzero_count(), 2u);
    // Six writes into four slots leave the index at 6 - 4 = 2, the slot with the -0.
    EXPECT_EQ(line.write_index(), 2u);
    // A subnormal flushed as the kernels flush it is stored as +0 (over the -0).
    line.write(filter_core::flush_state(1e-40f));
    EXPECT_EQ(line.nonzero_count(), 2u);
    EXPECT_SAME_BITS(0.0f, line.read_linear(1.0));
    // Clearing empties the samples and rewinds the index but keeps the length.
    line.clear();
    EXPECT_EQ(line.nonzero_count(), 0u);
    EXPECT_EQ(line.write_index(), 0u);
    EXPECT_EQ(line.length(), 4u);
}

// A subnormal input, flushed as the kernels flush before writing, goes into
// a fresh line as +0 and leaves the count at 0.
TEST(SpatialBuffer, AFlushedSubnormalIsStoredAsPositiveZero) {
    SpatialBuffer line = SpatialBuffer::zeroed(8);
    // Both signs are tried, since a flush that kept the sign would store -0 for the second; the
    // count would not notice, but the bit comparison does.
    line.write(filter_core::flush_state(1e-40f));
    line.write(filter_core::flush_state(-1e-40f));
    EXPECT_EQ(line.nonzero_count(), 0u);
    EXPECT_SAME_BITS(0.0f, line.read_linear(1.0));
    EXPECT_SAME_BITS(0.0f, line.read_linear(2.0));
}

TEST(SpatialBuffer, CubicAndLinearReadsOfAnImpulse) {
    const SpatialBuffer line = impulse_line();
    // At a whole delay the cubic passes exactly through the sample; the zeros at delays 3 and 5
    // show that the impulse does not leak into its neighbours.
    EXPECT_EQ(line.read_delayed(4.0), 1.0f);
    // y-1 = 0, y0 = 0, y1 = 1, y2 = 0 at t = 0.5: Catmull-Rom gives 0.5625.
    EXPECT_EQ(line.read_delayed(3.5), 0.5625f);
    // Linear reading takes the plain mean of the samples at delays 3 and 4, 0 and 1.
    EXPECT_EQ(line.read_linear(3.5), 0.5f);
    EXPECT_EQ(line.read_linear(4.0), 1.0f);
    EXPECT_EQ(line.read_delayed(3.0), 0.0f);
    EXPECT_EQ(line.read_delayed(5.0), 0.0f);
}

// Catmull-Rom passes straight lines unchanged: on a ramp every fractional
// read is the ramp's value, also across the wrap of the line.
TEST(SpatialBuffer, ReadsFollowARampAcrossTheWrap) {
    // 23 writes wrap the 10 slots twice and stop at slot 3, so the reads must step across the seam
    // between newest and oldest data.
    SpatialBuffer line = SpatialBuffer::zeroed(10);
    for (int n = 1; n <= 23; ++n) {
        line.write(static_cast<float>(n));
    }
    // The newest sample (delay 1) is 23.
    for (double d = 2.0; d <= 8.0; d += 0.125) {
        SCOPED_TRACE(d);
        EXPECT_FLOAT_EQ(line.read_delayed(d), static_cast<float>(24.0 - d));
        EXPECT_FLOAT_EQ(line.read_linear(d), static_cast<float>(24.0 - d));
    }
}

TEST(SpatialBuffer, ModulatedReadKeepsItsOffsetWithinTheBase) {
    SpatialBuffer line = SpatialBuffer::zeroed(64);
    for (int n = 1; n <= 64; ++n) {
        line.write(static_cast<float>(n));  // delay d holds 65 - d
    }
    struct Row {
        double offset, base, delay;
    };
    // The offset is held to plus or minus (base - 2): at base 10 that is 8, so 20 reads at 18 and
    // -20 at 2. At base 2 nothing is left for modulation, and every offset reads at 2.
    const Row rows[] = {{20.0, 10.0, 18.0}, {-20.0, 10.0, 2.0}, {3.5, 10.0, 13.5},
                        {7.0, 2.0, 2.0},    {-7.0, 2.0, 2.0},   {0.0, 30.0, 30.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "offset " << row.offset << " base " << row.base);
        const ModulatedRead read = line.read_modulated(row.offset, row.base);
        // Exact equality shows that the modulated read takes the same path as the direct reads at
        // the resulting delay.
        EXPECT_EQ(read.cubic, line.read_delayed(row.delay));
        EXPECT_EQ(read.linear, line.read_linear(row.delay));
        EXPECT_FLOAT_EQ(read.linear, static_cast<float>(65.0 - row.delay));
    }
}

// read_frame counts from 0 for the newest sample, one less than read_linear, while
// read_interpolated puts the current input at 0 and the newest stored sample at 1. Mixing up these
// conventions shifts the sound by a sample.
TEST(SpatialBuffer, FrameAndInterpolatedReads) {
    SpatialBuffer cos_line = SpatialBuffer::zeroed(8);
    SpatialBuffer sin_line = SpatialBuffer::zeroed(8);
    for (const float x : {0.5f, 0.25f, 1.0f}) {
        cos_line.write(x);
        sin_line.write(-x);
    }
    // Delay 0 is the newest value; 0.5 the mean of the two newest.
    EXPECT_EQ(SpatialBuffer::read_frame(cos_line, sin_line, 0.0), (filter_core::StereoFrameF64{1.0, -1.0}));
    EXPECT_EQ(SpatialBuffer::read_frame(cos_line, sin_line, 0.5), (filter_core::StereoFrameF64{0.625, -0.625}));
    EXPECT_EQ(SpatialBuffer::read_frame(cos_line, sin_line, 1.0), (filter_core::StereoFrameF64{0.25, -0.25}));
    // Below one sample the current input leads; from 1 on it is the linear read.
    EXPECT_EQ(cos_line.read_interpolated(0.2f, 0.0), 0.2f);
    // A quarter of the way from the input 0.2 to the newest sample 1.0: 0.2 + 0.25 x 0.8 = 0.4.
    EXPECT_FLOAT_EQ(cos_line.read_interpolated(0.2f, 0.25), 0.4f);
    // Halfway between delays 1 and 2: the mean of 1.0 and 0.25.
    EXPECT_EQ(cos_line.read_interpolated(0.2f, 1.5), 0.625f);
}

TEST(TapPattern, ReadsEachTapAtItsCrossfade) {
    SpatialBuffer line = SpatialBuffer::zeroed(32);
    for (int n = 1; n <= 32; ++n) {
        line.write(static_cast<float>(n));  // delay d holds 33 - d
    }
    // A tap holds a from delay, a to delay and the weight of the second. Taps 0 and 7 are the
    // first and last valid indices and also show the two ends of the weight.
    TapPattern pattern;
    pattern.taps[0] = {5.0, 9.5, 1.0f};   // only `to`
    pattern.taps[3] = {4.0, 8.0, 0.25f};  // 29 + 0.25 (25 - 29)
    pattern.taps[7] = {2.5, 6.0, 0.0f};   // only `from`
    // 33 - 9.5; the ramp makes fractional delays exact as well.
    EXPECT_EQ(pattern.read_tap(line, 0), 23.5f);
    EXPECT_EQ(pattern.read_tap(line, 3), 28.0f);
    EXPECT_EQ(pattern.read_tap(line, 7), 30.5f);
}

// A crossfade ignores new targets until it is finished, so a target that changes on every frame is
// picked up just once per crossfade length.
TEST(DelayCrossfade, ANewTargetEveryFrameMovesOnlyOncePerCrossfade) {
    for (const double rate : {48000.0, 44100.0, 8000.0}) {
        SCOPED_TRACE(rate);
        const std::uint64_t length = crossfade_length(rate);
        // 24 ms rounded to whole frames: 1152 at 48 kHz, 1058 at 44.1 kHz (from 1058.4) and 192 at
        // 8 kHz.
        EXPECT_EQ(length, static_cast<std::uint64_t>(std::llround(0.024 * rate)));
        DelayCrossfade fade(length);
        fade.snap(100.0);
        // A counter equal to the length means at rest, so the first step with a new target starts
        // a fade at once.
        EXPECT_EQ(fade.counter, length);
        std::uint64_t started = 0;
        double last_to = 100.0;
        float last_weight = 0.0f;
        for (std::uint64_t frame = 0; frame < 3 * length; ++frame) {
            const CrossfadedDelay c = fade.step(200.0 + static_cast<double>(frame));
            // A changed to_delay marks the start of a fade; on all other frames the weight must
            // grow strictly and stay below 1, as the frame that would reach 1 starts the next fade
            // instead.
            if (c.to_delay != last_to) {
                // A new crossfade starts from the old target at weight 0.
                EXPECT_EQ(frame, started * length);
                EXPECT_EQ(c.from_delay, last_to);
                EXPECT_EQ(c.weight, 0.0f);
                ++started;
                last_to = c.to_delay;
            } else {
                EXPECT_GT(c.weight, last_weight);
                EXPECT_LT(c.weight, 1.0f);
            }
            last_weight = c.weight;
        }
        // Starts fall on frames 0, length and 2 x length, three in all.
        EXPECT_EQ(started, 3u);
    }
    // Standing still: the target itself at weight 1.
    DelayCrossfade fade(4);
    // Snapping rests at 7 without a fade, so asking for 7 again starts nothing.
    fade.snap(7.0);
    const CrossfadedDelay still = fade.step(7.0);
    EXPECT_EQ(still.from_delay, 7.0);
    EXPECT_EQ(still.to_delay, 7.0);
    EXPECT_EQ(still.weight, 1.0f);
    // One crossfade of 4 frames follows the smoothstep, then rests at 1.
    EXPECT_EQ(fade.step(9.0).weight, 0.0f);
    EXPECT_EQ(fade.step(9.0).weight, smoothstep(0.25f));
    EXPECT_EQ(fade.step(9.0).weight, 0.5f);
    EXPECT_EQ(fade.step(9.0).weight, smoothstep(0.75f));
    EXPECT_EQ(fade.step(9.0).weight, 1.0f);
    // 3 x 0.0625 - 2 x 0.015625 = 0.15625.
    EXPECT_EQ(smoothstep(0.25f), 0.15625f);
}

TEST(CutFilterPairWetStage, WidthActsOnTheSideSignal) {
    struct Row {
        double width;
        filter_core::StereoFrame in, out;
    };
    // The input {1, 0} has mid 0.5 and side 0.5. Width 2 doubles the side, giving 0.5 + 1 and 0.5
    // - 1; width 0 leaves the mid on both channels. Width 1 must return uneven input exactly.
    const Row rows[] = {{2.0, {1.0f, 0.0f}, {1.5f, -0.5f}},
                        {0.0, {1.0f, 0.0f}, {0.5f, 0.5f}},
                        {1.0, {0.3f, -0.7f}, {0.3f, -0.7f}},
                        {0.5, {1.0f, 0.0f}, {0.75f, 0.25f}},
                        {7.0, {1.0f, 0.0f}, {1.5f, -0.5f}}};  // held to 2
    for (const Row& row : rows) {
        SCOPED_TRACE(row.width);
        CutFilterPair pair(48000.0);
        // Set before the first frame, so the width holds at once and a single frame is enough to
        // see it.
        pair.set_width(row.width);
        EXPECT_EQ(pair.process_frame(row.in.left, row.in.right), row.out);
        EXPECT_TRUE(pair.processing_started);
    }
}

TEST(CutFilterPairWetStage, NewValuesGlideOnceProcessingHasStarted) {
    CutFilterPair pair(48000.0);
    // The last argument asks for a glide. It is still false here, so the low cut is fully switched
    // in immediately.
    pair.set_cutoffs(100.0, 5000.0, pair.processing_started);
    EXPECT_EQ(pair.low_cut.enable, 1.0);
    pair.set_width(0.0);
    EXPECT_EQ(pair.width.current, 0.0);
    // This frame starts processing, after which set_width moves only the target.
    pair.process_frame(0.5f, -0.5f);
    EXPECT_FALSE(pair.is_silent());
    // Started: the width and the switches move by the 12 ms step.
    const double k = -std::expm1(-1.0 / (0.012 * 48000.0));
    pair.set_width(2.0);
    pair.set_width(kNaN);  // ignored
    pair.set_cutoffs(0.0, 5000.0, pair.processing_started);
    // Still 0 after the calls: the width moves with processed frames, not with the setter.
    EXPECT_EQ(pair.width.current, 0.0);
    pair.process_frame(0.0f, 0.0f);
    // One step from 0 toward 2. The result also proves that the NaN did not replace the target.
    EXPECT_DOUBLE_EQ(pair.width.current, 2.0 * k);
    EXPECT_DOUBLE_EQ(pair.low_cut.enable, 1.0 - k);
    // Reset: states cleared, everything at its target, not started.
    pair.reset();
    EXPECT_TRUE(pair.is_silent());
    EXPECT_FALSE(pair.processing_started);
    EXPECT_EQ(pair.width.current, 2.0);
    EXPECT_EQ(pair.low_cut.enable, 0.0);
    EXPECT_EQ(pair.high_cut.enable, 1.0);
}

// |H(e^jw)|^2 of y += c (x - y) at the cutoff is exactly one half.
TEST(OnePoleCoefficient, PutsMinusThreeDecibelsAtTheCutoff) {
    struct Row {
        double cutoff, rate;
    };
    // The cutoffs reach from a small fraction of the rate up to 0.45 of it, which 21600 at 48 kHz
    // and 172800 at 384 kHz both are, close to the upper limit of half the rate.
    const Row rows[] = {{4500.0, 48000.0}, {200.0, 48000.0}, {21600.0, 48000.0},
                        {1000.0, 8000.0},  {20.0, 44100.0},  {172800.0, 384000.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cutoff);
        const double c = one_pole_coefficient(row.cutoff, row.rate);
        EXPECT_GT(c, 0.0);
        EXPECT_LE(c, 1.0);
        // z stands for one sample of delay at the cutoff, e^(-jw), so the filter's response is c /
        // (1 - (1 - c) z).
        const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * row.cutoff / row.rate);
        const double power = std::norm(c / (1.0 - (1.0 - c) * z));
        EXPECT_NEAR(power, 0.5, 1e-12);
    }
    // A quarter of the rate: B = 1, c = sqrt(3) - 1.
    EXPECT_DOUBLE_EQ(one_pole_coefficient(12000.0, 48000.0), std::sqrt(3.0) - 1.0);
}

TEST(StorageFootprint, SumsCheckForOverflow) {
    // A line of n samples counts 4n bytes, and a line of 0 samples does not count as a line: 12 +
    // 0 + 8 + 4 = 24 bytes and 1 + 0 + 2 + 1 = 4 lines.
    const auto total = StorageFootprint::add_lines({StorageFootprint::of_line(3), StorageFootprint::of_line(0),
                                                    StorageFootprint{8, 2}, StorageFootprint::of_line(1)});
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, (StorageFootprint{24, 4}));
    // Here the byte sum overflows by one; the case below does the same to the line count, so both
    // fields need their own check.
    EXPECT_EQ(StorageFootprint::add({StorageFootprint{1, 1}, {std::numeric_limits<std::uint64_t>::max(), 0}, {}, {},
                                     {}}),
              std::unexpected(StorageError::CapacityOverflow));
    EXPECT_EQ(StorageFootprint::add_eight({StorageFootprint{0, std::numeric_limits<std::uint64_t>::max()}, {0, 1}}),
              std::unexpected(StorageError::CapacityOverflow));
    EXPECT_EQ(to_string(StorageError::CapacityOverflow), "synthesis storage exceeds an addressable allocation layout");
}

TEST(LinePlans, HistoryLinesHoldTheirCapacityPlusThreeSamples) {
    struct Row {
        const char* kernel;
        double ms, rate;
        std::uint64_t length;
    };
    // The time in samples is taken up to a whole number and 3 are added. 2006 ms at 44.1 kHz is
    // 88464.6, so 88465 + 3; the rotary time is 359.65 samples, so 360 + 3. A NaN rate or a
    // negative time counts as 0 samples and leaves the 3.
    const Row rows[] = {{"stereo delay", 2006.0, 48000.0, 96291},  {"pattern delay", 6000.0, 48000.0, 288003},
                        {"flanger", 20.0, 48000.0, 963},           {"stereo chorus", 78.0, 48000.0, 3747},
                        {"stereo detune", 147.0, 48000.0, 7059},   {"rotary speaker", 7.49271137026239, 48000.0, 363},
                        {"stereo delay", 2006.0, 44100.0, 88468},  {"flanger", 20.0, 44100.0, 885},
                        {"pattern delay", 6000.0, 44100.0, 264603}, {"no time", 0.0, 48000.0, 3},
                        {"ten ms", 10.0, 48000.0, 483},            {"NaN rate", 20.0, kNaN, 3},
                        {"negative", -5.0, 48000.0, 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.kernel << " at " << row.rate);
        const auto plan = stereo_history_plan(row.ms, row.rate);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->length, row.length);
        // Samples take 4 bytes, and a stereo history has two lines, so the total is 8 bytes per
        // sample of length.
        EXPECT_EQ(plan->bytes_per_line, 4 * row.length);
        EXPECT_EQ(plan->total_bytes, 8 * row.length);
        EXPECT_EQ(plan->lines, 2u);
    }
    EXPECT_EQ(history_line_length(1e300, 48000.0), std::unexpected(StorageError::CapacityOverflow));
    // 2^62 samples would fit the integer, but at 4 bytes each they need 2^64 bytes, one more than
    // it can hold. 2^50 on the next line fits and keeps its exact length.
    EXPECT_EQ(history_line_length(0x1p62, 1000.0), std::unexpected(StorageError::CapacityOverflow));
    EXPECT_EQ(history_line_length(0x1p50, 1000.0), (std::uint64_t{1} << 50) + 3);

    // Four equal times give four lines of 363 samples: 4 x 363 = 1452 bytes each and 5808
    // together.
    const auto rotary = rotary_line_lengths({7.49271137026239, 7.49271137026239, 7.49271137026239, 7.49271137026239},
                                            48000.0);
    ASSERT_TRUE(rotary);
    EXPECT_EQ(rotary->lengths, (std::array<std::uint64_t, 4>{363, 363, 363, 363}));
    EXPECT_EQ(rotary->bytes[2], 1452u);
    EXPECT_EQ(rotary->total_bytes, 5808u);
    EXPECT_EQ(rotary->lines, 4u);
    // One line that overflows fails the whole plan.
    EXPECT_EQ(rotary_line_lengths({1.0, 1e300, 1.0, 1.0}, 48000.0), std::unexpected(StorageError::CapacityOverflow));
    // The buffers are built from the plan's lengths and start out silent.
    const RotaryBuffers buffers(*rotary);
    for (const SpatialBuffer& line : buffers.lines) {
        EXPECT_EQ(line.length(), 363u);
        EXPECT_EQ(line.nonzero_count(), 0u);
    }
}

TEST(LinePlans, EchoAndChorusLinesFollowTheBusCompiler) {
    EXPECT_EQ(echo_line_length(8000.0f, 0.5f), 16u);  // max(ceil(8), 12) + 4
    // 2000 ms at 48 kHz is 96000 samples, plus 4.
    EXPECT_EQ(echo_line_length(48000.0f, 2000.0f), 96004u);
    // A NaN rate counts as 1000 Hz, giving 2000 + 4; a NaN time counts as 1 ms, giving 48 + 4 at
    // 48 kHz.
    EXPECT_EQ(echo_line_length(std::numeric_limits<float>::quiet_NaN(), 2000.0f), 2004u);
    EXPECT_EQ(echo_line_length(48000.0f, std::numeric_limits<float>::quiet_NaN()), 52u);
    // Both chorus lengths are 60 ms of samples plus 8: 2880 + 8 here and 2646 + 8 at 44.1 kHz.
    EXPECT_EQ(chorus_line_length(48000.0f), 2888u);
    EXPECT_EQ(chorus_line_length(44100.0f), 2654u);
}

// Checks the reference plan at 48 kHz in full, then how other rates scale it and how odd rates are
// replaced.
TEST(PlateReverbLayout, ScalesTheFortyEightKilohertzPlan) {
    const auto at_48k = PlateReverbLayout::for_sample_rate(48000.0f);
    ASSERT_TRUE(at_48k);
    const PlateReverbLayout& p = *at_48k;
    using Four = std::array<std::uint64_t, 4>;
    EXPECT_EQ(p.input_diffuser_lengths, (Four{147, 112, 384, 282}));
    EXPECT_EQ(p.input_diffuser_bytes, (Four{588, 448, 1536, 1128}));
    // Each modulated length is its base plus the headroom of 4 and one more sample: 142 + 4 + 1 =
    // 147.
    EXPECT_EQ(p.modulated_bases, (Four{142, 107, 379, 277}));
    EXPECT_EQ(p.modulation_headroom, 4u);
    EXPECT_EQ(p.modulated_lengths, (Four{147, 112, 384, 282}));
    EXPECT_EQ(p.tank_delay_lengths, (Four{672, 4453, 1800, 3720}));
    EXPECT_EQ(p.tank_diffuser_lengths, (std::array<std::uint64_t, 2>{677, 913}));
    EXPECT_EQ(p.predelay_length, 12672u);  // 3072 + 9600
    EXPECT_EQ(p.predelay_bytes, 50688u);
    EXPECT_EQ(p.modulation_steps[0], 0.00053f);
    EXPECT_EQ(p.modulation_steps[3], 0.00121f);
    // 4 x (925 + 925 + 10645 + 12672) bytes of lines plus 8 x (677 + 913) of
    // tank diffusers; 4 + 4 + 4 + 1 + 4 lines.
    EXPECT_EQ(p.total, (StorageFootprint{113388, 17}));
    EXPECT_EQ(p.sample_rate_hz, 48000.0f);

    // A NaN rate falls back to the 48 kHz plan.
    const auto nan_plan = PlateReverbLayout::for_sample_rate(std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(nan_plan);
    EXPECT_EQ(nan_plan->total, p.total);
    EXPECT_EQ(nan_plan->predelay_length, p.predelay_length);
    EXPECT_EQ(nan_plan->tank_delay_lengths, p.tank_delay_lengths);

    // 1000 Hz is raised to 8000 Hz, so both plans must agree.
    const auto low = PlateReverbLayout::for_sample_rate(1000.0f);
    const auto at_8k = PlateReverbLayout::for_sample_rate(8000.0f);
    ASSERT_TRUE(low && at_8k);
    EXPECT_EQ(low->sample_rate_hz, 8000.0f);
    // The 48 kHz lengths divided by 6 and rounded: 4453 / 6 = 742.17 becomes 742.
    EXPECT_EQ(low->tank_delay_lengths, (Four{112, 742, 300, 620}));
    EXPECT_EQ(low->tank_delay_lengths, at_8k->tank_delay_lengths);
    EXPECT_EQ(low->modulated_lengths, at_8k->modulated_lengths);
    // The predelay's two parts shrink by 6 as well, 3072 to 512 and 9600 to 1600.
    EXPECT_EQ(low->predelay_length, 512u + 1600u);
    EXPECT_EQ(low->modulation_headroom, 1u);  // round(0.667)
    EXPECT_EQ(low->total, at_8k->total);
}

TEST(SpatialBuffer, WritesAndReadsNeverAllocate) {
    SpatialBuffer line = SpatialBuffer::zeroed(64);
    SpatialBuffer other = SpatialBuffer::zeroed(64);
    TapPattern pattern;
    pattern.taps[1] = {3.0, 9.0, 0.5f};
    DelayCrossfade fade(crossfade_length(48000.0));
    CutFilterPair pair(48000.0);
    // The false sets the cutoffs at once, before any frame is processed.
    pair.set_cutoffs(80.0, 9000.0, false);
    // Opened after the lines are made, so their storage is not counted, only the writes, reads and
    // processing below.
    const test_support::AllocationScope scope;
    // Summing the results keeps every read in use and lets one check at the end show that all of
    // them were finite.
    float sink = 0.0f;
    // 200 writes into 64 slots wrap each line three times, and the crossfade gets a new target on
    // every frame, so the restart path runs whenever a fade ends.
    for (int n = 0; n < 200; ++n) {
        line.write(static_cast<float>(n % 7));
        other.write(-1.0f);
        sink += line.read_delayed(5.5) + line.read_linear(3.25) + line.read_modulated(4.0, 10.0).cubic +
                pattern.read_tap(line, 1) + static_cast<float>(SpatialBuffer::read_frame(line, other, 2.5).left) +
                line.read_interpolated(0.5f, 0.5) + fade.step(n).weight + pair.process_frame(0.25f, -0.5f).left;
    }
    line.clear();
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
    EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace fx_core
