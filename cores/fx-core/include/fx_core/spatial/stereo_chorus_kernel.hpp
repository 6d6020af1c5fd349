// StereoChorusKernel: the studio stereo chorus. Up to four voices per side
// read cubic from 78 ms lines at base + tap offset + a shaped LFO (sine,
// blending toward a triangle from 0 to 1), each voice with its own LFO phase
// offset and a slow 0.17 Hz quadrature drift; the right side's LFO runs a
// phase ahead. Base delay and tap spread change by a 24 ms crossfade of two
// read positions, everything else glides over 18 ms (voices fade in and out
// and cost nothing once silent). The wet sum passes the wet stage (low cut,
// high cut, width), takes its wet gain and is mixed with the dry signal. The
// rate is free or follows the tempo in beats per cycle.
//
// The constructor allocates the lines; nothing else allocates. One owner,
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/spatial/delay_crossfade.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

using filter_core::StereoFrame;

struct StereoChorusSettings {
    double rate_hz = 0.65;              // 0.02 .. 12
    double beats = 0.0;                 // cycle in beats, 0 = use the rate; 0 .. 16
    double base_delay_ms = 9.0;         // 2 .. 48
    double excursion_ms = 3.2;          // 0 .. 12
    double tap_spread_ms = 7.0;         // 0 .. 18
    double phase_spread = 0.9;          // 0 .. 1
    double right_phase_degrees = 110.0;  // 0 .. 180
    double blend = 0.0;                 // sine 0 .. triangle 1
    double drift = 0.18;                // 0 .. 1
    double wet_low_cut_hz = 120.0;      // 0 .. 2400, 0 = off
    double wet_high_cut_hz = 9600.0;    // 0 .. 20000, 0 = off
    double width = 1.0;                 // 0 .. 2
    double wet_gain_db = 0.0;           // -18 .. 12
    double dry_wet = 0.36;              // 0 .. 1
    std::uint8_t voices = 3;            // 1 .. 4 (0 counts as 1)

    // Each non-finite value takes its default, then every value is held to
    // its range.
    StereoChorusSettings sanitized() const;
    // The effect graph's fifteen values: "Voices" (its whole part, held to
    // 0 .. 255), "Modulation rate", "Modulation excursion", "Base delay",
    // "Tap spread", "Voice phase spread", "Right modulation phase",
    // "Sine/triangle blend", "Modulation drift", "Wet low cut", "Wet high
    // cut", "Wet stereo width", "Wet gain", "Dry/wet", "Cycle in beats (0 =
    // Hz)". Any other count stops the program.
    static StereoChorusSettings from_parameters(std::span<const double> values);

    friend bool operator==(const StereoChorusSettings&, const StereoChorusSettings&) = default;
};

class StereoChorusKernel {
public:
    static constexpr double kHistoryMs = 78.0;  // 48 + 18 + 12 ms
    // The rate is first made finite (48000 Hz) and held to 8000 .. 384000 Hz.
    [[nodiscard]] static std::expected<HistoryLinePlan, StorageError> line_plan(double sample_rate_hz);

    StereoChorusKernel(std::uint64_t line_length, double sample_rate_hz, const StereoChorusSettings& settings);

    // Sanitizes; an unchanged record does nothing, a changed one is stored
    // and retune_rate() runs.
    void apply_settings(const StereoChorusSettings& settings);
    // Derives every target from the stored settings and tempo; before the
    // first frame the current values jump to them.
    void retune_rate();
    // The frame's tempo: a positive finite tempo that differs from the
    // stored one is stored and, with a cycle in beats, retunes the rate
    // target (0.02 .. 12 Hz). Other tempos change nothing.
    void set_tempo(double tempo_bpm);
    StereoFrame process_frame(float left, float right);

    // Lines and filter states cleared, phases to zero, flags cleared, then
    // retune_rate(): every smoothed value stands at its target.
    void reset();
    // Both lines hold only zeros and the wet stage's filter states are 0.
    bool is_silent() const;

    double rate_hz() const { return increment_.target * sample_rate_hz_; }
    double tempo_bpm() const { return tempo_bpm_; }
    std::array<double, 4> voice_gains() const;
    const StereoChorusSettings& settings() const { return settings_; }

private:
    struct DelayPair {
        double base = 0.0;
        double spread = 0.0;
        friend bool operator==(const DelayPair&, const DelayPair&) = default;
    };

    void set(SmoothedParameter& value, double target);

    SpatialBuffer left_;
    SpatialBuffer right_;
    std::array<SmoothedParameter, 4> voice_gains_{};
    DelayPair pair_target_;
    SmoothstepCrossfade<DelayPair> pair_fade_;
    double sample_rate_hz_;
    double tempo_bpm_ = 120.0;
    StereoChorusSettings settings_;
    double phase_ = 0.0;
    double drift_phase_ = 0.0;
    SmoothedParameter increment_;
    SmoothedParameter excursion_;
    SmoothedParameter phase_spread_;
    SmoothedParameter right_phase_;
    SmoothedParameter blend_;
    SmoothedParameter drift_;
    SmoothedParameter dry_wet_;
    SmoothedParameter wet_gain_;
    CutFilterPair wet_;
    bool started_ = false;
};

}  // namespace fx_core
