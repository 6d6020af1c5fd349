// The string, additive and sampler models, the waveguide string and the
// Catmull-Rom read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp_core/interpolate/catmull_rom.hpp"
#include "dsp_core/memory.hpp"
#include "synth_core/additive.hpp"
#include "synth_core/fm_instrument.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/sampler.hpp"
#include "synth_core/string_models.hpp"
#include "synth_core/waveguide_string.hpp"

namespace {

using namespace synth_core;

struct Stereo {
    std::vector<float> left, right;
};

Stereo render(SynthInstrument& instrument, std::size_t frames) {
    Stereo out{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
    instrument.render(out.left, out.right);
    return out;
}

std::vector<float> voice_samples(WaveguideString& s, std::size_t n) {
    std::vector<float> out(n);
    for (float& v : out) {
        v = s.next_sample();
    }
    return out;
}

// Magnitude of the frequency f in x (rate fs), normalised to a sine's amplitude.
double goertzel(const std::vector<float>& x, std::size_t from, double f, double fs) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * f * static_cast<double>(i) / fs;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(x.size() - from);
}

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
    EXPECT_FLOAT_EQ(dsp_core::catmull_rom_read(x, 1.25), 3.5f);  // a line is read exactly
    EXPECT_EQ(dsp_core::catmull_rom_read(x, 100.0), 9.0f);       // every tap clamped to the last
    EXPECT_EQ(dsp_core::catmull_rom_read(x, std::nan("")), 1.0f);
    EXPECT_EQ(dsp_core::catmull_rom_read(x, 4.0), 9.0f);
    const std::vector<float> one{0.25f};
    EXPECT_EQ(dsp_core::catmull_rom_read(one, 0.5), 0.25f);
}

TEST(WaveguideString, SeedsBurstsAndReset) {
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
    const std::vector<float> second = voice_samples(zero, 400);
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
    fresh.noise_seed = ringing.noise_seed;  // the same second burst
    WaveguideString old = ringing;
    ringing.excite(330.0f, 0.5f, 0.8f, 0.2f);
    fresh.excite(330.0f, 0.5f, 0.8f, 0.2f);
    // The loop is linear: the sum of the old vibration and a burst alone.
    const auto a = voice_samples(ringing, 300);
    const auto b = voice_samples(old, 300);
    const auto c = voice_samples(fresh, 300);
    for (std::size_t i = 0; i < 300; i += 37) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(a[i], b[i] + c[i], 1e-4f);
    }
    EXPECT_GT(peak(b), 0.01f);
}

TEST(WaveguideString, PitchLimitsAndPickPositions) {
    WaveguideString s(1, 48000.0f, 20.0f);
    s.excite(20000.0f, 1.0f, 0.8f, 0.2f);
    EXPECT_EQ(s.frequency, 6000.0f);
    s.excite(5.0f, 1.0f, 0.8f, 0.2f);
    EXPECT_EQ(s.frequency, 20.0f);
    EXPECT_EQ(WaveguideString(1, 48000.0f, 1e6f).min_frequency, 6000.0f);

    // Position 1 picks at N - 1: the burst itself (but its last sample);
    // position 0 picks at 1 sample: the burst's differences, whose running
    // sum is the burst.
    WaveguideString far(5, 48000.0f, 20.0f);
    WaveguideString near(5, 48000.0f, 20.0f);
    far.excite(440.0f, 1.0f, 0.8f, 1.0f);
    near.excite(440.0f, 1.0f, 0.8f, 0.0f);
    const std::size_t L = far.delay_line.size();
    const auto N = static_cast<std::size_t>(far.delay);
    float sum = 0.0f;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        sum += near.delay_line[(L - N + i) % L];
        EXPECT_NEAR(sum, far.delay_line[(L - N + i) % L], 1e-5f) << i;
    }
}

TEST(WaveguideString, LoopGainBoundAndLongDecayNeverGrows) {
    const float cap = 0.999999f * std::sqrt(1.0f + 0.02f * std::numbers::pi_v<float>);
    struct Row {
        float frequency, damping, decay;
    };
    for (const Row row : {Row{30.0f, 0.0f, 20.0f}, Row{220.0f, 0.21f, 2.5f}, Row{1000.0f, 0.9f, 20.0f},
                          Row{6000.0f, 0.0f, 20.0f}, Row{440.0f, 0.5f, 0.05f}}) {
        SCOPED_TRACE(row.frequency);
        WaveguideString s(1, 48000.0f, 20.0f);
        s.frequency = row.frequency;
        s.damping = row.damping;
        s.decay_s = row.decay;
        s.tune();
        EXPECT_LE(s.loop_gain, cap * 1.000001f);
        EXPECT_GE(s.delay, 2.0f);
    }
    // 10 s at 8000 Hz, energy over 0.25 s windows.
    WaveguideString s(3, 8000.0f, 20.0f);
    s.decay_s = 20.0f;
    s.excite(196.0f, 1.0f, 0.8f, 0.2f);
    double previous = 1e30;
    for (int w = 0; w < 40; ++w) {
        double e = 0.0;
        for (int i = 0; i < 2000; ++i) {
            const double v = s.next_sample();
            e += v * v;
        }
        EXPECT_LE(e, previous * 1.0001) << w;
        previous = e;
    }
    EXPECT_GT(previous, 0.0);
}

TEST(PluckAndGuitar, VoicesSeedsAttackReleaseAndPan) {
    const GuitarControls controls{};
    GuitarVoice v0(controls, 0, 48000.0f), v1(controls, 1, 48000.0f);
    std::vector<float> a(512, 0.0f), b(512, 0.0f);
    v0.start(60, 0.0f, 0.8f);
    v1.start(60, 0.0f, 0.8f);
    const std::vector<float> first_burst = v0.string().delay_line;
    EXPECT_NE(first_burst, v1.string().delay_line);
    v0.render_add(a.data(), a.size());
    v1.render_add(b.data(), b.size());
    EXPECT_NE(a, b);
    // A fresh note (another key) resets the string and rewinds its noise.
    v0.start(64, 0.0f, 0.8f);
    v0.start(60, 0.0f, 0.8f);
    EXPECT_EQ(v0.string().delay_line, first_burst);
    v0.render_add(b.data(), 16);
    // A re-strike of the sounding key keeps the attack ramp where it is.
    const float attack = v0.attack();
    EXPECT_GT(attack, 0.0f);
    v0.start(60, 0.0f, 0.8f);
    EXPECT_EQ(v0.attack(), attack);

    PluckVoice pluck(PluckControls{}, 48000.0f);
    pluck.start(60, 0.0f, 1.0f);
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
        EXPECT_NEAR(l.left[i], std::sqrt(2.0f) * o.left[i], 1e-6f);
        EXPECT_EQ(l.right[i], 0.0f);
    }
}

TEST(PluckInstrument, PlaysAndEndsByItself) {
    PluckControls controls{};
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
    EXPECT_EQ(s.crossfade_length(), 192u);
    s.note_on(45, 0.0f, 0.8f);
    render(s, 300);
    s.note_on(45, 0.0f, 0.8f);
    EXPECT_EQ(s.crossfade_pending(), 0u);
    s.note_on(47, 0.0f, 0.8f);
    EXPECT_EQ(s.crossfade_pending(), 192u);
    EXPECT_EQ(GuitarStringInstrument(GuitarStringControls{}, 44100.0f).crossfade_length(), 177u);

    // All sound off closes the gate in 3 ms and ends the note.
    s.all_sound_off();
    render(s, 144);
    EXPECT_TRUE(s.is_idle());

    // Through the factory's note-hold layer: with the pedal down a key
    // release only marks the key; lifting the pedal applies the release decay.
    auto made = make_instrument(InstrumentSpec{GuitarStringSpec{}}, nullptr, false, 48000.0f);
    ASSERT_TRUE(made.has_value());
    auto& pedalled = dynamic_cast<GuitarStringInstrument&>(dynamic_cast<NoteHoldInstrument&>(**made).inner());
    const float release_decay = guitar_release_decay(GuitarStringControls{}.guitar.release_ms);
    (*made)->set_sustain(true);
    (*made)->note_on(45, 0.0f, 0.8f);
    render(**made, 256);
    (*made)->note_off(45);
    EXPECT_NE(pedalled.string().decay_s, release_decay);
    (*made)->set_sustain(false);
    EXPECT_EQ(pedalled.string().decay_s, release_decay);
}

TEST(AdditiveInstrument, OnePartialIsASineAndBalanceRemovesEvenPartials) {
    AdditiveControls one{};
    one.attack_ms = 0.5f;
    one.decay_ms = 1.0f;
    one.sustain = 1.0f;
    one.partial_count = 1;
    AdditiveInstrument sine(8, one, 48000.0f);
    sine.note_on(69, 0.0f, 1.0f);
    const Stereo s = render(sine, 4800);
    EXPECT_NEAR(peak(s.left, 2400), 1.0f, 1e-3f);
    EXPECT_NEAR(goertzel(s.left, 2400, 440.0, 48000.0), 1.0, 2e-3);

    AdditiveControls odd = one;
    odd.partial_count = 8;
    odd.even_odd_balance = -1.0f;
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
    for (const Row row : {Row{"8 frames", 10, 18, 0, 1000}, Row{"9 frames", 10, 19, 10, 19},
                          Row{"past the end", 10, 1001, 0, 1000}, Row{"inverted", 50, 20, 0, 1000},
                          Row{"start near 2^32", 4294967292u, 100, 0, 1000}}) {
        SCOPED_TRACE(row.name);
        SamplerControls c{};
        c.loop_start = row.start;
        c.loop_end = row.end;
        c.root_key = 200;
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
    EXPECT_DOUBLE_EQ(v.step(), 0.91875);
    v.start(72, 0.0f, 1.0f);
    EXPECT_DOUBLE_EQ(v.step(), 2.0 * 0.91875);

    // One-shot: the voice releases itself at the end of the recording.
    std::vector<float> l(200, 0.0f), r(200, 0.0f);
    v.render_add(l.data(), r.data(), 54);
    EXPECT_FALSE(v.ended());
    v.render_add(l.data(), r.data(), 1);
    EXPECT_TRUE(v.ended());
    EXPECT_TRUE(v.releasing());

    // A loop of 10..30 at step 3: from 0 the position reaches 30 after ten
    // steps and wraps to 10, then 13 ... 28, 31 -> 11.
    SamplerControls looped = c;
    looped.loop_enabled = true;
    looped.loop_start = 10;
    looped.loop_end = 30;
    looped.sanitize(100);
    SamplerVoice w(ramp_recording(100, 48000), looped, 48000.0f);
    w.start(60 + 19, 1.955f * 100.0f / 100.0f, 1.0f);  // about 3 frames a sample
    const double step = w.step();
    std::vector<float> l2(16, 0.0f), r2(16, 0.0f);
    w.render_add(l2.data(), r2.data(), 16);
    double expected = 0.0;
    for (int i = 0; i < 16; ++i) {
        expected += step;
        if (expected >= 30.0) {
            expected = 10.0 + std::fmod(expected - 10.0, 20.0);
        }
    }
    EXPECT_DOUBLE_EQ(w.position(), expected);
    EXPECT_GT(w.position(), 10.0);
    EXPECT_LT(w.position(), 30.0);
    EXPECT_NE(w.position(), std::floor(w.position()));  // the remainder is carried

    auto empty = std::make_shared<SampleFrames>();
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
        EXPECT_TRUE(std::all_of(o.left.begin(), o.left.end(), [](float v) { return std::isfinite(v); }));
        dsp_core::SynthesisMemoryBudget* budget = nullptr;
        (void)budget;
    }
}

// All sound off fades every pooled model's voices in 3 ms from the stage
// they are in: nothing is released on the way.
template <class Instrument>
void expect_fade_without_release(Instrument&& instrument, const char* name) {
    SCOPED_TRACE(name);
    instrument.note_on(60, 0.0f, 0.8f);
    render(instrument, 480);
    instrument.all_sound_off();
    const auto& voice = instrument.pool().voices()[0];
    EXPECT_TRUE(voice.sounding());
    EXPECT_FALSE(voice.releasing());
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
    looped.loop_enabled = true;
    expect_fade_without_release(SamplerInstrument(4, ramp_recording(4800, 48000), looped, 48000.0f), "sampler");
}

}  // namespace
