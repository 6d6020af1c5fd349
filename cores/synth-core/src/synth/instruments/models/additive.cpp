// The additive model.
#include <algorithm>
#include <cmath>

#include "synth_core/additive.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/string_models.hpp"

namespace synth_core {

namespace {

AdsrSettings additive_envelope(const AdditiveControls& c) {
    return AdsrSettings{c.attack_ms, c.decay_ms, c.sustain, c.release_ms};
}

AdditiveControls sanitized_additive(AdditiveControls c) {
    c.sanitize();
    return c;
}

}  // namespace

// The envelope times and the sustain take AdsrSettings' own limits through a round trip, so both
// voices and controls agree with the envelope code. The other fields go through finite_clamped,
// where a NaN tilt, for example, becomes -9 dB per octave.
void AdditiveControls::sanitize() {
    AdsrSettings s = additive_envelope(*this);
    s.sanitize();
    attack_ms = s.attack_ms;
    decay_ms = s.decay_ms;
    sustain = s.sustain;
    release_ms = s.release_ms;
    tilt_db_per_octave = finite_clamped(tilt_db_per_octave, -9.0f, -24.0f, 0.0f);
    even_odd_balance = finite_clamped(even_odd_balance, 0.0f, -1.0f, 1.0f);
    inharmonicity = finite_clamped(inharmonicity, 0.0006f, 0.0f, 0.02f);
    partial_damping = finite_clamped(partial_damping, 0.5f, 0.0f, 1.0f);
    output_gain = finite_clamped(output_gain, 1.0f, 0.0f, 4.0f);
    partial_count = std::clamp<std::uint8_t>(partial_count, 1, 32);
}

// Expects controls that are already sanitized, as AdditiveInstrument passes them. The kill factor
// is exp(-ln 1000 / samples in 3 ms), so the fade falls to 0.001 in about 144 samples at 48000 Hz.
AdditiveVoice::AdditiveVoice(const AdditiveControls& controls, float sample_rate)
    : controls_(controls),
      sample_rate_(sample_rate),
      kill_factor_(std::exp(-6.9077554f / (0.003f * std::max(sample_rate, 8000.0f)))) {
    AdsrSettings settings = additive_envelope(controls_);
    envelope_ = AdsrEnvelope::create(settings, sample_rate);
    level_.fill(1.0f);
    retune_partials();
}

// Rebuilds each partial's increment, amplitude and decay from pitch_ and controls_, so it must run
// after either changes. It leaves phase_ and level_ alone, which lets a sounding note be retuned
// without restarting its partials.
void AdditiveVoice::retune_partials() {
    const float p = std::clamp(std::isfinite(pitch_) ? pitch_ : 69.0f, -150.0f, 150.0f);
    const float f0 = 440.0f * std::exp2((p - 69.0f) / 12.0f);
    active_partials_ = std::min<std::size_t>(controls_.partial_count, max_partials);
    const float B = controls_.inharmonicity;
    float sum = 0.0f;
    for (std::size_t i = 0; i < max_partials; ++i) {
        const auto n = static_cast<float>(i + 1);
        amplitude_[i] = 0.0f;
        increment_[i] = 0.0f;
        decay_[i] = 1.0f;
        if (i >= active_partials_) {
            continue;
        }
        // The fundamental never decays here, and higher partials fade faster: with damping 0.5,
        // partial 3 falls by a factor of e^-3 per second.
        decay_[i] = std::exp(-3.0f * (n - 1.0f) * controls_.partial_damping / sample_rate_);
        // Stretched harmonic: for f0 440 and B 0.0006, partial 2 lies at 880 * sqrt(1.0024), about
        // 881 Hz. Partials at or above 0.45 of the sample rate keep amplitude 0, which render_add
        // skips, so they cannot alias.
        const float f = f0 * n * std::sqrt(B * n * n + 1.0f);
        if (f >= 0.45f * sample_rate_) {
            continue;
        }
        increment_[i] = f / sample_rate_;
        const bool even = (i + 1) % 2 == 0;
        // Balance -1 removes the even partials and leaves the odd ones whole; +1 doubles the even
        // ones and halves the odd ones.
        const float w = even ? 1.0f + controls_.even_odd_balance
                             : 1.0f - 0.5f * std::max(controls_.even_odd_balance, 0.0f);
        // The tilt counts octaves above the fundamental: at -9 dB per octave, partial 4 gets -18
        // dB, about 0.126.
        amplitude_[i] = w * std::pow(10.0f, std::log2(n) * controls_.tilt_db_per_octave / 20.0f);
        sum += amplitude_[i];
    }
    // Scales the amplitudes to sum to 1, so changing the partial count or tilt cannot push the
    // peak past 1. When every partial is muted the sum is 0 and the division is skipped.
    if (sum > 1.1920929e-7f) {
        for (float& a : amplitude_) {
            a /= sum;
        }
    }
}

void AdditiveVoice::make_idle() {
    envelope_.stage = EnvelopeStage::Idle;
    envelope_.level = 0.0f;
    killing_ = false;
    kill_gain_ = 1.0f;
}

// A voice caught in its kill fade is cleared first, otherwise the new note would inherit the
// falling kill gain. Phases are not rewound.
void AdditiveVoice::start(std::uint8_t key, float cents, float velocity) {
    if (killing_) {
        make_idle();
    }
    pitch_ = static_cast<float>(key) + (std::isfinite(cents) ? cents : 0.0f) / 100.0f;
    const float v = std::clamp(std::isfinite(velocity) ? velocity : 0.0f, 0.0f, 1.0f);
    velocity_squared_ = v * v;
    retune_partials();
    level_.fill(1.0f);
    envelope_.start();
}

// Keeps pitch_, velocity and level_, so a held note takes the new timbre without its damping
// starting again.
void AdditiveVoice::apply_controls(const AdditiveControls& controls) {
    controls_ = controls;
    AdsrSettings settings = additive_envelope(controls_);
    envelope_.update_coefficients(settings);
    retune_partials();
}

void AdditiveVoice::reset() {
    make_idle();
    phase_.fill(0.0f);
    level_.fill(1.0f);
    pitch_ = 60.0f;
    velocity_squared_ = 0.0f;
    retune_partials();
}

void AdditiveVoice::render_add(float* left, float* right, std::size_t n) {
    constexpr float two_pi = 6.2831855f;
    for (std::size_t i = 0; i < n && !envelope_.idle(); ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < active_partials_; ++k) {
            if (amplitude_[k] == 0.0f) {
                continue;
            }
            const float s = std::sin(two_pi * phase_[k]);
            phase_[k] += increment_[k];
            if (phase_[k] >= 1.0f) {
                phase_[k] -= 1.0f;
            }
            sum += s * amplitude_[k] * level_[k];
            level_[k] *= decay_[k];
            // Flushes the tail to zero before it decays into slow denormal numbers.
            if (level_[k] < 1e-9f) {
                level_[k] = 0.0f;
            }
        }
        envelope_.step();
        float y = sum * envelope_.output() * velocity_squared_;
        if (killing_) {
            y *= kill_gain_;
            kill_gain_ *= kill_factor_;
            // This sample is already computed and is still added below; the loop then stops at the
            // idle test.
            if (kill_gain_ < 0.001f) {
                make_idle();
            }
        }
        left[i] += y;
        right[i] += y;
    }
}

// The pool's builder reads controls_, so controls_ has to be declared, and thus initialised,
// before voices_.
AdditiveInstrument::AdditiveInstrument(std::size_t voices, const AdditiveControls& controls, float sample_rate)
    : controls_(sanitized_additive(controls)),
      voices_(PooledVoices<AdditiveVoice>::build(
                  voices, [&](std::size_t) { return AdditiveVoice(controls_, sanitize_model_rate(sample_rate)); }),
              controls_.output_gain, model_smoother_coefficient(sanitize_model_rate(sample_rate))) {}

void AdditiveInstrument::note_on(std::uint8_t key, float cents, float velocity) { voices_.note_on(key, cents, velocity); }
void AdditiveInstrument::note_off(std::uint8_t key) { voices_.note_off(key); }
void AdditiveInstrument::all_notes_off() { voices_.all_notes_off(); }
void AdditiveInstrument::all_sound_off() {
    voices_.all_sound_off([](AdditiveVoice& voice) { voice.kill(); });
}

void AdditiveInstrument::handle_event(const InstrumentEvent& event) {
    voices_.apply_controls_event(event, controls_, [](const AdditiveControls& c) { return sanitized_additive(c); });
}

void AdditiveInstrument::render(std::span<float> left, std::span<float> right) { voices_.render(left, right); }

}  // namespace synth_core
