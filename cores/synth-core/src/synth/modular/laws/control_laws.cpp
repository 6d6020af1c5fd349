// The envelope, tuning and slew laws and the contour control clamp.
#include <algorithm>
#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/modular_laws.hpp"

namespace synth_core::modular {

// ln(1.3 / 0.3): a rise from 0 toward 1.3 reaches 1 after n samples.
constexpr double envelope_attack_log = 1.4663370687934272;
// ln(1000): the sustain follows a changed level over about the decay time.
constexpr double envelope_sustain_log = 6.907755278982137;
// ln(10001): a fall from 1 toward -0.0001 reaches 0 after n samples.
constexpr double envelope_release_log = 9.210440366976517;

// Derives each per-sample coefficient from the stored times, so sample_rate and the controls must
// be set first. A one-pole with coefficient 1 - exp(-k / n) leaves exp(-k) of the distance after n
// samples. An attack of 10 ms at 48000 has n = 480 and k = 1.4663, which gives about 0.00305.
void WideEnvelope::prepare_coefficients() {
    const double per_ms = sample_rate / 1000.0;
    // A time shorter than one sample counts as one sample, so a time of 0 ms does not divide by
    // zero below.
    const auto samples = [per_ms](float ms) { return std::max(static_cast<double>(ms) * per_ms, 1.0); };
    // expm1 keeps the digits that 1 - exp(x) would lose for the tiny exponents of long times.
    attack_coefficient = -std::expm1(-envelope_attack_log / samples(attack_ms));
    // The decay aims 0.001 below the sustain level, so its distance shrinks from 1 - sustain +
    // 0.001 to 0.001 on arrival: sustain 0.5 gives ln(501), about 6.22. At sustain 1 the logarithm
    // is 0, and the floor of 2^-52 keeps the coefficient above zero.
    const double decay_log =
        std::max(std::log((1.0 - static_cast<double>(sustain) + 0.001) / 0.001), 0x1p-52);
    decay_coefficient = -std::expm1(-decay_log / samples(decay_ms));
    sustain_coefficient = -std::expm1(-envelope_sustain_log / samples(decay_ms));
    release_coefficient = -std::expm1(-envelope_release_log / samples(release_ms));
}

// Advances one sample. Attack, decay and release aim a little past their end level, because a
// one-pole only approaches its target and would otherwise not cross the level that ends the stage.
// A stage change takes effect on the next call.
void WideEnvelope::step() {
    // One compensated one-pole step toward the target; the new value.
    const auto toward = [this](double target, double coefficient) {
        // The compensation is the rounding error of the previous addition, taken back here.
        // Without it, the very small steps of a long stage would be partly lost against the larger
        // value.
        const double delta = (target - value) * coefficient - compensation;
        const double next = value + delta;
        compensation = (next - value) - delta;
        value = next;
    };
    switch (stage) {
        case EnvelopeStage::Idle:
            break;
        case EnvelopeStage::Attack:
            toward(1.3, attack_coefficient);
            // The step may overshoot 1, so the value is set to the peak exactly. The compensation
            // belonged to the sum just replaced and is cleared with it.
            if (value >= 1.0) {
                value = 1.0;
                compensation = 0.0;
                stage = EnvelopeStage::Decay;
            }
            break;
        case EnvelopeStage::Decay: {
            // The value before the step tells a real crossing from a decay that already lies below
            // the level, as when the sustain is raised midway. At value 0.6 with sustain now 0.8,
            // the stage changes to Sustain without snapping, and the sustain step glides up
            // instead of clicking.
            const double before = value;
            const double level = sustain;
            toward(level - 0.001, decay_coefficient);
            if (value <= level) {
                if (before >= level) {
                    value = level;
                    compensation = 0.0;
                }
                stage = EnvelopeStage::Sustain;
            }
            break;
        }
        case EnvelopeStage::Sustain:
            // Follows a sustain level that changes while the note is held; once the value equals
            // the level and the compensation is zero, the step changes nothing.
            toward(sustain, sustain_coefficient);
            break;
        case EnvelopeStage::Release:
            // The coefficient is sized for a fall from 1, so a release from a lower level ends
            // sooner: from 0.5 it needs ln(5001) / ln(10001), about 92 percent of the time.
            toward(-0.0001, release_coefficient);
            if (value <= 0.0) {
                value = 0.0;
                compensation = 0.0;
                stage = EnvelopeStage::Idle;
            }
            break;
    }
}

// Builds the envelope in the chosen precision. A non-finite rate becomes 48000 and a low one is
// raised to 8000. The wide form stores the rate before set_controls runs, because the coefficients
// are computed from it there.
EnvelopeLaw EnvelopeLaw::create(AdsrSettings& controls, EnvelopeForm form, double sample_rate) {
    const double rate = std::isfinite(sample_rate) ? std::max(sample_rate, 8000.0) : 48000.0;
    if (form == EnvelopeForm::Binary32) {
        return {AdsrEnvelope::create(controls, static_cast<float>(rate))};
    }
    WideEnvelope wide;
    wide.sample_rate = rate;
    EnvelopeLaw law{wide};
    law.set_controls(controls);
    return law;
}

// Changes the times and the sustain of a running envelope. The wide form leaves stage, value and
// compensation alone, so a sounding note continues from its present level. There the caller's
// settings are sanitised in place, not in a copy.
void EnvelopeLaw::set_controls(AdsrSettings& controls) {
    if (auto* narrow = std::get_if<AdsrEnvelope>(&state)) {
        narrow->update_coefficients(controls);
        return;
    }
    auto& wide = std::get<WideEnvelope>(state);
    controls.sanitize();
    wide.attack_ms = controls.attack_ms;
    wide.decay_ms = controls.decay_ms;
    wide.sustain = controls.sustain;
    wide.release_ms = controls.release_ms;
    wide.prepare_coefficients();
}

// Steps the active form and returns its output as a float. In the wide form the clamp bounds just
// the returned sample; the stored double goes on unchanged.
float EnvelopeLaw::step() {
    if (auto* narrow = std::get_if<AdsrEnvelope>(&state)) {
        narrow->step();
        return narrow->output();
    }
    auto& wide = std::get<WideEnvelope>(state);
    wide.step();
    return static_cast<float>(std::clamp(wide.value, 0.0, 1.0));
}

// Restarts the attack from the present value, not from zero: a note retriggered at 0.4 rises from
// 0.4, without a jump.
void EnvelopeLaw::gate_on() {
    std::visit([](auto& form) { form.stage = EnvelopeStage::Attack; }, state);
}

// An idle envelope stays idle, so a gate-off with no note before it does not start a release.
void EnvelopeLaw::gate_off() {
    std::visit(
        [](auto& form) {
            if (form.stage != EnvelopeStage::Idle) {
                form.stage = EnvelopeStage::Release;
            }
        },
        state);
}

EnvelopeStage EnvelopeLaw::stage() const {
    return std::visit([](const auto& form) { return form.stage; }, state);
}

double EnvelopeLaw::value() const {
    if (const auto* narrow = std::get_if<AdsrEnvelope>(&state)) {
        return narrow->level;
    }
    return std::get<WideEnvelope>(state).value;
}

// Scales inputs[0] by parameters[0] and by the pitch ratio, then adds inputs[2] as an offset the
// ratio does not touch. With parameters 1, 12, 0 and inputs 220, 0, 5, the 12 semitones double
// 220, and the result is 445.
float tuning_law_frequency(TuningCache& cache, std::span<const float> inputs, std::span<const float> parameters) {
    pcm_core::require(inputs.size() >= 3 && parameters.size() >= 3, "tuning law needs three inputs and parameters");
    // parameters[2] counts hundredths of a semitone; the sum is held to 16 octaves either way.
    const float semitones = std::clamp(parameters[2] / 100.0f + parameters[1] + inputs[1], -192.0f, 192.0f);
    // The exponential is computed again only when the semitones change. Comparing bits lets an
    // unchanged NaN hit the cache too, while 0 and -0 merely cost one more computation.
    const auto bits = std::bit_cast<std::uint32_t>(semitones);
    if (bits != cache.semitone_bits) {
        cache.semitone_bits = bits;
        cache.power = std::exp2(semitones / 12.0f);
    }
    return inputs[2] + parameters[0] * inputs[0] * cache.power;
}

namespace {

struct SlewClamped {
    float rise;
    float fall;
    float reset_value;
};

// The mode sets the unit of rise and fall: units per second in Linear, otherwise a time constant
// in milliseconds. Hence the different defaults and ranges, and the lower bound 0.01 that keeps
// the divisor in slew_coefficient off zero.
[[gnu::always_inline]] inline SlewClamped clamp_slew_controls(SlewMode mode, const SlewControls& controls) {
    SlewClamped out{};
    if (mode == SlewMode::Linear) {
        out.rise = finite_clamped(controls.rise, 24.0f, 0.0f, 1e9f);
        out.fall = finite_clamped(controls.fall, 36.0f, 0.0f, 1e9f);
    } else {
        out.rise = finite_clamped(controls.rise, 120.0f, 0.01f, 60000.0f);
        out.fall = finite_clamped(controls.fall, 250.0f, 0.01f, 60000.0f);
    }
    out.reset_value = finite_clamped(controls.reset_value, 0.0f, -1e6f, 1e6f);
    return out;
}

// Rates: the largest step per sample; time constants: a one-pole
// coefficient.
double slew_coefficient(SlewMode mode, float control, double sample_rate) {
    if (mode == SlewMode::Linear) {
        // A rate of 24 per second at 48000 allows 0.0005 per sample.
        return static_cast<double>(control) / sample_rate;
    }
    // A time constant of 120 ms at 48000 spans 5760 samples, giving about 0.0001736; after that
    // many steps some 63 percent of the distance is covered.
    return -std::expm1(-1000.0 / (static_cast<double>(control) * sample_rate));
}

// Equal as binary32 values; a NaN is never equal.
bool same_control(float a, float b) { return a == b; }

}  // namespace

// Builds a state that starts at the clamped reset value. The fields rise_used and fall_used record
// the controls the coefficients were made from, which lets prepare see when they are out of date.
SlewState prepare_slew_law(SlewMode mode, const SlewControls& controls, double sample_rate) {
    SlewState state;
    state.sample_rate = std::isfinite(sample_rate) ? std::clamp(sample_rate, 1.0, 1536000.0) : 48000.0;
    state.mode = mode;
    const SlewClamped clamped = clamp_slew_controls(mode, controls);
    state.rise = state.rise_used = clamped.rise;
    state.fall = state.fall_used = clamped.fall;
    state.reset_value = clamped.reset_value;
    state.rise_coefficient = slew_coefficient(mode, clamped.rise, state.sample_rate);
    state.fall_coefficient = slew_coefficient(mode, clamped.fall, state.sample_rate);
    state.value = clamped.reset_value;
    state.remainder = 0.0;
    state.reset_held = false;
    return state;
}

// Takes new controls without touching value or remainder, so a slew under way continues. A NaN
// control compares unequal and goes through the clamp on every call.
void SlewState::prepare(const SlewControls& controls) {
    // Controls equal to the stored clamped ones clamp to themselves.
    if (controls.rise == rise && controls.fall == fall && controls.reset_value == reset_value &&
        rise == rise_used && fall == fall_used) {
        return;
    }
    const SlewClamped clamped = clamp_slew_controls(mode, controls);
    if (!same_control(clamped.rise, rise_used)) {
        rise_coefficient = slew_coefficient(mode, clamped.rise, sample_rate);
        rise_used = clamped.rise;
    }
    if (!same_control(clamped.fall, fall_used)) {
        fall_coefficient = slew_coefficient(mode, clamped.fall, sample_rate);
        fall_used = clamped.fall;
    }
    rise = clamped.rise;
    fall = clamped.fall;
    reset_value = clamped.reset_value;
}

// With the mode unchanged this is just prepare. On a real change both coefficients are rebuilt
// even for equal numbers, since 120 means a rate in one mode and milliseconds in the other.
void SlewState::set_mode(SlewMode new_mode, const SlewControls& controls) {
    if (new_mode == mode) {
        prepare(controls);
        return;
    }
    mode = new_mode;
    const SlewClamped clamped = clamp_slew_controls(mode, controls);
    rise = rise_used = clamped.rise;
    fall = fall_used = clamped.fall;
    reset_value = clamped.reset_value;
    rise_coefficient = slew_coefficient(mode, clamped.rise, sample_rate);
    fall_coefficient = slew_coefficient(mode, clamped.fall, sample_rate);
    // The remainder was gathered under the old law and is dropped; the value stays, so the output
    // does not jump.
    remainder = 0.0;
}

SlewStep SlewState::step(float target, SlewFlags flags) {
    return step_toward(finite_clamped(target, 0.0f, -1e6f, 1e6f), flags);
}

// Limits the target in double precision, so it is not first rounded to float; a non-finite target
// becomes 0.
SlewStep SlewState::step_wide(double target, SlewFlags flags) {
    return step_toward(std::isfinite(target) ? std::clamp(target, -1e6, 1e6) : 0.0, flags);
}

// Reset comes before jump, and jump before hold. The result holds the change made by this sample
// and the new value.
SlewStep SlewState::step_toward(double goal, SlewFlags flags) {
    const double previous = value;
    if (flags.reset) {
        // A reset acts once, when its flag rises. While the flag stays up, later calls slew away
        // from the reset value as usual; reset_held is cleared only by a call without the flag.
        if (!reset_held) {
            reset_held = true;
            remainder = 0.0;
            value = reset_value;
            return {value - previous, value};
        }
    } else {
        reset_held = false;
    }
    if (flags.jump) {
        remainder = 0.0;
        value = goal;
    } else if (!flags.hold) {
        // The direction picks the coefficient, and a goal equal to the value counts as a rise.
        // Under hold this branch is skipped, so value and remainder both stay.
        const double coefficient = previous <= goal ? rise_coefficient : fall_coefficient;
        const StepLawMode law = mode == SlewMode::Linear ? StepLawMode::RateLimited : StepLawMode::OnePole;
        value = step_toward_target(coefficient, law, remainder, previous, goal);
    }
    return {value - previous, value};
}

// Returns a limited copy and leaves the input as it was. The times may still be 0 afterwards, so a
// user of the result must not divide by one without a guard.
ContourSettings ContourSettings::sanitise(const ContourSettings& controls) {
    ContourSettings out;
    out.delay_ms = finite_clamped(controls.delay_ms, 0.0f, 0.0f, 20000.0f);
    out.attack_ms = finite_clamped(controls.attack_ms, 5.0f, 0.0f, 20000.0f);
    out.hold_ms = finite_clamped(controls.hold_ms, 0.0f, 0.0f, 20000.0f);
    out.decay_ms = finite_clamped(controls.decay_ms, 150.0f, 0.0f, 20000.0f);
    out.sustain = finite_clamped(controls.sustain, 0.7f, 0.0f, 1.0f);
    out.release_ms = finite_clamped(controls.release_ms, 250.0f, 0.0f, 30000.0f);
    out.attack_curvature = finite_clamped(controls.attack_curvature, 0.0f, -8.0f, 8.0f);
    out.decay_curvature = finite_clamped(controls.decay_curvature, 0.0f, -8.0f, 8.0f);
    out.release_curvature = finite_clamped(controls.release_curvature, 0.0f, -8.0f, 8.0f);
    return out;
}

}  // namespace synth_core::modular
