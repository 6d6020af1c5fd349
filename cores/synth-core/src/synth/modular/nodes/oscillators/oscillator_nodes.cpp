// The shape-law oscillator, LFO and unison node kernels.
#include "oscillator_nodes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/precise.hpp"

namespace synth_core::modular {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// There is a floor but no ceiling: low and non-finite rates both become 8000.
float node_rate(float sample_rate) { return std::isfinite(sample_rate) ? std::max(sample_rate, 8000.0f) : 8000.0f; }

// The finite test comes first because std::clamp passes NaN through. An infinity also takes the
// fallback, not the nearer bound.
float oscillator_clamped(float value, float fallback, float low, float high) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

float pulse_width_of(float width) { return oscillator_clamped(width, 0.5f, 0.05f, 0.95f); }

// (phase - c) in cycles, wrapped to [-0.5, 0.5], formed from the
// compensated phase.
double phase_difference(const ShapeLaw& law, double c) {
    // The phase counts from 0 to the period, not from 0 to 1, so c is scaled up by an exact
    // product and the division comes last. Subtracting as pairs keeps the low bits that matter
    // close to an edge.
    const DoubleDouble p = two_product(c, law.period);
    DoubleDouble d = add(DoubleDouble{law.phase_hi, law.phase_lo}, DoubleDouble{-p.hi, -p.lo});
    const double rough = d.hi / law.period;
    // With the phase inside one period and c in [0, 1], one correction is enough. For a period of
    // 48000, a phase of 43200 and c = 0, rough is 0.9, d becomes -4800 and the result is -0.1.
    if (rough > 0.5) {
        d = add(d, -law.period);
    } else if (rough < -0.5) {
        d = add(d, law.period);
    }
    return quotient(d, law.period);
}

// The edge correction of a pulse edge at distance s.
double pulse_edge(double s, double dt) {
    // A dt of zero, below zero or NaN gives no correction, and the division is never reached.
    if (!(dt > 0.0)) return 0.0;
    const double x = s / dt;
    // The two parabolas fade to 0 one step away from the edge and reach -1 just after it and +1
    // just before it. Added to a jump from -1 to 1, they make both sides meet at 0.
    if (s >= 0.0 && s < dt) return (2.0 - x) * x - 1.0;
    if (s < 0.0 && s > -dt) return (2.0 + x) * x + 1.0;
    return 0.0;
}

double shape_pulse(const ShapeLaw& law, double width) {
    const DoubleDouble w = two_product(width, law.period);
    const DoubleDouble d = add(DoubleDouble{law.phase_hi, law.phase_lo}, DoubleDouble{-w.hi, -w.lo});
    // The sign of the pair is that of its high word, with the low word deciding when the high one
    // is zero. The wave is 1 before the width and -1 from it on; the rising edge at 0 is added and
    // the falling one at the width subtracted.
    const double naive = d.hi < 0.0 || (d.hi == 0.0 && d.lo < 0.0) ? 1.0 : -1.0;
    const double dt = law.normalised_frequency;
    return naive + pulse_edge(phase_difference(law, 0.0), dt) - pulse_edge(phase_difference(law, width), dt);
}

double shape_value(ShapeLaw& law) {
    const double dt = law.normalised_frequency;
    switch (law.shape) {
        case OscillatorShape::Sine: {
            // Each branch measures from the nearest zero crossing, so the sine's argument stays
            // within a quarter turn and keeps its precision there. The middle half uses sin(2 pi
            // p) = -sin(2 pi (p - 0.5)). A phase of 0.9 cycles takes the last branch, with -0.1.
            const double a = phase_difference(law, 0.5);
            if (std::abs(a) <= 0.25) return std::sin(-two_pi * a);
            if (a < 0.0) return std::sin(two_pi * quotient({law.phase_hi, law.phase_lo}, law.period));
            return std::sin(two_pi * quotient(add(DoubleDouble{law.phase_hi, law.phase_lo}, -law.period), law.period));
        }
        case OscillatorShape::Saw: {
            const double e = phase_difference(law, 0.0);
            if (dt > 0.0) {
                const double g = e / dt;
                // This is the plain ramp 2p - 1 minus the edge correction, with the constant 1
                // cancelled on paper so that no precision is lost near the edge. At e = 0 it gives
                // 0, and at e = dt it gives 2 dt - 1, which joins the plain ramp below.
                if (e >= 0.0 && e < dt) return 2.0 * e - 2.0 * g + g * g;
                if (e < 0.0 && e > -dt) return 2.0 * e - 2.0 * g - g * g;
            }
            return 2.0 * phase_difference(law, 0.5);
        }
        case OscillatorShape::Pulse:
            return shape_pulse(law, law.pulse_width);
        case OscillatorShape::Triangle: {
            const double s = law.triangle;
            // The triangle integrates a half-width pulse. At 4 dt per sample over half a cycle the
            // state moves by 2, from -1 to 1, while the leak slowly removes any offset. The
            // subtracted term is the rounding error left by the previous addition.
            const double y = std::fma(4.0 * dt, shape_pulse(law, 0.5), -law.leak_rate * s) - law.triangle_compensation;
            const double t = s + y;
            law.triangle_compensation = (t - s) - y;
            const double held = std::clamp(t, -2.0, 2.0);
            // Once the clamp has acted, the saved error belongs to a sum that was thrown away, so
            // it must not reach the next sample.
            if (held != t) law.triangle_compensation = 0.0;
            law.triangle = held;
            return held;
        }
    }
    return 0.0;
}

template <class Input, class Control>
double binary64_tuned_frequency(Binary64Tuning& tuning, std::span<const Input> inputs,
                                std::span<const Control> controls) {
    pcm_core::require(inputs.size() >= 3 && controls.size() >= 3, "tuning law needs three inputs and parameters");
    // Control 2 counts hundredths of a semitone; control 1 and input 1 count semitones. A control
    // 1 of 12 with the others at zero gives a key of 1 and a ratio of 2.
    const double semitones = static_cast<double>(controls[2]) / 100.0 +
                             (static_cast<double>(inputs[1]) + static_cast<double>(controls[1]));
    const double key = std::clamp(semitones, -192.0, 192.0) / 12.0;
    const auto bits = std::bit_cast<std::uint64_t>(key);
    // The exponential runs only when the key's bits change, so a steady pitch costs one
    // comparison, even when the key is NaN.
    if (bits != tuning.key_bits) {
        tuning.key_bits = bits;
        tuning.ratio = std::exp2(key);
    }
    // Input 2 is added in Hz after the ratio, so the pitch controls do not scale it. The fma
    // rounds product and sum once.
    return std::fma(static_cast<double>(controls[0]) * static_cast<double>(inputs[0]), tuning.ratio,
                    static_cast<double>(inputs[2]));
}

}  // namespace

double shape_law_sample(ShapeLaw& law) {
    const double value = shape_value(law);
    // The value was read before this step, so the first sample belongs to the start phase. A
    // frequency of zero leaves the phase pair untouched.
    if (law.frequency_hz != 0.0) {
        CompensatedPhase phase{law.phase_hi, law.phase_lo, law.period};
        advance_compensated_phase(phase, law.frequency_hz, 1.0);
        law.phase_hi = phase.high;
        law.phase_lo = phase.low;
    }
    // The triangle state may reach 2 in size; only the returned value is limited, and the state
    // keeps its own.
    return std::clamp(value, -1.0, 1.0);
}

// The three variants differ only in the width of their arguments. All widen to binary64 before any
// arithmetic, and they share the cached key and ratio.
double Binary64Tuning::frequency_wide(std::span<const double> inputs, std::span<const double> controls) {
    return binary64_tuned_frequency(*this, inputs, controls);
}

double Binary64Tuning::frequency_mixed(std::span<const double> inputs, std::span<const float> controls) {
    return binary64_tuned_frequency(*this, inputs, controls);
}

double Binary64Tuning::frequency(std::span<const float> inputs, std::span<const float> controls) {
    return binary64_tuned_frequency(*this, inputs, controls);
}

ShapeOscillatorRuntime make_shape_oscillator(OscillatorShape shape, std::uint8_t oscillator_law, float sample_rate,
                                             double start_phase) {
    pcm_core::require(oscillator_law >= 1 && oscillator_law <= 3, "shape oscillator law");
    ShapeOscillatorRuntime state;
    state.oscillator_law = oscillator_law;
    const double rate = std::isfinite(sample_rate) ? std::max<double>(sample_rate, 8000.0) : 8000.0;
    ShapeLaw& law = state.law;
    law.sample_rate = rate;
    law.period = rate;
    law.pulse_width = 0.5;
    law.triangle = -1.0;
    // The rate is at least 8000, so the bound is at least 3600 and the oscillator starts at 440 Hz
    // until its first tick sets the real frequency.
    law.set_frequency_f64(std::min(0.45 * rate, 440.0));
    law.set_shape(shape);
    // Law 3 keeps the start phase in binary64; laws 1 and 2 round it to binary32 first.
    if (oscillator_law == 3) {
        law.set_phase(start_phase);
    } else {
        law.set_phase_f32(static_cast<float>(start_phase));
    }
    return state;
}

void shape_oscillator_tick(ShapeOscillatorRuntime& state, std::span<const float> inputs,
                           std::span<const float> controls, std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 4 && controls.size() >= 5 && !outputs.empty(), "oscillator slices");
    state.law.pulse_width = pulse_width_of(controls[4] + inputs[3]);
    // Law 1 uses its own tuning state, separate from the binary64 one of laws 2 and 3, so each law
    // has its own cache.
    if (state.oscillator_law == 1) {
        state.law.set_frequency(tuning_law_frequency(state.tuning, inputs, controls));
    } else {
        state.law.set_frequency_f64(state.wide_tuning.frequency(inputs, controls));
    }
    outputs[0] = static_cast<float>(shape_law_sample(state.law) * controls[3]);
}

namespace {

// Laws 2 and 3 on the binary64 path: the frequency clamped to 0.45 x the
// rate either way (the bound formed in binary32), the binary32 width
// bounds widened; law 2 rounds the waveform to binary32 before the level.
template <class Control>
void precise_shape_tick(ShapeOscillatorRuntime& state, std::span<const double> inputs,
                        std::span<const Control> controls, std::span<double> outputs) {
    pcm_core::require(inputs.size() >= 4 && controls.size() >= 5 && !outputs.empty(), "oscillator slices");
    const double width = static_cast<double>(controls[4]) + inputs[3];
    state.law.pulse_width = std::isfinite(width) ? std::clamp(width, 0.05000000074505806, 0.949999988079071) : 0.5;
    const double limit = static_cast<double>(0.45f * static_cast<float>(state.law.period));
    // std::clamp is undefined for bounds in the wrong order, so a negative or NaN limit must stop
    // here. Negative frequencies are kept down to -limit: at a rate of 48000 the range is about
    // -21600 to 21600.
    pcm_core::require(limit >= 0.0, "bounds out of order or NaN");
    double hz = 0.0;
    if constexpr (std::is_same_v<Control, double>) {
        hz = state.wide_tuning.frequency_wide(inputs, controls);
    } else {
        hz = state.wide_tuning.frequency_mixed(inputs, controls);
    }
    state.law.set_frequency_f64(std::clamp(hz, -limit, limit));
    double sample = shape_law_sample(state.law);
    if (state.oscillator_law == 2) {
        sample = static_cast<float>(sample);
    }
    outputs[0] = sample * static_cast<double>(controls[3]);
}

}  // namespace

void shape_oscillator_tick_precise(ShapeOscillatorRuntime& state, std::span<const double> inputs,
                                   std::span<const double> controls, std::span<double> outputs) {
    precise_shape_tick(state, inputs, controls, outputs);
}

void shape_oscillator_tick_mixed(ShapeOscillatorRuntime& state, std::span<const double> inputs,
                                 std::span<const float> controls, std::span<double> outputs) {
    precise_shape_tick(state, inputs, controls, outputs);
}

LfoRuntime make_lfo(LfoShape shape, std::uint8_t lfo_law, float sample_rate) {
    LfoRuntime state;
    state.lfo_law = lfo_law;
    state.sample_rate = node_rate(sample_rate);
    state.accumulator = CompensatedPhase{0.0, 0.0, state.sample_rate};
    state.triangle = shape == LfoShape::Triangle;
    return state;
}

// Law 0 reads phase and the other laws read the accumulator, so both are cleared and the restart
// holds for any law.
void lfo_restart(LfoRuntime& state) {
    state.phase = 0.0f;
    state.accumulator.high = 0.0;
    state.accumulator.low = 0.0;
}

void lfo_tick(LfoRuntime& state, std::span<const float> controls, std::span<float> outputs) {
    pcm_core::require(controls.size() >= 3 && !outputs.empty(), "LFO slices");
    const float rate = oscillator_clamped(controls[0], 1.0f, 0.0f, 40.0f);
    float value = 0.0f;
    if (state.lfo_law == 0) {
        state.increment = rate / state.sample_rate;
        const float p = state.phase;
        value = state.triangle ? 1.0f - 4.0f * std::abs(p - 0.5f) : std::sin(2.0f * std::numbers::pi_v<float> * p);
        state.phase += state.increment;
        // One subtraction is enough: at most 40 Hz over a rate of at least 8000 steps the phase by
        // 0.005. The triangle starts at -1, crosses 0 at a quarter cycle and peaks at the half.
        if (state.phase >= 1.0f) state.phase -= 1.0f;
    } else {
        state.rate_hz = rate;
        double p = 0.0;
        if (rate != 0.0f) {
            // The phase before the step is used, as in law 0. At a rate of zero the phase is read
            // without stepping, so the output holds its value.
            p = advance_compensated_phase(state.accumulator, rate, 1.0).before;
        } else {
            p = state.accumulator.normalised();
        }
        value = static_cast<float>(state.triangle ? 1.0 - 4.0 * std::abs(p - 0.5) : std::sin(two_pi * p));
    }
    outputs[0] = value * controls[1] + controls[2];
}

UnisonSettings UnisonSettings::sanitised() const {
    UnisonSettings s;
    s.detune_cents = oscillator_clamped(detune_cents, 15.0f, 0.0f, 2400.0f);
    s.spread = oscillator_clamped(spread, 0.6f, 0.0f, 1.0f);
    s.normalisation = oscillator_clamped(normalisation, 1.0f, 0.0f, 1.0f);
    s.level = oscillator_clamped(level, 1.0f, 0.0f, 4.0f);
    s.pulse_width = oscillator_clamped(pulse_width, 0.5f, 0.05f, 0.95f);
    s.start_phase = oscillator_clamped(start_phase, 0.0f, 0.0f, 1.0f);
    s.phase_span = oscillator_clamped(phase_span, 0.0f, 0.0f, 1.0f);
    return s;
}

UnisonSettings UnisonSettings::from_controls(std::span<const float> controls) {
    pcm_core::require(controls.size() >= 11, "unison controls");
    UnisonSettings s;
    s.detune_cents = controls[7];
    s.spread = controls[8];
    s.normalisation = controls[10];
    s.level = controls[3];
    s.pulse_width = controls[4];
    s.start_phase = controls[5];
    s.phase_span = controls[9];
    return s.sanitised();
}

UnisonOscillatorSettings UnisonOscillatorSettings::from_controls(std::span<const float> controls, std::size_t i) {
    UnisonOscillatorSettings s;
    // Each oscillator owns six controls from index 11 on: oscillator 2 has 23 to 28. If the span
    // ends before the sixth, the whole group keeps its defaults and none of it is read.
    const std::size_t base = 11 + 6 * i;
    if (base + 6 > controls.size()) {
        return s;
    }
    s.ratio = oscillator_clamped(controls[base], 1.0f, 0.0f, 64.0f);
    s.fine_cents = oscillator_clamped(controls[base + 1], 0.0f, -2400.0f, 2400.0f);
    s.level = oscillator_clamped(controls[base + 2], 1.0f, -4.0f, 4.0f);
    s.pan = oscillator_clamped(controls[base + 3], 0.0f, -1.0f, 1.0f);
    s.phase_offset = oscillator_clamped(controls[base + 4], 0.0f, -1.0f, 1.0f);
    s.width_offset = oscillator_clamped(controls[base + 5], 0.0f, -0.45f, 0.45f);
    return s;
}

UnisonRuntime make_unison(UnisonWaveform waveform, std::uint8_t count, float sample_rate,
                          std::span<const float> controls) {
    pcm_core::require(count >= 1 && count <= 16, "unison oscillator count");
    UnisonRuntime state;
    const float rate = node_rate(sample_rate);
    state.rate_limit = 0.45f * rate;
    // NaN matches no finite value in the bit comparisons of unison_tick, so the first tick with
    // finite controls computes the cached factors. The cents and pan of each voice start the same
    // way.
    state.normalisation = std::numeric_limits<float>::quiet_NaN();
    state.pitch_key = std::numeric_limits<float>::quiet_NaN();
    state.voices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        UnisonVoice voice;
        // Positions spread evenly from -1 to 1, three voices giving -1, 0 and 1. A single voice
        // sits at 0, which also avoids dividing by zero.
        voice.position = count == 1 ? 0.0 : 2.0 * static_cast<double>(i) / (count - 1) - 1.0;
        voice.cents = std::numeric_limits<float>::quiet_NaN();
        voice.pan = std::numeric_limits<float>::quiet_NaN();
        BlepOscillator& o = voice.oscillator;
        o.sample_rate = rate;
        // The cast carries the number across, so the two enumerations must keep the same values
        // for the same waves.
        o.waveform = static_cast<Waveform>(waveform);
        o.pulse_width = 0.5f;
        o.triangle_state = -1.0f;
        o.set_frequency(std::min(0.45f * rate, 440.0f));
        state.voices.push_back(voice);
    }
    unison_reset(state, controls);
    return state;
}

void unison_reset(UnisonRuntime& state, std::span<const float> controls) {
    const UnisonSettings settings = UnisonSettings::from_controls(controls);
    for (std::size_t i = 0; i < state.voices.size(); ++i) {
        UnisonVoice& voice = state.voices[i];
        const UnisonOscillatorSettings o = UnisonOscillatorSettings::from_controls(controls, i);
        // A span of 1 puts the outer voices half a cycle either side of the start phase.
        const float v = o.phase_offset + settings.start_phase +
                        static_cast<float>(voice.position) * settings.phase_span * 0.5f;
        float phase = std::fmod(std::isfinite(v) ? v : 0.0f, 1.0f);
        // fmod keeps the sign, so -0.25 becomes 0.75. A tiny negative phase such as -1e-9 rounds
        // up to exactly 1 here, and the next line takes it back to 0.
        if (phase < 0.0f) phase += 1.0f;
        if (phase >= 1.0f) phase = 0.0f;
        voice.oscillator.phase = phase;
        // The triangle state must match the phase, -1 at phase 0 and 1 at 0.5, or the integrated
        // wave would start with an offset.
        voice.oscillator.triangle_state = 1.0f - 4.0f * std::abs(phase - 0.5f);
    }
}

void unison_tick(UnisonRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                 std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 6, "unison inputs");
    pcm_core::require(outputs.size() == state.voices.size() + 2, "unison outputs: one per oscillator and two");
    const float key = std::clamp(controls[2] / 100.0f + controls[1] + inputs[1], -192.0f, 192.0f);
    if (std::bit_cast<std::uint32_t>(key) != std::bit_cast<std::uint32_t>(state.pitch_key)) {
        state.pitch_key = key;
        state.pitch_ratio = std::exp2(key / 12.0f);
    }
    const float base = inputs[0] * controls[0] * state.pitch_ratio;
    UnisonSettings settings = UnisonSettings::from_controls(controls);
    settings.detune_cents += inputs[4];
    settings.spread += inputs[5];
    // The inputs can push detune and spread out of range or make them NaN, so the settings are
    // limited a second time: 2390 cents plus 20 gives 2400, and a NaN detune falls back to 15.
    settings = settings.sanitised();
    const std::size_t n = std::min<std::size_t>(state.voices.size(), 16);
    if (std::bit_cast<std::uint32_t>(settings.normalisation) != std::bit_cast<std::uint32_t>(state.normalisation)) {
        state.normalisation = settings.normalisation;
        // For four voices, a normalisation of 0 gives 1, 0.5 gives 0.5 and 1 gives 0.25, so a full
        // setting divides the sum by the voice count.
        state.normalisation_factor = std::pow(static_cast<double>(n), -static_cast<double>(settings.normalisation));
    }
    const double gain = settings.level * state.normalisation_factor;
    double left = 0.0;
    double right = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        UnisonVoice& voice = state.voices[i];
        const UnisonOscillatorSettings o = UnisonOscillatorSettings::from_controls(controls, i);
        const float ratio_hz = std::isfinite(o.ratio) ? std::clamp(o.ratio, 0.0f, 64.0f) * base : base;
        const float cents = static_cast<float>(o.fine_cents + settings.detune_cents * voice.position);
        if (std::bit_cast<std::uint32_t>(cents) != std::bit_cast<std::uint32_t>(voice.cents)) {
            voice.cents = cents;
            voice.cents_ratio = std::exp2(static_cast<double>(cents) / 1200.0);
        }
        // Input 2 shifts all voices by the same number of Hz. Negative results stop at 0, and
        // because 0 is the first argument of std::max, a NaN also gives 0.
        const float hz = std::max(0.0f, static_cast<float>(ratio_hz * voice.cents_ratio) + inputs[2]);
        voice.oscillator.set_frequency(oscillator_frequency(hz, voice.oscillator.sample_rate));
        const float pan = std::clamp(static_cast<float>(o.pan + voice.position * settings.spread), -1.0f, 1.0f);
        if (std::bit_cast<std::uint32_t>(pan) != std::bit_cast<std::uint32_t>(voice.pan)) {
            voice.pan = pan;
            // The squares of the two gains always add up to 2, so power stays even across the pan.
            // The centre gives 1 and 1, hard right 0 and sqrt(2).
            voice.left = std::sqrt(1.0 - pan);
            voice.right = std::sqrt(1.0 + pan);
        }
        voice.oscillator.pulse_width = pulse_width_of(o.width_offset + settings.pulse_width + inputs[3]);
        const double v = o.level * static_cast<double>(voice.oscillator.next_sample()) * gain;
        left += v * voice.left;
        right += v * voice.right;
        // The single outputs carry level and normalisation but not the pan, which goes only into
        // the two sums. A negative oscillator level inverts the voice in both.
        outputs[2 + i] = static_cast<float>(v);
    }
    outputs[0] = static_cast<float>(left);
    outputs[1] = static_cast<float>(right);
}

}  // namespace synth_core::modular
