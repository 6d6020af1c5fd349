// Rooms, saturation and harmonic drive.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fx_core/distortion/saturation.hpp"
#include "fx_core/multiband/harmonic_drive.hpp"
#include "fx_core/multiband/three_band_crossover.hpp"
#include "fx_core/spatial/room.hpp"
#include "kernel_contract.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"

namespace fx_core {
namespace {

using filter_core::StereoFrame;

// At 48 kHz one millisecond is 48 frames, which is how the sample and frame counts below follow
// from settings in milliseconds: 16 ms is 768 frames and 50 ms is 2400.
constexpr float kRoomRate = 48000.0f;

// Unwraps the optional that room_line_lengths() returns. A rate it refuses is recorded as a test
// failure before the value is read, so callers pass only rates that are expected to work (8000,
// 44100 and 48000 here).
RoomLayout layout_at(float rate) {
    auto layout = room_line_lengths(rate);
    EXPECT_TRUE(layout.has_value());
    return *layout;
}

// The fixed seed makes each run see the same noise, so a failing frame number can be reproduced.
// Left is drawn before right, because the elements of a braced list are evaluated in order.
std::vector<StereoFrame> noise_frames(std::size_t n, unsigned seed, float amplitude = 0.5f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-amplitude, amplitude);
    std::vector<StereoFrame> frames(n);
    for (StereoFrame& f : frames) {
        f = {noise(random), noise(random)};
    }
    return frames;
}

// ---- room ----

TEST(RoomLayout, LinesAt48kHz) {
    const RoomLayout layout = layout_at(48000.0f);
    // The predelay lines hold 12003 samples, three more than the 12000 that a 250 ms predelay
    // needs at this rate.
    EXPECT_EQ(layout.predelay.lengths, (std::array<std::uint64_t, 2>{12003, 12003}));
    EXPECT_EQ(layout.early.lengths, (std::array<std::uint64_t, 2>{2624, 3047}));
    EXPECT_EQ(layout.diffusers.lengths, (std::array<std::uint64_t, 6>{114, 240, 396, 139, 272, 470}));
    EXPECT_EQ(layout.tank.lengths,
              (std::array<std::uint64_t, 8>{2162, 2573, 3098, 3565, 4098, 4778, 5466, 6146}));
    // The byte total is rebuilt from the individual lengths, with the predelay length counted
    // twice because there are two such lines. With the eight tank lines it comes to 63194 samples,
    // or 252776 bytes at 4 bytes each. The 18 lines are 2 predelay, 2 early, 6 diffuser and 8
    // tank.
    std::uint64_t samples = 2 * 12003 + 2624 + 3047 + 114 + 240 + 396 + 139 + 272 + 470;
    for (const std::uint64_t n : layout.tank.lengths) {
        samples += n;
    }
    EXPECT_EQ(layout.total.bytes, 4 * samples);
    EXPECT_EQ(layout.total.lines, 18u);
    EXPECT_EQ(layout.tank.bytes[7], 4u * 6146u);
    const RoomKernel room(layout, RoomSettings{});
    // The period follows the sample rate at about half a millisecond: 24 frames at 48 kHz, and 22
    // at 44.1 kHz, where the exact figure would be 22.05.
    EXPECT_EQ(room.update_period(), 24u);
    EXPECT_EQ(RoomKernel(layout_at(44100.0f), RoomSettings{}).update_period(), 22u);
}

TEST(RoomKernel, PredelayGlidesAtHalfASamplePerFrame) {
    RoomSettings s;
    s.predelay_ms = 0.0;
    RoomKernel room(layout_at(kRoomRate), s);
    // A new kernel starts at the predelay in its settings. Only later changes glide, so the count
    // below begins from exactly 0.
    EXPECT_EQ(room.current_predelay_samples(), 0.0);
    // The setting is written straight into the kernel with no apply call, and process_frame()
    // picks it up while running.
    room.settings.predelay_ms = 250.0;
    std::size_t frames = 0;
    while (room.current_predelay_samples() < 12000.0) {
        room.process_frame({0.0f, 0.0f});
        ++frames;
        // Bounds the loop, so that a glide which stalls short of its target fails the test instead
        // of hanging it.
        ASSERT_LT(frames, 30000u);
    }
    // 12000 samples at 0.45 per frame.
    EXPECT_NEAR(static_cast<double>(frames), 26667.0, 1.0);
    // The loop also ends on a value above 12000, so this equality is what shows that the last step
    // lands on the target without overshooting.
    EXPECT_EQ(room.current_predelay_samples(), 12000.0);
}

TEST(RoomKernel, DryWetZeroIsTheInputExactly) {
    RoomSettings s;
    s.dry_wet = 0.0;
    RoomKernel room(layout_at(kRoomRate), s);
    for (const StereoFrame& x : noise_frames(9600, 1)) {
        const StereoFrame y = room.process_frame(x);
        // Comparing bits is stricter than comparing values: it also tells -0.0 from 0.0 and would
        // catch a dry path that adds even a zero wet signal to the input.
        ASSERT_SAME_BITS(x.left, y.left);
        ASSERT_SAME_BITS(x.right, y.right);
    }
    // At dry/wet 0 the output carries no reverb, yet the room behind it is still being fed.
    // Silence is therefore judged by the kernel's state and not by the mix.
    EXPECT_FALSE(room.is_silent());
}

TEST(RoomKernel, LeftImpulseReachesTheRightOnlyThroughTheTank) {
    RoomSettings s;
    s.dry_wet = 1.0;
    // Only the left input gets an impulse, so whatever appears on the right must have crossed over
    // inside the kernel.
    RoomKernel room(layout_at(kRoomRate), s);
    // Predelay 16 ms (768 samples), then at least the shortest tank delay,
    // 21.48 ms less the 0.15 ms modulation depth: nothing on the right
    // before frame 768 + 1023.
    const std::size_t first_tank = 768 + static_cast<std::size_t>(std::floor((21.48 - 0.15) * 48.0));
    double left_energy = 0.0;
    double right_late = 0.0;
    for (std::size_t n = 0; n < 9600; ++n) {
        const StereoFrame y = room.process_frame({n == 0 ? 1.0f : 0.0f, 0.0f});
        if (n < first_tank) {
            ASSERT_EQ(y.right, 0.0f) << "frame " << n;
            // Left energy is summed only before the boundary. It shows that the left side is
            // already sounding while the right is still exactly zero, so the zero check cannot
            // pass merely because the room produces nothing.
            left_energy += static_cast<double>(y.left) * y.left;
        } else {
            right_late += static_cast<double>(y.right) * y.right;
        }
    }
    EXPECT_GT(left_energy, 1e-4);
    EXPECT_GT(right_late, 1e-4);
}

TEST(RoomKernel, LowCutOffAndDiffusionZero) {
    RoomSettings s;
    s.wet_low_cut_hz = 0.0;
    s.diffusion = 0.0;
    RoomKernel room(layout_at(kRoomRate), s);
    // A cut of 0 Hz switches the filter off with a coefficient of exactly zero, not a very small
    // one.
    EXPECT_EQ(room.low_cut_coefficient(), 0.0f);
    for (const StereoFrame& x : noise_frames(2400, 4)) {
        room.process_frame(x);
    }
    EXPECT_FALSE(room.is_silent());
    // The tank gains lose 60 dB after RT60 in the low band.
    const double line0 = 21.48e-3;
    // The low band's loop gain is the sum of the line's two gains. -6.9078 is ln(0.001), a 60 dB
    // loss, so a 21.48 ms line with a 2.1 s low-band RT60 keeps exp(-0.0707), about 0.932, on each
    // pass.
    EXPECT_NEAR(room.tank_gains()[0][0] + room.tank_gains()[0][1], std::exp(-6.907755278982137 * line0 / 2.1), 1e-6);
}

// Starts from the default settings and lets the callback alter just the fields a test cares about,
// so each test shows only what differs from the defaults.
AcousticRoomSettings acoustic_with(std::function<void(AcousticRoomSettings&)> change) {
    AcousticRoomSettings s;
    change(s);
    return s;
}

// Flattens the settings into the positional array that set_parameters() takes. The position alone
// says which parameter a value belongs to, so the order here must stay in step with the order the
// kernel reads, and the size with its count of 18.
std::array<double, 18> acoustic_values(const AcousticRoomSettings& s) {
    return {s.dry_wet,          s.mid_decay_s,        s.predelay_ms,       s.room_size,        s.reflection_width,
            s.early_late_balance, s.diffusion,        s.tail_width,        s.modulation_rate_hz, s.modulation_depth_ms,
            s.bass_decay_ratio, s.bass_crossover_hz,  s.treble_decay_ratio, s.treble_crossover_hz, s.wet_low_cut_hz,
            s.wet_high_cut_hz,  s.ducking_depth_db,   s.ducking_recovery_ms};
}

TEST(AcousticRoom, FullScaleInputDucksTheWetToTwoThirds) {
    // 1 / (1 + 0.889 (10^(4/20) - 1)) = 0.658 for a steady full-scale input.
    RoomKernel ducked = AcousticRoomKernel::create(layout_at(kRoomRate), acoustic_with([](auto& s) { s.dry_wet = 1.0; }));
    // The second room differs only in its ducking depth. Dividing one output by the other cancels
    // the reverb they share and leaves the ducking gain.
    RoomKernel free = AcousticRoomKernel::create(layout_at(kRoomRate), acoustic_with([](auto& s) {
                                                     s.dry_wet = 1.0;
                                                     s.ducking_depth_db = 0.0;
                                                 }));
    // A depth of 0 dB gives a factor of 10^0 - 1 = 0, so this room's wet signal is not reduced at
    // all.
    EXPECT_EQ(free.acoustic_state()->ducking_factor, 0.0f);
    double ratio_sum = 0.0;
    int ratios = 0;
    for (std::size_t n = 0; n < 9600; ++n) {
        // A square wave that changes sign every 60 frames (400 Hz) keeps its magnitude at 1 on
        // every frame, so the ducking sees a constant level instead of following a waveform.
        const float x = (n / 60) % 2 == 0 ? 1.0f : -1.0f;
        const StereoFrame a = ducked.process_frame({x, x});
        const StereoFrame b = free.process_frame({x, x});
        // The first 100 ms are left out while the ducking settles. Frames where the reference is
        // close to zero are skipped too, since dividing by them would let rounding errors dominate
        // the mean.
        if (n > 4800 && std::fabs(b.left) > 1e-3f) {
            ratio_sum += a.left / b.left;
            ++ratios;
        }
    }
    // The mean only says something if enough frames passed the filter above, and with none the
    // division below would be 0 / 0.
    ASSERT_GT(ratios, 100);
    EXPECT_NEAR(ratio_sum / ratios, 1.0 / (1.0 + (1.0 / 1.125) * (std::pow(10.0, 0.2) - 1.0)), 2e-3);
    EXPECT_NEAR(ratio_sum / ratios, 0.66, 0.01);
}

TEST(AcousticRoom, ModulationDepthZeroReadsWholeSamples) {
    for (const double depth : {0.0, 0.2}) {
        SCOPED_TRACE(depth);
        RoomKernel room = AcousticRoomKernel::create(layout_at(kRoomRate), acoustic_with([&](auto& s) {
                                                         s.modulation_depth_ms = depth;
                                                         s.room_size = 0.93;
                                                     }));
        bool fractional = false;
        for (const StereoFrame& x : noise_frames(4800, 5)) {
            room.process_frame(x);
            for (const double d : room.tank_read_delays()) {
                // The flag stays set once a read delay with a fractional part has been seen on any
                // tank line in any frame.
                fractional = fractional || d != std::round(d);
            }
        }
        // One check covers both passes: with depth 0 no read may fall between samples during the
        // 4800 frames, and with depth 0.2 at least one must.
        EXPECT_EQ(fractional, depth != 0.0);
    }
}

TEST(AcousticRoom, PredelayChangeWaitsForTheRunningCrossfade) {
    RoomKernel room = AcousticRoomKernel::create(layout_at(kRoomRate), AcousticRoomSettings{});
    // This is a reference into the running kernel, so the checks below see the state change after
    // each process_frame() call.
    const AcousticRoomState& state = *room.acoustic_state();
    EXPECT_EQ(state.predelay.length, 1152u);
    // A position equal to the length means that no crossfade is running, which leaves the kernel
    // free to start one for the next change.
    EXPECT_EQ(state.predelay.position, state.predelay.length);
    // 50 ms is 2400 samples. The first frame starts a crossfade towards it that lasts 1152 frames,
    // or 24 ms.
    room.settings.predelay_ms = 50.0;
    for (int n = 0; n < 100; ++n) {
        room.process_frame({0.1f, 0.1f});
    }
    EXPECT_EQ(state.predelay.new_value, 2400.0);
    // This second change arrives 100 frames into the crossfade. The remaining 1052 frames must
    // keep 2400 as the target, because switching targets halfway would make the output jump.
    room.settings.predelay_ms = 100.0;
    for (int n = 0; n < 1052; ++n) {
        room.process_frame({0.1f, 0.1f});
        ASSERT_EQ(state.predelay.new_value, 2400.0);
    }
    // Frame 1153 is the first one after the crossfade. The waiting value is taken up here, the
    // fade starts from the 2400 just reached, and this frame already counts as its first step.
    room.process_frame({0.1f, 0.1f});
    EXPECT_EQ(state.predelay.old_value, 2400.0);
    EXPECT_EQ(state.predelay.new_value, 4800.0);
    EXPECT_EQ(state.predelay.position, 1u);
}

TEST(AcousticRoom, ParametersMapAndDuckingDerivesOnChange) {
    RoomKernel room = AcousticRoomKernel::create(layout_at(kRoomRate), AcousticRoomSettings{});
    AcousticRoomSettings s;
    s.mid_decay_s = 3.0;
    s.treble_crossover_hz = 5000.0;
    s.tail_width = 0.5;
    s.ducking_depth_db = 12.0;
    // The array goes through the acoustic names, while the checks below read the shared room
    // settings: mid_decay_s lands in decay_s, treble_crossover_hz in decay_crossover_hz and
    // tail_width in wet_width.
    AcousticRoomKernel::set_parameters(room, acoustic_values(s));
    EXPECT_EQ(room.settings.decay_s, 3.0);
    EXPECT_EQ(room.settings.decay_crossover_hz, 5000.0);
    EXPECT_EQ(room.settings.wet_width, 0.5);
    // The factor is derived again when the parameters change. For 12 dB it is 10^(12/20) - 1,
    // about 2.98.
    EXPECT_FLOAT_EQ(room.acoustic_state()->ducking_factor, static_cast<float>(std::pow(10.0, 0.6) - 1.0));
    RoomKernel plain(layout_at(kRoomRate), RoomSettings{});
    // A room built directly as a RoomKernel does not accept acoustic parameters and stops the
    // process. EXPECT_DEATH runs the call in a child process and looks for this text in its error
    // output.
    EXPECT_DEATH(AcousticRoomKernel::set_parameters(plain, acoustic_values(s)), "acoustic room");
}

TEST(AcousticRoom, ConfigureTank) {
    AcousticRoomState state;
    // The sample rate and the bass values go in through the state, while the mid decay and the
    // treble values are passed as arguments.
    state.sample_rate_hz = 48000.0;
    state.bass_decay_ratio = 0.5;
    state.bass_crossover_hz = 200.0;
    // An RT60 equal to a line's delay leaves that line a mid gain of 0.001.
    const std::array<double, 8> times{10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0};
    AcousticRoomKernel::configure_tank(state, times, 1.0, 0.010, 2.0, 4000.0);
    EXPECT_NEAR(state.band_gains[0][1], 0.001f, 1e-9);
    // The bass ratio of 0.5 shortens the RT60 to 5 ms, so the 10 ms line loses 120 dB, a gain of
    // 1e-6. The treble ratio of 2 lengthens it to 20 ms, so the same line loses 30 dB, the square
    // root of 0.001. The gains are thus stored in the order bass, mid, treble.
    EXPECT_NEAR(state.band_gains[0][0], 1e-6f, 1e-12);
    EXPECT_NEAR(state.band_gains[0][2], std::sqrt(0.001f), 1e-7);
    // The angle is pi / 12, or 15 degrees, so t is about 0.268 and the one-pole coefficient about
    // 0.211.
    const double t = std::tan(std::numbers::pi * 4000.0 / 48000.0);
    EXPECT_FLOAT_EQ(state.treble_coefficient, static_cast<float>(t / (1.0 + t)));
}

// ---- saturation ----

SaturationSettings saturation_with(std::function<void(SaturationSettings&)> change) {
    SaturationSettings s;
    change(s);
    return s;
}

TEST(Saturation, DryWetZeroIsTheInput42SamplesLate) {
    SaturationKernel kernel(saturation_with([](auto& s) { s.dry_wet = 0.0; }), kRoomRate);
    EXPECT_EQ(kernel.latency_frames(), 42u);
    const std::vector<StereoFrame> x = noise_frames(4800, 8, 0.9f);
    for (std::size_t n = 0; n < x.size(); ++n) {
        const StereoFrame y = kernel.process_frame(x[n]);
        // The dry signal is delayed by the same 42 frames as the oversampled path, so that the two
        // line up when mixed. Until the delay has filled, the output must be positive zero, bit
        // for bit.
        const StereoFrame expected = n >= 42 ? x[n - 42] : StereoFrame{};
        ASSERT_SAME_BITS(expected.left, y.left);
        ASSERT_SAME_BITS(expected.right, y.right);
    }
}

TEST(Saturation, DerivedGainsAndOffset) {
    const SaturationKernel compensated(saturation_with([](auto& s) {
                                           s.drive_db = 12.0;
                                           s.drive_compensation = 0.5;
                                       }),
                                       kRoomRate);
    // Half of the 12 dB drive is taken back at the output, which gives -6 dB or about 0.501, while
    // the drive gain itself stays at the full 12 dB, about 3.98.
    EXPECT_FLOAT_EQ(compensated.output_gain(), static_cast<float>(std::pow(10.0, -6.0 / 20.0)));
    EXPECT_FLOAT_EQ(compensated.drive_gain(), static_cast<float>(std::pow(10.0, 0.6)));
    const SaturationKernel negative(saturation_with([](auto& s) {
                                        s.drive_db = -12.0;
                                        s.drive_compensation = 1.0;
                                    }),
                                    kRoomRate);
    // Full compensation of a -12 dB drive would call for a 12 dB boost. The kernel compensates
    // only positive drive, so the output gain stays at exactly 1.
    EXPECT_EQ(negative.output_gain(), 1.0f);
    const SaturationKernel biased(saturation_with([](auto& s) {
                                      s.bias = 0.5;
                                      s.curve = 0.0;
                                  }),
                                  kRoomRate);
    // The offset is what the curve gives for the bias alone. At curve 0 that is t / sqrt(1 + t^2),
    // so a bias of 0.5 yields about 0.447.
    EXPECT_FLOAT_EQ(biased.dc_offset(), static_cast<float>(0.5 / std::sqrt(1.25)));
    EXPECT_EQ(SaturationKernel(saturation_with([](auto& s) { s.curve = 0.7; }), kRoomRate).dc_offset(), 0.0f);
    EXPECT_EQ(SaturationKernel(saturation_with([](auto& s) { s.wet_low_cut_hz = 0.0; }), kRoomRate).low_cut_coefficient(),
              0.0f);
}

TEST(Saturation, ShapedSamplesStayWithinTheCurvesLimits) {
    // The cubic saturates at +-2/3, the algebraic curve at +-1; the kernel
    // takes the bias's offset off both.
    for (const float t : {-1e6f, -40.0f, -3.0f, -1.0f, -0.2f, 0.0f, 0.4f, 1.0f, 2.5f, 50.0f, 1e6f}) {
        SCOPED_TRACE(t);
        EXPECT_LE(std::fabs(SaturationKernel::shape(t, 1.0f)), 2.0f / 3.0f);
        EXPECT_LE(std::fabs(SaturationKernel::shape(t, 0.0f)), 1.0f);
        // A curve setting between 0 and 1 blends the two shapes, so its result is held only to the
        // wider of the two limits.
        EXPECT_LE(std::fabs(SaturationKernel::shape(t, 0.4f)), 1.0f);
    }
    EXPECT_FLOAT_EQ(SaturationKernel::shape(1e6f, 1.0f), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(SaturationKernel::shape(0.5f, 0.0f), static_cast<float>(0.5 / std::sqrt(1.25)));

    // In the kernel, with bias 0.5, curve 1 and loud noise: every shaped
    // sample (the four-times-rate values its decimation rings hold) lies
    // within +-2/3 less the bias's offset, and both ends are reached.
    SaturationKernel kernel(saturation_with([](auto& s) {
                                s.bias = 0.5;
                                s.curve = 1.0;
                                s.drive_db = 24.0;
                            }),
                            kRoomRate);
    const float offset = kernel.dc_offset();
    // Inside its limits the cubic is t - t^3 / 3, which for a bias of 0.5 gives 0.4583. With that
    // removed, shaped samples can run from -1.125 to about 0.2083.
    EXPECT_NEAR(offset, 0.5f - 0.125f / 3.0f, 1e-6f);
    // Both extremes start at 0, which lies inside the allowed range, so the starting values cannot
    // break the limits themselves and cannot satisfy the checks that both ends are reached.
    float low = 0.0f;
    float high = 0.0f;
    for (const StereoFrame& x : noise_frames(2400, 15, 1.0f)) {
        kernel.process_frame(x);
        for (const SaturationChannel& c : kernel.channels()) {
            // The ring keeps older samples for several frames, so many values are visited more
            // than once. This does no harm, since only the minimum and maximum are kept.
            for (const float v : c.oversampler.stage2.decimation_ring) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
    }
    EXPECT_GE(low, -2.0f / 3.0f - offset - 1e-6f);
    EXPECT_LE(high, 2.0f / 3.0f - offset + 1e-6f);
    EXPECT_NEAR(low, -2.0f / 3.0f - offset, 1e-4f);
    EXPECT_NEAR(high, 2.0f / 3.0f - offset, 1e-4f);
}

TEST(Saturation, BiasedSilenceAfterResetIsExactlyZero) {
    SaturationKernel kernel(saturation_with([](auto& s) { s.bias = 0.5; }), kRoomRate);
    for (const StereoFrame& x : noise_frames(480, 9)) {
        kernel.process_frame(x);
    }
    EXPECT_FALSE(kernel.is_silent());
    kernel.reset();
    EXPECT_TRUE(kernel.is_silent());
    for (int n = 0; n < 4800; ++n) {
        // With a bias, the shaper gives a non-zero value even for silence. The offset has to
        // cancel it exactly from the first frame after a reset, as any remainder would be heard as
        // a click and keep the kernel from going silent.
        ASSERT_EQ(kernel.process_frame({0.0f, 0.0f}), (StereoFrame{0.0f, 0.0f}));
    }
    EXPECT_TRUE(kernel.is_silent());
}

TEST(Saturation, ImpulsePeaksAtTheLatency) {
    // Drive -12 dB keeps the shaper nearly linear.
    SaturationKernel kernel(saturation_with([](auto& s) {
                                s.drive_db = -12.0;
                                s.wet_low_cut_hz = 0.0;
                                s.wet_high_cut_hz = 21600.0;
                            }),
                            kRoomRate);
    std::size_t peak_at = 0;
    float peak = 0.0f;
    for (std::size_t n = 0; n < 200; ++n) {
        const StereoFrame y = kernel.process_frame({n == 0 ? 0.5f : 0.0f, 0.0f});
        // The strict comparison keeps the earliest frame if two peaks are equally high.
        if (std::fabs(y.left) > peak) {
            peak = std::fabs(y.left);
            peak_at = n;
        }
    }
    EXPECT_EQ(peak_at, 42u);
}

TEST(Saturation, FrameAndChannelPathsAgreeBitForBit) {
    // process_frame() runs both channels' oversamplers side by side; each
    // channel must come out exactly as process_channel() makes it.
    const SaturationSettings s = saturation_with([](auto& v) {
        v.drive_db = 18.0;
        v.bias = 0.2;
        v.dry_wet = 0.7;
    });
    SaturationKernel by_frame(s, kRoomRate);
    SaturationKernel by_channel(s, kRoomRate);
    std::vector<StereoFrame> x = noise_frames(4800, 14, 0.9f);
    // Frame 100 carries a NaN on the left and an infinity on the right. Neither may reach the
    // output or stay in the filters, where it would spoil every later frame.
    x[100] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
    for (const StereoFrame& frame : x) {
        const StereoFrame a = by_frame.process_frame(frame);
        const float left = by_channel.process_channel(0, frame.left);
        const float right = by_channel.process_channel(1, frame.right);
        // process_channel() leaves the dry ring where it is, so a caller on the channel path moves
        // it on once per frame, after both channels have run.
        by_channel.advance_dry_ring();
        ASSERT_SAME_BITS(left, a.left);
        ASSERT_SAME_BITS(right, a.right);
        ASSERT_TRUE(std::isfinite(left) && std::isfinite(right));
    }
    // The channel path alone, at dry/wet 0: the input 42 frames late.
    SaturationKernel dry(saturation_with([](auto& v) { v.dry_wet = 0.0; }), kRoomRate);
    for (std::size_t n = 0; n < 200; ++n) {
        const float left = dry.process_channel(0, x[n].left);
        const float right = dry.process_channel(1, x[n].right);
        dry.advance_dry_ring();
        const StereoFrame expected = n >= 42 ? x[n - 42] : StereoFrame{};
        // Frame 142 is the bad input frame 100 after the 42-frame delay. The dry path delivers it
        // as zero, and the frames on either side of it come through unchanged.
        ASSERT_SAME_BITS(n == 142 ? 0.0f : expected.left, left) << n;
        ASSERT_SAME_BITS(n == 142 ? 0.0f : expected.right, right) << n;
    }
    EXPECT_DEATH((void)dry.process_channel(2, 0.5f), "saturation channel must be 0 or 1");
}

TEST(OversamplingLanes, MatchOneChannelAtATime) {
    std::array<OversamplingChannel, 6> lanes{};
    // Both sets start from the same cleared state and get the same input for 2000 frames. A
    // difference in the filter memory of any lane would therefore show up in a later frame even if
    // the first outputs agree.
    std::array<OversamplingChannel, 6> alone{};
    std::mt19937 random(17);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int n = 0; n < 2000; ++n) {
        std::array<float, 6> x{};
        for (float& v : x) {
            v = noise(random);
        }
        std::array<std::array<float, 4>, 6> up{};
        upsample4_lanes<6>({&lanes[0], &lanes[1], &lanes[2], &lanes[3], &lanes[4], &lanes[5]}, x, up);
        for (std::size_t l = 0; l < 6; ++l) {
            const std::array<float, 4> single = alone[l].upsample4(x[l]);
            for (std::size_t k = 0; k < 4; ++k) {
                ASSERT_SAME_BITS(single[k], up[l][k]);
                // A non-linear step between the two conversions gives the decimation filter new
                // harmonics to remove. The shaped values are written back into the array, so both
                // decimation paths read identical input.
                up[l][k] = std::tanh(3.0f * up[l][k]);
            }
        }
        const std::array<float, 6> down =
            downsample4_lanes<6>({&lanes[0], &lanes[1], &lanes[2], &lanes[3], &lanes[4], &lanes[5]}, up);
        for (std::size_t l = 0; l < 6; ++l) {
            ASSERT_SAME_BITS(alone[l].downsample4(up[l]), down[l]);
        }
    }
}

// ---- harmonic drive ----

HarmonicDriveSettings drive_with(std::function<void(HarmonicDriveSettings&)> change) {
    HarmonicDriveSettings s;
    change(s);
    return s;
}

// Sets every band to the same mix and to a level of 0 dB, so that the bands add up again without
// any weighting of their own.
void all_mixes(HarmonicDriveSettings& s, double mix) {
    for (DriveBandSettings& b : s.bands) {
        b.mix = mix;
        b.level_db = 0.0;
    }
}

TEST(HarmonicDrive, DeltaMonitorWithoutMixIsSilent) {
    HarmonicDriveKernel kernel(drive_with([](auto& s) {
                                   s.drive_monitor = 1.0;
                                   all_mixes(s, 0.0);
                               }),
                               kRoomRate);
    EXPECT_EQ(kernel.latency_frames(), 42u);
    for (const StereoFrame& x : noise_frames(4800, 12, 0.9f)) {
        // With no mix there is nothing for this monitor setting to pass on. The exact comparison
        // requires the two signals it compares to be computed alike and aligned to the frame,
        // since a mere rounding difference would fail.
        ASSERT_EQ(kernel.process_frame(x), (StereoFrame{0.0f, 0.0f}));
    }
}

TEST(HarmonicDrive, NormalMonitorWithoutMixIsTheDelayedAllPass) {
    HarmonicDriveKernel kernel(drive_with([](auto& s) { all_mixes(s, 0.0); }), kRoomRate);
    const CrossoverFrequencies f = crossover_frequencies(kRoomRate, 180.0, 2800.0);
    // An independent crossover with the same two frequencies gives the reference. The kernel's
    // output should be the sum of its three bands, 42 frames later.
    ThreeBandCrossover reference(f, kRoomRate);
    constexpr std::size_t kLength = 4096;
    std::vector<double> response(kLength);
    // The 42 extra entries leave room for writing at n + 42 up to the last frame. Only the first
    // 4096 are compared.
    std::vector<double> expected(kLength + 42, 0.0);
    for (std::size_t n = 0; n < kLength; ++n) {
        const float x = n == 0 ? 1.0f : 0.0f;
        const ThreeBands b = reference.split(x);
        // Each band is rounded to float before the sum is formed in double.
        expected[n + 42] = static_cast<double>(static_cast<float>(b.low)) + static_cast<float>(b.middle) +
                           static_cast<float>(b.high);
        response[n] = kernel.process_frame({x, x}).left;
        ASSERT_NEAR(response[n], expected[n], 1e-6) << "frame " << n;
    }
    // An all-pass: flat magnitude.
    for (std::size_t k = 1; k < kLength / 2; k += 37) {
        std::complex<double> sum = 0.0;
        for (std::size_t n = 0; n < kLength; ++n) {
            sum += response[n] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n) / kLength);
        }
        ASSERT_NEAR(std::abs(sum), 1.0, 1e-4) << "bin " << k;
    }
}

TEST(HarmonicDrive, MonitorAndCurveCrossfadeOverFourMilliseconds) {
    HarmonicDriveKernel kernel(HarmonicDriveSettings{}, kRoomRate);
    EXPECT_EQ(kernel.monitor_weights()[0].current, 1.0);
    HarmonicDriveSettings s;
    s.drive_monitor = 2.0;
    s.bands[1].curve = 2.0;
    // apply_settings() only sets new targets. The weights move towards them frame by frame, so
    // switching the monitor or a curve does not cause a jump.
    kernel.apply_settings(s);
    // 192 frames are 4 ms at 48 kHz. The weight being left has then fallen to exp(-1), about
    // 0.368, and the one being approached has risen to about 0.632.
    for (int n = 0; n < 192; ++n) {
        kernel.process_frame({0.1f, 0.1f});
    }
    // 4 ms is one time constant.
    EXPECT_NEAR(kernel.monitor_weights()[0].current, std::exp(-1.0), 1e-3);
    EXPECT_NEAR(kernel.monitor_weights()[2].current, 1.0 - std::exp(-1.0), 1e-3);
    EXPECT_NEAR(kernel.bands()[1].curve_weights[1].current, std::exp(-1.0), 1e-3);
    EXPECT_NEAR(kernel.bands()[1].curve_weights[2].current, 1.0 - std::exp(-1.0), 1e-3);
    // A reset ends the crossfade and puts the weights on their targets at once, while the settings
    // applied before it stay in force.
    kernel.reset();
    EXPECT_EQ(kernel.monitor_weights()[0].current, 0.0);
    EXPECT_EQ(kernel.monitor_weights()[2].current, 1.0);
    EXPECT_EQ(kernel.bands()[1].curve_weights[2].current, 1.0);
    // Without a reset the weights settle exactly on their own.
    kernel.apply_settings(HarmonicDriveSettings{});
    // 4800 frames are 25 time constants. A plain exponential would still be about 1.4e-11 short,
    // so the exact checks below hold only because the kernel finally sets the weight to its
    // target.
    for (int n = 0; n < 4800; ++n) {
        kernel.process_frame({0.1f, 0.1f});
    }
    EXPECT_EQ(kernel.monitor_weights()[0].current, 1.0);
    EXPECT_EQ(kernel.monitor_weights()[2].current, 0.0);
}

TEST(HarmonicDrive, DerivedGains) {
    const HarmonicDriveKernel kernel(drive_with([](auto& s) {
                                         s.bands[1].drive_db = 12.0;
                                         s.drive_compensation = 0.5;
                                         s.output_gain_db = -6.0;
                                     }),
                                     kRoomRate);
    EXPECT_FLOAT_EQ(kernel.bands()[1].makeup_gain, static_cast<float>(std::pow(10.0, -0.3)));
    EXPECT_FLOAT_EQ(kernel.output_gain(), static_cast<float>(std::pow(10.0, -0.3)));
    EXPECT_EQ(kernel.crossover(), (CrossoverFrequencies{180.0, 2800.0}));
    // The asymmetric curve passes through 0 exactly, with slope 1.
    EXPECT_EQ(drive_curve_asymmetric(0.0f), 0.0f);
    // The difference quotient across zero measures the slope there. A slope of 1 means that quiet
    // signals pass this curve at their own level.
    EXPECT_NEAR((drive_curve_asymmetric(1e-3f) - drive_curve_asymmetric(-1e-3f)) / 2e-3f, 1.0f, 1e-3f);
    EXPECT_FLOAT_EQ(drive_curve_cubic(5.0f), 2.0f / 3.0f);
    // 0.75 / sqrt(1 + 0.75^2) is 0.75 / 1.25, which is 0.6.
    EXPECT_FLOAT_EQ(drive_curve_smooth(0.75f), 0.6f);
}

TEST(RoomsAndDriveDeathTest, ParameterArraysOfAnotherLengthStop) {
    // The number in each row is the length that from_parameters() expects. Adding or removing a
    // parameter means changing it here, along with the arrays of 13 and 18 values used elsewhere
    // in these tests.
    const DescriptorShape kinds[] = {
        {"room descriptor shape", 13, [](std::span<const double> v) { (void)RoomSettings::from_parameters(v); }},
        {"acoustic room descriptor shape", 18,
         [](std::span<const double> v) { (void)AcousticRoomSettings::from_parameters(v); }},
        {"saturation descriptor shape", 8,
         [](std::span<const double> v) { (void)SaturationSettings::from_parameters(v); }},
        {"harmonic drive descriptor shape", 21,
         [](std::span<const double> v) { (void)HarmonicDriveSettings::from_parameters(v); }},
    };
    expect_descriptor_shape_stops(kinds);
}

// ---- every kernel here: silence and no allocation ----

TEST(RoomsAndDrive, TurnSilentAfterSignalAndNeverAllocate) {
    // At the graph's lowest rate the tails (a 0.15 s RT60 falling through
    // some 760 dB to the first subnormal, the drive's 5 Hz DC blocker) take
    // the fewest frames. The acoustic room keeps its default crossovers and
    // cuts, above 0.45 x 8000 Hz: the kernel holds them there, or its
    // treble band filter would run away.
    constexpr float kLowRate = 8000.0f;
    RoomSettings quick_room;
    quick_room.decay_s = 0.15;
    RoomKernel room(layout_at(kLowRate), quick_room);
    RoomKernel acoustic =
        AcousticRoomKernel::create(layout_at(kLowRate), acoustic_with([](auto& s) { s.mid_decay_s = 0.15; }));
    SaturationKernel saturation(saturation_with([](auto& s) { s.wet_high_cut_hz = 3600.0; }), kLowRate);
    HarmonicDriveKernel drive(HarmonicDriveSettings{}, kLowRate);
    // The callbacks hold the kernels above by reference, so one shared check can process, query
    // and reset four unrelated types.
    const KernelUnderTest kernels[] = {
        {"room", [&](StereoFrame f) { return room.process_frame(f); }, [&] { return room.is_silent(); },
         [&] { room.reset(); }},
        {"acoustic room", [&](StereoFrame f) { return acoustic.process_frame(f); },
         [&] { return acoustic.is_silent(); }, [&] { acoustic.reset(); }},
        {"saturation", [&](StereoFrame f) { return saturation.process_frame(f); },
         [&] { return saturation.is_silent(); }, [&] { saturation.reset(); }},
        {"harmonic drive", [&](StereoFrame f) { return drive.process_frame(f); }, [&] { return drive.is_silent(); },
         [&] { drive.reset(); }},
    };
    const std::vector<StereoFrame> burst = noise_frames(800, 21);
    for (const KernelUnderTest& k : kernels) {
        // The burst is 800 frames, or 100 ms at this rate. The limit of 160000 frames corresponds
        // to 20 s.
        expect_silence_contract(k, burst, 160000);
    }
    // The scope counts allocations from here to the end of the test, so only the changes of
    // settings fall under it. The lambdas passed to the helpers capture nothing, so std::function
    // can normally store them without allocating; larger captures could add allocations that are
    // not the kernels' own.
    test_support::AllocationScope settings_scope;
    room.set_parameters(std::array<double, 13>{0.5, 20, 1.0, 1.2, 0.7, 0.7, 0.5, 3000, 60, 9000, 1.0, 0.5, 0.1});
    AcousticRoomKernel::set_parameters(acoustic, acoustic_values(acoustic_with([](auto& s) { s.ducking_depth_db = 9.0; })));
    saturation.apply_settings(saturation_with([](auto& s) { s.drive_db = 20.0; }));
    drive.apply_settings(drive_with([](auto& s) { s.high_crossover_hz = 4000.0; }));
    EXPECT_EQ(settings_scope.counts().allocations, 0u);
}

}  // namespace
}  // namespace fx_core
