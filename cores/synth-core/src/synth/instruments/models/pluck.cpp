// The pluck model: one waveguide string per voice, the same signal on both
// channels through a smoothed output gain.
#include <algorithm>
#include <cmath>

#include "synth/value_helpers.hpp"
#include "synth_core/string_models.hpp"

namespace synth_core {

namespace {

// Takes the controls by value, so the caller's struct is untouched and the result can be used
// straight in an initialiser list.
PluckControls sanitized_pluck(PluckControls c) {
    c.sanitize();
    return c;
}

}  // namespace

// After each value come its default, its low bound and its high bound.
void PluckControls::sanitize() {
    decay_s = finite_clamped(decay_s, 2.5f, 0.05f, 20.0f);
    damping = finite_clamped(damping, 0.35f, 0.0f, 1.0f);
    brightness = finite_clamped(brightness, 0.8f, 0.0f, 1.0f);
    position = finite_clamped(position, 0.2f, 0.0f, 1.0f);
    output_gain = finite_clamped(output_gain, 1.0f, 0.0f, 4.0f);
}

// The fade factor is exp(-ln 1000 / samples in 3 ms), so the gain falls to 0.001 in about 144
// samples at 48 kHz. The rate is floored at 8000 so the divisor can't reach zero. Damping 0 to 1
// is scaled to 0 to 0.6 for the string.
PluckVoice::PluckVoice(const PluckControls& controls, float sample_rate)
    : string_(WaveguideString::default_seed, sample_rate, 20.0f),
      controls_(controls),
      fade_coef_(std::exp(-6.9077554f / (std::max(sample_rate, 8000.0f) * 0.003f))) {
    string_.set_damping(0.6f * controls_.damping);
    string_.set_decay(controls_.decay_s);
}

void PluckVoice::clear_fade() {
    released_ = false;
    fading_ = false;
    fade_gain_ = 1.0f;
}

// A string caught in its fade is reset and given full gain again, else the new note would start
// part-way down the fade. A string that is not fading goes to the excitation as it is.
void PluckVoice::start(std::uint8_t key, float cents, float velocity) {
    if (fading_) {
        string_.reset();
        clear_fade();
    }
    // Key 60 with 50 cents gives 60.5; cents that are not finite count as 0. The constant below is
    // 440 x 2^((150 - 69) / 12), the frequency at the upper pitch limit.
    float p = static_cast<float>(key) + (std::isfinite(cents) ? cents : 0.0f) / 100.0f;
    p = std::isfinite(p) ? std::max(p, -150.0f) : 69.0f;
    const float f = p > 150.0f ? 47359.285f : 440.0f * std::exp2((p - 69.0f) / 12.0f);
    // Undoes the short decay that release() left in the string. The value is bounded again because
    // apply_controls() stores what it is given.
    string_.set_decay(finite_clamped(controls_.decay_s, 2.5f, 0.05f, 20.0f));
    released_ = false;
    const float v = std::clamp(std::isfinite(velocity) ? velocity : 0.0f, 0.0f, 1.0f);
    string_.excite(f, v * v, controls_.brightness, controls_.position);
}

// The string is left to ring out with a decay of 0.08 s. The flag stops apply_controls() from
// putting the long decay back under a released note.
void PluckVoice::release() {
    string_.set_decay(0.08f);
    released_ = true;
}

void PluckVoice::apply_controls(const PluckControls& controls) {
    controls_ = controls;
    string_.set_damping(0.6f * controls_.damping);
    // After a release the new decay is only stored; the next start() hands it to the string.
    if (!released_) {
        string_.set_decay(controls_.decay_s);
    }
}

void PluckVoice::reset() {
    string_.reset();
    clear_fade();
    string_.set_damping(0.6f * (std::isfinite(controls_.damping) ? controls_.damping : 0.35f));
    string_.set_decay(std::isfinite(controls_.decay_s) ? controls_.decay_s : 2.5f);
}

// Adds to the buffer and stops early once the string's energy is 1e-9 or less. The fade gain is
// applied before it is stepped, and the sample that takes it under 0.001 is still added, since s
// is already formed.
void PluckVoice::render_add(float* out, std::size_t n) {
    for (std::size_t i = 0; i < n && string_.energy > 1e-9f; ++i) {
        float s = string_.next_sample();
        if (fading_) {
            s *= fade_gain_;
            fade_gain_ *= fade_coef_;
            if (fade_gain_ < 0.001f) {
                string_.reset();
                clear_fade();
            }
        }
        out[i] += s;
    }
}

// voices_ reads controls_ while it is built, so controls_ must be declared before it.
PluckInstrument::PluckInstrument(std::size_t voices, const PluckControls& controls, float sample_rate)
    : controls_(sanitized_pluck(controls)),
      voices_(PooledVoices<PluckVoice>::build(
                  voices, [&](std::size_t) { return PluckVoice(controls_, sanitize_model_rate(sample_rate)); }),
              controls_.output_gain, model_smoother_coefficient(sanitize_model_rate(sample_rate))) {}

void PluckInstrument::note_on(std::uint8_t key, float cents, float velocity) { voices_.note_on(key, cents, velocity); }
void PluckInstrument::note_off(std::uint8_t key) { voices_.note_off(key); }
void PluckInstrument::all_notes_off() { voices_.all_notes_off(); }
void PluckInstrument::all_sound_off() {
    voices_.all_sound_off([](PluckVoice& voice) { voice.fade(); });
}

// Hands over the same sanitiser the constructor uses, so both paths keep the same bounds.
void PluckInstrument::handle_event(const InstrumentEvent& event) {
    voices_.apply_controls_event(event, controls_, [](const PluckControls& c) { return sanitized_pluck(c); });
}

void PluckInstrument::render(std::span<float> left, std::span<float> right) { voices_.render(left, right); }

}  // namespace synth_core
