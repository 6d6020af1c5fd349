// The voice layer: the envelope's stage rule, the voice pool's choices, the
// FM model, and the instrument contract's factory and wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/memory.hpp"
#include "synth/instruments/models/fm_operator.hpp"
#include "synth/instruments/models/fm_steps.hpp"
#include "synth_core/envelope.hpp"
#include "synth_core/fm_instrument.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/piano.hpp"
#include "synth_core/voice_pool.hpp"

namespace synth_core {
namespace {

// ---- envelope ----

// Steps until the stage changes away from `stage`; the count of steps taken.
int steps_in_stage(AdsrEnvelope& e, EnvelopeStage stage, int limit = 100000) {
    int steps = 0;
    // The step that leaves the stage is counted too; the limit makes an envelope that stays in the
    // stage return a wrong count instead of hanging the test.
    while (e.stage == stage && steps < limit) {
        e.step();
        ++steps;
    }
    return steps;
}

TEST(AdsrEnvelope, StagesLastTheirNominalTimesAndTheReleaseEndsAtTheIdleLevel) {
    AdsrSettings settings;
    AdsrEnvelope e = AdsrEnvelope::create(settings, 48000.0f);
    e.start();
    EXPECT_EQ(steps_in_stage(e, EnvelopeStage::Attack), 240);  // 5 ms
    EXPECT_EQ(e.level, 1.0f);
    // The attack is exact at 0.005 x 48000 = 240 steps, whereas the decay may end one step either
    // side of 0.15 x 48000 = 7200.
    EXPECT_NEAR(steps_in_stage(e, EnvelopeStage::Decay), 7200, 1);  // 150 ms
    EXPECT_EQ(e.stage, EnvelopeStage::Sustain);
    for (int i = 0; i < 2000; ++i) {
        e.step();
    }
    EXPECT_NEAR(e.output(), 0.7f, 1e-4f);
    // A release from level 1 ends at the stage rule (0.0001), not after the
    // nominal 12000 samples.
    e.level = 1.0f;
    e.release();
    EXPECT_EQ(steps_in_stage(e, EnvelopeStage::Release), 11098);
    EXPECT_EQ(e.stage, EnvelopeStage::Idle);
    // The last step sets the level to exactly 0 rather than leaving the small remainder at which
    // the stage rule ends the release.
    EXPECT_EQ(e.level, 0.0f);
}

TEST(AdsrEnvelope, SettingsAreSanitisedAndWrittenBackAndTheRateIsRaised) {
    // The fields are attack, decay, sustain and release: NaN takes the default, the others move to
    // the nearest bound. create writes the cleaned values back through its argument, which is why
    // it is given a named variable, not a temporary.
    AdsrSettings settings{NAN, 0.0f, 2.0f, 1e9f};
    AdsrEnvelope e = AdsrEnvelope::create(settings, 100.0f);
    EXPECT_EQ(e.sample_rate, 8000.0f);
    EXPECT_EQ(settings.attack_ms, 5.0f);
    EXPECT_EQ(settings.decay_ms, 1.0f);
    EXPECT_EQ(settings.sustain, 1.0f);
    EXPECT_EQ(settings.release_ms, 30000.0f);
    AdsrSettings nan_rate;
    EXPECT_EQ(AdsrEnvelope::create(nan_rate, NAN).sample_rate, 48000.0f);
}

// ---- voice pool ----

struct TestVoice {
    // The pool needs no more of a voice than the calls below. The stage is public, so a test can
    // end a voice by hand, as if its envelope had run out.
    int stage = 0;  // 0 free, 1 held, 4 releasing
    std::uint8_t key = 0;
    bool sounding() const { return stage != 0; }
    bool releasing() const { return stage == 4; }
    // A releasing voice still sounds but can no longer be released, so a second note-off passes
    // over it to an older held voice.
    bool releasable() const { return stage == 1; }
    void start(std::uint8_t k, float, float) {
        key = k;
        stage = 1;
    }
    void release() { stage = 4; }
};

VoicePool<TestVoice> pool_of(std::size_t n, bool reuse = true) {
    return VoicePool<TestVoice>(std::vector<TestVoice>(n), reuse);
}

std::size_t voice_of(const VoicePool<TestVoice>& pool, std::uint8_t key) {
    // size() is no valid index and stands for no voice found. Of several voices on the key the
    // highest serial wins, the one started last.
    std::size_t found = pool.size();
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool.voices()[i].sounding() && pool.key(i) == key &&
            (found == pool.size() || pool.serial(i) > pool.serial(found))) {
            found = i;
        }
    }
    return found;
}

TEST(VoicePool, ChoosesFreeVoicesThenStealsReleasingThenOldest) {
    auto pool = pool_of(4);
    for (std::uint8_t key : {60, 62, 64}) {
        pool.note_on(key, 0.0f, 0.8f);
    }
    EXPECT_EQ(voice_of(pool, 60), 0u);
    EXPECT_EQ(voice_of(pool, 62), 1u);
    EXPECT_EQ(voice_of(pool, 64), 2u);
    // Serials count starts from 1 upward across the whole pool; they are the age by which voices
    // are stolen.
    EXPECT_EQ(pool.serial(0), 1u);
    EXPECT_EQ(pool.serial(2), 3u);
    pool.note_on(65, 0.0f, 0.8f);
    {
        SCOPED_TRACE("none releasing: the oldest voice is stolen");
        auto stealing = pool;
        stealing.note_on(67, 0.0f, 0.8f);
        EXPECT_EQ(voice_of(stealing, 67), 0u);
    }
    {
        SCOPED_TRACE("a releasing voice goes before an older held one");
        auto releasing = pool;
        // Voice 2 has serial 3 and voices 0 and 1 are older, yet it is taken because it is already
        // releasing.
        releasing.note_off(64);
        releasing.note_on(67, 0.0f, 0.8f);
        EXPECT_EQ(voice_of(releasing, 67), 2u);
    }
    {
        SCOPED_TRACE("finished voices: the one started longest ago");
        auto finished = pool;
        // Ending a voice keeps its serial, so free voices still have an order: between serials 4
        // and 2 the lower one, voice 1, is used first.
        finished.voices()[3].stage = 0;  // serial 4
        finished.voices()[1].stage = 0;  // serial 2
        finished.note_on(67, 0.0f, 0.8f);
        EXPECT_EQ(voice_of(finished, 67), 1u);
    }
}

TEST(VoicePool, SameKeyReuseAndReleaseOrder) {
    {
        SCOPED_TRACE("reuse on: a repeated key restarts its voice, also while it releases");
        auto pool = pool_of(4);
        pool.note_on(60, 0.0f, 0.8f);
        pool.note_on(62, 0.0f, 0.8f);
        pool.note_off(60);
        pool.note_on(60, 0.0f, 0.8f);
        EXPECT_EQ(voice_of(pool, 60), 0u);
        // The restart gives voice 0 the third serial, after 1 and 2, so for stealing it now counts
        // as the newest.
        EXPECT_EQ(pool.serial(0), 3u);
        EXPECT_FALSE(pool.voices()[2].sounding());
    }
    {
        SCOPED_TRACE("reuse off: two voices, released newest first");
        auto pool = pool_of(4, false);
        pool.note_on(60, 0.0f, 0.8f);
        pool.note_on(60, 0.0f, 0.8f);
        pool.note_off(60);
        EXPECT_TRUE(pool.voices()[1].releasing());
        EXPECT_FALSE(pool.voices()[0].releasing());
        pool.note_off(60);
        EXPECT_TRUE(pool.voices()[0].releasing());
        // With both voices already releasing, a third note-off finds nothing to release and must
        // change nothing, as must one for a key that was not struck.
        pool.note_off(60);
        pool.note_off(61);  // no voice holds it
        EXPECT_EQ(pool.voices()[2].stage, 0);
    }
}

TEST(VoicePool, SustainReleaseKeyAndAllNotesOff) {
    auto pool = pool_of(4, false);
    pool.note_on(60, 0.0f, 0.8f);
    pool.note_on(60, 0.0f, 0.8f);
    pool.set_sustain(true);
    // With the pedal down release_key only clears the key hold; the voices go on sounding until
    // the pedal, their last hold, is lifted.
    pool.release_key(60);
    EXPECT_TRUE(pool.voices()[0].releasable());
    EXPECT_EQ(pool.hold(0).key_held, 0);
    pool.set_sustain(false);  // lifting releases the voices whose holds are off
    EXPECT_TRUE(pool.voices()[0].releasing());
    EXPECT_TRUE(pool.voices()[1].releasing());

    auto keys = pool_of(4, false);
    keys.note_on(60, 0.0f, 0.8f);
    keys.note_on(60, 0.0f, 0.8f);
    keys.release_key(60);  // sustain off: every voice of the key
    EXPECT_TRUE(keys.voices()[0].releasing());
    EXPECT_TRUE(keys.voices()[1].releasing());

    auto all = pool_of(3);
    all.note_on(60, 0.0f, 0.8f);
    all.note_on(62, 0.0f, 0.8f);
    all.note_off(62);
    all.set_sustain(true);
    // release_all lifts the pedal itself, otherwise the pedal would go on holding the voice of key
    // 60.
    all.release_all();
    EXPECT_FALSE(all.sustain());
    EXPECT_TRUE(all.voices()[0].releasing());
    EXPECT_EQ(all.hold(0).key_held, 0);
    EXPECT_FALSE(all.key_is_active(64));
    EXPECT_TRUE(all.key_is_active(60));  // releasing voices still sound
    all.clear();
    EXPECT_EQ(all.serial(0), 0u);
    // clear puts the pool's serials back to 0; the voices are set free by hand so that the next
    // note lands on voice 0 and starts again from serial 1.
    all.voices()[0].stage = all.voices()[1].stage = 0;
    all.note_on(70, 0.0f, 0.8f);
    EXPECT_EQ(all.serial(0), 1u);
}

// ---- FM ----

FmControls four_carriers(float sensitivity) {
    FmControls c;
    for (FmOperatorControls& op : c.operators) {
        // A short attack and a sustain of 1 hold each operator at full level, so peaks can be
        // compared with plain numbers; the sensitivity is the last field.
        op = {0.5f, 150.0f, 1.0f, 250.0f, 1.0f, 0.0f, 1.0f, sensitivity};
    }
    c.algorithm = FmAlgorithm::FourCarriers;
    c.output_gain = 1.0f;
    return c;
}

float voice_peak(FmVoice& voice, std::size_t samples) {
    std::vector<float> left(samples, 0.0f);
    std::vector<float> right(samples, 0.0f);
    voice.render_add(left.data(), right.data(), samples);
    float peak = 0.0f;
    for (float v : left) {
        peak = std::max(peak, std::abs(v));
    }
    return peak;
}

TEST(FmVoice, FourCarriersAddUpToOneSineScaledByTheSquareOfVelocity) {
    for (float velocity : {1.0f, 0.5f}) {
        SCOPED_TRACE(velocity);
        FmVoice voice(four_carriers(0.0f), 48000.0f);
        voice.reset();
        voice.start_note(69, 0.0f, velocity);
        // Each carrier peaks at a quarter, so four in phase add up to 1; at velocity 0.5 the peak
        // is 0.5 x 0.5 = 0.25.
        EXPECT_NEAR(voice_peak(voice, 48000), velocity * velocity, 1e-3f);
    }
    FmVoice proportional(four_carriers(1.0f), 48000.0f);
    proportional.start_note(69, 0.0f, 0.5f);
    // Read from the operator gain rather than from the peak: with a sensitivity of 1 it follows
    // the velocity directly.
    EXPECT_FLOAT_EQ(proportional.operator_gains()[0], 0.5f);
}

TEST(FmVoice, ACarrierIsTheSineOfItsPhase) {
    FmControls c = four_carriers(0.0f);
    for (std::size_t k = 1; k < 4; ++k) {
        c.operators[k].level = 0.0f;
    }
    c.operators[0].ratio = 2.7f;
    FmVoice voice(c, 48000.0f);
    voice.start_note(81, 0.0f, 1.0f);
    const std::size_t n = 48000;
    std::vector<float> left(n, 0.0f), right(n, 0.0f);
    voice.render_add(left.data(), right.data(), n);
    // The reference takes the voice's own increment, so a rounded frequency does not show up as a
    // growing phase error; the check is about the sine alone.
    const double increment = voice.increments()[0];
    double phase = 0.0;
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= 200) {
            worst = std::max(worst, std::abs(left[i] - 0.25 * std::sin(6.283185307179586 * phase)));
        }
        // The phase also advances through the 200 skipped samples, in which the attack settles, or
        // the reference would be out of step. One subtraction is enough because the increment is
        // below 1.
        phase += increment;
        phase -= phase >= 1.0 ? 1.0 : 0.0;
    }
    EXPECT_LT(worst, 2e-6);
}

TEST(FmVoice, FrequenciesFollowRatioDetuneAndTheLimit) {
    FmControls c = four_carriers(0.0f);
    c.operators[1].detune_cents = 100.0f;
    c.operators[2].ratio = 16.0f;
    FmVoice voice(c, 8000.0f);
    voice.start_note(69, 0.0f, 1.0f);
    EXPECT_NEAR(voice.increments()[0] * 8000.0, 440.0, 1e-3);
    EXPECT_NEAR(voice.increments()[1] / voice.increments()[0], std::exp2(1.0 / 12.0), 1e-6);
    EXPECT_NEAR(voice.increments()[2] * 8000.0, 0.45 * 8000.0, 1e-3);  // 7040 Hz held at 3600
    FmControls wild = c;
    wild.operators[0].detune_cents = 5000.0f;
    wild.operators[3].ratio = NAN;
    // sanitize pulls the detune to its bound of 100 cents but replaces a NaN ratio, which has no
    // nearest bound, by 1.
    wild.sanitize();
    EXPECT_EQ(wild.operators[0].detune_cents, 100.0f);
    EXPECT_EQ(wild.operators[3].ratio, 1.0f);
    EXPECT_FALSE(fm_algorithm_from(6).has_value());
    EXPECT_EQ(fm_algorithm_from(2), FmAlgorithm::TwoStacks);
}

// The operator kernel's wide forms against its scalar form, bit for bit,
// over chunks with whole wide steps and a scalar tail, silent samples,
// modulation sums that push the sine's argument across many turns, and
// bases far from the first turn (the range reduction's rounding).
TEST(FmOperatorKernel, EveryWidthGivesTheScalarBits) {
    const struct Row {
        const char* name;
        std::size_t modulators;
        std::size_t count;
        double base_span;
    } rows[] = {
        {"carrier alone, full chunk", 0, 128, 6.3},
        {"one modulator, tail of 3", 1, 131, 6.3},
        {"two modulators, shorter than a step", 2, 3, 6.3},
        {"three modulators, far bases", 3, 77, 1.0e6},
    };
    const fm_kernels::KernelWidth widest = fm_kernels::processor_width();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The seed is fixed by the row, so a failure repeats with the same numbers; the four rows
        // give 512, 525, 14 and 311.
        std::mt19937 random(static_cast<unsigned>(row.count * 4 + row.modulators));
        std::uniform_real_distribution<float> output(-1.0f, 1.0f);
        std::uniform_real_distribution<double> base(0.0, row.base_span);
        std::vector<std::vector<float>> modulators(3, std::vector<float>(row.count));
        std::vector<double> bases(row.count);
        std::vector<float> levels(row.count);
        for (std::size_t i = 0; i < row.count; ++i) {
            for (auto& m : modulators) {
                m[i] = output(random);
            }
            bases[i] = base(random);
            // Samples 2, 7, 12 and so on are silent, which puts zeros among sounding samples
            // within a wide step.
            levels[i] = i % 5 == 2 ? 0.0f : std::abs(output(random));
        }
        fm_kernels::OperatorChunk chunk;
        chunk.modulator_count = row.modulators;
        for (std::size_t j = 0; j < 3; ++j) {
            chunk.modulators[j] = modulators[j].data();
        }
        chunk.base = bases.data();
        chunk.level = levels.data();
        chunk.gain = 0.72f;
        chunk.count = row.count;
        // -1 marks samples not yet written: with levels up to 1 and a gain of 0.72 no real output
        // reaches it.
        std::vector<float> scalar(row.count, -1.0f);
        chunk.out = scalar.data();
        fm_kernels::render_operator(chunk, fm_kernels::KernelWidth::Scalar);
        // The scalar form against the library sine; a silent sample is +0.
        for (std::size_t i = 0; i < row.count; ++i) {
            float m = 0.0f;  // the modulation is a 32-bit sum
            for (std::size_t j = 0; j < row.modulators; ++j) {
                m += modulators[j][i];
            }
            // Modulator outputs are scaled by 8 to radians; three of them can reach almost 24,
            // close to four turns on top of the base. The product is formed in 32 bits before it
            // is widened, like the sum.
            const double expected = std::sin(static_cast<double>(8.0f * m) + bases[i]) * levels[i] * 0.72;
            ASSERT_NEAR(scalar[i], expected, 1e-6) << i;
            if (levels[i] == 0.0f) {
                // Compared as bits because -0 would pass an ordinary comparison with 0.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(scalar[i]), 0u);
            }
        }
        for (const auto width : {fm_kernels::KernelWidth::Wide256, fm_kernels::KernelWidth::Wide512}) {
            // Running a width the processor lacks would stop the program with an illegal
            // instruction, so it is left out.
            if (width > widest) {
                continue;
            }
            SCOPED_TRACE(static_cast<int>(width));
            std::vector<float> wide(row.count, -1.0f);
            chunk.out = wide.data();
            fm_kernels::render_operator(chunk, width);
            for (std::size_t i = 0; i < row.count; ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(scalar[i])) << i;
            }
        }
    }
    // The switch outlives the test, so it must go back to false or later tests would go on with
    // the scalar forms.
    dsp_core::force_scalar_simd(true);
    EXPECT_EQ(fm_kernels::processor_width(), fm_kernels::KernelWidth::Scalar);
    dsp_core::force_scalar_simd(false);
}

// The voice steps' AVX2 form against the scalar form, bit for bit, chunk
// after chunk until the voice ends: stage changes inside a chunk (attack to
// decay to sustain, release to idle), carriers that end mid-chunk, a kill
// that fades out, chunks of odd lengths, an idle envelope holding a level
// other than +0 (the form's own rule does not cover it), and held envelopes
// whose outputs are NaN and -0 (the output clamp passes both through).
TEST(FmVoiceSteps, TheAvx2FormGivesTheScalarBits) {
    if (fm_kernels::processor_width() == fm_kernels::KernelWidth::Scalar) {
        GTEST_SKIP() << "no AVX2";
    }
    const struct Row {
        const char* name;
        std::array<bool, 4> carriers;
        std::size_t release_after;  // chunks
        bool kill;
        float stray_idle_level;
        bool unusual_held_levels;
    } rows[] = {
        {"two carriers released", {true, false, true, false}, 6, false, 0.0f, false},
        {"one carrier, an idle modulator", {true, false, false, false}, 3, false, 0.0f, false},
        {"killed while held", {true, true, true, true}, 1000, true, 0.0f, false},
        {"a stray idle level", {true, false, false, false}, 2, false, -0.0f, false},
        {"held modulators at NaN and -0, killed", {true, false, false, false}, 1000, true, 0.0f, true},
    };
    // The lengths repeat in turn and must not exceed 128, the size of the buffers below. Lengths
    // such as 37, 1 and 3 leave a tail that no whole wide step covers.
    const std::size_t lengths[] = {128, 37, 1, 64, 3};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::array<AdsrEnvelope, 4> envelopes;
        const AdsrSettings settings[4] = {
            {0.5f, 2.0f, 0.4f, 3.0f}, {0.7f, 1.0f, 0.0f, 2.0f}, {2.0f, 5.0f, 1.0f, 4.0f}, {1.0f, 3.0f, 0.2f, 2.5f}};
        for (std::size_t k = 0; k < 4; ++k) {
            AdsrSettings chosen = settings[k];
            envelopes[k] = AdsrEnvelope::create(chosen, 8000.0f);
            // Envelope 1 stays idle unless all four operators are carriers, so the forms also meet
            // an operator that was not started.
            if (k != 1 || row.carriers == std::array<bool, 4>{true, true, true, true}) {
                envelopes[k].start();
            }
        }
        // -0 equals 0 in a comparison but has another bit pattern, so a stray idle level of -0
        // shows up if the two forms treat it differently.
        envelopes[1].level = row.stray_idle_level;
        if (row.unusual_held_levels) {
            // A NaN level stays NaN in every stage; a decay from -0 towards
            // a target below 0 with coefficient 0 gives -0 + -0, one
            // sample of -0 before the sustain's step makes it +0.
            envelopes[2].level = std::numeric_limits<float>::quiet_NaN();
            envelopes[3].stage = EnvelopeStage::Decay;
            envelopes[3].sustain = 0.0f;
            envelopes[3].decay_coefficient = 0.0f;
            envelopes[3].level = -0.0f;
        }
        // Each form advances its own copy of the state and the two are not brought back in line,
        // so a difference in one chunk would carry into the ones after it.
        std::array<AdsrEnvelope, 4> wide_envelopes = envelopes;
        // Starting at 0.999 with an increment of 0.0625, the phase of operator 2 wraps on its
        // first step.
        std::array<double, 4> phases{0.0, 0.25, 0.999, 0.5};
        std::array<double, 4> wide_phases = phases;
        float kill_gain = 1.0f;
        float wide_kill_gain = 1.0f;
        bool ended = false;
        for (std::size_t chunk = 0; !ended; ++chunk) {
            ASSERT_LT(chunk, 2000u);
            SCOPED_TRACE(chunk);
            if (chunk == row.release_after) {
                for (std::size_t k = 0; k < 4; ++k) {
                    envelopes[k].release();
                    wide_envelopes[k].release();
                }
            }
            const std::size_t frames = lengths[chunk % std::size(lengths)];
            std::array<std::array<float, 128>, 4> levels{}, wide_levels{};
            std::array<std::array<double, 128>, 4> bases{}, wide_bases{};
            std::array<float, 128> kill{}, wide_kill{};
            fm_kernels::VoiceSteps steps;
            steps.carriers = row.carriers;
            steps.increments = {0.01, 0.3, 0.0625, 0.7};
            steps.kill_factor = 0.9f;
            steps.killing = row.kill && chunk >= 2;
            steps.frames = frames;
            // Copied before the pointers are filled in, so the two requests share their settings
            // but write to separate buffers and states.
            fm_kernels::VoiceSteps wide = steps;
            steps.envelopes = &envelopes;
            steps.phases = &phases;
            steps.kill_gain = &kill_gain;
            steps.kill = kill.data();
            wide.envelopes = &wide_envelopes;
            wide.phases = &wide_phases;
            wide.kill_gain = &wide_kill_gain;
            wide.kill = wide_kill.data();
            for (std::size_t k = 0; k < 4; ++k) {
                steps.levels[k] = levels[k].data();
                steps.bases[k] = bases[k].data();
                wide.levels[k] = wide_levels[k].data();
                wide.bases[k] = wide_bases[k].data();
            }
            const fm_kernels::StepsDone done = fm_kernels::step_voice(steps);
            const fm_kernels::StepsDone wide_done = fm_kernels::step_voice_avx2(wide);
            ASSERT_EQ(wide_done.count, done.count);
            ASSERT_EQ(wide_done.ended, done.ended);
            ASSERT_EQ(wide_done.sounding, done.sounding);
            for (std::size_t k = 0; k < 4; ++k) {
                // sounding must say exactly whether a level other than zero was written: NaN
                // counts as heard, -0 does not.
                const bool heard = std::any_of(levels[k].begin(), levels[k].begin() + static_cast<long>(done.count),
                                               [](float v) { return v != 0.0f; });
                ASSERT_EQ(done.sounding[k], heard) << k;
            }
            // The voice may end inside a chunk; count is then the number of samples produced, and
            // only those are compared.
            for (std::size_t i = 0; i < done.count; ++i) {
                // Bits are compared because with == NaN would differ from itself and -0 would
                // equal +0.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(wide_kill[i]), std::bit_cast<std::uint32_t>(kill[i])) << i;
                for (std::size_t k = 0; k < 4; ++k) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(wide_levels[k][i]), std::bit_cast<std::uint32_t>(levels[k][i]))
                        << k << " " << i;
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(wide_bases[k][i]), std::bit_cast<std::uint64_t>(bases[k][i]))
                        << k << " " << i;
                }
            }
            for (std::size_t k = 0; k < 4; ++k) {
                // The carried state must match too, since the next chunk starts from it.
                ASSERT_EQ(wide_envelopes[k].stage, envelopes[k].stage) << k;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(wide_envelopes[k].level),
                          std::bit_cast<std::uint32_t>(envelopes[k].level))
                    << k;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(wide_phases[k]), std::bit_cast<std::uint64_t>(phases[k])) << k;
            }
            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide_kill_gain), std::bit_cast<std::uint32_t>(kill_gain));
            ended = done.ended;
        }
    }
}

// The whole voice on the scalar forms and on the processor's widest, bit
// for bit: notes that start, sound, release and end, with and without the
// feedback operator, rendered in blocks that are not whole chunks.
TEST(FmInstrument, TheScalarFormsRenderTheWideFormsBits) {
    FmControls feedback = electric_piano_controls();
    feedback.algorithm = FmAlgorithm::Stack;
    feedback.feedback = 0.6f;
    for (const FmControls& controls : {electric_piano_controls(), feedback}) {
        SCOPED_TRACE(static_cast<int>(controls.algorithm));
        std::vector<float> rendered[2];
        for (const bool scalar : {false, true}) {
            // The switch is set before the instrument is built, so that a form chosen at
            // construction or at render time follows it alike.
            dsp_core::force_scalar_simd(scalar);
            FmInstrument fm(4, controls, 44100.0f);
            std::vector<float> left(300), right(300);
            std::vector<float>& out = rendered[scalar ? 1 : 0];
            for (int block = 0; block < 120; ++block) {
                if (block % 30 == 0) {
                    fm.note_on(static_cast<std::uint8_t>(52 + block / 10), 0.0f, 0.8f);
                }
                if (block % 30 == 12) {
                    // Notes start at blocks 0, 30, 60 and 90 on keys 52, 55, 58 and 61, and each
                    // ends 12 blocks later; the 12 is subtracted so that the note-off finds the
                    // same key.
                    fm.note_off(static_cast<std::uint8_t>(52 + (block - 12) / 10));
                }
                std::fill(left.begin(), left.end(), 0.0f);
                std::fill(right.begin(), right.end(), 0.0f);
                fm.render(left, right);
                out.insert(out.end(), left.begin(), left.end());
            }
            dsp_core::force_scalar_simd(false);
        }
        ASSERT_EQ(rendered[0].size(), rendered[1].size());
        for (std::size_t i = 0; i < rendered[0].size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(rendered[0][i]), std::bit_cast<std::uint32_t>(rendered[1][i])) << i;
        }
        // Two silent renders would match as well; this shows that there was sound to compare.
        EXPECT_GT(*std::max_element(rendered[0].begin(), rendered[0].end()), 0.01f);
    }
}

TEST(FmInstrument, AllSoundOffIdlesWithinThreeMilliseconds) {
    FmInstrument fm(4, electric_piano_controls(), 44100.0f);
    fm.note_on(60, 0.0f, 0.8f);
    fm.note_on(64, 0.0f, 0.8f);
    std::vector<float> left(64, 0.0f), right(64, 0.0f);
    fm.render(left, right);
    fm.all_sound_off();
    int samples = 0;
    std::vector<float> one_l(1, 0.0f), one_r(1, 0.0f);
    // One frame at a time gives the exact count: 3 ms at 44100 Hz is 132.3 samples, so the voices
    // are gone after the 133rd. The bound of 1000 ends the loop if they stay.
    while (!fm.is_idle() && samples < 1000) {
        fm.render(one_l, one_r);
        ++samples;
    }
    EXPECT_EQ(samples, 133);
    EXPECT_EQ(fm.active_voice_count(), 0u);
}

TEST(FmInstrument, AlgorithmChangeKeepsOrSilencesAVoiceAndIdleRenderGlidesTheGain) {
    FmInstrument fm(2, four_carriers(0.0f), 48000.0f);
    fm.note_on(60, 0.0f, 1.0f);
    FmControls stack = four_carriers(0.0f);
    stack.algorithm = FmAlgorithm::Stack;  // carrier 0 still runs
    fm.handle_event(InstrumentEvent{stack});
    EXPECT_EQ(fm.active_voice_count(), 1u);
    fm.handle_event(InstrumentEvent{ModularEvent{}});  // another kind: ignored
    EXPECT_EQ(fm.active_voice_count(), 1u);
    fm.all_sound_off();
    // The shorter buffer sets the length, so the render covers 900 frames, well past the 144 that
    // 3 ms take at 48000 Hz, and the voice has ended by then.
    std::vector<float> left(1000, 0.0f), right(900, 0.0f);
    fm.render(left, right);
    EXPECT_TRUE(fm.is_idle());
    EXPECT_EQ(left[950], 0.0f);  // only min(left, right) frames are touched
    FmControls quiet = stack;
    quiet.output_gain = 0.0f;
    fm.handle_event(InstrumentEvent{quiet});
    std::vector<float> idle_l(4800, 0.0f), idle_r(4800, 0.0f);
    fm.render(idle_l, idle_r);
    EXPECT_TRUE(std::all_of(idle_l.begin(), idle_l.end(), [](float v) { return v == 0.0f; }));
    // A glide with a time constant of 15 ms has exp(-100 / 15), about 0.0013, left after 4800
    // samples; it has to run on although no voice is sounding.
    EXPECT_LT(fm.gain().current, 0.01f);  // 100 ms of a 15 ms glide
    EXPECT_GT(fm.gain().current, 0.0f);
}

// ---- contract ----

struct VoiceCall {
    std::string op;
    // -1 means the operation has no key, and voice_calls then prints its name alone.
    int key = -1;
};

// Records the note operations that reach it.
class VoiceSpy final : public SynthInstrument {
public:
    // Keeps a reference to the caller's log, which must outlive the spy.
    explicit VoiceSpy(std::vector<VoiceCall>& log) : log_(log) {}
    std::uint64_t voices = 0;
    bool identified = false;
    void note_on(std::uint8_t key, float, float) override { log_.push_back({"on", key}); }
    void note_off(std::uint8_t key) override { log_.push_back({"off", key}); }
    void set_sustain(bool down) override { log_.push_back({down ? "pedal down" : "pedal up"}); }
    bool accepts_identified_notes() const override { return identified; }
    bool identified_note_event(const TrackMessage& m) override {
        log_.push_back({"identified", m.kind});
        return true;
    }
    void all_notes_off() override { log_.push_back({"all notes off"}); }
    void all_sound_off() override { log_.push_back({"all sound off"}); }
    void handle_event(const InstrumentEvent&) override {}
    void render(std::span<float>, std::span<float>) override {}
    bool is_idle() const override { return voices == 0; }
    std::uint64_t active_voice_count() const override { return voices; }
    // Key 60 reports as sounding whatever voices says, so a test can strike a sounding key without
    // setting one up.
    bool key_is_active(std::uint8_t key) const override { return key == 60; }
    void reset() override {}

private:
    std::vector<VoiceCall>& log_;
};

std::string voice_calls(const std::vector<VoiceCall>& log) {
    std::string text;
    for (const VoiceCall& c : log) {
        text += c.op + (c.key >= 0 ? " " + std::to_string(c.key) : "") + "; ";
    }
    return text;
}

TEST(MakeInstrument, VoiceCountsRatesAndBudgets) {
    // 0 asks for the model's default, which depends on the model number; other requests are kept
    // up to 64.
    EXPECT_EQ(model_voice_count(3, 0), 16u);
    EXPECT_EQ(model_voice_count(1, 0), 16u);
    EXPECT_EQ(model_voice_count(2, 0), 8u);
    EXPECT_EQ(model_voice_count(7, 0), 32u);
    EXPECT_EQ(model_voice_count(3, 1000), 64u);
    EXPECT_EQ(model_voice_count(3, 44), 44u);
    EXPECT_EQ(sanitize_engine_rate(NAN), 48000.0f);
    // Rates are rounded to whole hertz and held within 8000 to 384000; NaN becomes 48000.
    EXPECT_EQ(sanitize_engine_rate(7999.4f), 8000.0f);
    EXPECT_EQ(sanitize_engine_rate(44100.5f), 44101.0f);
    EXPECT_EQ(sanitize_engine_rate(1e9f), 384000.0f);

    const InstrumentSpec fm{FmSpec{electric_piano_controls(), 0}};
    auto built = make_instrument(fm, nullptr, false, 44100.0f);
    ASSERT_TRUE(built.has_value());
    // The cast to a reference throws if the model came without its wrapper, which fails the test
    // here.
    auto& wrapper = dynamic_cast<NoteHoldInstrument&>(**built);
    EXPECT_EQ(dynamic_cast<FmInstrument&>(wrapper.inner()).pool().size(), 16u);

    // The piano keeps its own pedal, so it comes unwrapped and leaves the
    // sustain answer at the contract's default.
    auto piano = make_instrument(InstrumentSpec{PianoSpec{PianoControls{}, 0, nullptr}}, nullptr, false, 44100.0f);
    ASSERT_TRUE(piano.has_value());
    const auto* model = dynamic_cast<const PianoInstrument*>(piano->get());
    ASSERT_NE(model, nullptr) << "the piano is not wrapped";
    EXPECT_EQ(model->pool().size(), 32u);
    EXPECT_FALSE(model->sustains_itself());
    (*piano)->note_on(60, 0.0f, 0.8f);
    (*piano)->set_sustain(true);
    (*piano)->note_off(60);
    EXPECT_TRUE((*piano)->key_is_active(60)) << "held by its own pedal";
    (*piano)->set_sustain(false);
    // Lifting the pedal ends the last hold, so the voice is no longer one that can be released.
    EXPECT_FALSE(model->pool().voices()[0].releasable());

    const dsp_core::SynthesisMemoryBudget budget(dsp_core::ResourceLimits{1u << 30, 1000});
    // The spec that was built above without a budget is refused with this one, so the refusal
    // comes from the budget.
    auto refused = make_instrument(fm, &budget, false, 44100.0f);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(debug_string(refused.error()), "UnsupportedInstrument");
    for (const dsp_core::SynthesisMemoryBudget* b : {&budget, static_cast<const dsp_core::SynthesisMemoryBudget*>(nullptr)}) {
        EXPECT_FALSE(make_instrument(InstrumentSpec{ModularSpec{}}, b, false, 44100.0f).has_value());
    }
}

TEST(NoteHoldInstrument, PedalHoldsReleasesOfAWrappedFmModel) {
    auto owned = NoteHoldInstrument::wrap(std::make_unique<FmInstrument>(4, electric_piano_controls(), 44100.0f));
    auto& wrapper = dynamic_cast<NoteHoldInstrument&>(*owned);
    // The wrapper owns the model; the reference looks past it at the voices, where a withheld
    // release can be told from a delivered one.
    const auto& pool = dynamic_cast<FmInstrument&>(wrapper.inner()).pool();
    wrapper.note_on(60, 0.0f, 0.8f);
    wrapper.set_sustain(true);
    wrapper.note_off(60);
    EXPECT_TRUE(pool.voices()[0].releasable());
    EXPECT_TRUE(wrapper.key_is_active(60));
    wrapper.set_sustain(false);
    EXPECT_TRUE(pool.voices()[0].releasing());
    // Keys above 127 are taken as 127 rather than cut to seven bits, which would make 200 into 72.
    wrapper.note_on(200, 0.0f, 0.8f);
    EXPECT_TRUE(wrapper.key_is_active(127));
}

TEST(NoteHoldInstrument, HeldKeysVelocityZeroAndClearing) {
    std::vector<VoiceCall> log;
    NoteHoldInstrument wrapper(std::make_unique<VoiceSpy>(log));
    wrapper.set_sustain(true);
    // 0.003 x 127 = 0.38 rounds to velocity 0, which means a note-off; with the pedal down it is
    // withheld until the pedal lifts.
    wrapper.note_on(61, 0.0f, 0.003f);  // velocity byte 0: only marked held
    wrapper.note_off(62);
    wrapper.note_on(62, 0.0f, 0.5f);  // a new start clears its held flag
    wrapper.set_sustain(true);        // unchanged: nothing
    wrapper.set_sustain(false);
    // The held note-off comes out before the pedal lift. Key 62 is missing from the releases
    // because its later start cancelled the held one.
    EXPECT_EQ(voice_calls(log), "pedal down; on 62; off 61; pedal up; ");
    log.clear();
    wrapper.note_on(61, 0.0f, 0.003f);  // pedal up: a release
    wrapper.set_sustain(true);
    wrapper.note_off(63);
    wrapper.all_notes_off();  // held keys cleared, not delivered
    // Nothing is logged for this call, so all_notes_off has already put the pedal up besides
    // dropping the hold on key 63.
    wrapper.set_sustain(false);
    EXPECT_EQ(voice_calls(log), "off 61; pedal down; all notes off; ");
}

TEST(AdmissionInstrument, VoiceLimitRefusesNewKeysAndForwardsSoundingOnes) {
    std::vector<VoiceCall> log;
    VoiceSpy spy(log);
    // With 4 of 4 voices taken there is no room for a new one, although the spy itself reports
    // none.
    AdmissionInstrument view({}, spy, 4, 4);
    view.note_on(64, 0.0f, 0.5f);  // needs a voice: dropped and counted
    view.note_on(60, 0.0f, 0.5f);  // sounding key, reused
    view.note_on(65, 0.0f, 0.0f);  // a release needs no voice
    // A velocity of 0 passes through as a note-on; turning it into a note-off is left to the
    // instrument behind.
    EXPECT_EQ(voice_calls(log), "on 60; on 65; ");
    EXPECT_EQ(view.refused(), 1u);
    EXPECT_EQ(view.refused_by_capacity(), 0u);
    // The velocity is scaled by 127 and rounded, with a half going up; NaN gives 0 and values
    // above 1 give 127.
    EXPECT_EQ(velocity_byte(0.5f / 127.0f), 1);
    EXPECT_EQ(velocity_byte(0.49f / 127.0f), 0);
    EXPECT_EQ(velocity_byte(NAN), 0);
    EXPECT_EQ(velocity_byte(3.0f), 127);
}

TEST(AdmissionInstrument, CapacityLimitsCountBothRefusals) {
    std::vector<VoiceCall> log;
    VoiceSpy spy(log);
    spy.voices = 1;
    AdmissionBudget budget;
    budget.limits = CapacityLimits{};
    // Only entry 4 is changed, so it decides the sums here. The demand is what is in use plus the
    // per-voice cost times the voices after the new one starts; reaching the limit exactly is
    // still admitted.
    budget.limits->limits[4] = 10;
    budget.in_use.counts[4] = 4;
    budget.per_voice.counts[4] = 3;
    AdmissionInstrument view(budget, spy, 0, 100);
    EXPECT_TRUE(view.capacity_admits());  // 4 + 3 x 2 = 10
    spy.voices = 2;
    view.note_on(70, 0.0f, 0.5f);  // 4 + 3 x 3 = 13 > 10
    EXPECT_EQ(view.refused(), 1u);
    EXPECT_EQ(view.refused_by_capacity(), 1u);
    EXPECT_TRUE(log.empty());
    CapacityDemand big;
    big.counts.fill(UINT64_MAX / 2);
    // Sums and products stop at the top of the range instead of wrapping, as a wrapped demand
    // would look small and be admitted. Doubling gives 2^64 - 2, and adding the original passes
    // the range.
    EXPECT_EQ(big.scaled(3).counts[0], UINT64_MAX);
    EXPECT_EQ(big.plus(big.scaled(2)).counts[18], UINT64_MAX);
}

}  // namespace
}  // namespace synth_core

// ---- voice workers ----

// More workers than processors, so that a helper is often paused between
// waking for a call and taking an item, and calls whose counts rise and fall:
// each call's items record (call, item), and every pair is recorded exactly
// once, while its own call runs, and by no other call's items. A helper late
// for an ended call that took an item of the next, or ran one with the next
// call's body, would record a pair twice or outside its call.
TEST(VoiceWorkers, ALateHelperTakesNothingOfTheNextCall) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    synth_core::VoiceWorkers workers(std::min(64U, 2 * cores + 3));
    constexpr std::uint32_t calls = 20000;
    constexpr std::size_t most = 64;
    // One counter for each (call, item) pair, 64 to a call, which the largest count, 2 + 62, just
    // fills.
    std::vector<std::atomic<std::uint32_t>> runs(std::size_t{calls} * most);
    std::atomic<std::uint32_t> current{0};
    std::atomic<std::uint32_t> strays{0};
    std::size_t counted = 0;
    for (std::uint32_t call = 0; call < calls; ++call) {
        // 2..64, changing every call, larger and smaller in turn.
        const std::size_t count = call % 2 == 0 ? 2 + (call * 7U) % 63 : 2 + (call * 13U) % 20;
        current.store(call, std::memory_order_relaxed);
        // call is captured by value, so a body that runs late compares its own number with the
        // current one and reports a stray.
        auto body = [&, call, count](std::size_t i) {
            if (i >= count || current.load(std::memory_order_relaxed) != call) {
                strays.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            runs[std::size_t{call} * most + i].fetch_add(1, std::memory_order_relaxed);
        };
        workers.run(count, body);
        std::size_t once = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // An item missed or run twice does not read 1, so either lowers the sum below count.
            once += runs[std::size_t{call} * most + i].load(std::memory_order_relaxed) == 1 ? 1 : 0;
        }
        ASSERT_EQ(once, count) << "call " << call;
        counted += count;
    }
    std::size_t total = 0;
    // Summing the whole table at the end also catches an item recorded after its own call had been
    // checked.
    for (const auto& r : runs) total += r.load(std::memory_order_relaxed);
    EXPECT_EQ(total, counted);
    EXPECT_EQ(strays.load(), 0U);
}

namespace synth_core {
namespace {

// A bare instrument's voices shared over workers give every sample of the
// voices rendered one after another, also while notes steal voices: more
// keys are struck than the pool has voices, and the pool fills up.
TEST(VoiceWorkers, SharedVoicesGiveTheSamplesOfOneThreadWhileVoicesAreStolen) {
    struct Model {
        const char* name;
        InstrumentSpec spec;
    };
    const Model models[] = {
        {"fm", InstrumentSpec{FmSpec{electric_piano_controls(), 0}}},
        {"piano", InstrumentSpec{PianoSpec{PianoControls{}, 0, nullptr}}},
    };
    constexpr std::size_t chunk = 300;  // not a multiple of the 256-frame chunk
    for (const Model& model : models) {
        SCOPED_TRACE(model.name);
        std::vector<float> reference;
        // The single worker must come first: its samples are the reference for the others.
        for (const unsigned count : {1U, 2U, 8U}) {
            SCOPED_TRACE(count);
            auto built = make_instrument(model.spec, nullptr, false, 44100.0f);
            ASSERT_TRUE(built.has_value());
            SynthInstrument& instrument = **built;
            VoiceWorkers workers(count);
            if (count > 1) {
                instrument.share_voice_work(&workers);
            }
            std::vector<float> samples;
            std::vector<float> left(chunk);
            std::vector<float> right(chunk);
            std::uint64_t most = 0;
            for (int step = 0; step < 200; ++step) {
                // A new key every other step, 70 keys in all, none released
                // until the end: far more than any pool holds.
                if (step % 2 == 0 && step < 140) {
                    // Steps 0 to 138 give keys 21 to 90, one every 600 frames.
                    const auto key = static_cast<std::uint8_t>(21 + step / 2);
                    instrument.note_on(key, 0.0f, 0.3f + 0.01f * static_cast<float>(step % 50));
                }
                if (step == 170) {
                    instrument.all_notes_off();
                }
                std::fill(left.begin(), left.end(), 0.0f);
                std::fill(right.begin(), right.end(), 0.0f);
                instrument.render(left, right);
                most = std::max(most, instrument.active_voice_count());
                for (std::size_t j = 0; j < chunk; ++j) {
                    samples.push_back(left[j]);
                    samples.push_back(right[j]);
                }
            }
            // The piano comes bare while the FM model sits inside the hold wrapper, so the pool is
            // reached in two ways.
            std::size_t pool = 0;
            if (const auto* piano = dynamic_cast<const PianoInstrument*>(&instrument)) {
                pool = piano->pool().size();
            } else {
                pool = dynamic_cast<FmInstrument&>(dynamic_cast<NoteHoldInstrument&>(instrument).inner()).pool().size();
            }
            // Without a full pool the later keys would find free voices and the stealing would go
            // untested.
            EXPECT_EQ(most, pool) << "the voice budget is reached";
            if (count == 1) {
                reference = std::move(samples);
                continue;
            }
            ASSERT_EQ(samples.size(), reference.size());
            std::size_t differing = 0;
            std::size_t loud = 0;
            for (std::size_t i = 0; i < reference.size(); ++i) {
                differing += std::bit_cast<std::uint32_t>(samples[i]) != std::bit_cast<std::uint32_t>(reference[i]) ? 1 : 0;
                loud += std::abs(reference[i]) > 1e-4f ? 1 : 0;
            }
            EXPECT_EQ(differing, 0U);
            // More than a quarter of the samples must be audible, so equal bits cannot come from
            // silence.
            EXPECT_GT(loud, reference.size() / 4);
        }
    }
}

}  // namespace
}  // namespace synth_core
