/*
 * Tests the compressor core, its peak detector, the track compressor's validation and ramps, and
 * the bus compressor with its ceiling guard. Core tests feed levels in dB straight to gain_step
 * and compare gain_db with values worked out by hand; an attack short enough for coefficient 1
 * removes smoothing where only the static curve matters. Bus tests send stereo frames through the
 * whole kernel and look at its output, its state across setting changes and its allocations.
 */
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "fx_core/dynamics/bus_compressor.hpp"
#include "fx_core/graph/compressor_core.hpp"
#include "fx_core/strip/track_effects.hpp"
#include "fx_core/strip/track_effects_settings.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"

namespace fx_core {
namespace {

using test_support::kNaNf;
using test_support::kInff;

// At 1000 Hz an attack of 0.01 ms has coefficient 1: the smoothed reduction
// equals the static curve's target at once.
CompressorCore instant_core(const CompressorSettings& s) { return CompressorCore({s.threshold_db, s.ratio, 0.01f, s.release_ms, s.knee_db, s.makeup_db}, 1000.0f); }

TEST(CompressorCore, SettingsTakeDefaultsThenClamps) {
    // NaN settings take defaults instead of a range end; a NaN rate gives 1000 Hz, as does the too
    // low 500 Hz below.
    const CompressorCore defaults({kNaNf, kNaNf, kNaNf, kNaNf, kNaNf, kNaNf}, kNaNf);
    EXPECT_EQ(defaults.settings, (CompressorSettings{-20.0f, 4.0f, 10.0f, 120.0f, 6.0f, 0.0f}));
    EXPECT_EQ(defaults.sample_rate_hz, 1000.0f);
    // Each field lies outside its range, so the result shows one end of each: the threshold stops
    // at 0 dB, the ratio at 1, the release at 5000 ms and the makeup at -24 dB.
    const CompressorCore clamped({10.0f, 0.5f, 0.0f, 99999.0f, 100.0f, -100.0f}, 500.0f);
    EXPECT_EQ(clamped.settings, (CompressorSettings{0.0f, 1.0f, 0.01f, 5000.0f, 48.0f, -24.0f}));
    EXPECT_EQ(clamped.sample_rate_hz, 1000.0f);
    const CompressorCore at48k({-20.0f, 4.0f, 10.0f, 120.0f, 6.0f, 6.0f}, 48000.0f);
    // Times are in ms and the formulas in seconds: 10 ms is 0.01 s, or 480 samples. The slow
    // release here is 480 ms, four times the 120 ms release, and 6 dB of makeup is 10^(6/20) =
    // 10^0.3.
    EXPECT_FLOAT_EQ(at48k.attack_coefficient, 1.0f - std::exp(-1.0f / (0.01f * 48000.0f)));
    EXPECT_FLOAT_EQ(at48k.slow_release_coefficient, 1.0f - std::exp(-1.0f / (0.48f * 48000.0f)));
    EXPECT_FLOAT_EQ(at48k.depth_smoothing, 1.0f - std::exp(-1.0f / (0.12f * 48000.0f)));
    EXPECT_FLOAT_EQ(at48k.makeup_gain, std::pow(10.0f, 0.3f));
}

TEST(CompressorCore, StaticCurveWithSoftKnee) {
    struct Row {
        const char* name;
        float level_db;
        float target_db;
    };
    // threshold -20, ratio 4 (slope -0.75), knee 6: inside the knee
    // -0.75 x (over + 3)^2 / 12, above it -0.75 x over.
    const Row rows[] = {
        {"at the threshold", -20.0f, -0.5625f}, {"at the knee's foot", -23.0f, 0.0f},
        {"10 dB over", -10.0f, -7.5f},          {"just inside the knee", -17.5f, -0.75f * 5.5f * 5.5f / 12.0f},
        {"at the knee's top", -17.0f, -2.25f},  {"far below", -60.0f, 0.0f},
    };
    // At the knee's top both formulas meet: -0.75 x 36 / 12 and -0.75 x 3 are -2.25, so the curve
    // has no jump there. The foot gives 0 from both sides as well.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new core for each row, so no reduction carries over from the row before.
        CompressorCore core = instant_core({-20.0f, 4.0f, 0.0f, 120.0f, 6.0f, 0.0f});
        const float gain = core.gain_step(row.level_db);
        EXPECT_FLOAT_EQ(core.gain_db, row.target_db);
        EXPECT_FLOAT_EQ(gain, std::pow(10.0f, row.target_db / 20.0f));
    }
    // Ratio 1 has slope 0, so even 40 dB over the threshold only the 5 dB of makeup remain:
    // 10^(5/20).
    CompressorCore unity = instant_core({-40.0f, 1.0f, 0.0f, 120.0f, 0.0f, 5.0f});
    EXPECT_FLOAT_EQ(unity.gain_step(0.0f), std::pow(10.0f, 0.25f));
}

TEST(CompressorCore, LimitHoldAndRelease) {
    // Without the limit, 40 dB over at ratio 100 would give -0.99 x 40 = -39.6 dB; the limit stops
    // it at -6.
    CompressorCore limited = instant_core({-40.0f, 100.0f, 0.0f, 120.0f, 0.0f, 0.0f});
    limited.reduction_limit_db = 6.0f;
    limited.gain_step(0.0f);
    EXPECT_EQ(limited.gain_db, -6.0f);

    // 40 dB over at ratio 4 gives -0.75 x 40 = -30 dB. The hold must then keep exactly that value
    // for 100 silent frames, so equality is tested bit-close, without tolerance.
    CompressorCore held = instant_core({-40.0f, 4.0f, 0.0f, 50.0f, 0.0f, 0.0f});
    held.hold_samples = 100;
    held.gain_step(0.0f);
    const float reduced = held.gain_db;
    EXPECT_FLOAT_EQ(reduced, -30.0f);
    for (int n = 0; n < 100; ++n) {
        held.gain_step(-120.0f);
        ASSERT_EQ(held.gain_db, reduced) << "frame " << n;
    }
    // Then release on silence: each frame keeps (1 - c) of the reduction.
    const float c = held.release_coefficient;
    // The reference repeats the one-pole step in float, starting from the held value, so frame 101
    // of the silence is the first to release.
    float expected = reduced;
    for (int n = 0; n < 10; ++n) {
        held.gain_step(-120.0f);
        expected += (0.0f - expected) * c;
        EXPECT_FLOAT_EQ(held.gain_db, expected);
    }
    held.clear_state();
    EXPECT_EQ(held.gain_db, 0.0f);

    // With a real attack the limited gain approaches -6 dB but never passes it.
    CompressorCore gliding({-40.0f, 100.0f, 5.0f, 50.0f, 0.0f, 0.0f}, 48000.0f);
    gliding.reduction_limit_db = 6.0f;
    // The level jumps by 12 dB halfway, once the gain has settled. The deeper static target must
    // not push the gain past the limit either.
    for (int n = 0; n < 48000; ++n) {
        gliding.gain_step(n < 24000 ? 0.0f : 12.0f);
        ASSERT_GE(gliding.gain_db, -6.0f) << "frame " << n;
    }
    EXPECT_NEAR(gliding.gain_db, -6.0f, 1e-4f);
}

// Program-dependent release: after long, deep compression the program
// state is near 1 and the release runs at the slow coefficient; the state
// itself follows the depth with the 120 ms one-pole.
TEST(CompressorCore, ProgramReleaseSlowsTheReleaseAfterDeepCompression) {
    // The copy differs only in program_release, so any difference in release comes from that
    // setting.
    CompressorCore plain({-40.0f, 4.0f, 1.0f, 50.0f, 0.0f, 0.0f}, 48000.0f);
    CompressorCore program = plain;
    program.program_release = 1.0f;
    for (int n = 0; n < 48000; ++n) {
        plain.gain_step(0.0f);
        program.gain_step(0.0f);
    }
    // With the setting at 0 the depth state is not tracked at all. The other core had a second,
    // over eight time constants of 120 ms, to come near 1.
    EXPECT_EQ(plain.program_depth, 0.0f);
    EXPECT_NEAR(program.program_depth, 1.0f, 1e-3f);
    // gain_step updates the depth first and uses the new value for the release, so the expected
    // coefficient is built from the updated depth. It moves from the normal to the slow
    // coefficient in proportion to that depth.
    const float depth = program.program_depth + (0.0f - program.program_depth) * program.depth_smoothing;
    const float c = program.release_coefficient +
                    depth * 1.0f * (program.slow_release_coefficient - program.release_coefficient);
    const float before = program.gain_db;
    program.gain_step(-120.0f);
    plain.gain_step(-120.0f);
    EXPECT_EQ(program.program_depth, depth);
    EXPECT_FLOAT_EQ(program.gain_db, before + (0.0f - before) * c);
    // Gains are negative dB: the lower one still holds more reduction, so it released more slowly.
    EXPECT_LT(program.gain_db, plain.gain_db);
}

// A release on silence ends at exact 0 dB, never on subnormal reductions
// (it once sat near -4e-42 for ever).
TEST(CompressorCore, ReleaseEndsAtExactlyZero) {
    CompressorCore core({-30.0f, 8.0f, 1.0f, 5.0f, 0.0f, 0.0f}, 48000.0f);
    // 4800 frames are 100 ms, a hundred attack times, which brings the gain close to -0.875 x 30 =
    // -26.25 dB.
    for (int n = 0; n < 4800; ++n) {
        core.gain_step(0.0f);
    }
    ASSERT_LT(core.gain_db, -20.0f);
    int n = 0;
    // The bound of 480000 frames, 10 seconds, makes a release that stalls fail the test instead of
    // looping without end.
    for (; n < 480000 && core.gain_db != 0.0f; ++n) {
        core.gain_step(-120.0f);
        ASSERT_NE(std::fpclassify(core.gain_db), FP_SUBNORMAL) << "frame " << n;
    }
    // A bit comparison also rules out -0, which an ordinary equality would accept.
    EXPECT_SAME_BITS(core.gain_db, 0.0f);
    EXPECT_EQ(core.gain_step(-120.0f), 1.0f);
}

TEST(CompressorCore, PeakDetector) {
    // The louder channel by magnitude sets the level, so -1 gives 0 dB. A NaN channel drops out
    // and leaves 0.1, or -20 dB, but an infinite one sends the whole frame to the -120 dB floor,
    // where silence also sits.
    EXPECT_FLOAT_EQ(peak_level_db(0.5f, -1.0f), 0.0f);
    EXPECT_FLOAT_EQ(peak_level_db(kNaNf, 0.1f), -20.0f);
    EXPECT_EQ(peak_level_db(kInff, 0.1f), -120.0f);
    EXPECT_EQ(peak_level_db(0.0f, 0.0f), -120.0f);
}

// Covers values on and just beyond range ends, NaN, infinity and negative zero. The last row
// breaks two fields at once to pin down the order of the checks.
TEST(TrackCompressorSettings, ValidationNamesTheFirstBadField) {
    struct Row {
        const char* name;
        TrackCompressorSettings settings;
        const char* error;  // nullptr: valid
    };
    const TrackCompressorSettings ok;
    // Applies one change to a copy of the default settings, so each row differs from a valid set
    // only in what it names.
    auto with = [&](auto change) {
        TrackCompressorSettings s = ok;
        change(s);
        return s;
    };
    const Row rows[] = {
        {"neutral", ok, nullptr},
        {"threshold -0", with([](auto& s) { s.threshold = -0.0f; }), nullptr},
        {"threshold 0.5", with([](auto& s) { s.threshold = 0.5f; }), "compressor threshold"},
        {"ratio 20", with([](auto& s) { s.ratio = 20.0f; }), nullptr},
        {"ratio 20.01", with([](auto& s) { s.ratio = 20.01f; }), "compressor ratio"},
        {"attack 0.1", with([](auto& s) { s.attack = 0.1f; }), nullptr},
        {"attack 0.09", with([](auto& s) { s.attack = 0.09f; }), "compressor attack"},
        {"release inf", with([](auto& s) { s.release = kInff; }), "compressor release"},
        {"knee NaN", with([](auto& s) { s.knee = kNaNf; }), "compressor knee"},
        {"knee -0", with([](auto& s) { s.knee = -0.0f; }), nullptr},
        {"makeup -12.5", with([](auto& s) { s.makeup_gain = -12.5f; }), "compressor makeup gain"},
        {"ratio and knee bad", with([](auto& s) { s.ratio = 0.0f; s.knee = kNaNf; }), "compressor ratio"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = row.settings.validate();
        if (row.error == nullptr) {
            ASSERT_TRUE(checked.has_value());
            // Success hands back the settings unchanged; nothing is rounded or clamped on the way.
            EXPECT_EQ(*checked, row.settings);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().field, row.error);
        }
    }
    EXPECT_EQ(to_string(TrackEffectsSettingError{"compressor ratio"}),
              "invalid track effects setting: compressor ratio");
}

TEST(TrackEffects, CompressorRampsStandAtTheSettings) {
    // The seventh value, true, is the enabled flag, which has no place among these six ramps.
    const auto ramps = TrackEffects::init_compressor_ramps({-30.0f, 2.0f, 5.0f, 80.0f, 3.0f, 1.5f, true}, 48000.0f);
    const float values[] = {-30.0f, 2.0f, 5.0f, 80.0f, 3.0f, 1.5f};
    for (std::size_t i = 0; i < ramps.size(); ++i) {
        EXPECT_EQ(ramps[i].current, values[i]);
        EXPECT_EQ(ramps[i].target, values[i]);
        // 12 ms at 48 kHz is 576 samples, and 1 - exp(-1/576) is about 0.001735.
        EXPECT_NEAR(ramps[i].coefficient, 0.001735f, 1e-6f);
    }
    // The tiny rate is raised to 1 Hz; 1 - exp(-1/0.012) then rounds to 1 in float.
    EXPECT_EQ(TrackEffects::init_compressor_ramps({}, 1e-9f)[0].coefficient, 1.0f);
    // A NaN rate counts as 1 Hz (a 0.012-sample time, coefficient 1), not
    // as a NaN coefficient.
    const struct {
        const char* name;
        float rate;
    } odd_rates[] = {{"NaN", kNaNf}, {"-inf", -kInff}, {"0", 0.0f}};
    for (const auto& row : odd_rates) {
        SCOPED_TRACE(row.name);
        for (const SettingRamp& ramp : TrackEffects::init_compressor_ramps({}, row.rate)) {
            EXPECT_EQ(ramp.coefficient, 1.0f);
        }
    }
}

BusCompressorKernel bus_from(std::array<double, 9> values, float rate = 48000.0f) {
    return BusCompressorKernel::from_parameters(values, rate);
}

// Slot 0 is the switch, here off; slot 7 is the guard's ceiling and slot 8 its release in ms.
// Tests copy the array and change single slots.
constexpr std::array<double, 9> kBusDefaults = {0, -20, 4, 10, 120, 6, 0, 0.95, 60};

TEST(BusCompressor, ParametersSwitchAndClamp) {
    auto values = kBusDefaults;
    // The switch is a number that counts as on from 0.5. The 0.49 just below shows that
    // last_parameters keeps the value as given and not as 0 or 1.
    values[0] = 0.5;
    EXPECT_TRUE(bus_from(values).on());
    values[0] = 0.49;
    EXPECT_FALSE(bus_from(values).on());
    EXPECT_EQ(bus_from(values).last_parameters()[0], 0.49f);
    // The ceiling is held between 0.01 and 1, while NaN goes back to the default 0.95.
    values[7] = 2.0;
    EXPECT_EQ(bus_from(values).guard().ceiling(), 1.0f);
    values[7] = 0.0;
    EXPECT_EQ(bus_from(values).guard().ceiling(), 0.01f);
    values[7] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(bus_from(values).guard().ceiling(), 0.95f);
    // A low rate is raised to 1000 Hz but a NaN rate becomes 48000 Hz, unlike in CompressorCore,
    // where NaN gives 1000 Hz.
    EXPECT_EQ(bus_from(kBusDefaults, 500.0f).sample_rate_hz(), 1000.0f);
    EXPECT_EQ(bus_from(kBusDefaults, kNaNf).sample_rate_hz(), 48000.0f);
    EXPECT_FLOAT_EQ(bus_from(kBusDefaults).guard().release_coefficient(), 1.0f - std::exp(-1.0f / (0.06f * 48000.0f)));
}

TEST(BusCompressor, NonFiniteInputGivesSilenceOnOrOff) {
    for (const double on : {0.0, 1.0}) {
        SCOPED_TRACE(on);
        auto values = kBusDefaults;
        values[0] = on;
        // One kernel takes all three bad frames in a row, so a value that got into its state would
        // show in a later output or in is_silent.
        BusCompressorKernel kernel = bus_from(values);
        for (const float x : {kNaNf, kInff, -kInff}) {
            const StereoFrame out = kernel.process_frame({x, x});
            EXPECT_SAME_BITS(0.0f, out.left);
            EXPECT_SAME_BITS(0.0f, out.right);
        }
        EXPECT_TRUE(kernel.is_silent());
    }
}

// With the compressor off, the first full-scale sample comes out at exactly
// the ceiling; the guard then releases and no sample ever passes it.
TEST(BusCompressor, GuardHoldsTheCeiling) {
    BusCompressorKernel kernel = bus_from(kBusDefaults);
    float first_loud = 0.0f;
    float largest = 0.0f;
    for (int n = 0; n < 48000; ++n) {
        // The half pi offset starts the 1000 Hz wave at its peak, so frame 0 is already full
        // scale. The right channel is inverted, so both signs are tested against the ceiling.
        const float x = static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0 + 0.5 * std::numbers::pi));
        const StereoFrame out = kernel.process_frame({x, -x});
        if (n == 0) {
            first_loud = out.left;
        }
        largest = std::max({largest, std::fabs(out.left), std::fabs(out.right)});
    }
    EXPECT_EQ(first_loud, 0.95f);
    EXPECT_LE(largest, 0.95f);
    // The guard must still be holding the gain down here, or the reset below would prove nothing.
    EXPECT_LT(kernel.guard().gain, 1.0f);
    kernel.reset();
    EXPECT_EQ(kernel.guard().gain, 1.0f);
    // Released toward unity after the loud part: quiet input passes as it is.
    const StereoFrame quiet = kernel.process_frame({0.25f, -0.125f});
    EXPECT_EQ(quiet, (StereoFrame{0.25f, -0.125f}));
}

// A changed threshold while on keeps the current reduction, so there is no jump in level; going
// off and on again starts from 0 dB.
TEST(BusCompressor, SettingsKeepOrRestartTheReduction) {
    BusCompressorSettings s;
    s.on = true;
    s.threshold = -30.0f;
    BusCompressorKernel kernel(s, 48000.0f);
    for (int n = 0; n < 4800; ++n) {
        kernel.process_frame({0.5f, 0.5f});
    }
    const float reduction = kernel.compressor().gain_db;
    EXPECT_LT(reduction, -10.0f);
    s.threshold = -25.0f;
    kernel.apply_settings(s);
    EXPECT_EQ(kernel.compressor().gain_db, reduction);
    EXPECT_EQ(kernel.compressor().settings.threshold_db, -25.0f);
    s.on = false;
    kernel.apply_settings(s);
    EXPECT_FALSE(kernel.on());
    s.on = true;
    kernel.apply_settings(s);
    EXPECT_EQ(kernel.compressor().gain_db, 0.0f);
    // Builds up some reduction first, so that the reset has something to clear.
    kernel.process_frame({0.5f, 0.5f});
    kernel.reset();
    EXPECT_EQ(kernel.compressor().gain_db, 0.0f);
}

TEST(BusCompressor, NothingAllocates) {
    auto values = kBusDefaults;
    values[0] = 1.0;
    // The scope opens before the kernel is made, so construction counts as well as processing,
    // setting changes and reset.
    test_support::AllocationScope scope;
    BusCompressorKernel kernel = bus_from(values);
    BusCompressorSettings s;
    for (int n = 0; n < 100; ++n) {
        // Toggling on every frame also runs the restart path of apply_settings over and over.
        s.on = n % 2 == 0;
        kernel.apply_settings(s);
        kernel.process_frame({0.9f, -0.9f});
    }
    kernel.reset();
    EXPECT_TRUE(kernel.is_silent());
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
}

}  // namespace
}  // namespace fx_core
