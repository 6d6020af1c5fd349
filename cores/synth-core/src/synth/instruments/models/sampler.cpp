// The sampler model.
#include <algorithm>
#include <cmath>

#include "dsp_core/interpolate/catmull_rom.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/sampler.hpp"
#include "synth_core/string_models.hpp"

namespace synth_core {

namespace {

AdsrSettings envelope_settings(const SamplerControls& c) {
    return AdsrSettings{c.attack_ms, c.decay_ms, c.sustain, c.release_ms};
}

SamplerControls sanitized(SamplerControls c, std::uint64_t frames) {
    c.sanitize(frames);
    return c;
}

// Both channels must hold at least one frame; the instrument accepts notes only when this is true.
bool readable(const SampleFrames* sample) {
    return sample != nullptr && !sample->left.empty() && !sample->right.empty();
}

}  // namespace

// The envelope fields go through AdsrSettings' own sanitize() and are copied back, so the limits
// live in one place. The frame count is needed for the loop bounds alone.
void SamplerControls::sanitize(std::uint64_t frames) {
    AdsrSettings s = envelope_settings(*this);
    s.sanitize();
    attack_ms = s.attack_ms;
    decay_ms = s.decay_ms;
    sustain = s.sustain;
    release_ms = s.release_ms;
    tune_cents = finite_clamped(tune_cents, 0.0f, -100.0f, 100.0f);
    output_gain = finite_clamped(output_gain, 1.0f, 0.0f, 4.0f);
    root_key = std::min<std::uint8_t>(root_key, 127);
    // In 64 bits: a start near 2^32 must not wrap past the end.
    const bool valid = loop_end <= frames && static_cast<std::uint64_t>(loop_start) + 8 < loop_end;
    // A loop must end within the sample and be longer than 8 frames: 100 to 108 is refused, 100 to
    // 109 is kept. A refused loop becomes the whole sample, with its end capped at the largest
    // 32-bit value. For an empty sample that leaves a loop of length 0.
    if (!valid) {
        loop_start = 0;
        loop_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, 4294967295u));
    }
}

SamplerVoice::SamplerVoice(std::shared_ptr<const SampleFrames> sample, const SamplerControls& controls,
                           float sample_rate)
    : base_step_(static_cast<double>(sample ? sample->sample_rate : 48000u) / static_cast<double>(sample_rate)),
      sample_(std::move(sample)),
      pitch_(controls.root_key),
      kill_factor_(std::exp(-6.9077554f / (0.003f * std::max(sample_rate, 8000.0f)))),
      controls_(controls) {
    AdsrSettings settings = envelope_settings(controls_);
    envelope_ = AdsrEnvelope::create(settings, sample_rate);
    compute_step();
}

// Turns pitch and tuning into frames per output sample. Key 72 on root key 60 gives 2^(12 / 12),
// twice the base step; a tuning of 100 cents multiplies it by 2^(1 / 12). The clamps keep both
// exponents in a range where exp2 stays finite. Call it again whenever pitch_ or the controls
// change.
void SamplerVoice::compute_step() {
    const double p = std::clamp(static_cast<double>(pitch_), -150.0, 150.0);
    const double t = std::clamp(std::isfinite(controls_.tune_cents) ? static_cast<double>(controls_.tune_cents) : 0.0,
                                -9600.0, 9600.0);
    step_ = base_step_ * std::exp2((p - controls_.root_key) / 12.0) * std::exp2(t / 1200.0);
}

// Sets the envelope's stage and level directly, so the voice is silent at once with no release.
// Pitch, velocity and step are kept.
void SamplerVoice::make_idle() {
    envelope_.stage = EnvelopeStage::Idle;
    envelope_.level = 0.0f;
    position_ = 0.0;
    ended_ = false;
    killing_ = false;
    kill_gain_ = 1.0f;
}

// A voice caught in its kill fade starts again from level 0 at full gain. Otherwise the envelope
// keeps its level for start() to go on from.
void SamplerVoice::start(std::uint8_t key, float cents, float velocity) {
    if (killing_) {
        envelope_.level = 0.0f;
        killing_ = false;
        kill_gain_ = 1.0f;
    }
    pitch_ = static_cast<float>(key) + (std::isfinite(cents) ? cents : 0.0f) / 100.0f;
    const float v = std::clamp(std::isfinite(velocity) ? velocity : 0.0f, 0.0f, 1.0f);
    velocity_squared_ = v * v;
    // Must follow the assignment of pitch_, which it reads.
    compute_step();
    position_ = 0.0;
    ended_ = false;
    envelope_.start();
}

// The position is left alone, so a sounding note carries on from where it is with the new step and
// envelope coefficients.
void SamplerVoice::apply_controls(const SamplerControls& controls) {
    controls_ = controls;
    AdsrSettings settings = envelope_settings(controls_);
    envelope_.update_coefficients(settings);
    compute_step();
}

void SamplerVoice::reset() {
    make_idle();
    pitch_ = controls_.root_key;
    velocity_squared_ = 0.0f;
    compute_step();
}

// Adds into both channels until the block is full or the envelope goes idle. Each sample is read
// at the current position before the position advances.
void SamplerVoice::render_add(float* left, float* right, std::size_t n) {
    const std::span<const float> l(sample_->left);
    const std::span<const float> r(sample_->right);
    const auto frames = static_cast<double>(sample_->frames());
    const auto loop_start = static_cast<double>(controls_.loop_start);
    const auto loop_end = static_cast<double>(controls_.loop_end);
    for (std::size_t i = 0; i < n && !envelope_.idle(); ++i) {
        float yl = 0.0f;
        float yr = 0.0f;
        // Once a sample without a loop has run out, nothing more is read: the voice adds zeros
        // while its release runs down to idle.
        if (!ended_) {
            yl = dsp_core::catmull_rom_read(l, position_);
            yr = dsp_core::catmull_rom_read(r, position_);
            position_ += step_;
            if (!controls_.loop_enabled) {
                if (position_ >= frames) {
                    ended_ = true;
                    envelope_.release();
                }
            } else if (position_ >= loop_end) {
                // fmod copes with a step longer than the loop: with a loop of 1000 to 1100,
                // position 1250.5 becomes 1050.5. The loop must not have length 0, which
                // sanitize() leaves only for an empty sample, and note_on() refuses those.
                position_ = loop_start + std::fmod(position_ - loop_start, loop_end - loop_start);
            }
        }
        // Stepped after the end-of-sample test, so a release begun there takes effect on this very
        // sample.
        envelope_.step();
        const float a = envelope_.output() * velocity_squared_;
        yl *= a;
        yr *= a;
        if (killing_) {
            yl *= kill_gain_;
            yr *= kill_gain_;
            kill_gain_ *= kill_factor_;
            // make_idle() ends the loop through its condition; this last sample is still added, as
            // yl and yr are already scaled.
            if (kill_gain_ < 0.001f) {
                make_idle();
            }
        }
        left[i] += yl;
        right[i] += yr;
    }
}

// Each member uses the ones before it: the sample's length bounds the loop in controls_, and the
// voices take both. The declaration order must keep that sequence. A null sample counts as 0
// frames.
SamplerInstrument::SamplerInstrument(std::size_t voices, std::shared_ptr<const SampleFrames> sample,
                                     const SamplerControls& controls, float sample_rate)
    : sample_(std::move(sample)),
      controls_(sanitized(controls, sample_ ? sample_->frames() : 0)),
      voices_(PooledVoices<SamplerVoice>::build(
                  voices, [&](std::size_t) { return SamplerVoice(sample_, controls_, sanitize_model_rate(sample_rate)); }),
              controls_.output_gain, model_smoother_coefficient(sanitize_model_rate(sample_rate))),
      playable_(readable(sample_.get())) {}

// Without a readable sample the note is dropped, so no voice starts with nothing to read.
void SamplerInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    if (playable_) {
        voices_.note_on(key, cents, velocity);
    }
}
void SamplerInstrument::note_off(std::uint8_t key) { voices_.note_off(key); }
void SamplerInstrument::all_notes_off() { voices_.all_notes_off(); }
void SamplerInstrument::all_sound_off() {
    voices_.all_sound_off([](SamplerVoice& voice) { voice.kill(); });
}

// The loop points in an event are checked against this sample's length, just as the constructor
// checks its own; with no sample the length is 0.
void SamplerInstrument::handle_event(const InstrumentEvent& event) {
    const std::uint64_t frames = sample_ ? sample_->frames() : 0;
    voices_.apply_controls_event(event, controls_, [frames](const SamplerControls& c) { return sanitized(c, frames); });
}

void SamplerInstrument::render(std::span<float> left, std::span<float> right) { voices_.render(left, right); }

}  // namespace synth_core
