/*
 * Bounds the envelope's times and sustain level and turns them into per-sample coefficients of
 * exponential approach. Creation fixes the sample rate first, because the coefficients are derived
 * from it.
 */
#include "synth_core/envelope.hpp"

#include <algorithm>
#include <cmath>

#include "synth/instruments/model_values.hpp"

namespace synth_core {

void AdsrSettings::sanitize() {
    attack_ms = finite_clamped(attack_ms, 5.0f, 0.5f, 20000.0f);
    decay_ms = finite_clamped(decay_ms, 150.0f, 1.0f, 20000.0f);
    sustain = finite_clamped(sustain, 0.7f, 0.0f, 1.0f);
    release_ms = finite_clamped(release_ms, 250.0f, 2.0f, 30000.0f);
}

AdsrEnvelope AdsrEnvelope::create(AdsrSettings& settings, float sample_rate) {
    AdsrEnvelope envelope;
    envelope.sample_rate = std::isfinite(sample_rate) ? std::max(sample_rate, 8000.0f) : 48000.0f;
    envelope.update_coefficients(settings);
    return envelope;
}

// The caller's settings are sanitized in place. Times become sample counts of at least 1, so no
// division by zero follows: 5 ms at 48000 Hz is 240.
void AdsrEnvelope::update_coefficients(AdsrSettings& settings) {
    settings.sanitize();
    attack_ms = settings.attack_ms;
    decay_ms = settings.decay_ms;
    sustain = settings.sustain;
    release_ms = settings.release_ms;
    const float per_ms = sample_rate / 1000.0f;
    const auto samples = [per_ms](float ms) { return std::max(ms * per_ms, 1.0f); };
    attack_coefficient = 1.0f - std::exp(-1.466337f / samples(attack_ms));
    // At sustain 1 the logarithm is 0, and the floor keeps the exponent from vanishing.
    const float decay_log = std::max(std::log((1.0f - sustain + 0.001f) / 0.001f), 1.1920929e-7f);
    decay_coefficient = 1.0f - std::exp(-decay_log / samples(decay_ms));
    release_coefficient = 1.0f - std::exp(-9.210441f / samples(release_ms));
}

}  // namespace synth_core
