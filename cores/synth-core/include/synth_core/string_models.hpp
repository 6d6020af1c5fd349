// The plucked-string models: the pluck (kind 4, one string per voice, mono),
// the guitar (kind 5, strings with a pick attack, a body and a pan) and the
// guitar string (kind 8, one monophonic fretted string).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "filter_core/svf_section_f32.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/model_controls.hpp"
#include "synth_core/pooled_voices.hpp"
#include "synth_core/voice_pool.hpp"
#include "synth_core/waveguide_string.hpp"

namespace synth_core {


// ((index + 1) x 0x9E3779B9) XOR seed, a seed of 0 counting as 0x6724B381
// (the string maps a result of 0 to its own default).
std::uint32_t guitar_voice_seed(std::uint32_t index, std::uint32_t seed);

// The release decay: release_ms x 0.001 s (2.5 when not finite), 0.05..20.
float guitar_release_decay(float release_ms);

// Three band-pass resonances, a 48 Hz high-pass and a low-pass.
class GuitarBody {
public:
    GuitarBody(float sample_rate, float body_size);
    void set_size(float body_size);
    float process(float x, float mix);
    void clear();

private:
    // One section for each filter named above: 3 band-passes + 1 high-pass + 1 low-pass = 5.
    std::array<filter_core::SvfSectionF32, 5> sections_;
};

// A voice without an envelope: the energy left in its string decides how long it lives, and
// released_ only records that the note was let go. A released string therefore still occupies its
// voice until it has died away, though the pool prefers it over held voices when it has to steal.
class PluckVoice {
public:
    PluckVoice(const PluckControls& controls, float sample_rate);
    // The comparison is strict: an energy of 2e-9 still sounds, while exactly 1e-9 counts as
    // silent and frees the voice.
    bool sounding() const { return string_.energy > 1e-9f; }
    // Can be true for a string that has already gone silent. VoicePool copes because
    // select_voice() tests sounding() first and files such a voice as free, not as releasing.
    bool releasing() const { return released_; }
    // Turns false once released_ is set, so with two voices held on one key a second note_off()
    // passes over the newer, already released one and reaches the older.
    bool releasable() const { return sounding() && !released_; }
    void start(std::uint8_t key, float cents, float velocity);
    void release();
    void fade() { fading_ = sounding(); }
    void apply_controls(const PluckControls& controls);
    void reset();
    void render_add(float* out, std::size_t n);
    const WaveguideString& string() const { return string_; }

private:
    void clear_fade();
    WaveguideString string_;
    PluckControls controls_;
    float fade_gain_ = 1.0f;
    float fade_coef_;
    bool released_ = false;
    bool fading_ = false;
};

class PluckInstrument final : public SynthInstrument {
public:
    PluckInstrument(std::size_t voices, const PluckControls& controls, float sample_rate);
    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    bool is_idle() const override { return active_voice_count() == 0; }
    std::uint64_t active_voice_count() const override { return voices_.sounding_count(); }
    bool key_is_active(std::uint8_t key) const override { return voices_.pool().key_is_active(key); }
    void reset() override { voices_.reset(controls_.output_gain); }
    const VoicePool<PluckVoice>& pool() const { return voices_.pool(); }

private:
    PluckControls controls_;
    PooledVoices<PluckVoice> voices_;
};

// Here sounding is a stored flag, not a reading of the string's energy as in PluckVoice. Whatever
// ends a note must clear sounding_, or the pool never sees the voice as free and can only get it
// back by stealing.
class GuitarVoice {
public:
    GuitarVoice(const GuitarControls& controls, std::uint32_t index, float sample_rate);
    bool sounding() const { return sounding_; }
    bool releasing() const { return released_; }
    bool releasable() const { return sounding_ && !released_; }
    void start(std::uint8_t key, float cents, float velocity);
    void release();
    void fade() { fading_ = sounding_; }
    void apply_controls(const GuitarControls& controls);
    void reset();
    void render_add(float* out, std::size_t n);
    const WaveguideString& string() const { return string_; }
    float attack() const { return attack_; }

private:
    WaveguideString string_;
    GuitarBody body_;
    GuitarControls controls_;
    // The seed formula uses index + 1, so index 0 does not reduce the product to zero. With index
    // 0 and seed 0 it gives 0x9E3779B9 XOR 0x6724B381 = 0xF913CA38. The multiplier is odd, so
    // different indices under one seed give different results.
    std::uint32_t index_;
    float sample_rate_;
    float body_energy_ = 0.0f;
    float body_coef_;
    float attack_ = 0.0f;
    float attack_step_;
    float fade_gain_ = 1.0f;
    float fade_coef_;
    bool started_ = false;
    std::uint8_t key_ = 0;
    bool released_ = false;
    bool sounding_ = false;
    bool fading_ = false;
};

// Voices render into a single mono buffer, and the smoothed left and right pan gains are held once
// here, so pan belongs to the instrument and not to single notes.
class GuitarInstrument final : public SynthInstrument {
public:
    GuitarInstrument(std::size_t voices, const GuitarControls& controls, float sample_rate);
    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    bool is_idle() const override { return active_voice_count() == 0; }
    std::uint64_t active_voice_count() const override { return voices_.sounding_count(); }
    bool key_is_active(std::uint8_t key) const override { return voices_.pool().key_is_active(key); }
    // The pan smoothers live outside voices_, so resetting the pool alone, as PluckInstrument
    // does, would not reach them.
    void reset() override;
    const VoicePool<GuitarVoice>& pool() const { return voices_.pool(); }

private:
    void snap_pans();
    float sample_rate_;
    GuitarControls controls_;
    PooledVoices<GuitarVoice> voices_;
    fx_core::SmoothedParameterF32 left_pan_;
    fx_core::SmoothedParameterF32 right_pan_;
};

// With a single string there is no VoicePool, so this class keeps for itself what the pool keeps
// for other models: the key, whether it is held, and the sustain pedal. sounding_ is the one flag
// behind is_idle(), active_voice_count() and note_on_reuses_voice(), which keeps the three in
// agreement.
class GuitarStringInstrument final : public SynthInstrument {
public:
    GuitarStringInstrument(const GuitarStringControls& controls, float sample_rate);
    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void set_sustain(bool on) override;
    bool sustains_itself() const override { return true; }
    // A note that arrives while the string rings has no other voice to go to, so it takes over
    // this one; on a silent string the answer is false.
    bool note_on_reuses_voice() const override { return sounding_; }
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    bool is_idle() const override { return !sounding_; }
    std::uint64_t active_voice_count() const override { return sounding_ ? 1 : 0; }
    // Stricter than the pooled models, since the key must also be held. After key 64 is let go and
    // the string still rings, this gives false where GuitarInstrument would give true.
    bool key_is_active(std::uint8_t key) const override { return sounding_ && held_ && key == key_; }
    void reset() override;

    // 0 open, 1 open at the capo, 2 fretted, 3 none.
    std::uint8_t articulation() const { return articulation_; }
    std::uint64_t crossfade_pending() const { return xfade_pending_; }
    // The size of the whole buffer, which does not shrink as a crossfade runs; crossfade_pending()
    // is the separate running count.
    std::size_t crossfade_length() const { return xfade_.size(); }
    const WaveguideString& string() const { return string_; }

private:
    void release();
    void apply_articulation();
    void crossfade_tail();
    void end_note();
    float next_string_sample();
    void reseed();

    GuitarStringControls controls_;
    std::vector<float> xfade_;
    std::uint64_t xfade_pos_ = 0;
    std::uint64_t xfade_pending_ = 0;
    std::uint64_t gate_steps_ = 0;
    WaveguideString string_;
    GuitarBody body_;
    float sample_rate_;
    float last_cents_ = 0.0f;
    float attack_ = 0.0f;
    float attack_step_ = 1.0f;
    float body_energy_ = 0.0f;
    float body_coef_;
    float gate_ = 1.0f;
    // Gate and target both start at 1 with a step of 0 and no steps left, so a new instrument
    // begins with the gate open and at rest.
    float gate_target_ = 1.0f;
    float gate_step_ = 0.0f;
    fx_core::SmoothedParameterF32 gain_;
    fx_core::SmoothedParameterF32 left_pan_;
    fx_core::SmoothedParameterF32 right_pan_;
    fx_core::SmoothedParameterF32 body_mix_;
    // Starts at 3, none, because 0 already means an open string.
    std::uint8_t articulation_ = 3;
    std::uint8_t fret_ = 0;
    bool held_ = false;
    // 0 is also a valid key, so this field alone cannot say that no note is playing; read it
    // together with sounding_ and held_, as key_is_active() does.
    std::uint8_t key_ = 0;
    bool sounding_ = false;
    bool released_ = false;
    bool pedal_ = false;
    bool key_released_ = false;
};

}  // namespace synth_core
