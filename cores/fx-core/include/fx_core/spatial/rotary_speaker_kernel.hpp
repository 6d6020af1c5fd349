// RotarySpeakerKernel: the studio rotary speaker, a cabinet with a rotating
// drum for the low band and a rotating horn for the high band (split by a
// Linkwitz-Riley crossover), heard by two microphones. Each rotor spins at
// its slow or fast speed, or coasts to a stop, with its own acceleration
// and deceleration; its angle (as cos and sin) is recorded every sample.
// Each microphone hears each rotor delayed by the true distance at the time
// the sound left it (Doppler), with a directivity gain for where the rotor
// pointed and a distance gain; a cabinet low-pass, a wet trim and a
// dry/wet mix follow.
//
// Settings arrive clamped to the parameter ranges by the effect graph; only
// what changed is derived again. All eight lines hold the longest sound
// path (2.4 m + 0.17 m at 343 m/s) plus three samples.
//
// The constructor allocates the lines; nothing else allocates. One owner,
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "filter_core/crossover_split.hpp"
#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

using filter_core::StereoFrame;

// The parameters in the effect graph's order.
struct RotarySettings {
    double rotor_speed = 0.0;         // mode: 0 slow, 1 fast, 2 stop
    double balance = 0.0;             // drum -1 .. +1 horn
    double doppler = 1.0;             // 0 .. 1
    double dry_wet = 1.0;             // 0 .. 1
    double horn_slow_hz = 0.88;
    double horn_fast_hz = 6.65;
    double horn_acceleration_ms = 270.0;
    double horn_deceleration_ms = 480.0;
    double drum_slow_hz = 0.68;
    double drum_fast_hz = 5.95;
    double drum_acceleration_ms = 1250.0;
    double drum_deceleration_ms = 1900.0;
    double crossover_hz = 800.0;      // 250 .. 2400
    double mic_distance_m = 0.62;     // 0.28 .. 2.4
    double mic_angle_degrees = 100.0;  // 0 .. 180
    double directivity = 0.82;        // 0 .. 1
    double cabinet_high_cut_hz = 14000.0;  // 1600 .. 20000
    double wet_trim_db = 0.0;         // -18 .. 12

    // Eighteen values in the order above; any other count stops the program.
    static RotarySettings from_parameters(std::span<const double> values);
};

class RotarySpeakerKernel {
public:
    // The longest sound path, 2.57 m at 343 m/s, in ms.
    static constexpr double kPathMs = 7.49271137026239;
    [[nodiscard]] static std::expected<RotaryLinePlan, StorageError> line_plan(double sample_rate_hz) {
        return rotary_line_lengths({kPathMs, kPathMs, kPathMs, kPathMs}, sample_rate_hz);
    }

    struct RotorState {
        SpatialBuffer cos_history;
        SpatialBuffer sin_history;
        double phase = 0.0;  // cycles
        double speed = 0.0;  // Hz
        double speed_target = 0.0;
        double acceleration = 1.0;
        double deceleration = 1.0;
        double radius_m;
        double directivity_floor;
        double angle_scale;   // radians per cycle
        double angle_offset;  // cycles
    };

    // The plan's four lengths serve both line sets (audio, angle histories).
    RotarySpeakerKernel(const RotaryLinePlan& plan, float sample_rate_hz, const RotarySettings& settings);

    void apply_settings(const RotarySettings& settings);
    StereoFrame process_frame(float left, float right);

    // Crossover, audio lines, cabinet states, angle histories and phases
    // cleared; each rotor's speed at its target.
    void reset();
    // Every crossover and cabinet state is zero and the four audio lines
    // hold only zeros (the angle histories do not count).
    bool is_silent() const;

    // A rotor heard by the microphone at `mic` (a unit vector) and distance
    // `mic_distance_m`: the delay in samples of the retarded distance (three
    // reads of the rotor's history) and the directivity gain.
    struct Geometry {
        double delay_samples;
        double gain;
    };
    static Geometry mic_geometry(const RotorState& rotor, const std::array<double, 2>& mic, double mic_distance_m,
                                 double samples_per_metre);

    const RotorState& drum() const { return drum_; }
    const RotorState& horn() const { return horn_; }

private:
    struct Microphone {
        SpatialBuffer drum_line;
        SpatialBuffer horn_line;
        filter_core::CrossoverSplit crossover;
        float cabinet = 0.0f;
        std::array<double, 2> direction{1.0, 0.0};
    };

    // Audio lines 0, 1 for the left microphone and 2, 3 for the right; angle
    // histories 0, 1 for the drum and 2, 3 for the horn.
    RotarySpeakerKernel(RotaryBuffers audio, RotaryBuffers histories, float sample_rate_hz,
                        const RotarySettings& settings);

    float process_channel(Microphone& mic, float input, double static_delay, double drum_gain, double horn_gain,
                          const Geometry& drum, const Geometry& horn);

    std::array<Microphone, 2> mics_;
    RotorState drum_;
    RotorState horn_;
    RotarySettings settings_;
    float sample_rate_hz_;
    float trim_ = 1.0f;
    float cabinet_coefficient_ = 1.0f;
};

}  // namespace fx_core
