// StereoPhaserKernel: the studio stereo phaser. Twelve normalised
// first-order all-pass stages per channel whose break frequencies follow a
// sine/triangle LFO, an envelope follower and the tempo; the stage choice
// selects which tap of the cascade is heard (after 4, 6, 8 or 12 stages,
// crossfaded over 3.5 ms). Regeneration feeds the wet signal back through a
// one-pole damping low-pass; bass protection keeps the low end dry by
// high-passing the wet-minus-dry difference twice.
//
// Coefficients (twelve tan() per channel) are computed every round(rate /
// 4000) frames and glide linearly in between. Settings arrive clamped to
// the parameter ranges by the effect graph; only what changed is derived
// again. The stage, feedback and bass-protection states are flushed when
// they are subnormal in their own precision (double, double, float), so
// silence reaches exact zeros. Nothing allocates. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"

namespace fx_core {

using filter_core::StereoFrame;

// The parameters in the effect graph's order.
struct StereoPhaserSettings {
    double rate_hz = 0.45;             // 0.05 .. 12
    double depth = 0.65;               // 0 .. 1
    double regeneration = 0.35;        // -0.88 .. 0.88
    double dry_wet = 0.5;              // 0 .. 1
    double stages = 1.0;               // 0 .. 3: 4, 6, 8 or 12 stages
    double center_hz = 870.0;          // 80 .. 6000
    double blend = 0.18;               // sine 0 .. triangle 1
    double beats = 0.0;                // cycle in beats, 0 = use the rate
    double stage_spread = 0.45;        // octaves, 0 .. 3
    double stereo_phase_degrees = 78.0;  // 0 .. 180
    double stereo_offset = 0.0;        // semitones, -12 .. 12
    double damping_hz = 6400.0;        // 180 .. 18000
    double bass_protection_hz = 0.0;   // 0 (off) .. 800
    double wet_trim_db = 0.0;          // -12 .. 12
    double envelope_blend = 0.0;       // -1 .. 1
    double envelope_release_ms = 165.0;  // 25 .. 900

    // Sixteen values in the order above; any other count stops the program.
    static StereoPhaserSettings from_parameters(std::span<const double> values);
};

class StereoPhaserKernel {
public:
    StereoPhaserKernel(const StereoPhaserSettings& settings, float sample_rate_hz);

    void apply_settings(const StereoPhaserSettings& settings);
    StereoFrame process_frame(float left, float right, double tempo_bpm);

    // Every state, coefficient, phase and the envelope to zero; the next
    // frame computes the coefficients directly; the selected tap at gain 1.
    void reset();
    // Every stage, feedback and bass-protection state is exactly zero.
    bool is_silent() const;

    // The LFO rate at a tempo: tempo / (max(beats, 0.125) x 60), at most 40
    // Hz, with a cycle in beats (a tempo that is not finite counts as 120
    // BPM); the free rate otherwise.
    double lfo_rate_hz(double tempo_bpm) const;
    double phase() const { return phase_; }
    const std::array<double, 4>& tap_gains() const { return tap_gains_; }
    const StereoPhaserSettings& settings() const { return settings_; }

private:
    struct Stage {
        double state = 0.0;
        double coefficient = 0.0;
        double increment = 0.0;
    };
    struct Channel {
        std::array<Stage, 12> stages{};
        double feedback = 0.0;
        float bass_low = 0.0f;
        float bass_high = 0.0f;
    };

    void update_coefficients(double phase);
    float process_channel(Channel& channel, float dry);

    std::array<Channel, 2> channels_{};
    std::array<double, 4> tap_gains_{};
    double tap_coefficient_;
    double envelope_ = 0.0;
    double attack_;
    double release_ = 0.0;
    std::uint64_t interval_;
    std::uint64_t countdown_ = 0;
    double phase_ = 0.0;
    double multiplier_spread_ = 0.0;
    std::array<double, 12> multipliers_{};
    std::uint64_t stage_choice_ = 0;
    double damping_ = 1.0;
    double trim_ = 1.0;
    float bass_coefficient_ = 0.0f;
    StereoPhaserSettings settings_;
    float sample_rate_hz_;
    bool computed_ = false;
};

}  // namespace fx_core
