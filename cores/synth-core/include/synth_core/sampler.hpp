// The sampler model (kind 6): voices that play one shared stereo recording,
// transposed from a root key, once or looping over a window, under an ADSR.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/envelope.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/model_controls.hpp"
#include "synth_core/pooled_voices.hpp"

namespace synth_core {


// The envelope alone decides whether a voice sounds, so VoicePool treats the voice as free only
// once that envelope is idle. The pool drives it through start() and release() and reads
// sounding(), releasing() and releasable() to choose or steal a voice.
class SamplerVoice {
public:
    SamplerVoice(std::shared_ptr<const SampleFrames> sample, const SamplerControls& controls, float sample_rate);

    bool sounding() const { return !envelope_.idle(); }
    bool releasing() const { return envelope_.stage == EnvelopeStage::Release; }
    bool releasable() const { return envelope_.held(); }
    void start(std::uint8_t key, float cents, float velocity);
    void release() { envelope_.release(); }
    // Only raises a flag, and leaves the envelope alone, so sounding() stays true right after the
    // call. Assigning sounding() rather than true means that a kill on an idle voice leaves no
    // kill pending for its next note.
    void kill() { killing_ = sounding(); }
    void apply_controls(const SamplerControls& controls);
    void reset();
    void render_add(float* left, float* right, std::size_t n);

    double step() const { return step_; }
    double position() const { return position_; }
    bool ended() const { return ended_; }

private:
    void compute_step();
    void make_idle();

    double base_step_;
    double position_ = 0.0;
    double step_ = 1.0;
    // Shared ownership keeps the recording alive for as long as a voice can read it, and const
    // stops a voice from changing what the others play.
    std::shared_ptr<const SampleFrames> sample_;
    AdsrEnvelope envelope_;
    float pitch_;
    float velocity_squared_ = 0.0f;
    float kill_gain_ = 1.0f;
    float kill_factor_;
    SamplerControls controls_;
    bool ended_ = false;
    bool killing_ = false;
};

class SamplerInstrument final : public SynthInstrument {
public:
    SamplerInstrument(std::size_t voices, std::shared_ptr<const SampleFrames> sample, const SamplerControls& controls,
                      float sample_rate);
    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    bool is_idle() const override { return active_voice_count() == 0; }
    std::uint64_t active_voice_count() const override { return voices_.sounding_count(); }
    // Stays true through the release stage, because the pool tests sounding() and not whether the
    // key is still down.
    bool key_is_active(std::uint8_t key) const override { return voices_.pool().key_is_active(key); }
    void reset() override { voices_.reset(controls_.output_gain); }
    const VoicePool<SamplerVoice>& pool() const { return voices_.pool(); }
    const SamplerControls& controls() const { return controls_; }

private:
    std::shared_ptr<const SampleFrames> sample_;
    // Declared before voices_, so it is initialised first whatever the order of a constructor's
    // initialiser list.
    SamplerControls controls_;
    PooledVoices<SamplerVoice> voices_;
    // A recording with an empty channel cannot be read: no voice starts.
    bool playable_;
};

}  // namespace synth_core
