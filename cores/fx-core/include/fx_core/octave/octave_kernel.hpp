// OctaveKernel: the effect kind "octave". It tracks the pitch of a
// monophonic bass line (OctaveDetector) and adds three synthesized voices,
// one and two octaves below and one above it: sines with odd harmonics that
// the colour settings set, following the input's level. A note sounds once
// two estimates 3.5 ms apart agree; silence or an unvoiced input releases
// the voices. The wet signal is mono and added to both channels.
//
// Settings (the graph's units and ranges): dry, octave-down, two-octaves-down
// and octave-up levels 0 .. 1.5, sub and upper colour 0 .. 1, subsonic cut
// 0 .. 60 Hz (0 = off), voice cutoff 80 .. 8000 Hz, tracking low 24 .. 210 Hz
// and high 65 .. 440 Hz, lock confidence 0.6 .. 0.98, note floor
// -75 .. -12 dBFS, attack 1 .. 120 ms, release 10 .. 750 ms, pitch glide
// 0 .. 140 ms (0 = none).
//
// Nothing allocates. One owner, one thread.
#pragma once

#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/octave/detector.hpp"

namespace fx_core {

struct OctaveSettings {
    double dry_level = 1.0;
    double octave_down_level = 0.55;
    double two_octaves_down_level = 0.2;
    double octave_up_level = 0.0;
    double sub_voice_color = 0.28;
    double upper_color = 0.38;
    double subsonic_cut_hz = 18.0;
    double voice_cutoff_hz = 2400.0;
    double tracking_low_hz = 27.0;
    double tracking_high_hz = 350.0;
    double lock_confidence = 0.88;
    double note_floor_dbfs = -48.0;
    double attack_ms = 8.0;
    double release_ms = 100.0;
    double pitch_glide_ms = 14.0;

    // The fifteen values in this order (the graph's descriptor order); any
    // other count stops the program ("octave descriptor shape").
    static OctaveSettings from_parameters(std::span<const double> values);
    friend bool operator==(const OctaveSettings&, const OctaveSettings&) = default;
};

class OctaveKernel {
public:
    // The detector for the rate, every state cleared, then the settings
    // applied.
    OctaveKernel(const OctaveSettings& settings, float sample_rate_hz);

    // Derives only what changed; nothing when all fifteen equal the stored
    // values.
    void apply_settings(const OctaveSettings& settings);
    filter_core::StereoFrame process_frame(filter_core::StereoFrame frame);
    // The detector, the tracking and the voices as at construction.
    void reset();
    // The level detector, the voice envelope and the three wet filter states
    // are exactly zero: silent input then gives silent output.
    bool is_silent() const;

    const OctaveDetector& detector() const { return detector_; }
    float target_pitch_hz() const { return target_pitch_; }
    double glided_pitch_hz() const { return glided_pitch_; }
    double voice_envelope() const { return envelope_; }
    bool locked() const { return locked_; }

private:
    bool locked_ = false;
    double last_frequency_hz_ = 0.0;
    double last_clarity_ = 0.0;
    OctaveDetector detector_;
    float target_pitch_ = 0.0f;  // 0 = none
    float target_clarity_ = 0.0f;
    OctaveSettings settings_;
    double phase_ = 0.0;
    float subsonic_state_1_ = 0.0f;
    float subsonic_state_2_ = 0.0f;
    double attack_coefficient_ = 0.0;
    double release_coefficient_ = 0.0;
    double glide_coefficient_ = 1.0;
    double level_coefficient_;  // 22 ms
    double note_floor_ = 0.0;   // linear
    double level_ = 0.0;
    double glided_pitch_ = 0.0;
    double envelope_ = 0.0;
    float sample_rate_hz_;
    float voice_state_ = 0.0f;
    float voice_coefficient_ = 1.0f;
    float subsonic_coefficient_ = 0.0f;
};

}  // namespace fx_core
