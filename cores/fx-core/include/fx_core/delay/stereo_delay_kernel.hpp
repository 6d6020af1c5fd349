// StereoDelayKernel: the studio stereo delay. Independent left and right
// times (milliseconds, or beats at the running tempo), each change
// crossfaded over 24 ms between the old and the new read position;
// feedback with crossfeed through a one-pole low cut and high cut;
// sine modulation of both read positions (the right one a phase ahead);
// ducking of the echoes by the input; a mid/side width and a dry/wet mix.
// The cubic reads go to the output, the linear ones into the feedback.
//
// Settings arrive clamped to the parameter ranges by the effect graph (see
// StereoDelaySettings); only the coefficients whose settings changed are
// derived again. A NaN tempo counts as 120 BPM; otherwise beat times use
// the tempo as given (0 BPM reaches the 2000 ms cap, a negative tempo the
// 1 ms floor).
//
// The constructor allocates the lines; nothing else allocates. One owner,
// one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/spatial/delay_crossfade.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

using filter_core::StereoFrame;

// The parameters in the effect graph's order.
struct StereoDelaySettings {
    double left_delay_ms = 340.0;        // 1 .. 2000
    double right_delay_ms = 435.0;       // 1 .. 2000
    double feedback = 0.38;              // 0 .. 0.97
    double feedback_crossfeed = 0.35;    // 0 .. 1
    double feedback_low_cut_hz = 95.0;   // 0 (off) .. 3000
    double feedback_high_cut_hz = 6500.0;  // 200 .. 0.45 x rate
    double modulation_rate_hz = 0.4;     // 0.02 .. 8
    double modulation_depth_ms = 0.22;   // 0 .. 6
    double right_phase_degrees = 90.0;   // 0 .. 180
    double ducking_depth_db = 0.0;       // 0 .. 30
    double ducking_recovery_ms = 250.0;  // 20 .. 2000
    double wet_width = 1.0;              // 0 .. 2
    double dry_wet = 0.25;               // 0 .. 1
    double left_beats = 0.0;             // 0 (use ms) .. 4
    double right_beats = 0.0;            // 0 (use ms) .. 4

    // Fifteen values in the order above; any other count stops the program.
    static StereoDelaySettings from_parameters(std::span<const double> values);
};

class StereoDelayKernel {
public:
    static constexpr double kHistoryMs = 2006.0;
    [[nodiscard]] static std::expected<HistoryLinePlan, StorageError> line_plan(double sample_rate_hz) {
        return stereo_history_plan(kHistoryMs, sample_rate_hz);
    }

    StereoDelayKernel(std::uint64_t line_length, double sample_rate_hz, const StereoDelaySettings& settings);

    void apply_settings(const StereoDelaySettings& settings);
    StereoFrame process_frame(float left, float right, double tempo_bpm);

    // Lines, feedback filter states, ducking envelope and modulation phase to
    // zero; the next frame snaps both times again.
    void reset();
    // Both lines hold only zeros and the four feedback filter states are 0.
    bool is_silent() const;

    const StereoDelaySettings& settings() const { return settings_; }
    float ducking_envelope() const { return envelope_; }

private:
    float channel(SpatialBuffer& line, DelayCrossfade& fade, double target, double offset, float& low_state,
                  float& high_state, float& feedback);

    SpatialBuffer left_;
    SpatialBuffer right_;
    double sample_rate_hz_;
    DelayCrossfade left_fade_;
    DelayCrossfade right_fade_;
    float low_cut_left_ = 0.0f;
    float low_cut_right_ = 0.0f;
    float high_cut_left_ = 0.0f;
    float high_cut_right_ = 0.0f;
    double phase_ = 0.0;
    double sin_phi_ = 0.0;
    double cos_phi_ = 1.0;
    StereoDelaySettings settings_;
    float envelope_ = 0.0f;
    float attack_ = 0.0f;
    float release_ = 0.0f;
    float ducking_term_ = 0.0f;
    float low_cut_coefficient_ = 0.0f;
    float high_cut_coefficient_ = 1.0f;
    bool first_frame_done_ = false;
};

// Beats at a tempo in ms: beats x 60000 / tempo, clamped to lo .. hi.
double beat_time_ms(double beats, double tempo_bpm, double lo_ms, double hi_ms);
// The larger input magnitude, at most 1 (|right| when |left| is NaN): the
// level the delays' ducking follows.
float ducking_level(float left, float right);

}  // namespace fx_core
