// The piano model: a voice pool of piano voices, each playing either the
// modal layer (up to 20 inharmonic modes of two detuned string oscillators
// with a prompt and an after decay, a hammer-noise burst, a brightness
// low-pass and a key-dependent position) or, when a bank is given, the
// sampled layer (zones by key and velocity read with Catmull-Rom).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/envelope.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/pooled_voices.hpp"
#include "synth_core/voice_pool.hpp"
#include "synth_core/voice_workers.hpp"

namespace synth_core {

struct PianoSample {
    std::vector<float> left;
    std::vector<float> right;
    std::uint32_t sample_rate = 48000;
};
struct PianoZone {
    std::shared_ptr<const PianoSample> sample;
    float cents = 0.0f;
    float gain = 1.0f;
    std::uint8_t root_key = 60;
};
// At least one zone; the map has 16384 entries (key x 128 + velocity byte),
// each an index into the zones.
struct PianoBank {
    std::shared_ptr<const std::vector<PianoZone>> zones;
    std::shared_ptr<const std::vector<std::uint16_t>> zone_map;
};

inline constexpr std::size_t piano_mode_limit = 20;

// How a modal voice steps its modes: one by one, four at a time in AVX2
// (from memory, frame by frame), or with AVX-512 (F and VL) with all
// modes' state held in registers through a run (eight modes to a register,
// the last four in a 256-bit one). Every way gives the same values.
enum class PianoModeStep : std::uint8_t { one_by_one, avx2, avx512 };

// The widest step the processor offers (one by one while the scalar form
// is forced).
PianoModeStep widest_piano_mode_step();

struct ModalPianoVoice {
    explicit ModalPianoVoice(float sample_rate);

    std::array<double, piano_mode_limit> y1{}, x1{}, s1{}, c1{};
    std::array<double, piano_mode_limit> y2{}, x2{}, s2{}, c2{};
    std::array<float, piano_mode_limit> env{}, prompt{}, after{};
    std::array<float, piano_mode_limit> k_prompt{}, k_after{}, k_release{};
    std::uint64_t mode_count = 0;
    float sample_rate = 48000.0f;
    PianoControls controls{};
    float cents = 0.0f;
    float velocity_sq = 0.0f;
    float velocity = 0.0f;
    float hammer_coef = 0.0f;
    float brightness_coef = 0.5f;
    float bright_left = 0.0f;
    float bright_right = 0.0f;
    float pan_left = 1.0f;
    float pan_right = 1.0f;
    std::uint32_t noise_pos = 0;
    std::uint32_t noise_len = 0;
    float noise_lp1 = 0.0f;
    float noise_lp2 = 0.0f;
    float noise_hp = 0.0f;
    float noise_lp_coef = 0.0f;
    float noise_hp_coef = 0.0f;
    std::uint32_t noise_seed = 1;
    std::uint32_t strike_count = 0;
    std::uint8_t key = 60;
    bool active = false;
    bool released = false;
    PianoModeStep mode_step = PianoModeStep::one_by_one;

    void rest_oscillators();
    // Frequencies, decays, pan and brightness for the key and controls.
    void set_up_modes();
    void strike(std::uint8_t key, float cents, float velocity);
    // Deactivated and cleared.
    void end();
    // One frame; false once the voice ended in it (its output is then 0).
    bool render_frame(float& left, float& right);
    // What render_frame does after the modes: the hammer noise, the
    // brightness low-pass of the modes' sum, the end test and the pan.
    bool finish_frame(float left, float right, bool audible, float& out_left, float& out_right);
    // render_frame n times, each frame added into left[i] / right[i], up to
    // and including the frame the voice ends in: the same samples and the
    // same state. The modes step for runs of frames (with AVX-512 when
    // mode_step says so, else in four lanes of AVX2), their sums added
    // afterwards in mode order, several frames at a time; call only where
    // AVX2 is present.
    void render_add_wide(float* left, float* right, std::size_t n);
};

struct SampledPianoVoice {
    std::shared_ptr<const std::vector<PianoZone>> zones;
    std::shared_ptr<const std::vector<std::uint16_t>> zone_map;
    std::size_t zone = 0;
    double position = 0.0;
    double step = 1.0;
    float sample_rate = 48000.0f;
    PianoControls controls{};
    float cents = 0.0f;
    float velocity_sq = 0.0f;
    float filter_left = 0.0f;
    float filter_right = 0.0f;
    AdsrEnvelope envelope{};
    std::uint8_t key = 60;

    void compute_step();
    void set_controls(const PianoControls& sanitized);
    void start(std::uint8_t key, float cents, float velocity);
    bool render_frame(float& left, float& right);
    void stop();
};

struct PianoVoice {
    PianoVoice() = default;
    // A copy holds a modal layer of its own.
    PianoVoice(const PianoVoice& other);
    PianoVoice(PianoVoice&&) noexcept = default;
    PianoVoice& operator=(const PianoVoice& other);
    PianoVoice& operator=(PianoVoice&&) noexcept = default;

    std::unique_ptr<ModalPianoVoice> modal;  // the modal layer, else sampled
    std::size_t extra_state_bytes() const { return modal ? sizeof(ModalPianoVoice) : 0; }
    SampledPianoVoice sampled;
    std::uint8_t state = 0;  // 0 idle, 1..4 sampled stages, 5 modal
    float fade_gain = 1.0f;
    float fade_coef = 0.0f;
    bool fading = false;

    bool sounding() const;
    bool releasing() const;
    bool releasable() const { return sounding() && !releasing(); }
    void start(std::uint8_t key, float cents, float velocity);
    void release();
    void stop_hard();
    void render_add(float* left, float* right, std::size_t n);
};

class PianoInstrument final : public SynthInstrument {
public:
    // 0 voices give 1, more than 64 give 64. Without a bank every voice is
    // modal; with one every voice is sampled.
    PianoInstrument(std::size_t voices, std::shared_ptr<const PianoBank> bank, const PianoControls& controls,
                    float sample_rate);

    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void set_sustain(bool on) override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    bool is_idle() const override;
    std::uint64_t active_voice_count() const override;
    bool key_is_active(std::uint8_t key) const override;
    bool same_key_reuses_voice() const override { return bank_ == nullptr; }
    void reset() override;
    void share_voice_work(VoiceWorkers* workers) override { voices_.share_voice_work(workers); }
    std::unique_ptr<SynthInstrument> checkpoint_copy() const override {
        return std::make_unique<PianoInstrument>(*this);
    }
    std::size_t state_bytes() const override { return sizeof(*this) - sizeof(voices_) + voices_.state_bytes(); }

    const VoicePool<PianoVoice>& pool() const { return voices_.pool(); }
    const fx_core::SmoothedParameterF32& gain() const { return voices_.gain(); }

private:
    void clear_keys();

    float sample_rate_;
    PianoControls controls_;
    PooledVoices<PianoVoice> voices_;
    std::array<bool, 128> key_down_{};
    std::shared_ptr<const PianoBank> bank_;
    bool sustain_ = false;
};

}  // namespace synth_core
