// HarmonicTremoloKernel: the effect kind "harmonic tremolo". Each channel is
// split at a crossover into a low and a high band, and one oscillator swings
// the two bands' gains with a phase offset between the bands ("Band phase")
// and between the channels ("Stereo phase"). The oscillator runs free in Hz
// or locked to the tempo in note divisions (and can be resynchronised to the
// transport, with an 8 ms crossfade); its shape morphs from a cosine toward
// a square, its symmetry moves the trough, an optical smoothing softens it,
// and a pick detector briefly lowers the depth on strong attacks.
//
// Settings (the graph's units and ranges): rate 0.05 .. 24 Hz, low and high
// depth 0 .. 1, mix 0 .. 1, division in beats per cycle (0 = free running;
// studio_division_table() maps the graph's index), wave shape 0 .. 1,
// symmetry 0.15 .. 0.85, optical response 0 .. 45 ms, band phase 0 .. 360 deg,
// stereo phase -180 .. 180 deg, crossover 180 .. 3200 Hz, low, high and wet
// trims in dB, pick protection 0 .. 1, pick floor -60 .. -8 dBFS, pick
// recovery 12 .. 320 ms.
//
// Nothing allocates. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"

namespace fx_core {

// Beats per cycle of the graph's "Timing division" index 0 .. 7: free, 1/4,
// 1/8D, 1/4T, 1/8, 1/16D, 1/8T, 1/16.
const std::array<double, 8>& studio_division_table();

struct HarmonicTremoloSettings {
    double rate_hz = 3.2;
    double low_depth = 0.64;
    double high_depth = 0.76;
    double mix = 1.0;
    double division_beats = 0.0;
    double wave_shape = 0.18;
    double symmetry = 0.5;
    double optical_response_ms = 4.0;
    double band_phase_deg = 180.0;
    double stereo_phase_deg = 52.0;
    double crossover_hz = 630.0;
    double low_trim_db = 0.0;
    double high_trim_db = 0.0;
    double wet_trim_db = 0.0;
    double pick_protection = 0.35;
    double pick_floor_dbfs = -40.0;
    double pick_recovery_ms = 95.0;

    // The graph's seventeen values in descriptor order, "Timing division"
    // (its integer part, saturating: NaN and negative values are 0)
    // replaced by its beats per cycle. Any other count stops the program
    // ("harmonic tremolo descriptor shape"), and so does an index above 7.
    static HarmonicTremoloSettings from_parameters(std::span<const double> values);
    friend bool operator==(const HarmonicTremoloSettings&, const HarmonicTremoloSettings&) = default;
};

class HarmonicTremoloKernel {
public:
    HarmonicTremoloKernel(const HarmonicTremoloSettings& settings, float sample_rate_hz);

    // Derives only what changed; nothing when all seventeen equal the
    // stored values.
    void apply_settings(const HarmonicTremoloSettings& settings);
    // One frame at the tempo (beats per minute; a tempo-locked oscillator
    // holds it to 20 .. 480, and a tempo that is not finite counts as 120).
    filter_core::StereoFrame process_frame(filter_core::StereoFrame frame, double tempo_bpm);

    // Asks the next frame of a tempo-locked oscillator to follow the
    // transport at this beat position.
    void request_sync(double beat_position);

    // Oscillation, crossfade, smoothing, pick detector and crossover states
    // as at construction; settings and their derived gains stay.
    void reset();
    // Both crossover states are exactly zero: silent input then gives
    // silent output.
    bool is_silent() const { return crossover_left_ == 0.0 && crossover_right_ == 0.0; }

    // The oscillator values at phase + offset_k (cycles): phi in [0, 1), psi
    // the phase with the half-way point moved to `symmetry`, c = cos 2 pi psi,
    // value = c + shape (7c / (1 + 6|c|) - c). +1 at phi 0, -1 at phi =
    // symmetry.
    static std::array<double, 4> modulation(const std::array<double, 4>& offsets, double phase, double symmetry,
                                            double wave_shape);

    double phase() const { return phase_; }
    std::uint64_t crossfade_length() const { return crossfade_length_; }
    std::uint64_t crossfade_countdown() const { return crossfade_countdown_; }
    // The last oscillator values: left low, left high, right low, right high.
    const std::array<double, 4>& values() const { return values_; }
    double pick_hold() const { return hold_; }
    double low_gain() const { return low_gain_; }
    double high_gain() const { return high_gain_; }

private:
    void clear_state();

    bool sync_requested_ = false;
    double sync_beat_ = 0.0;
    double phase_ = 0.0;
    std::array<double, 4> values_{};
    std::array<double, 4> crossfade_offsets_{};
    std::uint64_t crossfade_countdown_ = 0;
    std::uint64_t crossfade_length_;
    bool initialized_ = false;
    HarmonicTremoloSettings settings_;
    double crossover_left_ = 0.0;
    double crossover_right_ = 0.0;
    double crossover_coefficient_ = 0.0;
    double low_gain_ = 1.0;
    double high_gain_ = 1.0;
    std::array<double, 4> smoothed_{};
    double optical_rise_ = 1.0;
    double optical_fall_ = 1.0;
    double fast_ = 0.0;
    double slow_ = 0.0;
    double hold_ = 0.0;
    double fast_decay_;       // 7 ms
    double slow_coefficient_;  // 29 ms
    double pick_floor_ = 0.0;
    double pick_recovery_ = 0.0;
    double sample_rate_hz_;
};

}  // namespace fx_core
