// The band-limited oscillator and the subtractive model.
#include "synth_core/subtractive.hpp"

#include <algorithm>
#include <cmath>

namespace synth_core {

namespace {

constexpr std::size_t subtractive_chunk = 256;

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

void BlepOscillator::set_frequency(float hz) {
    increment = hz / sample_rate;
    const float quarter = 0.25f * increment;
    const float first = 1.0f / (0.15f * sample_rate);
    leak = 1.0f - (std::isnan(quarter) ? first : std::max(first, quarter));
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
    const float nyquist_limit = 0.45f * sample_rate;
    const std::array<const SubtractiveOscillatorControls*, 2> settings{&controls.oscillator1, &controls.oscillator2};
    for (std::size_t i = 0; i < n; ++i) {
        if (amp_envelope.idle()) {
            make_idle();
            return;
        }
        const float v = std::sin(6.2831855f * lfo_phase);
        lfo_phase += lfo_increment;
        if (lfo_phase >= 1.0f) {
            lfo_phase -= 1.0f;
        }
        for (std::size_t k = 0; k < 2; ++k) {
            float p = 12.0f * static_cast<float>(settings[k]->octave) + pitch +
                      (settings[k]->detune_cents + controls.vibrato_cents * v) / 100.0f;
            p = std::clamp(subtractive_finite_or(p, 69.0f), -150.0f, 150.0f);
            const float f = subtractive_finite_or(440.0f * std::exp2((p - 69.0f) / 12.0f), 440.0f);
            oscillators[k].set_frequency(std::clamp(f, 0.0f, nyquist_limit));
        }
        std::uint32_t x = noise_state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise_state = x;
        const float w = static_cast<float>(x >> 8) * 1.1920929e-7f - 1.0f;
        const float osc1 = oscillators[0].next_sample();
        const float osc2 = oscillators[1].next_sample();
        const float m = controls.noise_level * w + controls.oscillator2.level * osc2 + controls.oscillator1.level * osc1;
        filter_envelope.step();
        const float e_f = filter_envelope.output();
        const float c = controls.cutoff_hz * std::exp2(controls.filter_env_octaves * e_f +
                                                       controls.key_tracking * (pitch - 60.0f) / 12.0f +
                                                       2.0f * controls.velocity_to_cutoff * velocity);
        filter.set_cutoff_amount(c, controls.resonance);
        const float low = filter.tick(m).low;
        amp_envelope.step();
        float y = amp_envelope.output() * low * velocity_squared;
        bool idle_after = false;
        if (killing) {
            y *= kill_gain;
            kill_gain *= kill_factor;
            idle_after = kill_gain < 0.001f;
        }
        idle_after = idle_after || amp_envelope.idle();
        left[i] += y;
        right[i] += y;
        if (idle_after) {
            make_idle();
            return;
        }
    }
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
    : pool_(build_subtractive_voices(std::clamp<std::size_t>(voices, 1, 64),
                                     sanitized_subtractive(controls, sanitize_model_rate(sample_rate)),
                                     sanitize_model_rate(sample_rate)),
            true),
      scratch_left_(subtractive_chunk, 0.0f),
      scratch_right_(subtractive_chunk, 0.0f),
      controls_(sanitized_subtractive(controls, sanitize_model_rate(sample_rate))),
      sample_rate_(sanitize_model_rate(sample_rate)) {
    gain_.current = controls_.output_gain;
    gain_.target = controls_.output_gain;
    gain_.coefficient = model_smoother_coefficient(sample_rate_);
}

void SubtractiveInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    pool_.note_on(std::min<std::uint8_t>(key, 127), cents, velocity);
}

void SubtractiveInstrument::note_off(std::uint8_t key) { pool_.note_off(std::min<std::uint8_t>(key, 127)); }

void SubtractiveInstrument::all_notes_off() { pool_.release_all(); }

void SubtractiveInstrument::all_sound_off() {
    pool_.clear_holds();
    for (SubtractiveVoice& voice : pool_.voices()) {
        if (voice.active()) {
            voice.killing = true;
        }
    }
}

void SubtractiveInstrument::handle_event(const InstrumentEvent& event) {
    const auto* controls = std::get_if<SubtractiveControls>(&event.payload);
    if (controls == nullptr) {
        return;
    }
    controls_ = sanitized_subtractive(*controls, sample_rate_);
    gain_.target = controls_.output_gain;
    for (SubtractiveVoice& voice : pool_.voices()) {
        voice.apply_controls(controls_);
    }
}

void SubtractiveInstrument::render(std::span<float> left, std::span<float> right) {
    const std::size_t n = std::min(left.size(), right.size());
    if (n == 0) {
        return;
    }
    if (is_idle()) {
        gain_.advance(n);
        return;
    }
    for (std::size_t start = 0; start < n; start += subtractive_chunk) {
        const std::size_t m = std::min(subtractive_chunk, n - start);
        render_voice_chunk(
            std::span<SubtractiveVoice>(pool_.voices()), workers_, shared_, true, scratch_left_.data(),
            scratch_right_.data(), m, [](const SubtractiveVoice& voice) { return voice.active(); },
            [](SubtractiveVoice& voice, float* l, float* r, std::size_t frames) { voice.render_add(l, r, frames); });
        for (std::size_t j = 0; j < m; ++j) {
            gain_.current = gain_.current + (gain_.target - gain_.current) * gain_.coefficient;
            left[start + j] += scratch_left_[j] * gain_.current;
            right[start + j] += scratch_right_[j] * gain_.current;
        }
    }
}

void SubtractiveInstrument::share_voice_work(VoiceWorkers* workers) {
    workers_ = workers;
    if (workers != nullptr && workers->workers() > 1) {
        shared_.size_for(pool_.voices().size());
    }
}

bool SubtractiveInstrument::is_idle() const { return active_voice_count() == 0; }

std::uint64_t SubtractiveInstrument::active_voice_count() const {
    std::uint64_t count = 0;
    for (const SubtractiveVoice& voice : pool_.voices()) {
        count += voice.active() ? 1 : 0;
    }
    return count;
}

bool SubtractiveInstrument::key_is_active(std::uint8_t key) const {
    return pool_.key_is_active(std::min<std::uint8_t>(key, 127));
}

void SubtractiveInstrument::reset() {
    pool_.clear();
    for (SubtractiveVoice& voice : pool_.voices()) {
        voice.reset();
    }
    gain_.current = controls_.output_gain;
    gain_.target = controls_.output_gain;
}

}  // namespace synth_core
