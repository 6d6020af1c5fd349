/*
 * Runs a stereo delay with modulated read positions, filtered and cross-fed feedback, and a wet
 * level that ducks under the input. For each frame process_frame() works out both delay targets,
 * lets channel() read and filter each line, and only then writes both lines, because each write
 * may need the feedback of both sides. The ducking envelope follows the dry input and scales the
 * wet output, not the feedback. apply_settings() recomputes a coefficient only when its setting
 * changed; the remaining settings are read directly from the stored record every frame.
 */
#include "fx_core/delay/stereo_delay_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "fx_core/spatial/one_pole.hpp"
#include "kernel_values.hpp"
#include "precondition.hpp"

namespace fx_core {
namespace {

using filter_core::flush_state;

// NaN equals no number, so the first apply_settings() finds every setting changed and computes
// every coefficient.
StereoDelaySettings unset_stereo_delay_settings() {
    const double n = kNaN;
    return {n, n, n, n, n, n, n, n, n, n, n, n, n, n, n};
}

}  // namespace

// The values must come in the order of the record's fields; any count other than 15 stops the
// program.
StereoDelaySettings StereoDelaySettings::from_parameters(std::span<const double> v) {
    if (v.size() != 15) {
        fail_precondition("stereo delay descriptor shape");
    }
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14]};
}

// Half a beat at 120 BPM gives 250 ms; 3 beats at 60 BPM give 3000 ms and are cut to hi_ms when
// that is 2000. A NaN tempo counts as 120.
double beat_time_ms(double beats, double tempo_bpm, double lo_ms, double hi_ms) {
    const double tempo = std::isnan(tempo_bpm) ? 120.0 : tempo_bpm;
    return std::clamp(beats * 60000.0 / tempo, lo_ms, hi_ms);
}

// The louder side, capped at 1. A NaN on one side leaves the other side's level; NaN on both gives
// 1.
float ducking_level(float left, float right) {
    const float l = std::fabs(left);
    const float r = std::fabs(right);
    return std::min(1.0f, std::isnan(l) ? r : std::max(l, r));
}

StereoDelayKernel::StereoDelayKernel(std::uint64_t line_length, double sample_rate_hz,
                                     const StereoDelaySettings& settings)
    : left_(SpatialBuffer::zeroed(line_length)),
      right_(SpatialBuffer::zeroed(line_length)),
      sample_rate_hz_(sample_rate_hz),
      left_fade_(crossfade_length(sample_rate_hz)),
      right_fade_(crossfade_length(sample_rate_hz)),
      settings_(unset_stereo_delay_settings()),
      attack_(static_cast<float>(time_coefficient(3.0, sample_rate_hz))) {
    apply_settings(settings);
}

void StereoDelayKernel::apply_settings(const StereoDelaySettings& s) {
    const double rate = sample_rate_hz_;
    if (changed(s.feedback_low_cut_hz, settings_.feedback_low_cut_hz)) {
        low_cut_coefficient_ = s.feedback_low_cut_hz == 0.0
                                   ? 0.0f
                                   : static_cast<float>(1.0 - std::exp(-kTwoPi * s.feedback_low_cut_hz / rate));
    }
    if (changed(s.feedback_high_cut_hz, settings_.feedback_high_cut_hz)) {
        // Held below half the rate, where the coefficient's formula repeats.
        high_cut_coefficient_ = static_cast<float>(one_pole_coefficient(std::min(s.feedback_high_cut_hz, 0.45 * rate), rate));
    }
    if (changed(s.right_phase_degrees, settings_.right_phase_degrees)) {
        const double phi = s.right_phase_degrees * std::numbers::pi / 180.0;
        sin_phi_ = std::sin(phi);
        cos_phi_ = std::cos(phi);
    }
    if (changed(s.ducking_depth_db, settings_.ducking_depth_db)) {
        // Stored as gain minus 1 so that the divisor in process_frame() is 1 at silence. A depth
        // of 12 dB gives about 2.98, so a full envelope divides the wet signal by 3.98, which is
        // 12 dB down.
        ducking_term_ = static_cast<float>(decibels_to_gain(s.ducking_depth_db) - 1.0);
    }
    if (changed(s.ducking_recovery_ms, settings_.ducking_recovery_ms)) {
        release_ = static_cast<float>(time_coefficient(s.ducking_recovery_ms, rate));
    }
    settings_ = s;
}

// Returns the cubic read as the wet sample, while the linear read goes through the filters into
// feedback. The cuts therefore colour the repeats but not the first echo.
float StereoDelayKernel::channel(SpatialBuffer& line, DelayCrossfade& fade, double target, double offset,
                                 float& low_state, float& high_state, float& feedback) {
    const CrossfadedDelay c = fade.step(target);
    ModulatedRead read = line.read_modulated(offset, c.to_delay);
    // At a weight of 1 the fade is over and the second read can be skipped.
    if (c.weight != 1.0f) {
        const ModulatedRead from = line.read_modulated(offset, c.from_delay);
        read.cubic = from.cubic + c.weight * (read.cubic - from.cubic);
        read.linear = from.linear + c.weight * (read.linear - from.linear);
    }
    float y = read.linear;
    if (low_cut_coefficient_ != 0.0f) {
        low_state = flush_state(low_state + low_cut_coefficient_ * (y - low_state));
        // Subtracting the low-passed part leaves the high-passed signal.
        y -= low_state;
    }
    high_state = flush_state(high_state + high_cut_coefficient_ * (y - high_state));
    feedback = high_state;
    return read.cubic;
}

StereoFrame StereoDelayKernel::process_frame(float left, float right, double tempo_bpm) {
    // Samples that are not finite count as 0 from here on; only the exact
    // dry path at a dry/wet of 0 passes them on.
    const float in_left = finite_or_zero(left);
    const float in_right = finite_or_zero(right);
    const StereoDelaySettings& s = settings_;
    const double rate = sample_rate_hz_;
    const double p = phase_;
    phase_ += s.modulation_rate_hz / rate;
    if (phase_ >= 1.0) {
        phase_ -= 1.0;
    }
    const double depth = s.modulation_depth_ms * rate * 0.001;
    const double sine = std::sin(kTwoPi * p);
    const double left_offset = depth * sine;
    // Expands sin(2 pi p + phi), so the right side needs no second phase. At 90 degrees it runs a
    // quarter cycle ahead of the left.
    const double right_offset = depth * (sine * cos_phi_ + std::cos(kTwoPi * p) * sin_phi_);

    // A beat count other than 0 takes precedence over the delay in ms, and follows the tempo from
    // frame to frame.
    const double left_ms = s.left_beats != 0.0 ? beat_time_ms(s.left_beats, tempo_bpm, 1.0, 2000.0) : s.left_delay_ms;
    const double right_ms =
        s.right_beats != 0.0 ? beat_time_ms(s.right_beats, tempo_bpm, 1.0, 2000.0) : s.right_delay_ms;
    const double left_target = left_ms * rate * 0.001;
    const double right_target = right_ms * rate * 0.001;
    // Starts both fades at their targets, so the first frame does not crossfade from a delay that
    // was never set.
    if (!first_frame_done_) {
        left_fade_.snap(left_target);
        right_fade_.snap(right_target);
        first_frame_done_ = true;
    }

    float feedback_left = 0.0f;
    float feedback_right = 0.0f;
    const float wet_left =
        channel(left_, left_fade_, left_target, left_offset, low_cut_left_, high_cut_left_, feedback_left);
    const float wet_right =
        channel(right_, right_fade_, right_target, right_offset, low_cut_right_, high_cut_right_, feedback_right);

    const double g = s.feedback;
    const double x = s.feedback_crossfeed;
    // A crossfeed of 0 keeps each side's repeats in place, 1 swaps them on every pass, and 0.5
    // feeds both lines the same mean.
    left_.write(flush_state(static_cast<float>(g * ((1.0 - x) * feedback_left + x * feedback_right) + in_left)));
    right_.write(flush_state(static_cast<float>(g * ((1.0 - x) * feedback_right + x * feedback_left) + in_right)));

    const float level = ducking_level(in_left, in_right);
    // Rising levels use the fixed 3 ms attack, falling ones the recovery time from the settings.
    envelope_ = flush_state(envelope_ + (level - envelope_) * (level > envelope_ ? attack_ : release_));

    const double mix = s.dry_wet;
    // Lines, filters and envelope have already advanced, so raising the mix later brings in echoes
    // of earlier input.
    if (mix == 0.0) {
        return {left, right};
    }
    const double gain = 1.0 / (static_cast<double>(envelope_) * ducking_term_ + 1.0);
    double l = wet_left * gain;
    double r = wet_right * gain;
    if (s.wet_width != 1.0) {
        const double mid = (l + r) / 2.0;
        // Width 0 gives mono and 2 doubles the side part: l = 1, r = 0 becomes 1.5 and -0.5.
        const double side = s.wet_width * (l - r) / 2.0;
        l = mid + side;
        r = mid - side;
    }
    return {static_cast<float>(in_left * (1.0 - mix) + l * mix), static_cast<float>(in_right * (1.0 - mix) + r * mix)};
}

void StereoDelayKernel::reset() {
    left_.clear();
    right_.clear();
    low_cut_left_ = low_cut_right_ = high_cut_left_ = high_cut_right_ = 0.0f;
    envelope_ = 0.0f;
    phase_ = 0.0;
    first_frame_done_ = false;
}

// The envelope is left out because it only scales the wet signal and cannot make sound from empty
// lines.
bool StereoDelayKernel::is_silent() const {
    return left_.nonzero_count() == 0 && right_.nonzero_count() == 0 && low_cut_left_ == 0.0f &&
           low_cut_right_ == 0.0f && high_cut_left_ == 0.0f && high_cut_right_ == 0.0f;
}

}  // namespace fx_core
