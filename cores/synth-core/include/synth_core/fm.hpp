// The FM model: four sine operators per voice with their own envelopes,
// combined by one of six fixed routings, self-feedback on operator 3. The
// voices are mono; the instrument adds the same signal to both outputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "synth_core/envelope.hpp"

namespace synth_core {

struct FmOperatorControls {
    float attack_ms = 5.0f;             // 0.5 .. 20000
    float decay_ms = 150.0f;            // 1 .. 20000
    float sustain = 0.7f;               // 0 .. 1
    float release_ms = 250.0f;          // 2 .. 30000
    float ratio = 1.0f;                 // 0.25 .. 16
    float detune_cents = 0.0f;          // -100 .. 100
    float level = 1.0f;                 // 0 .. 1
    float velocity_sensitivity = 0.0f;  // 0 .. 1
    friend bool operator==(const FmOperatorControls&, const FmOperatorControls&) = default;
};

// Exactly these six routings; a byte becomes one only through fm_algorithm_from.
enum class FmAlgorithm : std::uint8_t {
    Stack = 0,
    Branch = 1,
    TwoStacks = 2,
    ThreeModulators = 3,
    PairAndTwoCarriers = 4,
    FourCarriers = 5,
};
std::optional<FmAlgorithm> fm_algorithm_from(std::uint8_t value);

struct FmControls {
    std::array<FmOperatorControls, 4> operators{};
    float feedback = 0.0f;     // 0 .. 1
    float output_gain = 1.0f;  // 0 .. 4
    FmAlgorithm algorithm = FmAlgorithm::Stack;
    friend bool operator==(const FmControls&, const FmControls&) = default;

    // Non-finite fields take their defaults, then each is clamped.
    void sanitize();
};

// The sound "Electric piano".
FmControls electric_piano_controls();

class FmVoice {
public:
    FmVoice(const FmControls& controls, float sample_rate);

    void apply_controls(const FmControls& controls);
    void start_note(std::uint8_t key, float cents, float velocity);
    void release();
    void kill() {
        if (active()) {
            killing_ = true;
        }
    }
    void reset();
    // Adds n samples into both buffers.
    void render_add(float* left, float* right, std::size_t n);

    bool active() const;
    bool releasable() const;
    // The pool's tests.
    bool sounding() const { return active(); }
    bool releasing() const { return active() && !releasable(); }
    void start(std::uint8_t key, float cents, float velocity) { start_note(key, cents, velocity); }

    const std::array<AdsrEnvelope, 4>& envelopes() const { return envelope_; }
    const std::array<double, 4>& increments() const { return increment_; }
    const std::array<float, 4>& operator_gains() const { return operator_gain_; }

private:
    static constexpr std::size_t voice_chunk = 128;
    // One chunk of render_add; false once the voice has ended.
    bool render_chunk(float* left, float* right, std::size_t n);
    void make_idle();
    void compute_increments_and_gains();

    std::array<double, 4> phase_{};
    std::array<double, 4> increment_{};
    std::array<AdsrEnvelope, 4> envelope_{};
    std::array<float, 4> operator_gain_{};
    std::array<float, 2> feedback_history_{};
    float sample_rate_;
    std::array<std::uint8_t, 4> modulation_mask_{};
    float output_normalisation_ = 1.0f;
    float feedback_gain_ = 0.0f;
    float pitch_ = 60.0f;
    float velocity_ = 0.0f;
    float velocity_squared_ = 0.0f;
    float kill_gain_ = 1.0f;
    float kill_factor_;
    FmControls controls_;
    std::array<bool, 4> carrier_{};
    bool killing_ = false;
};

}  // namespace synth_core
