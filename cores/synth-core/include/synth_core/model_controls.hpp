// The control records of the built-in models that the instrument description and
// the parameter event carry, and the sampler's recording.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace synth_core {

// Non-finite values take the default, then each is clamped.
struct PluckControls {
    float decay_s = 2.5f;      // 0.05..20
    float damping = 0.35f;     // 0..1
    float brightness = 0.8f;   // 0..1
    float position = 0.2f;     // 0..1
    float output_gain = 1.0f;  // 0..4
    void sanitize();
};

struct GuitarControls {
    float decay_s = 4.2f;       // 0.05..20
    float damping = 0.3f;       // 0..1
    float brightness = 0.72f;   // 0..1
    float position = 0.18f;     // 0.02..0.48
    float attack_ms = 0.6f;     // 0.1..8
    float release_ms = 110.0f;  // 20..500
    float body_mix = 0.65f;     // 0..1
    float body_size = 1.0f;     // 0.7..1.4
    float pan = 0.0f;           // -1..1
    float output_gain = 0.75f;  // 0..4
    std::uint32_t seed = 0;     // 0 counts as 0x6724B381
    void sanitize();
};

struct GuitarStringControls {
    GuitarControls guitar{};
    std::uint8_t open_key = 40;     // plays only within 24..96
    std::uint8_t capo = 0;          // plays only up to 12
    std::uint8_t string_index = 0;  // picks the noise seed
    void sanitize() { guitar.sanitize(); }
};

struct AdditiveControls {
    float attack_ms = 5.0f;
    float decay_ms = 150.0f;
    float sustain = 0.7f;
    float release_ms = 250.0f;
    float tilt_db_per_octave = -9.0f;  // -24..0
    float even_odd_balance = 0.0f;     // -1..1
    float inharmonicity = 0.0006f;     // 0..0.02
    float partial_damping = 0.5f;      // 0..1
    float output_gain = 1.0f;          // 0..4
    std::uint8_t partial_count = 16;   // 1..32 (0 gives 1)
    void sanitize();
};

// The base frames of a prepared sample: two channels and the source rate.
struct SampleFrames {
    std::vector<float> left;
    std::vector<float> right;
    std::uint32_t sample_rate = 48000;
    // The left channel's length.
    std::uint64_t frames() const { return left.size(); }
};

struct SamplerControls {
    float attack_ms = 5.0f;
    float decay_ms = 150.0f;
    float sustain = 0.7f;
    float release_ms = 250.0f;
    float tune_cents = 0.0f;        // -100..100
    std::uint32_t loop_start = 0;   // frames
    std::uint32_t loop_end = 0;     // frames, exclusive
    float output_gain = 1.0f;       // 0..4
    std::uint8_t root_key = 60;     // at most 127
    bool loop_enabled = false;
    // Floats made finite and clamped; a loop window of 8 frames or fewer, or
    // one ending beyond the recording, becomes the whole recording.
    void sanitize(std::uint64_t frames);
};

}  // namespace synth_core

namespace synth_core {

// The piano's parameter block; non-finite values take the default, then
// each is clamped.
struct PianoControls {
    float brightness = 0.62f;       // 0..1
    float hammer_hardness = 0.52f;  // 0..1
    float decay = 0.68f;            // 0..1
    float spread = 0.72f;           // 0..1
    float release_ms = 650.0f;      // 20..5000
    float tune_cents = 0.0f;        // -100..100
    float output_gain = 0.9f;       // 0..4
    void sanitize();
    friend bool operator==(const PianoControls&, const PianoControls&) = default;
};

}  // namespace synth_core

namespace synth_core {

// Exactly these four shapes; a byte becomes one only through waveform_from.
enum class Waveform : std::uint8_t { Sine = 0, Saw = 1, Pulse = 2, Triangle = 3 };
std::optional<Waveform> waveform_from(std::uint8_t value);

struct SubtractiveOscillatorControls {
    float detune_cents = 0.0f;  // -100..100
    float level = 1.0f;         // 0..1
    float pulse_width = 0.5f;   // 0.05..0.95
    std::int8_t octave = 0;     // -3..3
    Waveform waveform = Waveform::Saw;
    friend bool operator==(const SubtractiveOscillatorControls&, const SubtractiveOscillatorControls&) = default;
};

struct SubtractiveControls {
    float filter_attack_ms = 5.0f;
    float filter_decay_ms = 150.0f;
    float filter_sustain = 0.7f;
    float filter_release_ms = 250.0f;
    float amp_attack_ms = 5.0f;
    float amp_decay_ms = 150.0f;
    float amp_sustain = 0.7f;
    float amp_release_ms = 250.0f;
    float lfo_rate_hz = 5.0f;    // 0..12
    float vibrato_cents = 0.0f;  // 0..100
    float noise_level = 0.0f;    // 0..1
    float cutoff_hz = 1200.0f;   // 20..0.45 x rate
    float resonance = 0.2f;      // 0..1
    float filter_env_octaves = 2.5f;  // -6..6
    float key_tracking = 0.5f;        // 0..1
    float velocity_to_cutoff = 0.4f;  // 0..1
    float output_gain = 1.0f;         // 0..4
    SubtractiveOscillatorControls oscillator1{};
    SubtractiveOscillatorControls oscillator2{};
    friend bool operator==(const SubtractiveControls&, const SubtractiveControls&) = default;

    // Non-finite values take their defaults, then each is clamped.
    void sanitize(float sample_rate);
};

}  // namespace synth_core
