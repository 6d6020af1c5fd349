// The guitar model: strings with a smoothstep pick attack, the guitar body,
// per-voice noise seeds and a panned mono output.
#include <algorithm>
#include <cmath>

#include "synth/value_helpers.hpp"
#include "synth_core/string_models.hpp"

namespace synth_core {

namespace {

float guitar_rate(float rate) { return std::isfinite(rate) ? std::clamp(rate, 8000.0f, 384000.0f) : 48000.0f; }

// Rise of the attack ramp per sample: 0.6 ms at 48000 Hz is 28.8 samples, so about 0.035. The
// floor of one sample limits the step to 1.
float attack_step_for(float attack_ms, float rate) { return 1.0f / std::max(attack_ms * rate * 0.001f, 1.0f); }

GuitarControls sanitized_guitar(GuitarControls c) {
    c.sanitize();
    return c;
}

}  // namespace

// Later arithmetic leans on these ranges: pan within -1..1 keeps the square roots in the pan law
// real, and body_size of at least 0.7 keeps the divisions in set_size away from zero. The seed is
// left as it is.
void GuitarControls::sanitize() {
    decay_s = finite_clamped(decay_s, 4.2f, 0.05f, 20.0f);
    damping = finite_clamped(damping, 0.3f, 0.0f, 1.0f);
    brightness = finite_clamped(brightness, 0.72f, 0.0f, 1.0f);
    position = finite_clamped(position, 0.18f, 0.02f, 0.48f);
    attack_ms = finite_clamped(attack_ms, 0.6f, 0.1f, 8.0f);
    release_ms = finite_clamped(release_ms, 110.0f, 20.0f, 500.0f);
    body_mix = finite_clamped(body_mix, 0.65f, 0.0f, 1.0f);
    body_size = finite_clamped(body_size, 1.0f, 0.7f, 1.4f);
    pan = finite_clamped(pan, 0.0f, -1.0f, 1.0f);
    output_gain = finite_clamped(output_gain, 0.75f, 0.0f, 4.0f);
}

// Turns the release time into seconds for the string decay. The floor is 0.05 s, so the shortest
// release setting, 20 ms, acts as 50 ms.
float guitar_release_decay(float release_ms) { return finite_clamped(release_ms * 0.001f, 2.5f, 0.05f, 20.0f); }

// Adding 1 keeps voice 0 from multiplying to zero. The multiplier is odd, so different indexes
// give different seeds for the same control seed. A zero seed is replaced by a fixed one.
std::uint32_t guitar_voice_seed(std::uint32_t index, std::uint32_t seed) {
    return ((index + 1u) * 0x9E3779B9u) ^ (seed == 0 ? 0x6724B381u : seed);
}

GuitarBody::GuitarBody(float sample_rate, float body_size)
    : sections_{filter_core::SvfSectionF32(sample_rate), filter_core::SvfSectionF32(sample_rate),
                filter_core::SvfSectionF32(sample_rate), filter_core::SvfSectionF32(sample_rate),
                filter_core::SvfSectionF32(sample_rate)} {
    for (std::size_t i = 0; i < 3; ++i) {
        sections_[i].output_mode = 1;
    }
    sections_[3].output_mode = 2;
    sections_[3].set_cutoff_q(48.0f, 0.7f);
    // Tying the cutoff to the rate keeps it below half the rate: at 8000 Hz it is 2560 Hz, and
    // above about 26.6 kHz the 8500 Hz limit takes over.
    sections_[4].set_cutoff_q(std::min(0.32f * sections_[4].sample_rate_hz(), 8500.0f), 0.7f);
    set_size(body_size);
}

// Dividing by the size lowers the three resonances for a larger body: at 1.4 the first moves from
// 110 Hz to about 78.6 Hz.
void GuitarBody::set_size(float body_size) {
    sections_[0].set_cutoff_q(110.0f / body_size, 6.5f);
    sections_[1].set_cutoff_q(205.0f / body_size, 8.5f);
    sections_[2].set_cutoff_q(435.0f / body_size, 7.0f);
}

// Runs the three resonances side by side, then the high-pass and low-pass in series. Each band is
// divided by its own Q, so these divisors must change together with the Q values in set_size. The
// 0.72 share of the direct signal does not depend on mix.
float GuitarBody::process(float x, float mix) {
    const float r1 = sections_[0].tick(x).band;
    const float r2 = sections_[1].tick(x).band;
    const float r3 = sections_[2].tick(x).band;
    const float y = mix * (0.54f * r1 / 6.5f + 0.3f * r2 / 8.5f + 0.18f * r3 / 7.0f) + 0.72f * x;
    return sections_[4].tick(sections_[3].tick(y).high).low;
}

void GuitarBody::clear() {
    for (auto& s : sections_) {
        s.clear();
    }
}

// body_coef_ follows energy with a 20 ms time constant. fade_coef_ takes the gain down to 0.001 in
// 3 ms, which is 144 samples at 48000 Hz.
GuitarVoice::GuitarVoice(const GuitarControls& controls, std::uint32_t index, float sample_rate)
    : string_(guitar_voice_seed(index, controls.seed), sample_rate, 20.0f),
      body_(sample_rate, controls.body_size),
      controls_(controls),
      index_(index),
      sample_rate_(sample_rate),
      body_coef_(1.0f - std::exp(-1.0f / (0.02f * sample_rate))),
      attack_step_(attack_step_for(controls.attack_ms, sample_rate)),
      fade_coef_(std::exp(-6.9077554f / (sample_rate * 0.003f))) {
    string_.set_damping(0.6f * controls_.damping);
    string_.set_decay(controls_.decay_s);
}

void GuitarVoice::reset() {
    string_.reset();
    body_.clear();
    started_ = released_ = sounding_ = fading_ = false;
    body_energy_ = 0.0f;
    fade_gain_ = 1.0f;
    attack_ = 0.0f;
}

// Striking the key that is already sounding adds to the moving string and keeps its attack ramp.
// Another key, or a voice caught in its fade, starts from a cleared string. The decay is set anew
// because an earlier release may have shortened it.
void GuitarVoice::start(std::uint8_t key, float cents, float velocity) {
    if (fading_) {
        reset();
    }
    if (!(sounding_ && started_ && key_ == key)) {
        string_.reset();
        attack_ = 0.0f;
    }
    string_.set_decay(finite_clamped(controls_.decay_s, 2.5f, 0.05f, 20.0f));
    started_ = true;
    key_ = key;
    released_ = false;
    const float v = std::clamp(std::isfinite(velocity) ? velocity : 0.0f, 0.0f, 1.0f);
    // Cents become a fraction of a key, with key 69 at 440 Hz: key 57 and 0 cents give 440 * 2^-1
    // = 220 Hz.
    float p = static_cast<float>(key) + (std::isfinite(cents) ? cents : 0.0f) / 100.0f;
    p = std::clamp(std::isfinite(p) ? p : 69.0f, -150.0f, 150.0f);
    const float b = std::clamp((0.45f * v + 0.65f) * controls_.brightness, 0.0f, 1.0f);
    string_.excite(440.0f * std::exp2((p - 69.0f) / 12.0f), v * v, b, controls_.position);
    sounding_ = string_.energy > 1e-9f;
}

void GuitarVoice::release() {
    string_.set_decay(guitar_release_decay(controls_.release_ms));
    released_ = true;
}

void GuitarVoice::apply_controls(const GuitarControls& controls) {
    // Has to compare before controls_ is overwritten, or a new seed would go unnoticed.
    if (controls.seed != controls_.seed) {
        string_.set_seed(guitar_voice_seed(index_, controls.seed));
    }
    controls_ = controls;
    string_.set_damping(0.6f * controls_.damping);
    // A released note keeps its release decay; setting the normal one here would let it ring on
    // after a control change.
    if (!released_) {
        string_.set_decay(controls_.decay_s);
    }
    attack_step_ = attack_step_for(controls_.attack_ms, sample_rate_);
    body_.set_size(controls_.body_size);
}

// Adds into out and stops as soon as reset clears sounding_, leaving the remaining samples
// untouched.
void GuitarVoice::render_add(float* out, std::size_t n) {
    for (std::size_t i = 0; i < n && sounding_; ++i) {
        // The body still rings after the string has gone quiet, so it is fed zeros until its own
        // energy is low.
        const float s = string_.energy > 1e-9f ? string_.next_sample() : 0.0f;
        const float a = attack_;
        attack_ = std::min(a + attack_step_, 1.0f);
        float o = body_.process(smoothstep(a) * s, controls_.body_mix);
        // Running mean of the squared output. Outside a fade the voice ends only when both this
        // and the string energy are below their floors, so a late body resonance is not cut.
        body_energy_ += (o * o - body_energy_) * body_coef_;
        if (!fading_) {
            if (body_energy_ < 1e-10f && string_.energy <= 1e-9f) {
                reset();
            }
        } else {
            o *= fade_gain_;
            fade_gain_ *= fade_coef_;
            if (fade_gain_ < 0.001f) {
                reset();
            }
        }
        out[i] += o;
    }
}

// The build lambda reads controls_ and sample_rate_, so both must be declared ahead of voices_.
GuitarInstrument::GuitarInstrument(std::size_t voices, const GuitarControls& controls, float sample_rate)
    : sample_rate_(guitar_rate(sample_rate)),
      controls_(sanitized_guitar(controls)),
      voices_(PooledVoices<GuitarVoice>::build(voices,
                                               [&](std::size_t i) {
                                                   return GuitarVoice(controls_, static_cast<std::uint32_t>(i),
                                                                      sample_rate_);
                                               }),
              controls_.output_gain, model_smoother_coefficient(sample_rate_)) {
    left_pan_.coefficient = right_pan_.coefficient = model_smoother_coefficient(sample_rate_);
    snap_pans();
}

// The squares of the two gains add up to 2 at every pan position, which holds the power steady:
// centre gives 1 and 1, hard right gives 0 and about 1.414.
void GuitarInstrument::snap_pans() {
    left_pan_.current = left_pan_.target = std::sqrt(1.0f - controls_.pan);
    right_pan_.current = right_pan_.target = std::sqrt(1.0f + controls_.pan);
}

void GuitarInstrument::note_on(std::uint8_t key, float cents, float velocity) { voices_.note_on(key, cents, velocity); }
void GuitarInstrument::note_off(std::uint8_t key) { voices_.note_off(key); }
void GuitarInstrument::all_notes_off() { voices_.all_notes_off(); }
void GuitarInstrument::all_sound_off() {
    voices_.all_sound_off([](GuitarVoice& voice) { voice.fade(); });
}

void GuitarInstrument::handle_event(const InstrumentEvent& event) {
    const auto* controls = std::get_if<GuitarControls>(&event.payload);
    if (controls == nullptr) {
        return;
    }
    controls_ = sanitized_guitar(*controls);
    // Gain and pan change through their targets, so render glides to them without a click. reset
    // is what jumps.
    voices_.gain().target = controls_.output_gain;
    const float l = std::sqrt(1.0f - controls_.pan);
    const float r = std::sqrt(1.0f + controls_.pan);
    if (std::isfinite(l)) left_pan_.target = l;
    if (std::isfinite(r)) right_pan_.target = r;
    voices_.for_each_voice([this](GuitarVoice& voice) { voice.apply_controls(controls_); });
}

// The mono sum through the gain, then the smoothed pan gains.
void GuitarInstrument::render(std::span<float> left, std::span<float> right) {
    const std::size_t n = std::min(left.size(), right.size());
    if (n == 0) {
        return;
    }
    fx_core::SmoothedParameterF32& gain = voices_.gain();
    // With no voice sounding the smoothers still move on by n samples, so a change made in silence
    // has settled by the same time as it would under a note.
    if (is_idle()) {
        gain.advance(n);
        left_pan_.advance(n);
        right_pan_.advance(n);
        return;
    }
    voices_.render_chunks(n, [&](std::size_t start, std::size_t m, const float* sum, const float*) {
        for (std::size_t j = 0; j < m; ++j) {
            gain.current += (gain.target - gain.current) * gain.coefficient;
            left_pan_.current += (left_pan_.target - left_pan_.current) * left_pan_.coefficient;
            right_pan_.current += (right_pan_.target - right_pan_.current) * right_pan_.coefficient;
            const float y = sum[j] * gain.current;
            left[start + j] += left_pan_.current * y;
            right[start + j] += right_pan_.current * y;
        }
    });
}

void GuitarInstrument::reset() {
    voices_.reset(controls_.output_gain);
    snap_pans();
}

}  // namespace synth_core
