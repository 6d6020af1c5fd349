// The band-limited oscillator and the subtractive model.
#include "synth_core/subtractive.hpp"

#include <algorithm>
#include <cmath>

namespace synth_core {

namespace {

float subtractive_finite_or(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

float clamp_or(float value, float fallback, float low, float high) {
    return std::clamp(subtractive_finite_or(value, fallback), low, high);
}

float blep_residual(float t, float dt) {
    if (t < dt) {
        const float x = t / dt;
        return 2.0f * x - x * x - 1.0f;
    }
    if (t > 1.0f - dt) {
        const float x = (t - 1.0f) / dt;
        return x * x + 2.0f * x + 1.0f;
    }
    return 0.0f;
}

float square_with_blep(float t, float dt, float width) {
    float u = t - width;
    if (u < 0.0f) {
        u += 1.0f;
    }
    return (t < width ? 1.0f : -1.0f) + blep_residual(t, dt) - blep_residual(u, dt);
}

void sanitize_oscillator(SubtractiveOscillatorControls& c) {
    c.detune_cents = clamp_or(c.detune_cents, 0.0f, -100.0f, 100.0f);
    c.level = clamp_or(c.level, 1.0f, 0.0f, 1.0f);
    c.pulse_width = clamp_or(c.pulse_width, 0.5f, 0.05f, 0.95f);
    c.octave = std::clamp<std::int8_t>(c.octave, -3, 3);
}

AdsrSettings filter_settings(const SubtractiveControls& c) {
    return {c.filter_attack_ms, c.filter_decay_ms, c.filter_sustain, c.filter_release_ms};
}
AdsrSettings amp_settings(const SubtractiveControls& c) {
    return {c.amp_attack_ms, c.amp_decay_ms, c.amp_sustain, c.amp_release_ms};
}

std::vector<SubtractiveVoice> build_subtractive_voices(std::size_t count, const SubtractiveControls& controls,
                                                       float rate) {
    std::vector<SubtractiveVoice> voices;
    voices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        voices.emplace_back(i, controls, rate);
    }
    return voices;
}

SubtractiveControls sanitized_subtractive(SubtractiveControls controls, float rate) {
    controls.sanitize(rate);
    return controls;
}

}  // namespace

std::optional<Waveform> waveform_from(std::uint8_t value) {
    if (value > 3) {
        return std::nullopt;
    }
    return static_cast<Waveform>(value);
}

void BlepOscillator::set_frequency(float hz, float floor) {
    increment = hz / sample_rate;
    const float quarter = 0.25f * increment;
    leak = 1.0f - (std::isnan(quarter) ? floor : std::max(floor, quarter));
}

void BlepOscillator::set_waveform(Waveform shape) {
    if (shape == Waveform::Triangle && waveform != Waveform::Triangle) {
        triangle_state = 1.0f - 4.0f * std::abs(phase - 0.5f);
    }
    waveform = shape;
}

float BlepOscillator::next_sample() {
    const float t = phase;
    const float dt = increment;
    float s = 0.0f;
    switch (waveform) {
        case Waveform::Sine:
            s = std::sin(6.2831855f * t);
            break;
        case Waveform::Saw:
            s = 2.0f * t - 1.0f - blep_residual(t, dt);
            break;
        case Waveform::Pulse:
            s = square_with_blep(t, dt, pulse_width);
            break;
        case Waveform::Triangle:
            triangle_state = std::clamp(4.0f * dt * square_with_blep(t, dt, 0.5f) + leak * triangle_state, -2.0f, 2.0f);
            s = triangle_state;
            break;
    }
    phase = t + dt;
    if (phase >= 1.0f) {
        phase -= 1.0f;
    }
    return std::clamp(s, -1.0f, 1.0f);
}

void SubtractiveControls::sanitize(float sample_rate) {
    const float rate = sanitize_model_rate(sample_rate);
    filter_attack_ms = clamp_or(filter_attack_ms, 5.0f, 0.5f, 20000.0f);
    filter_decay_ms = clamp_or(filter_decay_ms, 150.0f, 1.0f, 20000.0f);
    filter_sustain = clamp_or(filter_sustain, 0.7f, 0.0f, 1.0f);
    filter_release_ms = clamp_or(filter_release_ms, 250.0f, 2.0f, 30000.0f);
    amp_attack_ms = clamp_or(amp_attack_ms, 5.0f, 0.5f, 20000.0f);
    amp_decay_ms = clamp_or(amp_decay_ms, 150.0f, 1.0f, 20000.0f);
    amp_sustain = clamp_or(amp_sustain, 0.7f, 0.0f, 1.0f);
    amp_release_ms = clamp_or(amp_release_ms, 250.0f, 2.0f, 30000.0f);
    lfo_rate_hz = clamp_or(lfo_rate_hz, 5.0f, 0.0f, 12.0f);
    vibrato_cents = clamp_or(vibrato_cents, 0.0f, 0.0f, 100.0f);
    noise_level = clamp_or(noise_level, 0.0f, 0.0f, 1.0f);
    cutoff_hz = clamp_or(cutoff_hz, 1200.0f, 20.0f, 0.45f * rate);
    resonance = clamp_or(resonance, 0.2f, 0.0f, 1.0f);
    filter_env_octaves = clamp_or(filter_env_octaves, 2.5f, -6.0f, 6.0f);
    key_tracking = clamp_or(key_tracking, 0.5f, 0.0f, 1.0f);
    velocity_to_cutoff = clamp_or(velocity_to_cutoff, 0.4f, 0.0f, 1.0f);
    output_gain = clamp_or(output_gain, 1.0f, 0.0f, 4.0f);
    sanitize_oscillator(oscillator1);
    sanitize_oscillator(oscillator2);
}

SubtractiveVoice::SubtractiveVoice(std::size_t index, const SubtractiveControls& sanitized, float rate)
    : filter(rate), sample_rate(rate) {
    noise_seed = static_cast<std::uint32_t>((index + 1) * 2654435769ULL) | 1u;
    noise_state = noise_seed;
    kill_factor = std::exp(-6.9077554f / (0.003f * rate));
    for (BlepOscillator& oscillator : oscillators) {
        oscillator.sample_rate = rate;
        oscillator.set_frequency(std::min(0.45f * rate, 440.0f));
    }
    AdsrSettings f = filter_settings(sanitized);
    AdsrSettings a = amp_settings(sanitized);
    filter_envelope = AdsrEnvelope::create(f, rate);
    amp_envelope = AdsrEnvelope::create(a, rate);
    apply_controls(sanitized);
}

void SubtractiveVoice::apply_controls(const SubtractiveControls& sanitized) {
    controls = sanitized;
    const std::array<const SubtractiveOscillatorControls*, 2> settings{&controls.oscillator1, &controls.oscillator2};
    for (std::size_t k = 0; k < 2; ++k) {
        oscillators[k].set_waveform(settings[k]->waveform);
        oscillators[k].pulse_width = clamp_or(settings[k]->pulse_width, 0.5f, 0.05f, 0.95f);
    }
    AdsrSettings f = filter_settings(controls);
    AdsrSettings a = amp_settings(controls);
    filter_envelope.update_coefficients(f);
    amp_envelope.update_coefficients(a);
    lfo_increment = clamp_or(controls.lfo_rate_hz, 1.0f, 0.0f, 40.0f) / sample_rate;
}

void SubtractiveVoice::make_idle() {
    filter_envelope.stage = EnvelopeStage::Idle;
    filter_envelope.level = 0.0f;
    amp_envelope.stage = EnvelopeStage::Idle;
    amp_envelope.level = 0.0f;
    filter.clear();
    killing = false;
    kill_gain = 1.0f;
}

void SubtractiveVoice::start(std::uint8_t key, float cents, float note_velocity) {
    if (killing || !active()) {
        filter_envelope.level = 0.0f;
        amp_envelope.level = 0.0f;
        filter.clear();
        killing = false;
        kill_gain = 1.0f;
    }
    pitch = static_cast<float>(key) + subtractive_finite_or(cents, 0.0f) / 100.0f;
    velocity = clamp_or(note_velocity, 0.0f, 0.0f, 1.0f);
    velocity_squared = velocity * velocity;
    filter_envelope.stage = EnvelopeStage::Attack;
    amp_envelope.stage = EnvelopeStage::Attack;
}

void SubtractiveVoice::release() {
    filter_envelope.release();
    amp_envelope.release();
}

void SubtractiveVoice::render_add(float* left, float* right, std::size_t n) {
    // The samples are worked out on copies of the state and the controls,
    // the state stored back where the loop stops: the outputs are floats,
    // which the compiler must otherwise take for any of the voice's own and
    // read again after every sample. Each sample's arithmetic is the same;
    // the terms that are the same for every sample are formed once, by the
    // same operations.
    const float nyquist_limit = 0.45f * sample_rate;
    const std::array<const SubtractiveOscillatorControls*, 2> settings{&controls.oscillator1, &controls.oscillator2};
    std::array<float, 2> octave_pitch{};
    std::array<float, 2> detune{};
    for (std::size_t k = 0; k < 2; ++k) {
        octave_pitch[k] = 12.0f * static_cast<float>(settings[k]->octave) + pitch;
        detune[k] = settings[k]->detune_cents;
    }
    const float vibrato = controls.vibrato_cents;
    const float noise_level = controls.noise_level;
    const float level1 = controls.oscillator1.level;
    const float level2 = controls.oscillator2.level;
    const float cutoff_hz = controls.cutoff_hz;
    const float env_octaves = controls.filter_env_octaves;
    const float key_term = controls.key_tracking * (pitch - 60.0f) / 12.0f;
    const float velocity_term = 2.0f * controls.velocity_to_cutoff * velocity;
    const float resonance = controls.resonance;
    const float lfo_step = lfo_increment;
    const float amplitude = velocity_squared;
    const bool kill_on = killing;
    const float kill_step = kill_factor;
    std::array<BlepOscillator, 2> osc = oscillators;
    const std::array<float, 2> leak_floor{osc[0].leak_floor(), osc[1].leak_floor()};
    AdsrEnvelope filter_env = filter_envelope;
    AdsrEnvelope amp_env = amp_envelope;
    filter_core::SvfSectionF32 svf = filter;
    float lfo = lfo_phase;
    std::uint32_t noise = noise_state;
    float kill = kill_gain;
    const auto store = [&] {
        oscillators = osc;
        filter_envelope = filter_env;
        amp_envelope = amp_env;
        filter = svf;
        lfo_phase = lfo;
        noise_state = noise;
        kill_gain = kill;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (amp_env.idle()) {
            store();
            make_idle();
            return;
        }
        const float v = std::sin(6.2831855f * lfo);
        lfo += lfo_step;
        if (lfo >= 1.0f) {
            lfo -= 1.0f;
        }
        for (std::size_t k = 0; k < 2; ++k) {
            float p = octave_pitch[k] + (detune[k] + vibrato * v) / 100.0f;
            p = std::clamp(subtractive_finite_or(p, 69.0f), -150.0f, 150.0f);
            const float f = subtractive_finite_or(440.0f * std::exp2((p - 69.0f) / 12.0f), 440.0f);
            osc[k].set_frequency(std::clamp(f, 0.0f, nyquist_limit), leak_floor[k]);
        }
        std::uint32_t x = noise;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise = x;
        const float w = static_cast<float>(x >> 8) * 1.1920929e-7f - 1.0f;
        const float osc1 = osc[0].next_sample();
        const float osc2 = osc[1].next_sample();
        const float m = noise_level * w + level2 * osc2 + level1 * osc1;
        filter_env.step();
        const float e_f = filter_env.output();
        const float c = cutoff_hz * std::exp2(env_octaves * e_f + key_term + velocity_term);
        svf.set_cutoff_amount(c, resonance);
        const float low = svf.tick(m).low;
        amp_env.step();
        float y = amp_env.output() * low * amplitude;
        bool idle_after = false;
        if (kill_on) {
            y *= kill;
            kill *= kill_step;
            idle_after = kill < 0.001f;
        }
        idle_after = idle_after || amp_env.idle();
        left[i] += y;
        right[i] += y;
        if (idle_after) {
            store();
            make_idle();
            return;
        }
    }
    store();
}

void SubtractiveVoice::reset() {
    make_idle();
    for (BlepOscillator& oscillator : oscillators) {
        oscillator.phase = 0.0f;
        oscillator.triangle_state = -1.0f;
    }
    lfo_phase = 0.0f;
    noise_state = noise_seed;
    pitch = 60.0f;
    velocity = 0.0f;
    velocity_squared = 0.0f;
}

SubtractiveInstrument::SubtractiveInstrument(std::size_t voices, const SubtractiveControls& controls,
                                             float sample_rate)
    : sample_rate_(sanitize_model_rate(sample_rate)),
      controls_(sanitized_subtractive(controls, sample_rate_)),
      voices_(build_subtractive_voices(std::clamp<std::size_t>(voices, 1, 64), controls_, sample_rate_),
              controls_.output_gain, model_smoother_coefficient(sample_rate_)) {}

void SubtractiveInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    voices_.note_on(key, cents, velocity);
}

void SubtractiveInstrument::note_off(std::uint8_t key) { voices_.note_off(key); }

void SubtractiveInstrument::all_notes_off() { voices_.all_notes_off(); }

void SubtractiveInstrument::all_sound_off() {
    voices_.all_sound_off([](SubtractiveVoice& voice) {
        if (voice.active()) {
            voice.killing = true;
        }
    });
}

void SubtractiveInstrument::handle_event(const InstrumentEvent& event) {
    voices_.apply_controls_event(event, controls_,
                                 [&](const SubtractiveControls& c) { return sanitized_subtractive(c, sample_rate_); });
}

void SubtractiveInstrument::render(std::span<float> left, std::span<float> right) { voices_.render(left, right); }

bool SubtractiveInstrument::is_idle() const { return active_voice_count() == 0; }

std::uint64_t SubtractiveInstrument::active_voice_count() const { return voices_.sounding_count(); }

bool SubtractiveInstrument::key_is_active(std::uint8_t key) const {
    return voices_.pool().key_is_active(std::min<std::uint8_t>(key, 127));
}

void SubtractiveInstrument::reset() { voices_.reset(controls_.output_gain); }

}  // namespace synth_core
