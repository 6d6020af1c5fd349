// The string, additive, sampler, piano and subtractive models, the
// waveguide string, the voice smoothers, the band-limited oscillator, the
// Catmull-Rom read, the voice budget of the render's sounds and the
// engine's effect chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/interpolate/catmull_rom.hpp"
#include "dsp_core/memory.hpp"
#include "synth_core/additive.hpp"
#include "synth_core/bounce.hpp"
#include "synth_core/engine.hpp"
#include "synth_core/fm.hpp"
#include "synth_core/fm_instrument.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/piano.hpp"
#include "synth_core/sampler.hpp"
#include "synth_core/string_models.hpp"
#include "synth_core/subtractive.hpp"
#include "synth_core/voice_smoothing.hpp"
#include "synth_core/waveguide_string.hpp"
#include "test_support/sample_hash.hpp"

namespace {

using namespace synth_core;

struct Stereo {
    std::vector<float> left, right;
};

// The buffers start at zero, so the result is the instrument's own output. Each call carries the
// instrument on from where the last one stopped, and the tests use calls whose result they drop to
// let time pass.
Stereo render(SynthInstrument& instrument, std::size_t frames) {
    Stereo out{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
    instrument.render(out.left, out.right);
    return out;
}

// The string is taken by reference, so these n samples are used up: a second call returns the next
// n, and two strings can be compared only if the same number was drawn from both before.
std::vector<float> voice_samples(WaveguideString& s, std::size_t n) {
    std::vector<float> out(n);
    for (float& v : out) {
        v = s.next_sample();
    }
    return out;
}

// Magnitude of the frequency f in x (rate fs), normalised to a sine's amplitude.
double goertzel(const std::vector<float>& x, std::size_t from, double f, double fs) {
    // The signal is correlated with a cosine and a sine of f. Taking the length of the two sums at
    // the end makes the result independent of the phase the tone happens to have.
    double re = 0.0, im = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) {
        // The phase counts from the start of x and not from the first sample used, which shifts
        // only the phase and leaves the magnitude alone.
        const double w = 2.0 * std::numbers::pi * f * static_cast<double>(i) / fs;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    // A sine of amplitude A sums to A x n / 2 over whole periods, hence the factor 2 / n. The
    // tests read 2400 samples at 48 kHz: 11 periods of 220 Hz, 22 of 440 Hz and 33 of 660 Hz, so
    // these partials do not leak into each other. `from` must lie below x.size(), since n is the
    // divisor.
    return 2.0 * std::hypot(re, im) / static_cast<double>(x.size() - from);
}

// Returns 0 for an empty range. A NaN compares false inside std::max and is passed over, so a test
// that needs finite samples has to check that separately.
float peak(const std::vector<float>& x, std::size_t from = 0) {
    float p = 0.0f;
    for (std::size_t i = from; i < x.size(); ++i) {
        p = std::max(p, std::abs(x[i]));
    }
    return p;
}

TEST(CatmullRomRead, WholePositionsLinesAndClampedEnds) {
    const std::vector<float> x{1.0f, 3.0f, 5.0f, 7.0f, 9.0f};
    EXPECT_EQ(dsp_core::catmull_rom_read(x, 2.0), 5.0f);
    // Position 1.25 lies a quarter of the way from 3 to 5, so 3 + 0.25 x 2 = 3.5.
    EXPECT_FLOAT_EQ(dsp_core::catmull_rom_read(x, 1.25), 3.5f);  // a line is read exactly
    EXPECT_EQ(dsp_core::catmull_rom_read(x, 100.0), 9.0f);       // every tap clamped to the last
    // A position that is not a number reads the first sample, so no index is ever formed from a
    // NaN.
    EXPECT_EQ(dsp_core::catmull_rom_read(x, std::nan("")), 1.0f);
    EXPECT_EQ(dsp_core::catmull_rom_read(x, 4.0), 9.0f);
    const std::vector<float> one{0.25f};
    // With one sample each of the four taps is clamped to it, and the Catmull-Rom weights sum to
    // one, so a position between samples still reads the sample itself.
    EXPECT_EQ(dsp_core::catmull_rom_read(one, 0.5), 0.25f);
}

TEST(WaveguideString, SeedsBurstsAndReset) {
    // A seed of 0 stands for default_seed, which the next string names outright; from there both
    // must draw the same noise and give the same samples.
    WaveguideString zero(0, 48000.0f, 20.0f);
    WaveguideString named(WaveguideString::default_seed, 48000.0f, 20.0f);
    EXPECT_EQ(zero.initial_seed, WaveguideString::default_seed);
    zero.excite(220.0f, 1.0f, 0.8f, 0.2f);
    named.excite(220.0f, 1.0f, 0.8f, 0.2f);
    const std::vector<float> first = voice_samples(zero, 400);
    EXPECT_EQ(first, voice_samples(named, 400));
    EXPECT_GT(peak(first), 0.01f);

    // A second burst from the running generator differs; a reset repeats the first.
    zero.excite(220.0f, 1.0f, 0.8f, 0.2f);
    // This run holds the second burst on top of what still rings from the first, since exciting a
    // string does not clear it.
    const std::vector<float> second = voice_samples(zero, 400);
    // The reset has to do two things for the next burst to match the first run: empty the loop,
    // seen in the energy of 0, and take the noise generator back to initial_seed.
    zero.reset();
    EXPECT_EQ(zero.energy, 0.0f);
    zero.excite(220.0f, 1.0f, 0.8f, 0.2f);
    EXPECT_EQ(voice_samples(zero, 400), first);
    EXPECT_NE(second, first);
}

TEST(WaveguideString, ExcitingARingingStringAddsToIt) {
    WaveguideString ringing(7, 48000.0f, 20.0f);
    WaveguideString fresh(7, 48000.0f, 20.0f);
    ringing.excite(330.0f, 1.0f, 0.8f, 0.2f);
    voice_samples(ringing, 1000);
    // The first burst has moved the ringing string's generator on. Without this copy the fresh
    // string would draw its first burst from the seed, and the sum below would compare two
    // different noises.
    fresh.noise_seed = ringing.noise_seed;  // the same second burst
    // The copy must come before the second burst, so that `old` carries the first vibration alone.
    // From here the three strings run independently.
    WaveguideString old = ringing;
    ringing.excite(330.0f, 0.5f, 0.8f, 0.2f);
    // Same pitch and damping as the ringing string: superposition holds only if the three loops
    // have the same delay and the same filter.
    fresh.excite(330.0f, 0.5f, 0.8f, 0.2f);
    // The loop is linear: the sum of the old vibration and a burst alone.
    const auto a = voice_samples(ringing, 300);
    const auto b = voice_samples(old, 300);
    const auto c = voice_samples(fresh, 300);
    for (std::size_t i = 0; i < 300; i += 37) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(a[i], b[i] + c[i], 1e-4f);
    }
    // Guards the comparison: had the first vibration died away, the sums would agree even if a
    // second burst wiped the loop.
    EXPECT_GT(peak(b), 0.01f);
}

TEST(WaveguideString, PitchLimitsAndPickPositions) {
    WaveguideString s(1, 48000.0f, 20.0f);
    s.excite(20000.0f, 1.0f, 0.8f, 0.2f);
    // At 48 kHz the pitch stops at 6000 Hz, so 20000 Hz is pulled down to it. The lower limit is
    // the constructor's third argument, here 20 Hz, which catches the 5 Hz below.
    EXPECT_EQ(s.frequency, 6000.0f);
    s.excite(5.0f, 1.0f, 0.8f, 0.2f);
    EXPECT_EQ(s.frequency, 20.0f);
    // The lower limit is itself held to the upper one, so the range of pitches cannot turn inside
    // out: 1e6 becomes 6000 and one pitch is left.
    EXPECT_EQ(WaveguideString(1, 48000.0f, 1e6f).min_frequency, 6000.0f);

    // Position 1 picks at N - 1: the burst itself (but its last sample);
    // position 0 picks at 1 sample: the burst's differences, whose running
    // sum is the burst.
    WaveguideString far(5, 48000.0f, 20.0f);
    // The same seed as the other string, so both start from the same noise and differ only in
    // where it is picked.
    WaveguideString near(5, 48000.0f, 20.0f);
    far.excite(440.0f, 1.0f, 0.8f, 1.0f);
    near.excite(440.0f, 1.0f, 0.8f, 0.0f);
    // L is the size of the ring and N the whole part of the loop's delay. On a string excited once
    // and not yet played, the burst fills the last N slots, from L - N to L - 1.
    const std::size_t L = far.delay_line.size();
    const auto N = static_cast<std::size_t>(far.delay);
    // A running sum undoes the differences: a burst of 0.3, 0.5, 0.1 is stored by the near pick as
    // 0.3, 0.2, -0.4, which sums back to 0.3, 0.5, 0.1. The loop stops one short of N because the
    // last sample of the far pick is not the plain burst.
    float sum = 0.0f;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        sum += near.delay_line[(L - N + i) % L];
        EXPECT_NEAR(sum, far.delay_line[(L - N + i) % L], 1e-5f) << i;
    }
}

TEST(WaveguideString, LoopGainBoundAndLongDecayNeverGrows) {
    // The bound is about 1.031, so the loop's gain may lie above one. The gain alone therefore
    // does not prove that the string decays, which is why the second half of the test measures
    // energy.
    const float cap = 0.999999f * std::sqrt(1.0f + 0.02f * std::numbers::pi_v<float>);
    struct Row {
        float frequency, damping, decay;
    };
    for (const Row row : {Row{30.0f, 0.0f, 20.0f}, Row{220.0f, 0.21f, 2.5f}, Row{1000.0f, 0.9f, 20.0f},
                          Row{6000.0f, 0.0f, 20.0f}, Row{440.0f, 0.5f, 0.05f}}) {
        SCOPED_TRACE(row.frequency);
        WaveguideString s(1, 48000.0f, 20.0f);
        // The fields are set directly instead of through excite, which brings a burst with it.
        // tune() must follow, because it derives loop_gain and delay from them.
        s.frequency = row.frequency;
        s.damping = row.damping;
        s.decay_s = row.decay;
        s.tune();
        // The factor leaves room for single-precision rounding at the bound itself.
        EXPECT_LE(s.loop_gain, cap * 1.000001f);
        // The shortest loop is the row at 6000 Hz, where a period is only 8 samples and the delay
        // must still not fall below 2.
        EXPECT_GE(s.delay, 2.0f);
    }
    // 10 s at 8000 Hz, energy over 0.25 s windows.
    WaveguideString s(3, 8000.0f, 20.0f);
    s.decay_s = 20.0f;
    s.excite(196.0f, 1.0f, 0.8f, 0.2f);
    // Larger than any energy the first window can have, so that window passes and becomes the
    // measure for the second.
    double previous = 1e30;
    for (int w = 0; w < 40; ++w) {
        double e = 0.0;
        // 2000 samples at 8 kHz are 49 periods of 196 Hz, so successive windows hold the same part
        // of the vibration and their energies can be compared directly.
        for (int i = 0; i < 2000; ++i) {
            const double v = s.next_sample();
            e += v * v;
        }
        EXPECT_LE(e, previous * 1.0001) << w;
        previous = e;
    }
    // A silent string would also never grow, so the last window must still hold some energy after
    // 10 s.
    EXPECT_GT(previous, 0.0);
}

// Starts and restarts of the voice smoothers: which lanes are cleared,
// snapped or left gliding, with a non-finite control value skipped.
TEST(VoiceSmoothing, ConfigureRestartAndStart) {
    VoiceSmoothing v;
    // Set before configure to show that configure clears it.
    v.hold_controls = true;
    v.configure(48000.0);
    // The time constant is 5 ms: 240 samples at 48 kHz, giving 1 - exp(-1/240), about 0.00416 of
    // the remaining distance per sample. expm1 keeps the digits that subtracting two numbers close
    // to one would lose.
    EXPECT_DOUBLE_EQ(v.control[0].coefficient, -std::expm1(-1.0 / 240.0));
    EXPECT_DOUBLE_EQ(v.transient[3].coefficient, -std::expm1(-1.0 / 240.0));
    EXPECT_FLOAT_EQ(v.control32[2].coefficient, 1.0f - std::exp(-1.0f / 240.0f));
    EXPECT_FALSE(v.hold_controls);
    VoiceSmoothing nan_rate;
    nan_rate.configure(std::numeric_limits<double>::quiet_NaN());
    // With a rate that is not a number the coefficient falls back to 1, which jumps to the target
    // at once, instead of a NaN that would spread into the smoothed values.
    EXPECT_EQ(nan_rate.control32[0].coefficient, 1.0f);
    EXPECT_EQ(nan_rate.control[0].coefficient, 1.0);

    // Gives each group of lanes its own value (0.5, 0.25, 7 and 9), so that what a lane holds
    // afterwards tells whether it was left, cleared, snapped or loaded from the twin. Lane 1's
    // control value is NaN for the skipping test.
    const auto dirty = [](VoiceSmoothing& s) {
        s.control_values = {1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f, 4.0f};
        for (std::size_t i = 0; i < 4; ++i) {
            s.control[i] = {0.5, 0.5, 0.1};
            s.control32[i] = {0.25f, 0.25f, 0.1f};
            s.per_note[i] = {7.0, 7.0, 0.1};
            s.transient[i] = {9.0, 9.0, 0.1};
        }
        s.start_mark = true;
        s.per_note_active = true;
    };
    struct Row {
        const char* name;
        bool legato;
        bool with_values;
        bool per_note_active_before;
        double control_current;  // lane 0 afterwards
        double control_target;
        float twin;              // lane 0's 32-bit smoother afterwards
        double per_note;         // lane 2 afterwards
        bool per_note_active;
    };
    // Each row starts from the dirty state. In the fourth, a legato start with no per-note values
    // active takes lane 0 from its 32-bit twin, 0.25, and aims it at the control value 1. In the
    // fifth they are already active, so lane 0 stays at 0.5 and the twin is left as well.
    const Row rows[] = {
        {"restart snaps the controls", false, false, true, 1.0, 1.0, 1.0f, 0.0, false},
        {"legato restart leaves them", true, false, true, 0.5, 0.5, 0.25f, 0.0, false},
        {"start with values snaps everything", false, true, true, 1.0, 1.0, 1.0f, 30.0, true},
        {"legato start glides from the twin", true, true, false, 0.25, 1.0, 0.25f, 30.0, true},
        {"legato start with per-note values active", true, true, true, 0.5, 0.5, 0.25f, 30.0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VoiceSmoothing s;
        s.configure(48000.0);
        dirty(s);
        // Must follow dirty(), which sets the flag to true.
        s.per_note_active = row.per_note_active_before;
        if (row.with_values) {
            // Lane 2 takes 30 and snaps to it, legato or not. Lane 3 is infinite and keeps the 7
            // it had.
            s.start(row.legato, std::array<float, 4>{10.0f, 20.0f, 30.0f, std::numeric_limits<float>::infinity()});
        } else {
            s.restart(row.legato);
        }
        EXPECT_FALSE(s.start_mark);
        EXPECT_EQ(s.per_note_active, row.per_note_active);
        EXPECT_EQ(s.control[0].current, row.control_current);
        EXPECT_EQ(s.control[0].target, row.control_target);
        EXPECT_EQ(s.control32[0].current, row.twin);
        EXPECT_EQ(s.control[1].current, 0.5) << "a non-finite control value is skipped";
        EXPECT_EQ(s.per_note[2].current, row.per_note);
        EXPECT_EQ(s.per_note[2].target, row.per_note);
        EXPECT_EQ(s.per_note[3].current, row.with_values ? 7.0 : 0.0) << "a non-finite per-note value is skipped";
        // The transient lanes return to 0 in each of the five cases, legato included.
        EXPECT_EQ(s.transient[0].current, 0.0);
        EXPECT_EQ(s.transient[0].target, 0.0);
    }
    // Held controls keep a legato start from gliding them.
    VoiceSmoothing held;
    held.configure(48000.0);
    dirty(held);
    held.per_note_active = false;
    // Set after configure, which would clear it. The rest matches the row that glides from the
    // twin: without the hold lane 0 would read 0.25, with it 0.5 stays.
    held.hold_controls = true;
    held.start(true, std::array<float, 4>{});
    EXPECT_EQ(held.control[0].current, 0.5);
}

TEST(PluckAndGuitar, VoicesSeedsAttackReleaseAndPan) {
    const GuitarControls controls{};
    // The second argument numbers the voice and decides its noise: the same key on voices 0 and 1
    // gives two different bursts.
    GuitarVoice v0(controls, 0, 48000.0f), v1(controls, 1, 48000.0f);
    std::vector<float> a(512, 0.0f), b(512, 0.0f);
    v0.start(60, 0.0f, 0.8f);
    v1.start(60, 0.0f, 0.8f);
    // Copied straight after the start and before any sample is drawn, so it is the untouched burst
    // that the later restart can be compared with.
    const std::vector<float> first_burst = v0.string().delay_line;
    EXPECT_NE(first_burst, v1.string().delay_line);
    v0.render_add(a.data(), a.size());
    v1.render_add(b.data(), b.size());
    EXPECT_NE(a, b);
    // A fresh note (another key) resets the string and rewinds its noise.
    v0.start(64, 0.0f, 0.8f);
    v0.start(60, 0.0f, 0.8f);
    EXPECT_EQ(v0.string().delay_line, first_burst);
    // Moves the attack ramp off its start, so that a re-strike has something to keep. What is
    // added to b no longer matters.
    v0.render_add(b.data(), 16);
    // A re-strike of the sounding key keeps the attack ramp where it is.
    const float attack = v0.attack();
    // If the ramp still stood at 0, a re-strike that rewound it would pass the comparison below.
    EXPECT_GT(attack, 0.0f);
    v0.start(60, 0.0f, 0.8f);
    EXPECT_EQ(v0.attack(), attack);

    PluckVoice pluck(PluckControls{}, 48000.0f);
    pluck.start(60, 0.0f, 1.0f);
    // The release comes before the controls are applied on purpose: new controls must not put
    // their own decay back on a string that is already dying away at 0.08 s.
    pluck.release();
    pluck.apply_controls(PluckControls{});
    EXPECT_EQ(pluck.string().decay_s, 0.08f);
    EXPECT_TRUE(pluck.releasing());

    GuitarControls hard_left = controls;
    hard_left.pan = -1.0f;
    GuitarInstrument centre(4, controls, 48000.0f), left(4, hard_left, 48000.0f);
    centre.note_on(52, 0.0f, 0.9f);
    left.note_on(52, 0.0f, 0.9f);
    const Stereo o = render(centre, 2000), l = render(left, 2000);
    EXPECT_GT(peak(o.left), 0.001f);
    for (std::size_t i = 0; i < 2000; i += 97) {
        // The pan keeps the power constant: in the centre each side has a gain of sqrt(1/2), hard
        // left the left side has 1, so the ratio is sqrt(2). The right side is exactly 0 and not
        // just small.
        EXPECT_NEAR(l.left[i], std::sqrt(2.0f) * o.left[i], 1e-6f);
        EXPECT_EQ(l.right[i], 0.0f);
    }
}

TEST(PluckInstrument, PlaysAndEndsByItself) {
    PluckControls controls{};
    // A decay of 0.05 s fits 40 times into the 16000 frames (2 s at 8 kHz) rendered below, so the
    // voice has to end without any note off.
    controls.decay_s = 0.05f;
    PluckInstrument pluck(16, controls, 8000.0f);
    pluck.note_on(60, 0.0f, 1.0f);
    EXPECT_EQ(pluck.active_voice_count(), 1u);
    EXPECT_TRUE(pluck.key_is_active(60));
    const Stereo o = render(pluck, 16000);
    EXPECT_GT(peak(o.left), 0.01f);
    EXPECT_EQ(o.left, o.right);
    EXPECT_TRUE(pluck.is_idle());
}

TEST(GuitarString, PlayableKeysArticulationAndCrossfade) {
    struct Row {
        const char* name;
        std::uint8_t capo, key;
        bool plays;
        std::uint8_t articulation;
    };
    // The string spans the open key to 24 frets above it, 40 to 64. A capo lifts the lowest key,
    // 40 + 2 = 42, but not the highest, so 64 still plays and 65 does not. A capo of 13 is refused
    // for any key: 60 would lie inside 53 to 64. The articulation is 0 for the open string, 1 for
    // open at the capo, 2 for fretted and 3 when nothing plays.
    for (const Row row : {Row{"open", 0, 40, true, 0}, Row{"fret 24", 0, 64, true, 2}, Row{"beyond", 0, 65, false, 3},
                          Row{"below", 0, 39, false, 3}, Row{"capo open", 2, 42, true, 1},
                          Row{"capo top", 2, 64, true, 2}, Row{"capo beyond", 2, 65, false, 3},
                          Row{"capo 13", 13, 60, false, 3}}) {
        SCOPED_TRACE(row.name);
        GuitarStringControls c{};
        c.open_key = 40;
        c.capo = row.capo;
        GuitarStringInstrument s(c, 48000.0f);
        s.note_on(row.key, 0.0f, 0.8f);
        EXPECT_EQ(!s.is_idle(), row.plays);
        EXPECT_EQ(s.articulation(), row.articulation);
    }
    GuitarStringInstrument s(GuitarStringControls{}, 48000.0f);
    // 192 frames are 4 ms at 48 kHz. At 44.1 kHz, checked further down, 4 ms are 176.4 frames,
    // rounded up to 177.
    EXPECT_EQ(s.crossfade_length(), 192u);
    s.note_on(45, 0.0f, 0.8f);
    render(s, 300);
    s.note_on(45, 0.0f, 0.8f);
    // Striking the sounding key again needs no crossfade. Moving to another key does, and since
    // nothing has been rendered after that strike its whole length is still pending.
    EXPECT_EQ(s.crossfade_pending(), 0u);
    s.note_on(47, 0.0f, 0.8f);
    EXPECT_EQ(s.crossfade_pending(), 192u);
    EXPECT_EQ(GuitarStringInstrument(GuitarStringControls{}, 44100.0f).crossfade_length(), 177u);

    // All sound off closes the gate in 3 ms and ends the note.
    s.all_sound_off();
    // 144 frames are 3 ms at 48 kHz, fewer than the 192 still pending in the crossfade, so closing
    // the gate does not wait for the crossfade to finish.
    render(s, 144);
    EXPECT_TRUE(s.is_idle());

    // Through the factory's note-hold layer: with the pedal down a key
    // release only marks the key; lifting the pedal applies the release decay.
    auto made = make_instrument(InstrumentSpec{GuitarStringSpec{}}, nullptr, false, 48000.0f);
    ASSERT_TRUE(made.has_value());
    // Reaches through the note-hold layer to the string itself, because its decay is the only sign
    // of a release here. The reference casts throw if the factory ever wraps the instrument
    // differently. `made` owns the object, so it must outlive this reference.
    auto& pedalled = dynamic_cast<GuitarStringInstrument&>(dynamic_cast<NoteHoldInstrument&>(**made).inner());
    const float release_decay = guitar_release_decay(GuitarStringControls{}.guitar.release_ms);
    (*made)->set_sustain(true);
    (*made)->note_on(45, 0.0f, 0.8f);
    render(**made, 256);
    (*made)->note_off(45);
    // The key is up but the pedal holds it, so the string must not have its release decay yet.
    // Without this check the test would also pass if the release took effect at once and the pedal
    // did nothing.
    EXPECT_NE(pedalled.string().decay_s, release_decay);
    (*made)->set_sustain(false);
    EXPECT_EQ(pedalled.string().decay_s, release_decay);
}

TEST(AdditiveInstrument, OnePartialIsASineAndBalanceRemovesEvenPartials) {
    // With a short attack and decay and a sustain of 1, the level is settled long before frame
    // 2400 (50 ms), where the measurements begin.
    AdditiveControls one{};
    one.attack_ms = 0.5f;
    one.decay_ms = 1.0f;
    one.sustain = 1.0f;
    one.partial_count = 1;
    AdditiveInstrument sine(8, one, 48000.0f);
    sine.note_on(69, 0.0f, 1.0f);
    const Stereo s = render(sine, 4800);
    // One partial at full velocity and full sustain peaks at 1, and the next line finds that same
    // amplitude at 440 Hz: the whole signal is the one sine.
    EXPECT_NEAR(peak(s.left, 2400), 1.0f, 1e-3f);
    EXPECT_NEAR(goertzel(s.left, 2400, 440.0, 48000.0), 1.0, 2e-3);

    AdditiveControls odd = one;
    odd.partial_count = 8;
    // At -1 the even partials are gone. For key 57 (220 Hz) that silences 440 Hz, the second,
    // while 660 Hz, the third, must stay.
    odd.even_odd_balance = -1.0f;
    // Inharmonicity would move the partials off the exact multiples of 220 Hz, and the readings at
    // 440 and 660 Hz would miss them.
    odd.inharmonicity = 0.0f;
    odd.partial_damping = 0.0f;
    AdditiveInstrument square(8, odd, 48000.0f);
    square.note_on(57, 0.0f, 1.0f);
    const Stereo q = render(square, 4800);
    const double f0 = goertzel(q.left, 2400, 220.0, 48000.0);
    EXPECT_GT(f0, 0.3);
    EXPECT_LT(goertzel(q.left, 2400, 440.0, 48000.0), 1e-3 * f0);
    EXPECT_GT(goertzel(q.left, 2400, 660.0, 48000.0), 0.05 * f0);
}

// Frame i holds i on the left and -i on the right, so a value read from it shows the position it
// came from. The values go far beyond -1 to 1, which is no problem for tests of positions and of
// sound being there at all.
std::shared_ptr<const SampleFrames> ramp_recording(std::size_t frames, std::uint32_t rate) {
    auto s = std::make_shared<SampleFrames>();
    s->sample_rate = rate;
    for (std::size_t i = 0; i < frames; ++i) {
        s->left.push_back(static_cast<float>(i));
        s->right.push_back(-static_cast<float>(i));
    }
    return s;
}

TEST(SamplerControls, LoopWindows) {
    struct Row {
        const char* name;
        std::uint32_t start, end, want_start, want_end;
    };
    // A loop must be longer than 8 frames and end inside the recording, or the whole recording, 0
    // to 1000, takes its place: 18 - 10 = 8 is refused, 19 - 10 = 9 is kept. The last row guards
    // the arithmetic: 4294967292 + 8 wraps to 4 in 32 bits, which would look smaller than the end
    // at 100.
    for (const Row row : {Row{"8 frames", 10, 18, 0, 1000}, Row{"9 frames", 10, 19, 10, 19},
                          Row{"past the end", 10, 1001, 0, 1000}, Row{"inverted", 50, 20, 0, 1000},
                          Row{"start near 2^32", 4294967292u, 100, 0, 1000}}) {
        SCOPED_TRACE(row.name);
        SamplerControls c{};
        c.loop_start = row.start;
        c.loop_end = row.end;
        c.root_key = 200;
        // The argument is the recording's length in frames, against which the window is checked.
        // The same call brings the root key of 200 down to 127.
        c.sanitize(1000);
        EXPECT_EQ(c.loop_start, row.want_start);
        EXPECT_EQ(c.loop_end, row.want_end);
        EXPECT_EQ(c.root_key, 127);
    }
}

TEST(SamplerInstrument, StepsOneShotsLoopsAndEmptyRecordings) {
    SamplerControls c{};
    c.root_key = 60;
    c.attack_ms = 0.5f;
    SamplerVoice v(ramp_recording(100, 44100), c, 48000.0f);
    v.start(60, 0.0f, 1.0f);
    // At the root key the step only makes up for the rates: 44100 / 48000 = 0.91875 recorded
    // frames per output sample. An octave higher doubles it.
    EXPECT_DOUBLE_EQ(v.step(), 0.91875);
    v.start(72, 0.0f, 1.0f);
    EXPECT_DOUBLE_EQ(v.step(), 2.0 * 0.91875);

    // One-shot: the voice releases itself at the end of the recording.
    std::vector<float> l(200, 0.0f), r(200, 0.0f);
    // The voice still plays key 72 at a step of 1.8375. After 54 samples it stands at 99.225,
    // inside the 100 frames; one sample more takes it to 101.0625 and past the end.
    v.render_add(l.data(), r.data(), 54);
    EXPECT_FALSE(v.ended());
    v.render_add(l.data(), r.data(), 1);
    EXPECT_TRUE(v.ended());
    // No release was called: the voice entered it by itself on reaching the end.
    EXPECT_TRUE(v.releasing());

    // A loop of 10..30 at step 3: from 0 the position reaches 30 after ten
    // steps and wraps to 10, then 13 ... 28, 31 -> 11.
    SamplerControls looped = c;
    looped.loop_enabled = true;
    looped.loop_start = 10;
    looped.loop_end = 30;
    looped.sanitize(100);
    // The recording has the output's rate, so here the step comes from the pitch alone.
    SamplerVoice w(ramp_recording(100, 48000), looped, 48000.0f);
    // 19 semitones and 1.955 cents are 1901.955 cents, the ratio 3 of a twelfth, rounded.
    w.start(60 + 19, 1.955f * 100.0f / 100.0f, 1.0f);  // about 3 frames a sample
    const double step = w.step();
    std::vector<float> l2(16, 0.0f), r2(16, 0.0f);
    w.render_add(l2.data(), r2.data(), 16);
    // Follows the voice's position by the same additions in double precision, with the voice's own
    // step, so that both collect the same rounding. Sixteen steps of about 3 make 48; less two...
    // the loop's length of 20 once, the position ends near 28.
    double expected = 0.0;
    for (int i = 0; i < 16; ++i) {
        expected += step;
        if (expected >= 30.0) {
            // The overshoot past the loop's end is kept: fmod over the loop's length of 20 carries
            // it behind the start, where a plain jump to 10 would shift the pitch a little at each
            // turn.
            expected = 10.0 + std::fmod(expected - 10.0, 20.0);
        }
    }
    EXPECT_DOUBLE_EQ(w.position(), expected);
    EXPECT_GT(w.position(), 10.0);
    EXPECT_LT(w.position(), 30.0);
    EXPECT_NE(w.position(), std::floor(w.position()));  // the remainder is carried

    auto empty = std::make_shared<SampleFrames>();
    // The left channel has two frames and the right none. Such a recording counts as empty, so the
    // note starts no voice and the render stays silent.
    empty->left = {1.0f, 2.0f};
    SamplerInstrument silent(4, empty, c, 48000.0f);
    silent.note_on(60, 0.0f, 1.0f);
    EXPECT_TRUE(silent.is_idle());
    const Stereo o = render(silent, 64);
    EXPECT_EQ(peak(o.left) + peak(o.right), 0.0f);
}

TEST(ModelFactory, EveryModelKindPlaysFiniteSound) {
    const auto sample = ramp_recording(4800, 48000);
    const InstrumentSpec descriptions[] = {
        InstrumentSpec{AdditiveSpec{}},
        InstrumentSpec{PluckSpec{}},
        InstrumentSpec{GuitarSpec{}},
        InstrumentSpec{SamplerSpec{sample, SamplerControls{}, 0}},
        InstrumentSpec{GuitarStringSpec{}},
    };
    // Parallel to `descriptions`: the loop reads both with one index, so a model added to one list
    // needs its number at the same place in the other.
    const std::uint32_t kinds[] = {2, 4, 5, 6, 8};
    for (std::size_t k = 0; k < std::size(descriptions); ++k) {
        SCOPED_TRACE(kinds[k]);
        EXPECT_EQ(descriptions[k].kind(), kinds[k]);
        auto made = make_instrument(descriptions[k], nullptr, false, 48000.0f);
        ASSERT_TRUE(made.has_value());
        (*made)->note_on(52, 0.0f, 0.8f);
        EXPECT_FALSE((*made)->is_idle());
        const Stereo o = render(**made, 2048);
        EXPECT_GT(peak(o.left), 1e-4f);
        // Checked apart from the peak, which passes over NaN and would not show it.
        EXPECT_TRUE(std::all_of(o.left.begin(), o.left.end(), [](float v) { return std::isfinite(v); }));
        dsp_core::SynthesisMemoryBudget* budget = nullptr;
        (void)budget;
    }
}

// All sound off fades every pooled model's voices in 3 ms from the stage
// they are in: nothing is released on the way.
template <class Instrument>
void expect_fade_without_release(Instrument&& instrument, const char* name) {
    // Takes the instrument by forwarding reference, so a temporary can be passed. It needs an
    // instrument with a voice pool whose voices tell whether they sound and release. The sequence
    // is one note, 10 ms of sound, then the stop.
    SCOPED_TRACE(name);
    instrument.note_on(60, 0.0f, 0.8f);
    render(instrument, 480);
    instrument.all_sound_off();
    // The first note of a new instrument takes the first voice. The reference stays on that voice,
    // so the checks after each render see its current state.
    const auto& voice = instrument.pool().voices()[0];
    EXPECT_TRUE(voice.sounding());
    EXPECT_FALSE(voice.releasing());
    // Less than half of the 144 frames of the fade: the voice is caught in the middle, where a
    // fade built on the release would show itself.
    render(instrument, 64);
    EXPECT_FALSE(voice.releasing());
    render(instrument, 100);  // 3 ms at 48 kHz are 144 samples
    EXPECT_TRUE(instrument.is_idle());
}

TEST(PooledModels, AllSoundOffFadesWithoutReleasing) {
    expect_fade_without_release(FmInstrument(4, FmControls{}, 48000.0f), "fm");
    expect_fade_without_release(AdditiveInstrument(4, AdditiveControls{}, 48000.0f), "additive");
    expect_fade_without_release(PluckInstrument(4, PluckControls{}, 48000.0f), "pluck");
    expect_fade_without_release(GuitarInstrument(4, GuitarControls{}, 48000.0f), "guitar");
    SamplerControls looped{};
    // The loop keeps the recording from reaching its end, where the voice would release itself and
    // spoil the check that nothing is released.
    looped.loop_enabled = true;
    expect_fade_without_release(SamplerInstrument(4, ramp_recording(4800, 48000), looped, 48000.0f), "sampler");
    expect_fade_without_release(SubtractiveInstrument(4, SubtractiveControls{}, 48000.0f), "subtractive");
}

}  // namespace

namespace {

using namespace synth_core;

// Needs a name other than Stereo: the unnamed namespaces of one source file are the same
// namespace, so a second Stereo or render with the same signature would clash with the ones above.
// Both channels have the same length, which keys_peak relies on.
struct KeysStereo {
    std::vector<float> left, right;
};

KeysStereo render_keys(SynthInstrument& instrument, std::size_t frames) {
    KeysStereo out{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
    instrument.render(out.left, out.right);
    return out;
}

// The larger peak of the two channels, so a result of 0 means that both are silent.
float keys_peak(const KeysStereo& s) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < s.left.size(); ++i) {
        peak = std::max({peak, std::abs(s.left[i]), std::abs(s.right[i])});
    }
    return peak;
}

// Builds the smallest useful graph: node 0 is the input, node 1 the effect fed by it, and the
// output is taken from node 1. Tests that set parameters therefore address node 1.
fx_core::EffectGraphDocument keys_chain(fx_core::EffectNodeKind kind) {
    fx_core::EffectGraphDocument document;
    document.nodes.push_back(fx_core::EffectNode{0, fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::GraphInput), {}, {}});
    fx_core::EffectNode node;
    node.identity = 1;
    node.kind = kind;
    document.nodes.push_back(std::move(node).with_connection(0, 1.0));
    // A document must carry at least the schema version that its effect kind asks for, and never
    // less than 1.
    document.schema_version = std::max(1u, kind.base_schema_version());
    document.output = 1;
    return document;
}

// Each track gets its own copy of the instrument and the notes, so the tracks play in unison. The
// limit of 48 voices is what the voice budget test runs into.
EngineSpec keys_engine_spec(InstrumentSpec instrument, std::vector<BounceNote> notes, std::size_t tracks = 1) {
    EngineSpec engine_spec;
    for (std::size_t t = 0; t < tracks; ++t) {
        engine_spec.tracks.push_back({instrument, prepare_bounce_notes(notes), 1.0f});
    }
    engine_spec.voice_limit = 48;
    return engine_spec;
}

TEST(PianoModel, ModeCountsAndPromptCapsAt48k) {
    // The keys 21 and 60 reach the limit of 20 modes. Higher up, 0.45 x 48000 = 21600 Hz ends the
    // series: for key 108 (4186 Hz) five times the pitch is 20930 Hz and still fits while six
    // times does not, and for key 127 (12544 Hz) already the second lies above.
    const std::vector<std::pair<std::uint8_t, std::uint64_t>> rows = {{21, 20}, {60, 20}, {88, 15},
                                                                      {100, 8}, {108, 5}, {127, 1}};
    for (const auto& [key, modes] : rows) {
        SCOPED_TRACE(testing::Message() << "key " << int(key));
        ModalPianoVoice voice(48000.0f);
        voice.strike(key, 0.0f, 1.0f);
        EXPECT_EQ(voice.mode_count, modes);
    }
    // Strikes add energy up to the per-mode caps 0.884 / n^1.02.
    ModalPianoVoice voice(48000.0f);
    // Thirty full strikes on the same key are enough to bring the modes checked below to their
    // caps. One strike alone would test only the strike's own energy.
    for (int i = 0; i < 30; ++i) {
        voice.strike(60, 0.0f, 1.0f);
    }
    EXPECT_FLOAT_EQ(voice.prompt[0], 0.884f);
    // Index 1 is the mode n = 2: 0.884 / 2^1.02 = 0.884 / 2.0279 = 0.4359. The slower part of the
    // sound, in `after`, has a cap of its own.
    EXPECT_FLOAT_EQ(voice.prompt[1], 0.43591487f);
    EXPECT_FLOAT_EQ(voice.prompt[2], 0.28826278f);
    EXPECT_FLOAT_EQ(voice.after[1], 0.33334666f);
}

TEST(PianoModel, ARestrikeKeepsThePhasesAndClearsTheRelease) {
    // Without a sample bank the piano plays its modal voice, the only one with phases to keep.
    PianoInstrument piano(4, nullptr, PianoControls{}, 48000.0f);
    piano.note_on(60, 0.0f, 0.8f);
    render_keys(piano, 300);
    piano.note_off(60);
    render_keys(piano, 50);
    const auto& voices = piano.pool().voices();
    const auto sounding = std::find_if(voices.begin(), voices.end(), [](const PianoVoice& v) { return v.sounding(); });
    ASSERT_NE(sounding, voices.end());
    // A reference to the live voice, while the values below are copied out of it. After the second
    // strike the reference shows the new state and the copies the old one.
    const ModalPianoVoice& modal = *sounding->modal;
    // Makes sure that the release has really reached the voice, otherwise its clearing further
    // down would prove nothing.
    ASSERT_TRUE(modal.released);
    const double y = modal.y1[0];
    const double x = modal.x1[0];
    const float prompt = modal.prompt[0];
    piano.note_on(60, 0.0f, 0.8f);
    EXPECT_EQ(piano.active_voice_count(), 1u);  // the same voice, no second one
    EXPECT_FALSE(modal.released);
    // Equal and not just near: the strike may change the levels but must not touch the
    // oscillators, or the waveform would jump and click.
    EXPECT_EQ(modal.y1[0], y);
    EXPECT_EQ(modal.x1[0], x);
    EXPECT_GT(modal.prompt[0], prompt);
}

TEST(PianoModel, AKeyWithoutModesSoundsOnlyTheHammer) {
    // At 8 kHz key 108 (4186 Hz) lies above 0.45 x rate.
    PianoInstrument piano(2, nullptr, PianoControls{}, 8000.0f);
    piano.note_on(108, 0.0f, 1.0f);
    const ModalPianoVoice& modal = *piano.pool().voices()[0].modal;
    // 0.45 x 8000 = 3600 Hz lies below the key's own pitch, so not even the first mode fits.
    ASSERT_EQ(modal.mode_count, 0u);
    // The length of the hammer's noise in frames. Rendering exactly this many takes in the whole
    // burst, so that whatever follows has to be silence.
    const std::uint32_t noise_frames = modal.noise_len;
    ASSERT_GT(noise_frames, 10u);
    const KeysStereo burst = render_keys(piano, noise_frames);
    EXPECT_GT(keys_peak(burst), 0.0f);
    const KeysStereo after = render_keys(piano, 100);
    EXPECT_EQ(keys_peak(after), 0.0f);
    // With no modes and the noise over, nothing is left to sound and the voice has to give itself
    // back without a note off.
    EXPECT_TRUE(piano.is_idle());
}

// The voice's state bit for bit: what a later frame reads.
std::vector<std::uint64_t> modal_state_bits(const ModalPianoVoice& v) {
    // Bits are compared because == takes -0 and +0 for equal and a NaN for unequal to itself. A
    // state value that the voice gains later must be added here, or the tests built on this list
    // will not notice when it differs.
    std::vector<std::uint64_t> bits;
    for (const auto* values : {&v.y1, &v.x1, &v.y2, &v.x2}) {
        for (const double x : *values) {
            bits.push_back(std::bit_cast<std::uint64_t>(x));
        }
    }
    for (const auto* values : {&v.env, &v.prompt, &v.after}) {
        for (const float x : *values) {
            bits.push_back(std::bit_cast<std::uint32_t>(x));
        }
    }
    for (const float x : {v.bright_left, v.bright_right, v.noise_lp1, v.noise_lp2, v.noise_hp}) {
        bits.push_back(std::bit_cast<std::uint32_t>(x));
    }
    bits.insert(bits.end(), {v.mode_count, v.noise_pos, v.noise_seed, std::uint64_t{v.active}, std::uint64_t{v.released}});
    return bits;
}

// The wide mode steps this processor has: AVX2's four lanes, and the held
// AVX-512 step where it has that.
std::vector<PianoModeStep> wide_piano_mode_steps() {
    // AVX2 is taken for granted here, so a caller must check for it first, as both tests below do
    // by skipping.
    std::vector<PianoModeStep> steps = {PianoModeStep::avx2};
    if (widest_piano_mode_step() == PianoModeStep::avx512) {
        steps.push_back(PianoModeStep::avx512);
    }
    return steps;
}

// The runs of the wide render, with each wide step the processor has (the
// four lanes of AVX2 and the held step of AVX-512), against render_frame
// frame by frame with its modes one by one (the scalar step, the
// reference of the lanes): every
// sample and the state after every run bit for bit, through strikes,
// restrikes onto other keys (other mode counts, whose modes past the count
// keep their state), releases and the frame the voice ends in, with runs
// of every length around the run and chunk sizes.
TEST(PianoModel, TheWideRenderGivesTheSamplesOfFrameByFrame) {
    if (!dsp_core::simd_has_avx2()) {
        // GTEST_SKIP also returns from the test, so no wide step is run on a processor without the
        // instructions.
        GTEST_SKIP() << "no AVX2";
    }
    struct Step {
        std::size_t frames;
        int key;       // -1: no strike; else struck first (velocity 0 releases)
        float velocity;
        bool release;  // after the strike, before the frames
    };
    struct Case {
        const char* name;
        float rate;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a low key to its end", 44100.0f, {{900, 21, 1.0f, false}, {5000, -1, 0, true}, {200000, -1, 0, false}}},
        {"fifteen modes, released early", 48000.0f, {{130, 88, 0.4f, false}, {120000, -1, 0, true}}},
        {"five and one modes", 44100.0f, {{70, 108, 0.9f, false}, {333, 127, 0.7f, false}, {90000, -1, 0, true}}},
        {"eleven, eighteen and seven modes", 44100.0f,
         {{190, 92, 0.8f, false}, {129, 84, 0.6f, false}, {66, 100, 0.7f, false}, {150000, -1, 0, true}}},
        {"no modes, the hammer only", 8000.0f, {{3, 108, 1.0f, false}, {4000, -1, 0, false}}},
        {"restrikes across mode counts", 44100.0f,
         {{64, 100, 0.8f, false}, {65, 60, 0.3f, false}, {63, 100, 1.0f, true}, {257, 30, 0.05f, false},
          {1, 100, 0.6f, false}, {300000, -1, 0, true}}},
        {"a strike of velocity 0 releases", 44100.0f, {{500, 64, 0.5f, false}, {200000, 64, 0.0f, false}}},
        // Levels near the end test's floor from the first frame (the end
        // inside an early run), and twice the usual rate.
        {"a whisper at 96 kHz", 96000.0f, {{37, 64, 0.004f, false}, {400000, -1, 0, true}}},
        {"the top key struck hard at 96 kHz", 96000.0f, {{4000, 127, 1.0f, false}, {400000, -1, 0, true}}},
    };
    // Lengths on both sides of 64 and its multiples. The index into this list runs on across the
    // steps of a case, so strikes and the end of the voice meet different lengths.
    const std::vector<std::size_t> chunks = {1, 3, 64, 65, 256, 17, 128, 63, 200};
    for (const PianoModeStep mode_step : wide_piano_mode_steps()) {
        SCOPED_TRACE(mode_step == PianoModeStep::avx2 ? "AVX2" : "AVX-512");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            PianoControls controls;
            controls.sanitize();
            ModalPianoVoice frame_by_frame(c.rate);
            frame_by_frame.controls = controls;
            // Copied once the controls are set, so both voices start from the same state and
            // differ in the mode step alone.
            ModalPianoVoice wide = frame_by_frame;
            wide.mode_step = mode_step;  // its frames stepped again to the end, one at a time
            std::size_t chunk = 0;
            for (const Step& step : c.steps) {
                if (step.key >= 0) {
                    frame_by_frame.strike(static_cast<std::uint8_t>(step.key), 0.0f, step.velocity);
                    wide.strike(static_cast<std::uint8_t>(step.key), 0.0f, step.velocity);
                }
                if (step.release) {
                    // Written straight into the field, after the strike of the same step, because
                    // a strike clears it.
                    frame_by_frame.released = true;
                    wide.released = true;
                }
                // The reference decides when a case is over, so the very long last steps cost only
                // as many frames as the voice still sounds.
                for (std::size_t done = 0; done < step.frames && frame_by_frame.active;) {
                    const std::size_t n = std::min(chunks[chunk++ % chunks.size()], step.frames - done);
                    // Outputs that already hold a sum, as a shared chunk does.
                    std::vector<float> left_a(n, 0.25f), right_a(n, -0.5f);
                    std::vector<float> left_b = left_a, right_b = right_a;
                    // Once the reference has ended, the rest of the chunk keeps 0.25 and -0.5. The
                    // wide render gets the full n and must leave those frames alone too.
                    for (std::size_t i = 0; i < n && frame_by_frame.active; ++i) {
                        float l = 0.0f;
                        float r = 0.0f;
                        // The frame is formed in its own pair of floats and then added to the
                        // output in one addition. Adding the modes one at a time onto 0.25 would
                        // round differently and break the equality of bits.
                        frame_by_frame.render_frame(l, r);
                        left_a[i] += l;
                        right_a[i] += r;
                    }
                    wide.render_add_wide(left_b.data(), right_b.data(), n);
                    for (std::size_t i = 0; i < n; ++i) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(left_a[i]), std::bit_cast<std::uint32_t>(left_b[i]))
                            << "frame " << done + i;
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(right_a[i]), std::bit_cast<std::uint32_t>(right_b[i]))
                            << "frame " << done + i;
                    }
                    // Compared after each chunk, so a difference in the state shows near its cause
                    // even when it has not yet reached a sample.
                    ASSERT_EQ(modal_state_bits(frame_by_frame), modal_state_bits(wide)) << "after frame " << done + n;
                    done += n;
                }
            }
            EXPECT_FALSE(wide.active);  // every case runs to its end
        }
    }
}

// The wide steps leave the modes past the count as they were, as the scalar
// step does (a restrike onto a key with more modes sounds them on from
// there), whatever state those modes hold: a voice of each mode count from
// 0 to the limit, its modes past the count put off the unit circle (which a
// renormalised turn by sine 0 and cosine 1 would change) and given a -0
// (which such a turn would make +0), through a whole run and a part.
TEST(PianoModel, TheWideStepsLeaveTheModesPastTheCountAsTheyWere) {
    if (!dsp_core::simd_has_avx2()) {
        GTEST_SKIP() << "no AVX2";
    }
    // One full run of 64 frames and a part of 7, since both paths must leave the unused modes
    // alone.
    constexpr std::size_t frames = 64 + 7;
    std::vector<bool> seen(piano_mode_limit + 1, false);
    // The low rate gives the small counts, down to no mode for the top keys, and the higher rates
    // help to fill in the others.
    for (const float rate : {8000.0f, 44100.0f, 96000.0f}) {
        for (int key = 0; key < 128; ++key) {
            PianoControls controls;
            controls.sanitize();
            ModalPianoVoice frame_by_frame(rate);
            frame_by_frame.controls = controls;
            frame_by_frame.strike(static_cast<std::uint8_t>(key), 0.0f, 0.8f);
            const std::size_t count = frame_by_frame.mode_count;
            // One voice for each count is enough. The first key to reach a count stands for it and
            // the others are passed over.
            if (seen[count]) {
                continue;
            }
            seen[count] = true;
            SCOPED_TRACE(count);
            // Only the modes from the count on are overwritten. Those below it keep what the
            // strike gave them.
            for (std::size_t m = count; m < piano_mode_limit; ++m) {
                frame_by_frame.y1[m] = 0.25 + 0.01 * static_cast<double>(m);
                frame_by_frame.x1[m] = 0.5;
                frame_by_frame.y2[m] = -0.0;
                frame_by_frame.x2[m] = 1.25;
            }
            for (const PianoModeStep mode_step : wide_piano_mode_steps()) {
                SCOPED_TRACE(mode_step == PianoModeStep::avx2 ? "AVX2" : "AVX-512");
                // Both copies come from the prepared voice, which itself is never rendered, so
                // each wide step starts from the same state.
                ModalPianoVoice one_by_one = frame_by_frame;
                ModalPianoVoice wide = frame_by_frame;
                wide.mode_step = mode_step;
                std::vector<float> left_a(frames, 0.0f), right_a(frames, 0.0f);
                std::vector<float> left_b = left_a, right_b = right_a;
                for (std::size_t i = 0; i < frames && one_by_one.active; ++i) {
                    one_by_one.render_frame(left_a[i], right_a[i]);
                }
                wide.render_add_wide(left_b.data(), right_b.data(), frames);
                EXPECT_EQ(modal_state_bits(one_by_one), modal_state_bits(wide));
                for (std::size_t i = 0; i < frames; ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(left_a[i]), std::bit_cast<std::uint32_t>(left_b[i])) << i;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(right_a[i]), std::bit_cast<std::uint32_t>(right_b[i])) << i;
                }
            }
        }
    }
    // Fails if the keys and rates above no longer reach some count, which would otherwise shrink
    // what is covered without a sign. ssize is signed like the result of count.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), std::ssize(seen));  // every count was struck
}

TEST(PianoModel, AllSoundOffFallsSixtyDecibelsWithinThreeMilliseconds) {
    for (const float rate : {44100.0f, 48000.0f}) {
        SCOPED_TRACE(rate);
        PianoInstrument piano(8, nullptr, PianoControls{}, rate);
        piano.note_on(48, 0.0f, 1.0f);
        piano.note_on(64, 0.0f, 1.0f);
        render_keys(piano, 2000);
        piano.all_sound_off();
        // Rounded up to whole frames: 132.3 become 133 at 44.1 kHz, and 48 kHz gives 144.
        const auto frames = static_cast<std::size_t>(std::ceil(0.003 * rate));
        render_keys(piano, frames);
        for (const PianoVoice& voice : piano.pool().voices()) {
            // 60 dB are a factor of 1000, so the gain must have reached 0.001, with a little room
            // for rounding. A voice that has already ended passes as well.
            EXPECT_TRUE(!voice.sounding() || voice.fade_gain <= 1.0001e-3f) << voice.fade_gain;
        }
        // The frame after the 3 ms is the latest in which the voices may give themselves back.
        render_keys(piano, 1);
        EXPECT_TRUE(piano.is_idle());
    }
}

TEST(PianoModel, TheSampledLayerReadsTheZoneOfKeyAndVelocity) {
    auto quiet = std::make_shared<PianoSample>(PianoSample{std::vector<float>(4000, 0.1f), {}, 48000});
    auto loud = std::make_shared<PianoSample>(PianoSample{std::vector<float>(4000, 0.5f), {}, 48000});
    auto zones = std::make_shared<std::vector<PianoZone>>(
        std::vector<PianoZone>{{quiet, 0.0f, 1.0f, 60}, {loud, 0.0f, 1.0f, 60}});
    // 128 keys by 128 velocities, indexed key x 128 + velocity, with zone 0 everywhere at first.
    // The one cell set below, 60 x 128 + 64 = 7744, points to the loud zone.
    auto map = std::make_shared<std::vector<std::uint16_t>>(16384, 0);
    (*map)[60 * 128 + 64] = 1;  // round(0.5 x 127) = 64
    auto bank = std::make_shared<PianoBank>(PianoBank{zones, map});
    struct Row {
        std::uint8_t key;
        float velocity;
        std::size_t zone;
    };
    // 0.5 x 127 = 63.5 rounds to 64 and finds the loud zone. 0.49 x 127 = 62.23 rounds to 62 and
    // misses it, and key 61 reads another row of the map.
    for (const Row row : {Row{60, 0.5f, 1}, Row{60, 0.49f, 0}, Row{61, 0.5f, 0}}) {
        SCOPED_TRACE(testing::Message() << int(row.key) << " " << row.velocity);
        PianoInstrument piano(2, bank, PianoControls{}, 48000.0f);
        // With a bank a key struck again takes another voice, unlike the modal piano above, whose
        // restrike stays on the same one.
        EXPECT_FALSE(piano.same_key_reuses_voice());
        piano.note_on(row.key, 0.0f, row.velocity);
        const PianoVoice& voice = piano.pool().voices()[0];
        EXPECT_EQ(voice.sampled.zone, row.zone);
        EXPECT_EQ(voice.state, 1);
        EXPECT_GT(keys_peak(render_keys(piano, 256)), 0.0f);
    }
}

TEST(BlepOscillator, ShapesAtTheirPhases) {
    BlepOscillator saw{48000.0f, 0.5f, 0.01f, 0.5f, -1.0f, 1.0f, Waveform::Saw};
    // Halfway through its period the rising saw crosses zero, far from the step that the
    // correction acts on.
    EXPECT_FLOAT_EQ(saw.next_sample(), 0.0f);
    // At phase 0 the plain saw would read -1. The correction, centred on the step, moves it to the
    // middle of the jump, which is 0.
    saw.phase = 0.0f;
    EXPECT_FLOAT_EQ(saw.next_sample(), 0.0f);  // the residual bends the step
    BlepOscillator pulse{48000.0f, 0.2f, 0.01f, 0.4f, -1.0f, 1.0f, Waveform::Pulse};
    // With a width of 0.4 the pulse is high at phase 0.2 and low at 0.5. Both lie many increments
    // of 0.01 away from an edge, so the values are exact.
    EXPECT_FLOAT_EQ(pulse.next_sample(), 1.0f);
    pulse.phase = 0.5f;
    EXPECT_FLOAT_EQ(pulse.next_sample(), -1.0f);
    BlepOscillator shape{48000.0f, 0.25f, 0.01f, 0.5f, -1.0f, 1.0f, Waveform::Saw};
    shape.set_waveform(Waveform::Triangle);
    // Switching to the triangle sets its integrator to the value that fits the phase, and a
    // quarter of the way through that is 0. A stale state would start the shape with an offset.
    EXPECT_FLOAT_EQ(shape.triangle_state, 0.0f);
    EXPECT_FALSE(waveform_from(4).has_value());
    EXPECT_EQ(waveform_from(3), Waveform::Triangle);
    // The triangle's integrator stays within -2..2 and the output within -1..1.
    BlepOscillator triangle{48000.0f, 0.0f, 0.0f, 0.5f, -1.0f, 1.0f, Waveform::Triangle};
    // The oscillator was built with an increment of 0, so it would stand still without this call.
    triangle.set_frequency(440.0f);
    for (int i = 0; i < 48000; ++i) {
        const float s = triangle.next_sample();
        ASSERT_LE(std::abs(s), 1.0f);
        ASSERT_LE(std::abs(triangle.triangle_state), 2.0f);
    }
}

TEST(SubtractiveModel, DefaultsOpenTheFilterByEnvelopeKeyAndVelocity) {
    SubtractiveControls controls;
    controls.sanitize(48000.0f);
    SubtractiveVoice voice(0, controls, 48000.0f);
    voice.start(60, 0.0f, 1.0f);
    std::vector<float> left(40, 0.0f), right(40, 0.0f);
    voice.render_add(left.data(), right.data(), left.size());
    // At key 60 and full velocity the cutoff is 1200 Hz raised by 2.5 octaves times the envelope,
    // plus 0.8 of an octave that does not move with it. The envelope is read after the render, so
    // it has the level used by the last of the 40 frames.
    const float expected = 1200.0f * std::exp2(2.5f * voice.filter_envelope.output() + 0.8f);
    EXPECT_NEAR(voice.filter.cutoff_hz(), std::min(expected, 0.45f * 48000.0f), 1e-2f);
    EXPECT_EQ(left, right);
    // A high key is held at p = 150 before the frequency limit.
    SubtractiveVoice high(1, controls, 48000.0f);
    // 1200 cents above key 127 (12544 Hz) are about 25088 Hz, past the limit of 0.45 x 48000 =
    // 21600 Hz, so the increment stops at 0.45 of a period per sample.
    high.start(127, 1200.0f, 1.0f);
    high.render_add(left.data(), right.data(), 4);
    EXPECT_FLOAT_EQ(high.oscillators[0].increment, 0.45f);
}

TEST(SubtractiveModel, AllSoundOffSilencesWithinThreeMillisecondsAndResetsRepeatNoise) {
    SubtractiveControls controls;
    controls.noise_level = 1.0f;
    // With both oscillators silent only the noise is left, so the comparison at the end really
    // depends on the state of its generator.
    controls.oscillator1.level = 0.0f;
    controls.oscillator2.level = 0.0f;
    SubtractiveInstrument synth(4, controls, 48000.0f);
    synth.note_on(60, 0.0f, 1.0f);
    const KeysStereo first = render_keys(synth, 512);
    EXPECT_GT(keys_peak(first), 0.0f);
    synth.all_sound_off();
    // 144 frames are the 3 ms of the fade, and the one after them lets the voice end.
    render_keys(synth, 145);
    EXPECT_TRUE(synth.is_idle());
    // Takes the noise back to its start. Going on from where the generator stood would give
    // another noise, and the exact comparison would fail.
    synth.reset();
    synth.note_on(60, 0.0f, 1.0f);
    EXPECT_EQ(render_keys(synth, 512).left, first.left);
}

// One step of a subtractive voice's test: a start, a release or a kill at
// its first frame, then `frames` frames.
struct SubtractiveStep {
    std::size_t frames;
    int key;  // -1: no start
    bool release;
    bool kill;
};

// The order is fixed: start, release, kill. A step can thus strike a key and release it in the
// same frame.
void begin_subtractive_step(SubtractiveVoice& voice, const SubtractiveStep& step, float velocity) {
    if (step.key >= 0) {
        voice.start(static_cast<std::uint8_t>(step.key), 0.0f, velocity);
    }
    if (step.release) {
        voice.release();
    }
    // A kill is added and never taken back here, so a step without one leaves a running fade
    // alone.
    voice.killing = voice.killing || step.kill;
}

// A block renders stage by stage in runs of up to 64 samples, calling exp2
// again only for a changed argument and skipping the LFO's sine without
// vibrato; one frame a call has runs of one sample. Both give every sample
// and the voice's state bit for bit: sweeping and settled filter
// envelopes, vibrato on and off, every shape, a release and a kill that end
// inside a block, and a restart while releasing.
TEST(SubtractiveModel, ABlockGivesTheSamplesOfOneFrameACall) {
    using Step = SubtractiveStep;
    struct Case {
        const char* name;
        float rate;
        SubtractiveControls controls;
        std::vector<Step> steps;
    };
    SubtractiveControls keys;  // the synth keys' sound
    keys.filter_attack_ms = 18;
    keys.filter_decay_ms = 440;
    keys.filter_sustain = 0.34f;
    keys.filter_release_ms = 380;
    keys.amp_attack_ms = 18;
    keys.amp_decay_ms = 280;
    keys.amp_release_ms = 380;
    keys.lfo_rate_hz = 4.6f;
    // Vibrato above 0 is what makes the voice need the LFO's sine, and the moving filter envelope
    // brings a new exp2 argument with it.
    keys.vibrato_cents = 5.0f;
    keys.cutoff_hz = 960;
    keys.resonance = 0.16f;
    keys.filter_env_octaves = 1.5f;
    keys.key_tracking = 0.55f;
    keys.velocity_to_cutoff = 0.5f;
    keys.oscillator1 = {-5.5f, 0.48f, 0.5f, 0, Waveform::Saw};
    keys.oscillator2 = {5.5f, 0.48f, 0.5f, 0, Waveform::Saw};
    SubtractiveControls shapes;  // no vibrato, noise, the other shapes
    // Short decays let both envelopes settle on their sustain early, which is the state where an
    // unchanged argument lets the block skip its exp2.
    shapes.filter_decay_ms = 20;
    shapes.amp_decay_ms = 20;
    shapes.noise_level = 0.3f;
    shapes.oscillator1 = {0.0f, 0.7f, 0.3f, -1, Waveform::Triangle};
    shapes.oscillator2 = {-30.0f, 0.5f, 0.2f, 2, Waveform::Pulse};
    // Starts from the shapes above and keeps their noise and short decays. The changes add vibrato
    // and the sine.
    SubtractiveControls sines = shapes;
    sines.vibrato_cents = 100.0f;
    sines.lfo_rate_hz = 12.0f;
    sines.oscillator1.waveform = Waveform::Sine;
    sines.oscillator2 = {0.0f, 1.0f, 0.5f, -3, Waveform::Saw};
    const std::vector<Case> cases = {
        {"the synth keys, held and released", 44100.0f, keys,
         {{30000, 60, false, false}, {20000, -1, true, false}}},
        {"restarted while releasing", 44100.0f, keys,
         {{3000, 72, false, false}, {2000, -1, true, false}, {5000, 41, false, false}, {30000, -1, true, false}}},
        {"settled envelopes without vibrato", 48000.0f, shapes,
         {{20000, 48, false, false}, {30000, -1, true, false}}},
        {"a kill inside a block", 48000.0f, sines, {{5000, 100, false, false}, {1000, -1, false, true}}},
        {"the top key at 8 kHz", 8000.0f, sines, {{4000, 127, false, false}, {20000, -1, true, false}}},
    };
    const std::vector<std::size_t> blocks = {512, 1, 3, 64, 65, 256, 17, 128, 63, 200};
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    // Collects what a later frame depends on: the oscillators, both envelopes, the filter's
    // coefficients and memories, the LFO, the noise and the kill. State added to the voice belongs
    // here too, or a difference in it goes unseen until it reaches a sample.
    const auto state = [&](const SubtractiveVoice& v) {
        std::vector<std::uint32_t> out;
        for (const BlepOscillator& o : v.oscillators) {
            out.insert(out.end(), {bits(o.phase), bits(o.increment), bits(o.leak), bits(o.triangle_state)});
        }
        for (const AdsrEnvelope* e : {&v.filter_envelope, &v.amp_envelope}) {
            out.insert(out.end(), {bits(e->level), static_cast<std::uint32_t>(e->stage)});
        }
        const filter_core::SvfSectionF32& f = v.filter;
        out.insert(out.end(), {bits(f.cutoff_hz()), bits(f.g()), bits(f.k()), bits(f.a1()), bits(f.a2()),
                               bits(f.a3()), bits(f.ic1eq()), bits(f.ic2eq())});
        out.insert(out.end(), {bits(v.lfo_phase), v.noise_state, bits(v.kill_gain), v.killing ? 1u : 0u});
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubtractiveControls controls = c.controls;
        controls.sanitize(c.rate);
        SubtractiveVoice frame_by_frame(2, controls, c.rate);
        SubtractiveVoice block = frame_by_frame;
        std::size_t turn = 0;
        for (const Step& step : c.steps) {
            // Both voices get the step before either renders, so it falls on the same frame for
            // both.
            for (SubtractiveVoice* v : {&frame_by_frame, &block}) {
                begin_subtractive_step(*v, step, 0.8f);
            }
            for (std::size_t done = 0; done < step.frames;) {
                // The block list runs on across the steps and adds up to 1309 frames. In the kill
                // case the first 5000 frames take three rounds and 1073 frames more, so the killed
                // step opens with the block of 200, and the fade of 144 frames ends inside it.
                const std::size_t n = std::min(blocks[turn++ % blocks.size()], step.frames - done);
                // Outputs that already hold a sum, as a shared block does.
                std::vector<float> left_a(n, 0.25f), right_a(n, -0.5f);
                std::vector<float> left_b = left_a, right_b = right_a;
                for (std::size_t i = 0; i < n; ++i) {
                    // One frame a call. The same buffers are filled at a moving offset, so the
                    // sums can be compared with the block's directly.
                    frame_by_frame.render_add(left_a.data() + i, right_a.data() + i, 1);
                }
                block.render_add(left_b.data(), right_b.data(), n);
                // Unlike the piano's test, this goes on after the voice has ended: a finished
                // voice must leave the outputs and its own state unchanged in both ways of
                // rendering.
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(bits(left_a[i]), bits(left_b[i])) << "frame " << done + i;
                    ASSERT_EQ(bits(right_a[i]), bits(right_b[i])) << "frame " << done + i;
                }
                ASSERT_EQ(state(frame_by_frame), state(block)) << "after frame " << done + n;
                done += n;
            }
        }
        EXPECT_FALSE(block.active());  // every case runs to its end
    }
}

// The voice's samples for the shapes, rates and endings the synth keys'
// patch never reaches (the pinned render bits cover only its two detuned
// saws with vibrato), pinned bit for bit: an FNV-1a hash of every output
// sample, taken when the voice still rendered one sample at a time, with
// the C library's math functions of the project's machines (Debian's). Both
// oscillators of one shape and of two shapes, with and without vibrato,
// noise, a restart while releasing and a kill, at 8, 44.1, 48 and 96 kHz,
// in blocks of several lengths.
TEST(SubtractiveModel, EachShapeAndRateRendersToThePinnedSamples) {
    using Step = SubtractiveStep;
    struct Case {
        const char* name;
        float rate;
        SubtractiveOscillatorControls first;
        SubtractiveOscillatorControls second;
        float vibrato_cents;
        float noise_level;
        std::vector<Step> steps;
        std::uint64_t hash;
    };
    const std::vector<Step> held = {{6000, 57, false, false}, {40000, -1, true, false}};
    // A restart on another key 1500 frames into the release, then a kill whose step of 1200 frames
    // is far longer than the fade.
    const std::vector<Step> restarted = {
        {2500, 64, false, false}, {1500, -1, true, false}, {4000, 39, false, false}, {1200, -1, false, true}};
    const std::vector<Case> cases = {
        {"two triangles", 48000.0f, {-7.0f, 0.8f, 0.5f, 0, Waveform::Triangle},
         {7.0f, 0.6f, 0.5f, 1, Waveform::Triangle}, 0.0f, 0.0f, held, 0x65f29f08cc488cbe},
        {"two triangles with vibrato", 96000.0f, {-7.0f, 0.8f, 0.5f, -1, Waveform::Triangle},
         {7.0f, 0.6f, 0.5f, 0, Waveform::Triangle}, 40.0f, 0.1f, restarted, 0x1be7c95c9715f0d0},
        {"two pulses", 96000.0f, {0.0f, 0.7f, 0.2f, 0, Waveform::Pulse}, {-12.0f, 0.5f, 0.8f, -2, Waveform::Pulse},
         25.0f, 0.0f, held, 0x639eed257c3b5435},
        {"two sines", 44100.0f, {3.0f, 1.0f, 0.5f, 0, Waveform::Sine}, {-3.0f, 1.0f, 0.5f, 3, Waveform::Sine}, 100.0f,
         0.0f, restarted, 0x6190b98a1639cd82},
        {"a triangle and a pulse", 8000.0f, {0.0f, 0.7f, 0.3f, -1, Waveform::Triangle},
         {-30.0f, 0.5f, 0.1f, 2, Waveform::Pulse}, 60.0f, 0.3f, held, 0x203e9426ac8e0045},
        {"a sine and a saw", 48000.0f, {0.0f, 0.9f, 0.5f, 0, Waveform::Sine}, {11.0f, 0.4f, 0.5f, -3, Waveform::Saw},
         0.0f, 0.2f, restarted, 0x68863b2d38a549d4},
        {"a saw and a triangle", 8000.0f, {-50.0f, 0.5f, 0.5f, 3, Waveform::Saw},
         {50.0f, 0.5f, 0.5f, 3, Waveform::Triangle}, 100.0f, 0.0f, {{3000, 127, false, false}, {5000, -1, true, false}},
         0x32dd351f4bf6327f},
    };
    // The lengths should not affect the hashes, since the test above shows that a block gives the
    // same samples as single frames. They only make sure that the pinned samples come through
    // blocks of many sizes.
    const std::vector<std::size_t> blocks = {512, 1, 3, 64, 65, 256, 17, 4, 63, 200};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubtractiveControls controls;
        controls.filter_decay_ms = 90.0f;
        controls.filter_sustain = 0.3f;
        controls.filter_env_octaves = 3.0f;
        controls.resonance = 0.7f;
        controls.lfo_rate_hz = 7.5f;
        controls.vibrato_cents = c.vibrato_cents;
        controls.noise_level = c.noise_level;
        controls.oscillator1 = c.first;
        controls.oscillator2 = c.second;
        controls.sanitize(c.rate);
        SubtractiveVoice voice(1, controls, c.rate);
        // One hash for the whole case, taking the samples in order across blocks and steps, so a
        // single changed sample changes the result.
        test_support::SampleHash hash;
        std::size_t turn = 0;
        for (const Step& step : c.steps) {
            begin_subtractive_step(voice, step, 0.9f);
            for (std::size_t done = 0; done < step.frames;) {
                const std::size_t n = std::min(blocks[turn++ % blocks.size()], step.frames - done);
                std::vector<float> left(n, 0.0f), right(n, 0.0f);
                voice.render_add(left.data(), right.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    // The voice is mono, and proving both sides equal here allows the hash to take
                    // the left one alone.
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(left[i]), std::bit_cast<std::uint32_t>(right[i]));
                    hash.add(left[i]);
                }
                done += n;
            }
        }
        EXPECT_FALSE(voice.active());
        // The message prints the hash that was found in the form used in the table, so it can be
        // compared with the pinned one at a glance.
        EXPECT_EQ(hash.value, c.hash) << "hash 0x" << std::hex << hash.value;
    }
}

TEST(VoiceBudget, ThePianoRefusesPastTheBudgetWhileTheFmSoundSteals) {
    std::vector<BounceNote> notes;
    // 49 keys, 21 to 69, all from frame 0: one more than the budget of 48 voices.
    for (std::uint8_t key = 21; key < 21 + 49; ++key) {
        notes.push_back({0, 20000, 0.0f, 0.8f, key});
    }
    struct Row {
        const char* name;
        InstrumentSpec instrument;
        std::uint64_t sounding;
        std::uint32_t refused;
    };
    // The piano has 48 voices and refuses the 49th note. The FM sound has 44 and refuses none: the
    // last five notes each take over a voice that already sounds, so 44 remain.
    const std::vector<Row> rows = {
        {"piano", {PianoSpec{PianoControls{0.56f, 0.44f, 0.78f, 0.76f, 560.0f, 0.0f, 1.0f}, 48, nullptr}}, 48, 1},
        {"fm", {FmSpec{electric_piano_controls(), 44}}, 44, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto engine = build_engine(keys_engine_spec(row.instrument, notes), nullptr, 44100.0f);
        ASSERT_TRUE(engine.has_value());
        apply_command(*engine, TransportCommand{Play{}});
        std::vector<float> left(512), right(512);
        // One block of 512 frames is enough for all the starts, and the notes are 20000 frames
        // long, so none has ended when the voices are counted.
        render_block(*engine, left, right);
        EXPECT_EQ(engine->tracks[0].instrument->active_voice_count(), row.sounding);
        EXPECT_EQ(engine->refused_starts, row.refused);
    }
}

TEST(InsertChains, InstallOnceBeforeTheFirstBlock) {
    auto engine = build_engine(keys_engine_spec({FmSpec{electric_piano_controls(), 4}}, {}), nullptr, 44100.0f);
    ASSERT_TRUE(engine.has_value());
    const std::vector<fx_core::EffectBus> none;
    ASSERT_TRUE(install_effects(*engine, none).has_value());
    // An empty list succeeds without counting as the one allowed installation, so the next call
    // may still install the master chain.
    EXPECT_EQ(engine->effects, nullptr);  // nothing installed, tracks render straight
    // The flag says whether a bus belongs to a track and the number after it which one. With false
    // the chain goes on the master.
    const std::vector<fx_core::EffectBus> master = {
        {keys_chain(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::PlateReverb)), false, 0}};
    ASSERT_TRUE(install_effects(*engine, master).has_value());
    ASSERT_NE(engine->effects, nullptr);
    EXPECT_TRUE(engine->effects->master.has_value());
    EXPECT_EQ(engine->effects->scratch_left.size(), 256u);
    const auto again = install_effects(*engine, master);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), fx_core::EffectGraphError::Kind::Invalid);
    EXPECT_EQ(again.error().message(), "effects must be installed once during cold construction");

    // No effects were installed here. The rendered block alone is enough to close the time for
    // installing them.
    auto started = build_engine(keys_engine_spec({FmSpec{electric_piano_controls(), 4}}, {}), nullptr, 44100.0f);
    std::vector<float> left(64), right(64);
    render_block(*started, left, right);
    EXPECT_EQ(install_effects(*started, master).error().message(),
              "effects must be installed once during cold construction");
}

TEST(InsertChains, EffectCommandsReachTheInstalledChains) {
    auto engine = build_engine(keys_engine_spec({FmSpec{electric_piano_controls(), 4}}, {{0, 2000, 0.0f, 0.8f, 60}}, 2),
                               nullptr, 44100.0f);
    ASSERT_TRUE(engine.has_value());
    const auto plate = keys_chain(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::PlateReverb));
    // The same plate on the master and on track 0. Track 1 gets none, so that a command sent to it
    // has an existing track but no chain to act on.
    const std::vector<fx_core::EffectBus> buses = {{plate, false, 0}, {plate, true, 0}};
    ASSERT_TRUE(install_effects(*engine, buses).has_value());
    ASSERT_NE(engine->tracks[0].insert_chain, nullptr);
    ASSERT_EQ(engine->tracks[1].insert_chain, nullptr);
    // References into the running engine, so the readings below follow what the commands change.
    const fx_core::EffectGraphRuntime& master = *engine->effects->master;
    const fx_core::EffectGraphRuntime& insert = *engine->tracks[0].insert_chain;
    // Reads where the parameters are heading and not their present values, so a command shows up
    // without a block being rendered.
    const auto targets = [](const fx_core::EffectGraphRuntime& runtime) {
        std::vector<double> values;
        for (const fx_core::ParameterSlot& slot : runtime.nodes()[1].slots) {
            values.push_back(slot.target);
        }
        return values;
    };
    const std::vector<double> master_before = targets(master);
    const std::vector<double> insert_before = targets(insert);
    // A target without a track number means the master.
    const EffectTarget on_master{};
    const EffectTarget on_track0{std::uint8_t{0}};
    // A track without a chain and a track that does not exist: nothing.
    for (const std::uint8_t track : {1, 9}) {
        apply_command(*engine, SetEffectParameter{EffectTarget{track}, 1, 7, 0.1});
        apply_command(*engine, ResetEffects{EffectTarget{track}});
    }
    EXPECT_EQ(targets(master), master_before);
    EXPECT_EQ(targets(insert), insert_before);
    apply_command(*engine, SetEffectParameter{on_track0, 1, 7, 0.9});
    EXPECT_EQ(targets(master), master_before);
    EXPECT_NE(targets(insert), insert_before);
    apply_command(*engine, SetEffectParameter{on_master, 1, 7, 0.9});
    EXPECT_NE(targets(master), master_before);
    // Both plates began with the same document and have now received the same change, so their
    // targets must agree again in full.
    EXPECT_EQ(targets(master), targets(insert));

    // The note leaves a tail in both plates; a reset clears the one it names.
    apply_command(*engine, TransportCommand{Play{}});
    // Longer than the 2000 frames of the note, so what the plates still hold at the end is their
    // own tail.
    std::vector<float> left(4096), right(4096);
    render_block(*engine, left, right);
    // Without sound in both plates the silence after the resets would show nothing.
    ASSERT_FALSE(master.is_silent());
    ASSERT_FALSE(insert.is_silent());
    apply_command(*engine, ResetEffects{on_track0});
    EXPECT_TRUE(insert.is_silent());
    // The reset of track 0 must not reach the master's tail, which is cleared only by the command
    // that follows.
    EXPECT_FALSE(master.is_silent());
    apply_command(*engine, ResetEffects{on_master});
    EXPECT_TRUE(master.is_silent());
}

TEST(InsertChains, AFailingBusListGivesNoAudio) {
    const auto plate = keys_chain(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::PlateReverb));
    // Two chains that both claim the master. The bounce has to report this as an error with the
    // cause in its text and must not go on to render without the effects.
    const std::vector<fx_core::EffectBus> two_masters = {{plate, false, 0}, {plate, false, 0}};
    const auto bounced = bounce_render(keys_engine_spec({FmSpec{electric_piano_controls(), 4}},
                                                        {{0, 4410, 0.0f, 0.8f, 60}}),
                                       &two_masters, BounceRequest{}, 44100.0f);
    ASSERT_FALSE(bounced.has_value());
    EXPECT_EQ(to_string(bounced.error()), "invalid input: invalid effect graph: duplicate effect bus");
}

// A render streamed over workers (its master chain in stages beside the
// voices) hands out every block of the one-thread render, bit for bit and
// with the same frames and kept lengths, and ends where it does: on the
// sources and chain falling silent, at the stop frame with a ringing
// reverb, and after the block whose sink says stop.
TEST(InsertChains, AStreamOverWorkersHandsOutTheBlocksOfOneThread) {
    using fx_core::EffectKindTag;
    using fx_core::EffectNodeKind;
    // Links the effects in a row. A node's identity is the number of nodes before it, so each one
    // takes its input from the identity just below: with filter and drive the chain runs 0, 1, 2
    // and the output is 2.
    const auto chain = [](std::vector<EffectNodeKind> kinds) {
        fx_core::EffectGraphDocument document;
        document.nodes.push_back(fx_core::EffectNode{0, EffectNodeKind::plain(EffectKindTag::GraphInput), {}, {}});
        document.schema_version = 1;
        for (const EffectNodeKind& kind : kinds) {
            fx_core::EffectNode node;
            node.identity = static_cast<std::uint32_t>(document.nodes.size());
            node.kind = kind;
            document.nodes.push_back(std::move(node).with_connection(node.identity - 1, 1.0));
            document.schema_version = std::max(document.schema_version, kind.base_schema_version());
        }
        document.output = document.nodes.back().identity;
        return std::vector<fx_core::EffectBus>{{document, false, 0}};
    };
    // ends_silent tells which of the two natural ends a row reaches: true when the sound dies
    // before the planned stop frame, false when a ringing reverb lasts until it.
    struct Row {
        const char* name;
        std::optional<std::vector<fx_core::EffectBus>> buses;
        std::size_t stop_after;  // blocks; 0: never
        bool ends_silent;
    };
    const Row rows[] = {
        {"no chain, silent", std::nullopt, 0, true},
        {"filter and drive, silent", chain({EffectNodeKind::filter_band(4), EffectNodeKind::drive(1)}), 0, true},
        {"filter, chorus, plate", chain({EffectNodeKind::filter_band(4), EffectNodeKind::plain(EffectKindTag::Chorus),
                                         EffectNodeKind::plain(EffectKindTag::PlateReverb)}),
         0, false},
        {"stopped by the sink", chain({EffectNodeKind::filter_band(4), EffectNodeKind::plain(EffectKindTag::PlateReverb)}),
         7, false},
    };
    std::vector<BounceNote> notes;
    // Notes overlap and their starts fall at odd places within the blocks. Note 4, for example,
    // starts at 4 x 1500 + 77 = 6077, lasts 3000 + 1600 = 4600 frames and plays key 68.
    for (std::uint64_t i = 0; i < 24; ++i) {
        notes.push_back({i * 1500 + (i % 3) * 77, 3000 + 400 * (i % 5), 0.0f, 0.4f + 0.02f * static_cast<float>(i % 7),
                         static_cast<std::uint8_t>(48 + (i * 5) % 30)});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Holds the samples as bits, so the defaulted comparison is exact and tells -0 from +0.
        struct Handed {
            std::uint64_t first_frame;
            std::uint64_t kept_frames;
            std::vector<std::uint32_t> bits;
            bool operator==(const Handed&) const = default;
        };
        std::vector<Handed> reference;
        BounceStreamEnd reference_end;
        // One worker must come first: its blocks become the reference for the other two counts.
        for (const unsigned workers : {1U, 2U, 8U}) {
            SCOPED_TRACE(workers);
            BounceRequest request{512, 2.0f, 30.0f};
            request.workers = workers;
            std::vector<Handed> handed;
            auto streamed = bounce_render_stream(
                keys_engine_spec({FmSpec{electric_piano_controls(), 12}}, notes), row.buses ? &*row.buses : nullptr,
                request, 44100.0f, [&](const BounceBlock& block) {
                    // The samples are copied out during the call, so nothing depends on how long
                    // the block handed to the sink stays valid.
                    Handed h{block.first_frame, block.kept_frames, {}};
                    for (const float x : block.interleaved) {
                        h.bits.push_back(std::bit_cast<std::uint32_t>(x));
                    }
                    handed.push_back(std::move(h));
                    // The block is stored before the answer is given, so the one that says stop
                    // still counts: with a limit of 7 the seventh block is kept and no eighth may
                    // follow.
                    return row.stop_after == 0 || handed.size() < row.stop_after;
                });
            ASSERT_TRUE(streamed.has_value());
            if (workers == 1) {
                reference = std::move(handed);
                reference_end = *streamed;
                EXPECT_EQ(reference_end.stopped, row.stop_after != 0);
                if (row.stop_after != 0) {
                    EXPECT_EQ(reference.size(), row.stop_after);
                }
                // Falling silent ends it before the tail is over.
                auto engine = build_engine(keys_engine_spec({FmSpec{electric_piano_controls(), 12}}, notes), nullptr,
                                           44100.0f);
                ASSERT_TRUE(engine.has_value());
                if (row.buses) {
                    ASSERT_TRUE(install_effects(*engine, *row.buses).has_value());
                }
                // The stop frame is planned on an engine built the same way, with the same chains
                // installed, since the bounce uses up the engine spec it is given.
                const std::uint64_t stop_frame = plan_bounce(*engine, request, false).stop_frame;
                // A render falls short of the planned stop frame in exactly two cases, silence or
                // a stop by the sink. The row with the ringing plate has to reach it.
                EXPECT_EQ(reference_end.rendered_frames < stop_frame, row.ends_silent || row.stop_after != 0);
                continue;
            }
            EXPECT_EQ(streamed->rendered_frames, reference_end.rendered_frames);
            EXPECT_EQ(streamed->kept_frames, reference_end.kept_frames);
            EXPECT_EQ(streamed->stopped, reference_end.stopped);
            ASSERT_EQ(handed.size(), reference.size());
            for (std::size_t b = 0; b < handed.size(); ++b) {
                // The plain comparison keeps the message down to the block's number instead of a
                // print of its many samples.
                ASSERT_TRUE(handed[b] == reference[b]) << "block " << b;
            }
        }
    }
}

// The same at the render's other ends: the cap stops a render whose reverb
// still rings (and whose voices still sound) exactly where one thread
// stops, a looping transport runs to the cap with every block the same,
// and a plan shorter than one block gives the one short block.
TEST(InsertChains, AStreamOverWorkersEndsAtTheCapAndLoopsAsOneThreadDoes) {
    using fx_core::EffectKindTag;
    using fx_core::EffectNodeKind;
    fx_core::EffectGraphDocument document;
    document.nodes.push_back(fx_core::EffectNode{0, EffectNodeKind::plain(EffectKindTag::GraphInput), {}, {}});
    document.schema_version = 1;
    for (const EffectNodeKind& kind : {EffectNodeKind::filter_band(4), EffectNodeKind::plain(EffectKindTag::Chorus),
                                       EffectNodeKind::plain(EffectKindTag::PlateReverb)}) {
        fx_core::EffectNode node;
        node.identity = static_cast<std::uint32_t>(document.nodes.size());
        node.kind = kind;
        document.nodes.push_back(std::move(node).with_connection(node.identity - 1, 1.0));
        document.schema_version = std::max(document.schema_version, kind.base_schema_version());
    }
    document.output = document.nodes.back().identity;
    const std::vector<fx_core::EffectBus> buses{{document, false, 0}};
    std::vector<BounceNote> notes;
    // The last of the 30 notes starts at 29 x 1300 + 31 = 37731, well past the caps of half a
    // second and less, so those renders are cut while the piece is still playing.
    for (std::uint64_t i = 0; i < 30; ++i) {
        notes.push_back({i * 1300 + (i % 4) * 31, 5000 + 700 * (i % 3), 0.0f, 0.5f,
                         static_cast<std::uint8_t>(50 + (i * 7) % 28)});
    }
    struct Row {
        const char* name;
        float max_seconds;
        std::optional<LoopRange> loop;
        std::uint64_t block_frames;
        std::uint64_t rendered_frames;  // what one thread renders
    };
    // The frames are the cap times 44100. 22050 is 43 blocks of 512 and 34 frames more, and 13230
    // is 13 blocks of 1000 and 230 more, so the last block is cut short. The loop spans 21000
    // frames and turns back twice within its second, at frames 23000 and 44000.
    const Row rows[] = {
        {"capped mid-piece", 0.5f, std::nullopt, 512, 22050},
        {"capped inside a block", 0.3f, std::nullopt, 1000, 13230},
        {"looping to the cap", 1.0f, LoopRange{2000, 23000}, 512, 44100},
        {"shorter than a block", 0.1f, std::nullopt, 8192, 4410},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::vector<std::uint32_t>> reference;
        std::vector<std::uint64_t> reference_kept;
        BounceStreamEnd reference_end;
        for (const unsigned workers : {1U, 2U, 8U}) {
            SCOPED_TRACE(workers);
            // Built anew for each number of workers, because the render takes the spec over by
            // move.
            EngineSpec engine = keys_engine_spec({FmSpec{electric_piano_controls(), 12}}, notes);
            if (row.loop) {
                engine.transport = SetLoop{row.loop};
            }
            // Checks that the loop has really reached the transport. Otherwise the looping row
            // would run as an ordinary render.
            ASSERT_EQ(renders_in_a_loop(engine), row.loop.has_value());
            BounceRequest request{row.block_frames, 2.0f, row.max_seconds};
            request.workers = workers;
            std::vector<std::vector<std::uint32_t>> handed;
            std::vector<std::uint64_t> kept;
            auto streamed = bounce_render_stream(std::move(engine), &buses, request, 44100.0f,
                                                 [&](const BounceBlock& block) {
                                                     std::vector<std::uint32_t> bits;
                                                     for (const float x : block.interleaved) {
                                                         bits.push_back(std::bit_cast<std::uint32_t>(x));
                                                     }
                                                     handed.push_back(std::move(bits));
                                                     kept.push_back(block.kept_frames);
                                                     // The sink never asks to stop, so the end has to
                                                     // come from the cap, which the check of `stopped`
                                                     // confirms.
                                                     return true;
                                                 });
            ASSERT_TRUE(streamed.has_value());
            if (workers == 1) {
                // The count of one thread is held to a fixed number. Comparing only the workers
                // with each other would miss an error common to them.
                EXPECT_EQ(streamed->rendered_frames, row.rendered_frames);
                EXPECT_FALSE(streamed->stopped);
                reference = std::move(handed);
                reference_kept = std::move(kept);
                reference_end = *streamed;
                continue;
            }
            EXPECT_EQ(streamed->rendered_frames, reference_end.rendered_frames);
            EXPECT_EQ(streamed->kept_frames, reference_end.kept_frames);
            EXPECT_EQ(streamed->stopped, reference_end.stopped);
            EXPECT_EQ(kept, reference_kept);
            ASSERT_EQ(handed.size(), reference.size());
            for (std::size_t b = 0; b < handed.size(); ++b) {
                ASSERT_TRUE(handed[b] == reference[b]) << "block " << b;
            }
        }
    }
}

TEST(InsertChains, QuickerTracksGetALatencyLine) {
    // A saturation chain (42 samples) on track 0 of two: track 1 is delayed
    // by a 42-frame line, track 0 by none.
    const std::vector<fx_core::EffectBus> buses = {
        {keys_chain(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Saturation)), true, 0}};
    // Only plans for two tracks at this rate and reports the latencies. The lines themselves are
    // built from the plan further down.
    const auto plan = preflight_effects(buses, 2, 48000.0f);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->lines[0].kind, LineKind::None);
    EXPECT_EQ(plan->lines[1].kind, LineKind::Whole);
    EXPECT_EQ(plan->lines[1].ring_frames, 42u);
    EXPECT_EQ(plan->effect_latency, 42u);
    EXPECT_EQ(plan->scratch_frames, 256u);
    // The slot's line delays by exactly its frames.
    std::vector<InsertSlot> slots = build_insert_slots(2, plan->lines);
    ASSERT_FALSE(slots[0].line.has_value());
    ASSERT_TRUE(slots[1].line.has_value());
    std::size_t arrival = 0;
    for (std::size_t i = 0; i < 100; ++i) {
        // An impulse goes in at i = 0 and the index at which it comes out is the delay. A delay by
        // whole frames copies samples unchanged, so comparing with exactly 1 is enough.
        if (slots[1].line->process(i == 0 ? 1.0f : 0.0f, 0.0f)[0] == 1.0f) {
            arrival = i;
        }
    }
    EXPECT_EQ(arrival, 42u);
    // 258 buses are too many.
    const std::vector<fx_core::EffectBus> many(
        258, {keys_chain(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::PlateReverb)), false, 0});
    // The buses all name the master too, which is an error of its own. Getting TooLarge shows that
    // the count is checked before duplicates are looked for.
    EXPECT_EQ(preflight_effects(many, 1, 48000.0f).error().kind(), fx_core::EffectGraphError::Kind::TooLarge);
}

}  // namespace

namespace {

using namespace synth_core;

fx_core::EffectGraphDocument control_chain(fx_core::EffectKindTag tag) {
    fx_core::EffectGraphDocument document;
    document.nodes.push_back(fx_core::EffectNode{0, fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::GraphInput), {}, {}});
    fx_core::EffectNode node;
    node.identity = 1;
    node.kind = fx_core::EffectNodeKind::plain(tag);
    document.nodes.push_back(std::move(node).with_connection(0, 1.0));
    document.schema_version = std::max(1u, fx_core::EffectNodeKind::plain(tag).base_schema_version());
    document.output = 1;
    return document;
}

// The engine holds the receiving end of the producer's mailbox. Members are destroyed in reverse
// order, so the engine goes before the producer it was connected to.
struct ControlledEngine {
    sync_core::MailboxProducer<EffectReplacement> producer{4};
    SynthEngine engine;
};

// Two FM tracks with notes, a plate on the master and a 42-frame line on
// track 1, on channel 5.
std::unique_ptr<ControlledEngine> controlled_engine() {
    auto built = std::make_unique<ControlledEngine>();
    EngineSpec engine_spec;
    for (std::uint8_t key : {60, 67}) {
        engine_spec.tracks.push_back(
            {{FmSpec{electric_piano_controls(), 4}}, prepare_bounce_notes({{0, 3000, 0.0f, 0.8f, key}}), 1.0f});
    }
    EngineOptions options;
    options.replacement_channel = EngineOptions::ReplacementChannel{5, built->producer.consumer()};
    auto engine = build_engine(std::move(engine_spec), nullptr, 48000.0f, std::move(options));
    built->engine = std::move(*engine);
    const std::vector<fx_core::EffectBus> master = {{control_chain(fx_core::EffectKindTag::PlateReverb), false, 0}};
    // The effects have to be in place before the first block, and before the next lines, which
    // write into the object this call creates.
    EXPECT_TRUE(install_effects(built->engine, master).has_value());
    std::vector<LineDescription> lines(2);
    lines[1] = {LineKind::Whole, 0.0f, 42, 336, 0, 0.0f, 42.0f};
    // Puts the delay line in by hand: track 0 has none and track 1 runs 42 frames late, although
    // no insert chain here asks for it. This gives the replacement tests a delayed signal to carry
    // over.
    built->engine.effects->slots = build_insert_slots(2, lines);
    apply_command(built->engine, TransportCommand{Play{}});
    return built;
}

// Keeps the left channel only. Each call goes on where the last one ended, so six blocks at once
// and twice three blocks cover the same stretch of the piece.
std::vector<float> render_blocks(SynthEngine& engine, std::size_t blocks, std::size_t frames) {
    std::vector<float> out;
    std::vector<float> left(frames), right(frames);
    for (std::size_t b = 0; b < blocks; ++b) {
        render_block(engine, left, right);
        out.insert(out.end(), left.begin(), left.end());
    }
    return out;
}

TEST(EffectControl, StaleOrNotFiniteControlsSetNothing) {
    auto built = controlled_engine();
    SynthEngine& engine = built->engine;
    // Moves the engine ahead of the control, which was made for generation 3.
    engine.effect_channel->generation = 4;
    const fx_core::EffectGraphRuntime& master = *engine.effects->master;
    const auto targets = [&master] {
        std::vector<double> values;
        for (const fx_core::ParameterSlot& slot : master.nodes()[1].slots) {
            values.push_back(slot.target);
        }
        return values;
    };
    const std::vector<double> before = targets();
    EffectControl control{5, 3, {{control_chain(fx_core::EffectKindTag::PlateReverb), false, 0}},
                          {{1, 7, 0.5, false, 0}}};
    const auto stale = apply_effect_control(engine, control);
    ASSERT_FALSE(stale.has_value());
    const auto* generations = std::get_if<EngineControlError::StaleGeneration>(&stale.error().value);
    ASSERT_NE(generations, nullptr);
    // `expected` is the generation the control was made for and `actual` the one the engine has
    // reached.
    EXPECT_EQ(generations->expected, 3u);
    EXPECT_EQ(generations->actual, 4u);
    EXPECT_FALSE(control.applied);
    EXPECT_EQ(targets(), before);

    control.generation = 4;
    // The first change is valid and the second is not. The targets must stay as they were, so the
    // whole list is checked before any of it is set.
    control.changes = {{1, 7, 0.9, false, 0}, {1, 11, std::nan(""), false, 0}};
    const auto not_finite = apply_effect_control(engine, control);
    ASSERT_FALSE(not_finite.has_value());
    EXPECT_TRUE(std::holds_alternative<EngineControlError::InvalidValue>(not_finite.error().value));
    EXPECT_EQ(targets(), before);
    // Node 9 does not exist in the chain, so the parameter cannot be found.
    control.changes = {{9, 7, 0.5, false, 0}};
    EXPECT_TRUE(std::holds_alternative<EngineControlError::UnknownParameter>(
        apply_effect_control(engine, control).error().value));
    control.changes = {{1, 7, 0.9, false, 0}};
    EXPECT_TRUE(apply_effect_control(engine, control).has_value());
    EXPECT_TRUE(control.applied);
    EXPECT_NE(targets(), before);
    // A control works once: its `applied` flag, set by the success above, blocks sending it again.
    EXPECT_TRUE(std::holds_alternative<EngineControlError::AlreadyCommitted>(
        apply_effect_control(engine, control).error().value));
    // Cleared by hand, so that the mismatch of the channels (6 against the engine's 5) is the
    // error reported.
    control.applied = false;
    control.channel = 6;
    EXPECT_TRUE(std::holds_alternative<EngineControlError::WrongEngine>(
        apply_effect_control(engine, control).error().value));
}

// Builds a complete set of effects to swap in: a master chain compiled for the given rate, the
// same 42-frame line on track 1, scratch buffers of 256 frames and a place for the chain of each
// of the two tracks. A rate other than the engine's makes it unfit for the swap.
std::unique_ptr<EffectReplacement> replacement_for(std::uint64_t channel, fx_core::EffectKindTag master_kind,
                                                   float rate = 48000.0f) {
    auto replacement = std::make_unique<EffectReplacement>();
    replacement->channel = channel;
    replacement->effects = std::make_unique<EngineEffects>();
    auto compiled = fx_core::compile_effect_bus(
        std::make_shared<const fx_core::EffectGraphDocument>(control_chain(master_kind)), rate);
    replacement->effects->master.emplace(fx_core::EffectGraphRuntime::instantiate(std::move(*compiled)));
    std::vector<LineDescription> lines(2);
    lines[1] = {LineKind::Whole, 0.0f, 42, 336, 0, 0.0f, 42.0f};
    replacement->effects->slots = build_insert_slots(2, lines);
    replacement->effects->scratch_left.assign(256, 0.0f);
    replacement->effects->scratch_right.assign(256, 0.0f);
    replacement->track_chains.resize(2);
    replacement->completion = 77;
    return replacement;
}

TEST(EffectReplacement, AnAcceptedReplacementKeepsTheDelayedSignalWithoutAGap) {
    auto reference = controlled_engine();
    // The same engine left alone for six blocks gives the signal that the swapped one has to
    // match.
    const std::vector<float> expected = render_blocks(reference->engine, 6, 128);
    auto built = controlled_engine();
    std::vector<float> got = render_blocks(built->engine, 3, 128);
    // Posted between two blocks and taken up while the engine renders. The new line and plate
    // start out empty, so a match with the reference needs the old contents carried over.
    // Otherwise track 1 would fall silent for 42 frames and the reverb's tail would break off.
    built->producer.post(replacement_for(5, fx_core::EffectKindTag::PlateReverb));
    const std::vector<float> rest = render_blocks(built->engine, 3, 128);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], 1e-6f) << i;
    }
    // An accepted replacement moves the generation on by one, which makes controls written for the
    // old chains stale.
    EXPECT_EQ(built->engine.effect_channel->generation, 1u);
    std::vector<std::unique_ptr<EffectReplacement>> back;
    // The posting side gets the replacement back and owns it again, so its memory is released here
    // and not while audio is rendered.
    built->producer.collect([&](std::unique_ptr<EffectReplacement> r, std::uint64_t) { back.push_back(std::move(r)); });
    ASSERT_EQ(back.size(), 1u);
    ASSERT_TRUE(back[0]->verdict.has_value());
    EXPECT_TRUE(back[0]->verdict->accepted);
    EXPECT_EQ(back[0]->verdict->generation, 1u);
    EXPECT_TRUE(back[0]->delivered);
    ASSERT_NE(back[0]->effects, nullptr);  // the chains it replaced, freed here
}

TEST(EffectReplacement, IncompatibleChainsAndOtherChannelsAreRefused) {
    auto built = controlled_engine();
    render_blocks(built->engine, 1, 128);
    // The address is kept and compared afterwards: a refused replacement must leave the very same
    // chain running, not an equal one.
    const fx_core::EffectGraphRuntime* master = &*built->engine.effects->master;
    // A plate running at another rate cannot take over the running one.
    built->producer.post(replacement_for(5, fx_core::EffectKindTag::PlateReverb, 44100.0f));
    render_blocks(built->engine, 1, 128);
    // Sent with channel 9 while the engine listens on 5. The chains themselves would fit, so only
    // the channel can be the cause of this refusal.
    built->producer.post(replacement_for(9, fx_core::EffectKindTag::PlateReverb));
    render_blocks(built->engine, 1, 128);
    EXPECT_EQ(&*built->engine.effects->master, master);
    // Refusals do not count: the generation stays at 0, so controls already written for these
    // chains remain valid.
    EXPECT_EQ(built->engine.effect_channel->generation, 0u);
    std::vector<std::uint8_t> reasons;
    built->producer.collect([&](std::unique_ptr<EffectReplacement> r, std::uint64_t) {
        // A failed ASSERT leaves only this lambda. Its reason is then missing from the list, and
        // the comparison at the end fails as well.
        ASSERT_TRUE(r->verdict.has_value());
        EXPECT_FALSE(r->verdict->accepted);
        EXPECT_NE(r->effects, nullptr);  // its own chains back
        reasons.push_back(r->verdict->reason);
    });
    // Sorted, so the check does not depend on the order in which the two come back. Each refusal
    // has its own reason.
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::uint8_t>{0, 3}));
}

}  // namespace
