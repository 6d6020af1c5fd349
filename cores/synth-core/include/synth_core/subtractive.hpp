// The band-limited oscillator (four shapes, polyBLEP corrected, a leaky
// integrator for the triangle) and the subtractive model built on it: two
// oscillators and noise through a resonant low-pass whose cutoff follows
// an envelope, the key and the velocity, shaped by an amplitude envelope.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "filter_core/svf_section_f32.hpp"
#include "synth_core/envelope.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/pooled_voices.hpp"
#include "synth_core/voice_pool.hpp"
#include "synth_core/voice_workers.hpp"

namespace synth_core {

struct BlepOscillator {
    float sample_rate = 48000.0f;
    float phase = 0.0f;      // cycles, [0, 1)
    float increment = 0.0f;  // cycles per sample
    float pulse_width = 0.5f;
    float triangle_state = -1.0f;
    float leak = 1.0f;
    Waveform waveform = Waveform::Sine;

    // f already limited to at most 0.45 x rate.
    void set_frequency(float hz);
    // A switch to Triangle starts the integrator on the triangle's curve.
    void set_waveform(Waveform shape);
    float next_sample();
};

struct SubtractiveVoice {
    SubtractiveVoice(std::size_t index, const SubtractiveControls& controls, float sample_rate);

    AdsrEnvelope filter_envelope;
    AdsrEnvelope amp_envelope;
    filter_core::SvfSectionF32 filter;
    std::uint32_t noise_seed = 1;
    std::uint32_t noise_state = 1;
    float pitch = 60.0f;
    float velocity = 0.0f;
    float velocity_squared = 0.0f;
    float kill_gain = 1.0f;
    float kill_factor = 0.0f;
    std::array<BlepOscillator, 2> oscillators{};
    SubtractiveControls controls{};
    float lfo_phase = 0.0f;
    float lfo_increment = 0.0f;
    float sample_rate = 48000.0f;
    bool killing = false;

    void apply_controls(const SubtractiveControls& sanitized);
    void start(std::uint8_t key, float cents, float velocity);
    void release();
    void render_add(float* left, float* right, std::size_t n);
    void make_idle();
    void reset();
    bool active() const { return !amp_envelope.idle(); }
    bool sounding() const { return active(); }
    bool releasable() const { return amp_envelope.held(); }
    bool releasing() const { return active() && !releasable(); }
};

class SubtractiveInstrument final : public SynthInstrument {
public:
    SubtractiveInstrument(std::size_t voices, const SubtractiveControls& controls, float sample_rate);

    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    bool is_idle() const override;
    std::uint64_t active_voice_count() const override;
    bool key_is_active(std::uint8_t key) const override;
    void reset() override;
    void share_voice_work(VoiceWorkers* workers) override { voices_.share_voice_work(workers); }
    std::unique_ptr<SynthInstrument> checkpoint_copy() const override {
        return std::make_unique<SubtractiveInstrument>(*this);
    }
    std::size_t state_bytes() const override { return sizeof(*this) - sizeof(voices_) + voices_.state_bytes(); }

    const VoicePool<SubtractiveVoice>& pool() const { return voices_.pool(); }
    const SubtractiveControls& controls() const { return controls_; }

private:
    float sample_rate_;
    SubtractiveControls controls_;
    PooledVoices<SubtractiveVoice> voices_;
};

}  // namespace synth_core
