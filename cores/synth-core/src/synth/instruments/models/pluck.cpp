// The pluck model: one waveguide string per voice, the same signal on both
// channels through a smoothed output gain.
#include <algorithm>
#include <cmath>

#include "synth/value_helpers.hpp"
#include "synth_core/string_models.hpp"

namespace synth_core {

namespace {

std::vector<PluckVoice> build_voices(std::size_t count, const PluckControls& controls, float rate) {
    std::vector<PluckVoice> voices;
    const std::size_t n = std::clamp<std::size_t>(count, 1, 64);
    voices.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        voices.emplace_back(controls, rate);
    }
    return voices;
}

PluckControls sanitized(PluckControls c) {
    c.sanitize();
    return c;
}

}  // namespace

void PluckControls::sanitize() {
    decay_s = finite_clamped(decay_s, 2.5f, 0.05f, 20.0f);
    damping = finite_clamped(damping, 0.35f, 0.0f, 1.0f);
    brightness = finite_clamped(brightness, 0.8f, 0.0f, 1.0f);
    position = finite_clamped(position, 0.2f, 0.0f, 1.0f);
    output_gain = finite_clamped(output_gain, 1.0f, 0.0f, 4.0f);
}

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

void PluckVoice::start(std::uint8_t key, float cents, float velocity) {
    if (fading_) {
        string_.reset();
        clear_fade();
    }
    float p = static_cast<float>(key) + (std::isfinite(cents) ? cents : 0.0f) / 100.0f;
    p = std::isfinite(p) ? std::max(p, -150.0f) : 69.0f;
    const float f = p > 150.0f ? 47359.285f : 440.0f * std::exp2((p - 69.0f) / 12.0f);
    string_.set_decay(finite_clamped(controls_.decay_s, 2.5f, 0.05f, 20.0f));
    released_ = false;
    const float v = std::clamp(std::isfinite(velocity) ? velocity : 0.0f, 0.0f, 1.0f);
    string_.excite(f, v * v, controls_.brightness, controls_.position);
}

void PluckVoice::release() {
    string_.set_decay(0.08f);
    released_ = true;
}

void PluckVoice::apply_controls(const PluckControls& controls) {
    controls_ = controls;
    string_.set_damping(0.6f * controls_.damping);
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

PluckInstrument::PluckInstrument(std::size_t voices, const PluckControls& controls, float sample_rate)
    : pool_(build_voices(voices, sanitized(controls), sanitize_model_rate(sample_rate)), true),
      scratch_(chunk, 0.0f),
      controls_(sanitized(controls)) {
    gain_.current = gain_.target = controls_.output_gain;
    gain_.coefficient = model_smoother_coefficient(sanitize_model_rate(sample_rate));
}

void PluckInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    pool_.note_on(std::min<std::uint8_t>(key, 127), cents, velocity);
}
void PluckInstrument::note_off(std::uint8_t key) { pool_.note_off(std::min<std::uint8_t>(key, 127)); }
void PluckInstrument::all_notes_off() { pool_.release_all(); }
void PluckInstrument::all_sound_off() {
    pool_.release_all();
    for (PluckVoice& voice : pool_.voices()) {
        voice.fade();
    }
}

void PluckInstrument::handle_event(const InstrumentEvent& event) {
    const auto* controls = std::get_if<PluckControls>(&event.payload);
    if (controls == nullptr) {
        return;
    }
    controls_ = sanitized(*controls);
    gain_.target = controls_.output_gain;
    for (PluckVoice& voice : pool_.voices()) {
        voice.apply_controls(controls_);
    }
}

void PluckInstrument::render(std::span<float> left, std::span<float> right) {
    const std::size_t n = std::min(left.size(), right.size());
    if (n == 0) {
        return;
    }
    if (is_idle()) {
        gain_.advance(n);
        return;
    }
    for (std::size_t start = 0; start < n; start += chunk) {
        const std::size_t m = std::min(chunk, n - start);
        std::fill_n(scratch_.begin(), m, 0.0f);
        for (PluckVoice& voice : pool_.voices()) {
            if (voice.sounding()) {
                voice.render_add(scratch_.data(), m);
            }
        }
        for (std::size_t j = 0; j < m; ++j) {
            gain_.current = gain_.current + (gain_.target - gain_.current) * gain_.coefficient;
            left[start + j] += scratch_[j] * gain_.current;
            right[start + j] += scratch_[j] * gain_.current;
        }
    }
}

std::uint64_t PluckInstrument::active_voice_count() const {
    return static_cast<std::uint64_t>(std::count_if(pool_.voices().begin(), pool_.voices().end(),
                                                    [](const PluckVoice& v) { return v.sounding(); }));
}

void PluckInstrument::reset() {
    pool_.clear();
    for (PluckVoice& voice : pool_.voices()) {
        voice.reset();
    }
    gain_.current = gain_.target = controls_.output_gain;
}

}  // namespace synth_core
