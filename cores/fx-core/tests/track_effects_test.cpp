/*
 * Checks the strip that a track's signal passes through: gain bands, a compressor and a bypass
 * mix, all steered by one settings record. A record is validated as a whole and then moves only
 * the targets of the ramps. The ramps advance while frames are processed, so most tests apply a
 * record, run frames and then read the ramps, bands and compressor. Exact bit comparisons cover
 * the paths where the input must come back untouched. The last test adds the output pitch shifter
 * and the cut filter pair, which share the rule that changing settings must not allocate.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/stretch/vocoder.hpp"
#include "fx_core/strip/track_effects.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"

namespace fx_core {
namespace {

using test_support::kNaNf;
using test_support::kInff;

// Builds a strip from a record that the test expects to be valid. The error text after the check
// is evaluated only when the check fails, which matters because a successful result has no error
// to read.
TrackEffects strip(const TrackEffectsSettings& s, float rate = 48000.0f) {
    auto built = TrackEffects::create(s, rate);
    EXPECT_TRUE(built.has_value()) << to_string(built.error());
    return std::move(*built);
}

// The base record for tests that need a working strip. Both changes count: bypass must be off, and
// the 6 dB in the middle band makes the record differ from neutral, which would otherwise pass
// samples straight through.
TrackEffectsSettings processing() {
    TrackEffectsSettings s;
    s.bypass = false;
    s.middle_gain = 6.0f;
    return s;
}

// Computes each sample from its frame number and keeps no running phase. A test can therefore ask
// for the same sample twice and get the same bits, or carry on at n after a change without a jump
// in the wave.
float sine_at(int n, double frequency_hz = 1000.0, double amplitude = 0.25, double rate = 48000.0) {
    return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * n / rate));
}

TEST(TrackEffects, ValidationStopsAtTheFirstBadField) {
    struct Row {
        const char* name;
        TrackEffectsSettings settings;
        float rate;
        const char* error;  // nullptr: accepted
    };
    // Applies one change to a default record, so each row differs from a valid record only in the
    // fields it names.
    auto with = [](auto change) {
        TrackEffectsSettings s;
        change(s);
        return s;
    };
    // Limits come in pairs, just inside and just outside: 12 is accepted and 12.0001 refused. Two
    // rows carry two faults each to fix the order of the checks. A middle gain of 13 is reported
    // before a ratio of 0, and a bad knee before a NaN rate, so the record is checked ahead of the
    // rate.
    const Row rows[] = {
        {"neutral", {}, 48000.0f, nullptr},
        {"schema 2", with([](auto& s) { s.schema_version = 2; }), 48000.0f, "schema version"},
        {"low shelf 12", with([](auto& s) { s.low_shelf_gain = 12.0f; }), 48000.0f, nullptr},
        {"middle -12", with([](auto& s) { s.middle_gain = -12.0f; }), 48000.0f, nullptr},
        {"low shelf 12.0001", with([](auto& s) { s.low_shelf_gain = 12.0001f; }), 48000.0f, "low shelf gain"},
        {"middle NaN", with([](auto& s) { s.middle_gain = kNaNf; }), 48000.0f, "middle gain"},
        {"high shelf 12.0001", with([](auto& s) { s.high_shelf_gain = 12.0001f; }), 48000.0f, "high shelf gain"},
        {"high shelf NaN", with([](auto& s) { s.high_shelf_gain = kNaNf; }), 48000.0f, "high shelf gain"},
        {"threshold 0", with([](auto& s) { s.compressor.threshold = 0.0f; }), 48000.0f, nullptr},
        {"threshold -0", with([](auto& s) { s.compressor.threshold = -0.0f; }), 48000.0f, nullptr},
        {"threshold -60", with([](auto& s) { s.compressor.threshold = -60.0f; }), 48000.0f, nullptr},
        {"threshold positive", with([](auto& s) { s.compressor.threshold = 1e-6f; }), 48000.0f,
         "compressor threshold"},
        {"gain before compressor", with([](auto& s) { s.middle_gain = 13.0f; s.compressor.ratio = 0.0f; }), 48000.0f,
         "middle gain"},
        {"rate 8000", {}, 8000.0f, nullptr},
        {"rate 384000", {}, 384000.0f, nullptr},
        {"rate 7999", {}, 7999.0f, "sample rate"},
        {"rate inf", {}, kInff, "sample rate"},
        {"rate NaN", {}, kNaNf, "sample rate"},
        {"bad record and bad rate", with([](auto& s) { s.compressor.knee = 25.0f; }), kNaNf, "compressor knee"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto built = TrackEffects::create(row.settings, row.rate);
        if (row.error == nullptr) {
            EXPECT_TRUE(built.has_value());
        } else {
            // Must be an assertion that stops the test, because the next line reads an error that
            // exists only on failure.
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error().field, row.error);
        }
    }
}

// The neutral strip is a wire: every sample comes back with its bits, also
// NaN payloads, infinities and -0, until a different record arrives.
TEST(TrackEffects, NeutralStripReturnsEveryFrameBitExactly) {
    TrackEffects neutral = strip(TrackEffectsSettings::neutral());
    EXPECT_TRUE(neutral.passthrough());
    // Applying a record equal to the current one must not clear the pass-through.
    ASSERT_TRUE(neutral.apply_settings(TrackEffectsSettings::neutral()).has_value());
    std::uint64_t allocations = 0;
    for (const auto& row : test_support::special_floats()) {
        SCOPED_TRACE(row.name);
        // Opened inside the loop to enclose little more than the call itself. The trace above it
        // and the comparisons below may allocate, and the count is read before they run.
        test_support::AllocationScope scope;
        const StereoFrame out = neutral.process_frame({row.value, -row.value});
        allocations += scope.counts().allocations;
        EXPECT_SAME_BITS(row.value, out.left);
        EXPECT_SAME_BITS(-row.value, out.right);
    }
    for (int n = 0; n < 100; ++n) {
        const StereoFrame out = neutral.process_frame({sine_at(n), 0.5f});
        EXPECT_SAME_BITS(sine_at(n), out.left);
    }
    EXPECT_EQ(allocations, 0u);

    // Once a differing record has cleared it, a neutral record no longer
    // restores the pass-through.
    ASSERT_TRUE(neutral.apply_settings(processing()).has_value());
    EXPECT_FALSE(neutral.passthrough());
    ASSERT_TRUE(neutral.apply_settings(TrackEffectsSettings::neutral()).has_value());
    EXPECT_FALSE(neutral.passthrough());
}

// The first half second is left for the filter to settle, and the peak is taken over the second
// half.
TEST(TrackEffects, MiddleBellLiftsA1kHzSineBy6dB) {
    TrackEffects lifted = strip(processing());
    double peak = 0.0;
    for (int n = 0; n < 48000; ++n) {
        const StereoFrame out = lifted.process_frame({sine_at(n), sine_at(n)});
        if (n >= 24000) {
            peak = std::max(peak, std::fabs(static_cast<double>(out.left)));
        }
    }
    // A 1 kHz sine has 48 samples per cycle, so the nearest sample is at most 3.75 degrees from
    // the crest. That costs under 0.02 dB, which fits in the tolerance of 0.05.
    EXPECT_NEAR(20.0 * std::log10(peak / 0.25), 6.0, 0.05);
}

// A square wave has a constant peak, so the reduction settles exactly at the
// static curve: 0 dBFS against -20 dB, ratio 4, knee 6 gives -15 dB, plus
// 3 dB makeup.
TEST(TrackEffects, CompressorSettlesOnTheStaticCurve) {
    TrackEffectsSettings s;
    s.bypass = false;
    // The input is 20 dB over the threshold and past the knee, which ends at -17 dB. Ratio 4
    // removes three quarters of the excess, 15 dB.
    s.compressor = {-20.0f, 4.0f, 1.0f, 50.0f, 6.0f, 3.0f, true};
    TrackEffects squeezed = strip(s);
    StereoFrame out;
    for (int n = 0; n < 48000; ++n) {
        const float x = (n / 24) % 2 == 0 ? 1.0f : -1.0f;
        out = squeezed.process_frame({x, x});
    }
    // The stored gain is the reduction alone. The 3 dB of makeup shows only in the output, which
    // ends at -12 dB.
    EXPECT_NEAR(squeezed.compressor().gain_db, -15.0f, 1e-3f);
    EXPECT_NEAR(20.0 * std::log10(std::fabs(out.left)), -12.0, 0.05);
}

// Switching bypass on glides the output to the input over 8 ms and then
// returns the raw input bit for bit, non-finite samples included, while the
// filters keep running.
TEST(TrackEffects, BypassEndsBitExactlyOnTheRawInput) {
    TrackEffects fx = strip(processing());
    // The strip runs for 100 ms first, so the bypass starts from filters in full motion.
    for (int n = 0; n < 4800; ++n) {
        fx.process_frame({sine_at(n), sine_at(n)});
    }
    TrackEffectsSettings bypassed = processing();
    bypassed.bypass = true;
    ASSERT_TRUE(fx.apply_settings(bypassed).has_value());
    int snapped_at = -1;
    for (int n = 4800; n < 48000; ++n) {
        fx.process_frame({sine_at(n), sine_at(n)});
        // The ramp has to land on exactly zero. Any remainder would keep a share of the wet signal
        // in the mix and spoil the bit comparison below.
        if (fx.wet_ramp().current == 0.0f) {
            snapped_at = n;
            break;
        }
    }
    // There are 48 frames per millisecond, so the glide must last more than 384 frames and less
    // than 200 ms. The starting value of -1 fails here if the ramp never arrives.
    ASSERT_GT(snapped_at, 4800 + 8 * 48);
    EXPECT_LT(snapped_at, 4800 + 200 * 48);
    for (const auto& row : test_support::special_floats()) {
        SCOPED_TRACE(row.name);
        const StereoFrame out = fx.process_frame({row.value, 0.5f});
        EXPECT_SAME_BITS(row.value, out.left);
        EXPECT_SAME_BITS(0.5f, out.right);
    }
    // The middle band still holds signal although nothing of it is heard, so switching bypass off
    // again would not start from an empty filter.
    EXPECT_FALSE(fx.bands()[1].is_silent());
}

TEST(TrackEffects, NonFiniteSamplesNeverEnterOrLeaveAProcessingStrip) {
    TrackEffects fx = strip(processing());
    // 1e30 is finite but far beyond any audio level, so testing only for NaN and infinity would
    // let it into the filters.
    for (const float x : {kNaNf, kInff, -kInff, 1e30f}) {
        const StereoFrame out = fx.process_frame({x, x});
        EXPECT_TRUE(std::isfinite(out.left) && std::isfinite(out.right));
    }
    // A single NaN in a recursive filter would feed back into every later output. Ordinary samples
    // afterwards show that none was stored, and the state is then checked directly.
    for (int n = 0; n < 100; ++n) {
        const StereoFrame out = fx.process_frame({sine_at(n), sine_at(n)});
        EXPECT_TRUE(std::isfinite(out.left));
    }
    for (const auto& band : fx.bands()) {
        for (const double v : band.state()) {
            EXPECT_TRUE(std::isfinite(v));
        }
    }
}

// Settings move targets only, refuse a bad record whole and leave an equal
// record without effect; gains glide at the 16-frame control rate.
TEST(TrackEffects, SettingsGlideAndFailWithoutChange) {
    TrackEffects fx = strip(processing());
    TrackEffectsSettings louder = processing();
    louder.middle_gain = 12.0f;
    ASSERT_TRUE(fx.apply_settings(louder).has_value());
    // The new record has moved the target, but the current gain waits for the next processed
    // frame.
    EXPECT_EQ(fx.band_gain_ramps()[1].current, 6.0f);
    EXPECT_EQ(fx.band_gain_ramps()[1].target, 12.0f);
    // This frame makes one control update. The ramp covers part of the 6 dB, less than 1 dB, and
    // the band is set to the new ramp value.
    fx.process_frame({0.0f, 0.0f});
    const float after_one_update = fx.band_gain_ramps()[1].current;
    EXPECT_GT(after_one_update, 6.0f);
    EXPECT_LT(after_one_update, 7.0f);
    EXPECT_EQ(fx.bands()[1].gain_db(), static_cast<double>(after_one_update));
    // With the frame above, these 15 complete one 16-frame period, during which the ramp must not
    // move again.
    for (int n = 0; n < 15; ++n) {
        fx.process_frame({0.0f, 0.0f});
    }
    EXPECT_EQ(fx.band_gain_ramps()[1].current, after_one_update);

    TrackEffectsSettings bad = louder;
    bad.compressor.release = 0.0f;
    // A copy, so the comparison below still has the targets from before the refused call.
    const auto before_ramps = fx.band_gain_ramps();
    const auto refused = fx.apply_settings(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().field, "compressor release");
    EXPECT_EQ(fx.settings(), louder);
    EXPECT_EQ(fx.band_gain_ramps()[1].target, before_ramps[1].target);

    ASSERT_TRUE(fx.apply_settings(louder).has_value());
    // One second is 3000 control updates, enough for the glide to level off.
    for (int n = 0; n < 48000; ++n) {
        fx.process_frame({0.0f, 0.0f});
    }
    // The 16-frame step stalls within a few ulps of the target, outside the
    // snap window: 1.7e-5 dB short of 12 dB.
    EXPECT_NEAR(fx.band_gain_ramps()[1].current, 12.0f, 1e-4f);
    EXPECT_EQ(fx.bands()[1].gain_db(), static_cast<double>(fx.band_gain_ramps()[1].current));
}

// After 500 frames the ramps are still on their way. A reset must finish them at the record's
// values and clear the signal state.
TEST(TrackEffects, ResetStandsEveryRampAtTheRecord) {
    TrackEffects fx = strip(processing());
    TrackEffectsSettings s = processing();
    s.low_shelf_gain = -6.0f;
    s.compressor.enabled = true;
    s.compressor.threshold = -40.0f;
    ASSERT_TRUE(fx.apply_settings(s).has_value());
    test_support::AllocationScope scope;
    for (int n = 0; n < 500; ++n) {
        // A loud 100 Hz tone works the low shelf and lies far above the -40 dB threshold, so both
        // the filter and the compressor have something to clear.
        fx.process_frame({sine_at(n, 100.0, 0.9), sine_at(n, 100.0, 0.9)});
    }
    fx.reset();
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
    EXPECT_EQ(fx.band_gain_ramps()[0].current, -6.0f);
    EXPECT_EQ(fx.compressor_ramps()[0].current, -40.0f);
    // The mix stands at 1 because the record enables the compressor, and the wet ramp stands at 1
    // because bypass is off.
    EXPECT_EQ(fx.compressor_mix_ramp().current, 1.0f);
    EXPECT_EQ(fx.wet_ramp().current, 1.0f);
    // A countdown of 0 makes the very next frame a control update. That frame then leaves 15 to
    // go, as checked at the end.
    EXPECT_EQ(fx.control_countdown(), 0u);
    EXPECT_EQ(fx.compressor().gain_db, 0.0f);
    EXPECT_EQ(fx.compressor().settings.threshold_db, -40.0f);
    EXPECT_EQ(fx.bands()[0].gain_db(), -6.0);
    for (const auto& band : fx.bands()) {
        EXPECT_TRUE(band.is_silent());
    }
    fx.process_frame({0.0f, 0.0f});
    EXPECT_EQ(fx.control_countdown(), 15u);
}

// The set paths that playback and the kernels run on the audio thread:
// accepted and refused strip settings, the shifter's semitones and the cut
// pair's cutoffs.
TEST(AudioThreadSettings, NeverAllocate) {
    TrackEffects fx = strip(processing());
    OutputPitchShifter shifter(48000.0f);
    CutFilterPair cuts(48000.0);
    TrackEffectsSettings louder = processing();
    louder.middle_gain = 12.0f;
    louder.compressor.enabled = true;
    TrackEffectsSettings bad = louder;
    bad.compressor.knee = kNaNf;
    const test_support::AllocationScope scope;
    // Results are collected in two flags and checked after the loop, which keeps the test
    // framework's own work out of the counted stretch.
    bool accepted = true;
    bool refused = true;
    for (int n = 0; n < 64; ++n) {
        // Alternates between two different records, because applying an equal one has no effect
        // and would leave the real path untested.
        accepted = accepted && fx.apply_settings(n % 2 == 0 ? louder : processing()).has_value();
        refused = refused && !fx.apply_settings(bad).has_value();
        fx.process_frame({sine_at(n), sine_at(n)});
        // Sweeps whole semitones from -12 to 12, coming round again every 25 steps.
        shifter.set_semitones(static_cast<float>(n % 25) - 12.0f);
        shifter.process_sample(sine_at(n));
        // The first cutoff moves on every pass, and the second goes to 0 on every third one, so
        // the pair is also switched between its settings while running.
        cuts.set_cutoffs(100.0 + n, n % 3 == 0 ? 0.0 : 9000.0, n % 2 == 0);
        cuts.process_frame(sine_at(n), -sine_at(n));
    }
    // The counts are copied before the first check, so whatever the checks allocate is not
    // included.
    const test_support::AllocationCounts counts = scope.counts();
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(refused);
    EXPECT_EQ(counts, test_support::AllocationCounts{});
}

}  // namespace
}  // namespace fx_core
