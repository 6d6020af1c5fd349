// The guitar string model: one monophonic fretted string with articulation
// by neck position, a 4 ms crossfade of the old tail on a new note, a 3 ms
// output gate for all-sound-off and its own pedal handling.
#include <algorithm>
#include <cmath>

#include "synth/value_helpers.hpp"
#include "synth_core/string_models.hpp"

namespace synth_core {

namespace {

float string_rate(float rate) { return std::isfinite(rate) ? std::clamp(rate, 8000.0f, 384000.0f) : 48000.0f; }
// Length in samples, rounded up: 3 ms at 44100 Hz is 132.3 and becomes 133. The minimum of 1 keeps
// xfade_ from being empty and the gate step from dividing by zero.
std::uint64_t ramp_length(float rate, float ms) {
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(static_cast<double>(rate) * ms / 1000.0)), 1);
}

GuitarStringControls sanitized_string(GuitarStringControls c) {
    c.sanitize();
    return c;
}

struct ArticulationRow {
    float position, decay, damping, attack;
};
// Anchor points along the neck: decay and attack are factors, damping is an offset. Positions must
// rise from row to row, because apply_articulation divides by the distance between neighbours.
constexpr std::array<ArticulationRow, 4> articulation_rows{{
    {1.0f, 0.88f, 0.065f, 1.22f},
    {7.0f, 1.08f, -0.025f, 0.92f},
    {12.0f, 1.02f, 0.01f, 1.04f},
    {24.0f, 0.92f, 0.045f, 1.14f},
}};

}  // namespace

// string_ and body_ are built from controls_, so controls_ must be declared before them. xfade_
// holds 4 ms, 192 samples at 48000 Hz, and does not change its size afterwards.
GuitarStringInstrument::GuitarStringInstrument(const GuitarStringControls& controls, float sample_rate)
    : controls_(sanitized_string(controls)),
      xfade_(ramp_length(string_rate(sample_rate), 4.0f), 0.0f),
      string_(guitar_voice_seed(controls_.string_index, controls_.guitar.seed), string_rate(sample_rate), 20.0f),
      body_(string_rate(sample_rate), controls_.guitar.body_size),
      sample_rate_(string_rate(sample_rate)),
      body_coef_(1.0f - std::exp(-1.0f / (0.02f * sample_rate_))) {
    string_.set_damping(controls_.guitar.damping * 0.6f);
    string_.set_decay(controls_.guitar.decay_s);
    const float k = model_smoother_coefficient(sample_rate_);
    gain_.coefficient = left_pan_.coefficient = right_pan_.coefficient = body_mix_.coefficient = k;
    gain_.current = gain_.target = controls_.guitar.output_gain;
    left_pan_.current = left_pan_.target = std::sqrt(1.0f - controls_.guitar.pan);
    right_pan_.current = right_pan_.target = std::sqrt(1.0f + controls_.guitar.pan);
    body_mix_.current = body_mix_.target = controls_.guitar.body_mix;
}

void GuitarStringInstrument::reseed() {
    string_.set_seed(guitar_voice_seed(controls_.string_index, controls_.guitar.seed));
}

void GuitarStringInstrument::release() {
    string_.set_decay(guitar_release_decay(controls_.guitar.release_ms));
    released_ = true;
}

// Derives damping, decay and attack step from the controls and articulation_. note_on sets 0 for
// the open string, 1 for the open string behind a capo and 2 for a fretted note; 3 marks that no
// note is set up.
void GuitarStringInstrument::apply_articulation() {
    float decay = 1.0f, offset = 0.0f, attack = 1.0f;
    if (articulation_ == 1) {
        decay = 1.04f;
        offset = 0.025f;
        attack = 1.08f;
    } else if (articulation_ == 2) {
        const auto p = static_cast<std::uint8_t>(fret_ + controls_.capo);
        // Picks the row pair around neck position p and blends linearly. For p = 10 the rows are 7
        // and 12, t is 0.6 and decay is 1.08 - 0.06 * 0.6 = 1.044. Positions 7 and 12 land on t =
        // 1 of the lower pair, so there is no step between segments.
        const std::size_t lower = p < 8 ? 0 : p < 13 ? 1 : 2;
        const ArticulationRow& a = articulation_rows[lower];
        const ArticulationRow& b = articulation_rows[lower + 1];
        const float t = std::clamp((static_cast<float>(p) - a.position) / (b.position - a.position), 0.0f, 1.0f);
        decay = a.decay + (b.decay - a.decay) * t;
        offset = a.damping + (b.damping - a.damping) * t;
        attack = a.attack + (b.attack - a.attack) * t;
    }
    const GuitarControls& g = controls_.guitar;
    const float damping = std::clamp(g.damping + offset, 0.0f, 1.0f) * 0.6f;
    string_.set_damping(std::isfinite(damping) ? damping : 0.21f);
    // After a release the release time stays in force, so changing controls does not bring a dying
    // note back to its full decay.
    const float seconds = released_ ? g.release_ms * 0.001f : decay * g.decay_s;
    string_.set_decay(finite_clamped(seconds, 2.5f, 0.05f, 20.0f));
    attack_step_ = 1.0f / std::max(attack * sample_rate_ * g.attack_ms * 0.001f, 1.0f);
}

float GuitarStringInstrument::next_string_sample() {
    const float r = attack_;
    attack_ = std::min(r + attack_step_, 1.0f);
    return string_.energy > 1e-9f ? string_.next_sample() * smoothstep(r) : 0.0f;
}

// Plays the old string ahead into the ring with a fade to zero, then clears the string for the
// next note. Adding to each slot keeps a tail that is still pending when notes follow quickly. It
// has to run before the new pitch, articulation or controls are applied, as it renders with the
// present ones.
void GuitarStringInstrument::crossfade_tail() {
    const std::size_t n = xfade_.size();
    const float a = static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        float& slot = xfade_[(xfade_pos_ + i) % n];
        slot += next_string_sample();
        const float u = n > 1 ? static_cast<float>(i) / a : 0.0f;
        slot *= 1.0f - smoothstep(u);
    }
    xfade_pending_ = n;
    string_.reset();
    attack_ = 0.0f;
}

// The checks come before any state changes, so a rejected note leaves the sounding one alone. A
// velocity of zero or less is a note off, a non-finite one is ignored.
void GuitarStringInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    if (!std::isfinite(velocity)) {
        return;
    }
    if (velocity <= 0.0f) {
        note_off(key);
        return;
    }
    const int open = controls_.open_key;
    const int capo = controls_.capo;
    const int base = open + capo;
    // Playable keys run from the capo to fret 24 of the bare neck. With open key 40 and capo 2 the
    // base is 42 and the highest key 64.
    if (!std::isfinite(cents) || open < 24 || open > 96 || capo > 12 || key < base || key - base > 24 - capo) {
        return;
    }
    float pitch = static_cast<float>(key) + cents / 100.0f;
    pitch = std::clamp(std::isfinite(pitch) ? pitch : 69.0f, -150.0f, 150.0f);
    const float f = 440.0f * std::exp2((pitch - 69.0f) / 12.0f);
    if (!std::isfinite(f) || f < 20.0f || f > sample_rate_ / 8.0f) {
        return;
    }
    // Repeating the held key with the same cents strikes the ringing string again. Any other note
    // on a sounding string first moves the old sound into the crossfade tail.
    if (!sounding_) {
        string_.reset();
        attack_ = 0.0f;
    } else if (!held_ || key_ != key || last_cents_ != cents) {
        crossfade_tail();
    }
    held_ = true;
    key_ = key;
    last_cents_ = cents;
    articulation_ = key == base ? (capo == 0 ? 0 : 1) : 2;
    fret_ = static_cast<std::uint8_t>(key - base);
    released_ = key_released_ = false;
    apply_articulation();
    const float v = std::min(velocity, 1.0f);
    const float b = std::clamp((0.45f * v + 0.65f) * controls_.guitar.brightness, 0.0f, 1.0f);
    string_.excite(f, v * v, b, controls_.guitar.position);
    // A note that arrives after all_sound_off reopens the gate from where it stands: from 0.4 at
    // 48000 Hz it climbs 0.6 / 144 per sample, so there is no jump.
    if (gate_target_ == 0.0f) {
        gate_target_ = 1.0f;
        gate_steps_ = ramp_length(sample_rate_, 3.0f);
        gate_step_ = (1.0f - gate_) / static_cast<float>(gate_steps_);
    }
    sounding_ = body_energy_ >= 1e-10f || xfade_pending_ > 0 || string_.energy > 1e-9f;
}

void GuitarStringInstrument::note_off(std::uint8_t key) {
    if (held_ && key == key_) {
        // The key release is remembered even when the pedal is down, so set_sustain(false) can
        // carry it out later.
        key_released_ = true;
        if (!pedal_ && !released_) {
            release();
        }
    }
}

void GuitarStringInstrument::set_sustain(bool on) {
    pedal_ = on;
    if (!on && key_released_ && !released_) {
        release();
    }
}

// Drops the pedal as well, so the release happens now. released_ keeps it from being applied
// twice.
void GuitarStringInstrument::all_notes_off() {
    pedal_ = false;
    key_released_ = true;
    if (!released_) {
        release();
    }
}

void GuitarStringInstrument::all_sound_off() {
    pedal_ = false;
    key_released_ = true;
    // Only starts the closing ramp; render ends the note when the gate reaches 0. A second call
    // during the ramp does not restart it, and a silent string needs no ramp.
    if (sounding_ && gate_target_ != 0.0f) {
        gate_target_ = 0.0f;
        gate_steps_ = ramp_length(sample_rate_, 3.0f);
        gate_step_ = (0.0f - gate_) / static_cast<float>(gate_steps_);
    }
}

void GuitarStringInstrument::handle_event(const InstrumentEvent& event) {
    const auto* payload = std::get_if<GuitarStringControls>(&event.payload);
    if (payload == nullptr) {
        return;
    }
    const GuitarStringControls next = sanitized_string(*payload);
    const bool neck_changed = next.open_key != controls_.open_key || next.capo != controls_.capo ||
                              next.string_index != controls_.string_index;
    // Open key, capo and string index decide what a key means, so the current note cannot go on
    // under new values. Its sound is moved to the tail with the old controls, and state 3 then
    // skips apply_articulation until the next note.
    if (neck_changed) {
        if (sounding_) {
            crossfade_tail();
        }
        held_ = released_ = key_released_ = false;
        articulation_ = 3;
    }
    // Compared while controls_ still holds the old values; the reseeding itself waits until they
    // are replaced, because reseed reads controls_.
    const bool reseeding = next.guitar.seed != controls_.guitar.seed || next.string_index != controls_.string_index;
    controls_ = next;
    if (reseeding) {
        reseed();
    }
    if (articulation_ != 3) {
        apply_articulation();
    }
    const GuitarControls& g = controls_.guitar;
    body_.set_size(g.body_size);
    body_mix_.target = g.body_mix;
    gain_.target = g.output_gain;
    const float l = std::sqrt(1.0f - g.pan);
    const float r = std::sqrt(1.0f + g.pan);
    if (std::isfinite(l)) left_pan_.target = l;
    if (std::isfinite(r)) right_pan_.target = r;
}

// Clears everything that sounds and leaves the gate open, so the next note is not muted by an
// earlier all_sound_off. The pedal and released_ are kept; reset clears those.
void GuitarStringInstrument::end_note() {
    string_.reset();
    body_.clear();
    std::fill(xfade_.begin(), xfade_.end(), 0.0f);
    xfade_pos_ = xfade_pending_ = gate_steps_ = 0;
    articulation_ = 3;
    held_ = sounding_ = key_released_ = false;
    attack_ = body_energy_ = 0.0f;
    gate_ = gate_target_ = 1.0f;
    gate_step_ = 0.0f;
}

void GuitarStringInstrument::render(std::span<float> left, std::span<float> right) {
    const std::size_t n = std::min(left.size(), right.size());
    std::size_t i = 0;
    for (; i < n && sounding_; ++i) {
        float s = next_string_sample();
        if (xfade_pending_ > 0) {
            s += xfade_[xfade_pos_];
            // A slot is zeroed once played, because crossfade_tail adds to what it finds there.
            xfade_[xfade_pos_] = 0.0f;
            xfade_pos_ = (xfade_pos_ + 1) % xfade_.size();
            --xfade_pending_;
        }
        body_mix_.current += (body_mix_.target - body_mix_.current) * body_mix_.coefficient;
        const float o = body_.process(s, body_mix_.current);
        body_energy_ += (o * o - body_energy_) * body_coef_;
        gain_.current += (gain_.target - gain_.current) * gain_.coefficient;
        left_pan_.current += (left_pan_.target - left_pan_.current) * left_pan_.coefficient;
        right_pan_.current += (right_pan_.target - right_pan_.current) * right_pan_.coefficient;
        const float y = o * gate_ * gain_.current;
        left[i] += left_pan_.current * y;
        right[i] += right_pan_.current * y;
        // The last step assigns the target itself. Adding up steps could miss 0 by a rounding
        // error, and the exact test on gate_ below would then not end the note.
        if (gate_steps_ > 0) {
            --gate_steps_;
            if (gate_steps_ == 0) {
                gate_ = gate_target_;
            } else {
                gate_ += gate_step_;
            }
        }
        // A note ends when the gate has closed, or when string, body and crossfade tail have all
        // run out.
        if (gate_ == 0.0f || (body_energy_ < 1e-10f && string_.energy <= 1e-9f && xfade_pending_ == 0)) {
            end_note();
        }
    }
    // Once the note has ended within the block, or was silent from the start, the smoothers still
    // cover the remaining samples and keep time with the output.
    if (i < n) {
        const std::uint64_t rest = n - i;
        gain_.advance(rest);
        left_pan_.advance(rest);
        right_pan_.advance(rest);
        body_mix_.advance(rest);
    }
}

// Goes beyond end_note: it lifts the pedal, sets the seed again and snaps the smoothers to their
// controls, so nothing glides into the next note.
void GuitarStringInstrument::reset() {
    end_note();
    released_ = pedal_ = false;
    reseed();
    const GuitarControls& g = controls_.guitar;
    gain_.current = gain_.target = g.output_gain;
    left_pan_.current = left_pan_.target = std::sqrt(1.0f - g.pan);
    right_pan_.current = right_pan_.target = std::sqrt(1.0f + g.pan);
    body_mix_.current = body_mix_.target = g.body_mix;
}

}  // namespace synth_core
