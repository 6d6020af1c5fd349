// The additive model (kind 2): up to 32 sine partials of a stretched
// harmonic series per voice, with a spectral tilt, an even/odd balance and
// a per-partial decay that grows with the partial number, under one ADSR.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/envelope.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/model_controls.hpp"
#include "synth_core/pooled_voices.hpp"

namespace synth_core {


// The envelope alone decides whether a voice counts as sounding, releasing or releasable; a kill
// is a separate flag laid over it.
class AdditiveVoice {
public:
    static constexpr std::size_t max_partials = 32;
    AdditiveVoice(const AdditiveControls& controls, float sample_rate);

    bool sounding() const { return !envelope_.idle(); }
    bool releasing() const { return envelope_.stage == EnvelopeStage::Release; }
    bool releasable() const { return envelope_.held(); }
    void start(std::uint8_t key, float cents, float velocity);
    void release() { envelope_.release(); }
    // Only marks the voice, and only while it sounds, so killing an idle voice leaves no kill
    // pending. The voice still counts as sounding until its envelope goes idle.
    void kill() { killing_ = sounding(); }
    void apply_controls(const AdditiveControls& controls);
    void reset();
    void render_add(float* left, float* right, std::size_t n);

    std::size_t active_partials() const { return active_partials_; }
    // Refers to all 32 slots of the voice's own storage, so read it together with
    // active_partials(); the reference must not outlive the voice.
    const std::array<float, max_partials>& partial_amplitude() const { return amplitude_; }
    const std::array<float, max_partials>& partial_increment() const { return increment_; }

private:
    void retune_partials();
    void make_idle();

    AdsrEnvelope envelope_;
    AdditiveControls controls_;
    // These arrays run in parallel, one slot per partial, and sit inside the voice, so they need
    // no heap memory.
    std::array<float, max_partials> phase_{};
    std::array<float, max_partials> increment_{};
    std::array<float, max_partials> amplitude_{};
    std::array<float, max_partials> level_{};
    std::array<float, max_partials> decay_{};
    std::size_t active_partials_ = 1;
    float sample_rate_;
    float pitch_ = 60.0f;
    float velocity_squared_ = 0.0f;
    float kill_gain_ = 1.0f;
    // Like the sample rate, this has no default value here, so the constructor has to set it.
    float kill_factor_;
    bool killing_ = false;
};

class AdditiveInstrument final : public SynthInstrument {
public:
    AdditiveInstrument(std::size_t voices, const AdditiveControls& controls, float sample_rate);
    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    // Derived from the voice count, so the two answers cannot disagree.
    bool is_idle() const override { return active_voice_count() == 0; }
    std::uint64_t active_voice_count() const override { return voices_.sounding_count(); }
    bool key_is_active(std::uint8_t key) const override { return voices_.pool().key_is_active(key); }
    // Hands the pool the output gain from the controls held now, which this call leaves unchanged.
    void reset() override { voices_.reset(controls_.output_gain); }
    const VoicePool<AdditiveVoice>& pool() const { return voices_.pool(); }

private:
    // Declared before the voices and therefore initialised first; keep this order if the pool's
    // construction is to read from it.
    AdditiveControls controls_;
    PooledVoices<AdditiveVoice> voices_;
};

}  // namespace synth_core
