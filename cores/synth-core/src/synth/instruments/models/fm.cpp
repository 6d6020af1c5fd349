/*
 * Renders four-operator FM voices and exposes them as a pooled instrument. Controls are sanitized
 * at the instrument, then each voice turns them into envelopes, a routing between operators, phase
 * increments and gains. Rendering goes in chunks: the envelopes, phases and kill fade are stepped
 * first, then the operators run from 3 down to 0 so that modulators are ready before what they
 * modulate, and the carriers are summed equally into both channels. Envelopes, phases and feedback
 * history persist between chunks, and a voice counts as active only while a carrier's envelope
 * runs.
 */
#include <algorithm>
#include <cmath>

#include "synth/instruments/models/fm_operator.hpp"
#include "synth/instruments/models/fm_steps.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/fm_instrument.hpp"

namespace synth_core {

namespace {

// Bit j of masks[k] means operator j modulates operator k. The normalisation is one over the
// number of carriers, so adding carriers does not raise the peak.
struct Routing {
    std::array<std::uint8_t, 4> masks;
    std::array<bool, 4> carriers;
    float normalisation;
};

// Masks may name only higher-numbered operators, because render_chunk computes 3 first and 0 last.
// For example 0b0110 for operator 0 in Branch routes operators 1 and 2 into it. FourCarriers, and
// any value outside the enum's names, takes the final return.
Routing routing_of(FmAlgorithm algorithm) {
    switch (algorithm) {
        case FmAlgorithm::Stack: return {{0b0010, 0b0100, 0b1000, 0}, {true, false, false, false}, 1.0f};
        case FmAlgorithm::Branch: return {{0b0110, 0, 0b1000, 0}, {true, false, false, false}, 1.0f};
        case FmAlgorithm::TwoStacks: return {{0b0010, 0, 0b1000, 0}, {true, false, true, false}, 1.0f / 2.0f};
        case FmAlgorithm::ThreeModulators: return {{0b1110, 0, 0, 0}, {true, false, false, false}, 1.0f};
        case FmAlgorithm::PairAndTwoCarriers: return {{0, 0, 0b1000, 0}, {true, true, true, false}, 1.0f / 3.0f};
        case FmAlgorithm::FourCarriers: break;
    }
    return {{0, 0, 0, 0}, {true, true, true, true}, 1.0f / 4.0f};
}

AdsrSettings operator_envelope(const FmOperatorControls& op) {
    return {op.attack_ms, op.decay_ms, op.sustain, op.release_ms};
}

}  // namespace

// Values 0 to 5 are cast directly, so a new algorithm needs this limit raised as well as a case in
// routing_of.
std::optional<FmAlgorithm> fm_algorithm_from(std::uint8_t value) {
    if (value > 5) {
        return std::nullopt;
    }
    return static_cast<FmAlgorithm>(value);
}

// Brings every numeric control into range, replacing non-finite values with defaults. The
// algorithm is not touched; routing_of copes with unknown values.
void FmControls::sanitize() {
    for (FmOperatorControls& op : operators) {
        op.attack_ms = finite_clamped(op.attack_ms, 5.0f, 0.5f, 20000.0f);
        op.decay_ms = finite_clamped(op.decay_ms, 150.0f, 1.0f, 20000.0f);
        op.sustain = finite_clamped(op.sustain, 0.7f, 0.0f, 1.0f);
        op.release_ms = finite_clamped(op.release_ms, 250.0f, 2.0f, 30000.0f);
        op.ratio = finite_clamped(op.ratio, 1.0f, 0.25f, 16.0f);
        op.detune_cents = finite_clamped(op.detune_cents, 0.0f, -100.0f, 100.0f);
        op.level = finite_clamped(op.level, 1.0f, 0.0f, 1.0f);
        op.velocity_sensitivity = finite_clamped(op.velocity_sensitivity, 0.0f, 0.0f, 1.0f);
    }
    feedback = finite_clamped(feedback, 0.0f, 0.0f, 1.0f);
    output_gain = finite_clamped(output_gain, 1.0f, 0.0f, 4.0f);
}

// With TwoStacks, operator 1 modulates carrier 0 and operator 3 modulates carrier 2. The braces
// fill FmOperatorControls by position, so reordering its fields would silently change this sound.
FmControls electric_piano_controls() {
    FmControls c;
    c.operators[0] = {2.5f, 2100.0f, 0.08f, 420.0f, 1.0f, 0.0f, 0.92f, 0.45f};
    c.operators[1] = {1.5f, 95.0f, 0.0f, 90.0f, 14.0f, 0.0f, 0.075f, 0.8f};
    c.operators[2] = {2.5f, 2300.0f, 0.06f, 420.0f, 1.0f, 3.5f, 0.72f, 0.45f};
    c.operators[3] = {2.0f, 360.0f, 0.0f, 200.0f, 1.0f, 0.0f, 0.28f, 0.72f};
    c.feedback = 0.0f;
    c.output_gain = 0.92f;
    c.algorithm = FmAlgorithm::TwoStacks;
    return c;
}

// The kill fade reaches 0.001 in about 3 ms, as its exponent is ln 1000 spread over that many
// samples. The envelopes are created before apply_controls, which only updates their coefficients
// and then sets up routing and gains.
FmVoice::FmVoice(const FmControls& controls, float sample_rate)
    : sample_rate_(sample_rate),
      kill_factor_(std::exp(-6.9077554f / (0.003f * std::max(sample_rate, 8000.0f)))),
      controls_(controls) {
    const float rate = std::max(sample_rate, 8000.0f);
    for (std::size_t k = 0; k < 4; ++k) {
        AdsrSettings settings = operator_envelope(controls.operators[k]);
        envelope_[k] = AdsrEnvelope::create(settings, rate);
    }
    apply_controls(controls);
}

// Only carriers count: a modulator still running after the carriers have ended makes no sound by
// itself.
bool FmVoice::active() const {
    for (std::size_t k = 0; k < 4; ++k) {
        if (carrier_[k] && !envelope_[k].idle()) {
            return true;
        }
    }
    return false;
}

// True while some carrier is still held; a voice whose carriers are all in release, or idle, gives
// false even if a modulator is held.
bool FmVoice::releasable() const {
    if (!active()) {
        return false;
    }
    for (std::size_t k = 0; k < 4; ++k) {
        if (carrier_[k] && envelope_[k].held()) {
            return true;
        }
    }
    return false;
}

void FmVoice::make_idle() {
    for (AdsrEnvelope& e : envelope_) {
        e.stage = EnvelopeStage::Idle;
        e.level = 0.0f;
    }
    feedback_history_ = {};
    killing_ = false;
    kill_gain_ = 1.0f;
}

// Pitch and velocity are kept, so a sounding note continues with the new controls.
void FmVoice::apply_controls(const FmControls& controls) {
    const bool was_active = active();
    controls_ = controls;
    for (std::size_t k = 0; k < 4; ++k) {
        AdsrSettings settings = operator_envelope(controls.operators[k]);
        envelope_[k].update_coefficients(settings);
    }
    const Routing routing = routing_of(controls.algorithm);
    modulation_mask_ = routing.masks;
    carrier_ = routing.carriers;
    output_normalisation_ = routing.normalisation;
    feedback_gain_ = controls.feedback * 3.1415927f;
    // The new routing can change which operators are carriers. If only operator 3 still sounds and
    // the algorithm goes from FourCarriers to Stack, nothing audible is left, so the whole voice
    // is cleared rather than leaving modulators running.
    if (!was_active || !active()) {
        make_idle();
    }
    compute_increments_and_gains();
}

// Depends on pitch_, velocity_ and controls_, and must be called after any of them changes.
void FmVoice::compute_increments_and_gains() {
    const float p = std::clamp(std::isfinite(pitch_) ? pitch_ : 69.0f, -150.0f, 150.0f);
    const float f0 = 440.0f * std::exp2((p - 69.0f) / 12.0f);
    const float limit = 0.45f * sample_rate_;
    for (std::size_t k = 0; k < 4; ++k) {
        const FmOperatorControls& op = controls_.operators[k];
        // Bounds the detune to eight octaves either way, since 2^(9600/1200) is 256, which keeps
        // exp2 from overflowing.
        const float d = std::max(std::isfinite(op.detune_cents) ? op.detune_cents : 0.0f, -9600.0f);
        const float factor = d > 9600.0f ? 256.0f : std::exp2(d / 1200.0f);
        float f = f0 * op.ratio * factor;
        // A frequency that is too high is held at 0.45 of the sample rate, not muted, so the
        // increment stays below half a turn per sample.
        f = std::isnan(f) ? limit : std::min(f, limit);
        increment_[k] = static_cast<double>(f) / static_cast<double>(sample_rate_);
        const float s = op.velocity_sensitivity;
        // Sensitivity blends between a fixed level and one proportional to velocity: level 0.8,
        // sensitivity 0.5 and velocity 0.5 give 0.8 * 0.75 = 0.6. On a modulator this changes
        // brightness rather than loudness.
        operator_gain_[k] = op.level * (velocity_ * s + (1.0f - s));
    }
}

void FmVoice::start_note(std::uint8_t key, float cents, float velocity) {
    // A silent or fading voice starts from zero level with an empty feedback history and full kill
    // gain. A voice still sounding skips this, so its state is not cut off abruptly.
    if (killing_ || !active()) {
        for (AdsrEnvelope& e : envelope_) {
            e.level = 0.0f;
        }
        feedback_history_ = {};
        killing_ = false;
        kill_gain_ = 1.0f;
    }
    pitch_ = static_cast<float>(key) + (std::isfinite(cents) ? cents : 0.0f) / 100.0f;
    velocity_ = std::clamp(std::isfinite(velocity) ? velocity : 0.0f, 0.0f, 1.0f);
    velocity_squared_ = velocity_ * velocity_;
    compute_increments_and_gains();
    for (AdsrEnvelope& e : envelope_) {
        e.start();
    }
}

void FmVoice::release() {
    for (AdsrEnvelope& e : envelope_) {
        e.release();
    }
}

// Unlike make_idle, this also rewinds the phases and forgets pitch and velocity, so later notes do
// not depend on earlier ones.
void FmVoice::reset() {
    make_idle();
    phase_ = {};
    pitch_ = 60.0f;
    velocity_ = 0.0f;
    velocity_squared_ = 0.0f;
    compute_increments_and_gains();
}

// Splits the request so that no chunk exceeds the fixed stack buffers of render_chunk. Once the
// voice ends, the rest of the output is left as it was, which is right because voices add into it.
void FmVoice::render_add(float* left, float* right, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, voice_chunk);
        if (!render_chunk(left + done, right + done, m)) {
            return;
        }
        done += m;
    }
}

// The per-sample rule, computed stage by stage over a chunk: first the
// envelopes, the kill fade and the phases in sample order (the first two
// decide where the voice ends), then each operator from 3 down to 0 over all
// samples (only operator 3's feedback, when on, needs sample order), then
// the sum. Every sample's arithmetic is the per-sample rule's, in its order.
bool FmVoice::render_chunk(float* left, float* right, std::size_t n) {
    // Left uninitialised on purpose to save time; only the first `count` entries are read below. n
    // must not exceed voice_chunk.
    std::array<std::array<float, voice_chunk>, 4> level;
    std::array<std::array<double, voice_chunk>, 4> base;
    std::array<std::array<float, voice_chunk>, 4> y;
    std::array<float, voice_chunk> kill;
    const fm_kernels::KernelWidth width = fm_kernels::processor_width();
    fm_kernels::VoiceSteps steps;
    steps.envelopes = &envelope_;
    steps.phases = &phase_;
    steps.kill_gain = &kill_gain_;
    steps.carriers = carrier_;
    steps.increments = increment_;
    steps.kill_factor = kill_factor_;
    steps.killing = killing_;
    for (std::size_t k = 0; k < 4; ++k) {
        steps.levels[k] = level[k].data();
        steps.bases[k] = base[k].data();
    }
    steps.kill = kill.data();
    steps.frames = n;
    // Both wide forms use the AVX2 stepper, since processor_width reports them only when AVX2 is
    // available. The count can be below n when the voice ends inside the chunk.
    const fm_kernels::StepsDone done = width == fm_kernels::KernelWidth::Scalar ? fm_kernels::step_voice(steps)
                                                                               : fm_kernels::step_voice_avx2(steps);
    const std::size_t count = done.count;
    const bool ended = done.ended;
    if (ended) {
        make_idle();
    }
    for (int k = 3; k >= 0; --k) {
        const auto ku = static_cast<std::size_t>(k);
        const float gain = operator_gain_[ku];
        const std::uint8_t mask = modulation_mask_[ku];
        float* out = y[ku].data();
        const float* e = level[ku].data();
        // Feedback takes the mean of the operator's last two outputs, in radians: with feedback
        // 0.5 and outputs 0.6 and 0.2, the shift is 0.5 * pi * 0.4, about 0.63. Each sample needs
        // the one before it, so this cannot use the wide kernels.
        if (k == 3 && feedback_gain_ != 0.0f) {
            float h0 = feedback_history_[0];
            float h1 = feedback_history_[1];
            for (std::size_t i = 0; i < count; ++i) {
                float v = 0.0f;
                if (e[i] != 0.0f) {
                    const float fb = feedback_gain_ * 0.5f * (h0 + h1);
                    v = static_cast<float>(fm_kernels::operator_sine(base[3][i] + static_cast<double>(fb))) * e[i] *
                        gain;
                }
                out[i] = v;
                h1 = h0;
                h0 = v;
            }
            continue;
        }
        // The buffer must still be filled, because a lower operator or the final sum may read it.
        if (!done.sounding[ku]) {
            std::fill(out, out + count, 0.0f);  // each sample's rule for a silent operator
            continue;
        }
        fm_kernels::OperatorChunk chunk;
        // Starts at 1 because no mask names operator 0, which also keeps the list within its three
        // slots. Mask 0b1110 collects y[1], y[2] and y[3] in that order.
        for (std::size_t j = 1; j < 4; ++j) {
            if ((mask >> j & 1u) != 0) {
                chunk.modulators[chunk.modulator_count++] = y[j].data();
            }
        }
        chunk.base = base[ku].data();
        chunk.level = e;
        chunk.gain = gain;
        chunk.out = out;
        chunk.count = count;
        fm_kernels::render_operator(chunk, width);
    }
    // Stores operator 3's outputs newest first for the next chunk. A single-sample chunk has to
    // shift the older value along, and an empty one leaves the history alone.
    if (count >= 2) {
        feedback_history_ = {y[3][count - 1], y[3][count - 2]};
    } else if (count == 1) {
        feedback_history_ = {y[3][0], feedback_history_[0]};
    }
    if (ended) {
        feedback_history_ = {};
    }
    // Velocity acts squared on the output, on top of each operator's own sensitivity: velocity 0.5
    // with two carriers gives 0.25 * 0.5 = 0.125.
    const float scale = output_normalisation_ * velocity_squared_;
    for (std::size_t i = 0; i < count; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < 4; ++k) {
            if (carrier_[k]) {
                sum += y[k][i];
            }
        }
        const float s = scale * sum * kill[i];
        left[i] += s;
        right[i] += s;
    }
    return !ended;
}

namespace {

FmControls sanitized_fm(FmControls controls) {
    controls.sanitize();
    return controls;
}

}  // namespace

// Voices are built from the sanitized controls_, so it must be declared before voices_ in the
// class.
FmInstrument::FmInstrument(std::size_t voices, const FmControls& controls, float sample_rate)
    : controls_(sanitized_fm(controls)),
      voices_(PooledVoices<FmVoice>::build(
                  voices, [&](std::size_t) { return FmVoice(controls_, sanitize_model_rate(sample_rate)); }),
              controls_.output_gain, model_smoother_coefficient(sanitize_model_rate(sample_rate))) {}

void FmInstrument::note_on(std::uint8_t key, float cents, float velocity) { voices_.note_on(key, cents, velocity); }
void FmInstrument::note_off(std::uint8_t key) { voices_.note_off(key); }
void FmInstrument::all_notes_off() { voices_.all_notes_off(); }
void FmInstrument::all_sound_off() {
    voices_.all_sound_off([](FmVoice& voice) { voice.kill(); });
}

void FmInstrument::handle_event(const InstrumentEvent& event) {
    voices_.apply_controls_event(event, controls_, [](const FmControls& c) { return sanitized_fm(c); });
}

void FmInstrument::render(std::span<float> left, std::span<float> right) { voices_.render(left, right); }

bool FmInstrument::is_idle() const { return active_voice_count() == 0; }

std::uint64_t FmInstrument::active_voice_count() const { return voices_.sounding_count(); }

// Keys above 127 are looked up as 127.
bool FmInstrument::key_is_active(std::uint8_t key) const {
    return voices_.pool().key_is_active(std::min<std::uint8_t>(key, 127));
}

void FmInstrument::reset() { voices_.reset(controls_.output_gain); }

}  // namespace synth_core
