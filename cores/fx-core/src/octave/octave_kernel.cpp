/*
 * Adds synthesized voices one and two octaves below and one octave above a detected note. In
 * process_frame OctaveKernel measures the level, asks its OctaveDetector for a pitch and accepts
 * or drops it; an accepted pitch steers a gliding frequency, and the level drives an envelope. All
 * voices read one phase, then pass through the filters and are added equally to both dry channels.
 * Pitch, envelope and filter states carry over between frames, while apply_settings recomputes
 * just the coefficients whose settings changed.
 */
#include "fx_core/octave/octave_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "fx_core/spatial/one_pole.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

OctaveSettings unset_octave_settings() {
    return {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
}

// One voice: a sine with the third and (faded) fifth harmonic, sin 3t and
// sin 5t formed from s = sin t.
double voice_wave(double phase, double multiple, double color, double fade) {
    const double s = std::sin(2.0 * std::numbers::pi * multiple * phase);
    const double s2 = s * s;
    const double third = s * (3.0 - 4.0 * s2);
    const double fifth = s * (16.0 * s2 * s2 - 20.0 * s2 + 5.0);
    return s + color * (0.25 * third + 0.1 * fifth * fade);
}

}  // namespace

OctaveSettings OctaveSettings::from_parameters(std::span<const double> values) {
    const std::span<const double> v = descriptor_values(values, 15, "octave descriptor shape");
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14]};
}

// Starting from NaN settings, which equal nothing, keeps apply_settings from returning early, so
// the coefficients get their first values there.
OctaveKernel::OctaveKernel(const OctaveSettings& settings, float sample_rate_hz)
    : detector_(sample_rate_hz),
      settings_(unset_octave_settings()),
      level_coefficient_(time_coefficient_f32(22.0, sample_rate_hz)),
      sample_rate_hz_(sample_rate_hz) {
    apply_settings(settings);
}

void OctaveKernel::apply_settings(const OctaveSettings& s) {
    if (s == settings_) {
        return;
    }
    const OctaveSettings last = settings_;
    settings_ = s;
    const double fs = sample_rate_hz_;
    if (changed(s.subsonic_cut_hz, last.subsonic_cut_hz)) {
        // The factor 0.644 lets two equal filters share the drop: each passes 1 / (1 + 0.644^2),
        // about 0.707, of the power at the cut, and both together half, which is -3 dB. A cut of 0
        // Hz gives a coefficient of 0, which process_frame treats as off.
        subsonic_coefficient_ = static_cast<float>(-std::expm1(-2.0 * std::numbers::pi * 0.644 * s.subsonic_cut_hz / fs));
    }
    if (changed(s.voice_cutoff_hz, last.voice_cutoff_hz)) {
        // NaN stands for no chosen cutoff and gives the highest one allowed, 0.45 of the sample
        // rate.
        const double cutoff = std::isnan(s.voice_cutoff_hz) ? 0.45 * fs : std::min(s.voice_cutoff_hz, 0.45 * fs);
        voice_coefficient_ = static_cast<float>(one_pole_coefficient(cutoff, fs));
    }
    if (changed(s.note_floor_dbfs, last.note_floor_dbfs)) {
        note_floor_ = decibels_to_gain(s.note_floor_dbfs);
    }
    if (changed(s.attack_ms, last.attack_ms)) {
        attack_coefficient_ = time_coefficient_f32(s.attack_ms, fs);
    }
    if (changed(s.release_ms, last.release_ms)) {
        release_coefficient_ = time_coefficient_f32(s.release_ms, fs);
    }
    if (changed(s.pitch_glide_ms, last.pitch_glide_ms)) {
        // A glide time of 0 gives a coefficient of 1, so the pitch jumps to its target in one
        // frame.
        glide_coefficient_ = s.pitch_glide_ms == 0.0 ? 1.0 : time_coefficient_f32(s.pitch_glide_ms, fs);
    }
}

filter_core::StereoFrame OctaveKernel::process_frame(filter_core::StereoFrame frame) {
    const float in_left = finite_or_zero(frame.left);
    const float in_right = finite_or_zero(frame.right);
    const OctaveSettings& s = settings_;
    const double fs = sample_rate_hz_;

    // Level: the louder channel's power, smoothed over 22 ms, as a sine's
    // peak amplitude.
    const double power = std::max(static_cast<double>(in_left) * in_left, static_cast<double>(in_right) * in_right);
    level_ += level_coefficient_ * (power - level_);
    if (level_ < 1e-20) {
        level_ = 0.0;
    }
    // A sine's mean power is half its squared peak: a peak of 0.5 settles at 0.125, and sqrt(2 *
    // 0.125) is 0.5 again.
    const double amplitude = std::numbers::sqrt2 * std::sqrt(level_);

    double left = in_left;
    double right = in_right;
    // The detector overwrites its arguments with filtered samples, so it gets copies; the dry path
    // uses in_left and in_right.
    const PitchEstimate estimate = detector_.process(left, right, s.tracking_high_hz);
    if (estimate.kind == PitchEstimate::Kind::Pitch) {
        const double f = estimate.frequency_hz;
        const double semitone_below_high = s.tracking_high_hz / kSemitone;
        const double lowest = std::isnan(s.tracking_low_hz) ? semitone_below_high
                                                            : std::min(semitone_below_high, s.tracking_low_hz);
        const bool accepted = amplitude >= note_floor_ && estimate.clarity >= s.lock_confidence &&
                              f <= s.tracking_high_hz && f >= lowest;
        if (accepted) {
            const double target = target_pitch_;
            // The target moves only if the new pitch lies within 4.5 % of the target or of the
            // previous accepted estimate. Going from 220 to 330 Hz, the first 330 is just
            // remembered and the second moves the target, so a single stray estimate isn't heard.
            // After silence a note likewise needs two agreeing estimates.
            if (std::fabs(target - f) < 0.045 * std::max(f, target) ||
                (locked_ && std::fabs(last_frequency_hz_ - f) < 0.045 * std::max(f, last_frequency_hz_))) {
                target_pitch_ = static_cast<float>(f);
                target_clarity_ = static_cast<float>(estimate.clarity);
            }
            locked_ = true;
            last_frequency_hz_ = f;
            last_clarity_ = estimate.clarity;
        } else {
            // Clearing the target closes the gate, while glided_pitch_ stays, so the voices fade
            // out at their last pitch.
            locked_ = false;
            target_pitch_ = 0.0f;
            target_clarity_ = 0.0f;
        }
    } else if (estimate.kind == PitchEstimate::Kind::NoPitch) {
        locked_ = false;
        target_pitch_ = 0.0f;
        target_clarity_ = 0.0f;
    }

    double gate = 0.0;
    if (target_pitch_ > 0.0f) {
        // With the envelope at 0 no voice is sounding, so a new note starts at its own pitch
        // instead of gliding up or down from the last one.
        glided_pitch_ = envelope_ == 0.0 ? target_pitch_ : glided_pitch_ + glide_coefficient_ * (target_pitch_ - glided_pitch_);
        gate = amplitude >= note_floor_ ? amplitude : 0.0;
    }
    envelope_ += (gate - envelope_) * (gate > envelope_ ? attack_coefficient_ : release_coefficient_);
    // Ends the decay at an exact 0, which the voices, the glide start above and is_silent all test
    // for.
    if (gate == 0.0 && envelope_ < 1e-7) {
        envelope_ = 0.0;
    }

    // Voices: phase p runs at F / 4; the voices take multiples 1, 2 and 8.
    const double p = phase_;
    // The voices use whole multiples of this phase, so wrapping it at 1 causes no jump in any of
    // them. For 220 Hz the base is 55 Hz and the multiples give 55, 110 and 440 Hz.
    phase_ += glided_pitch_ / 4.0 / fs;
    if (phase_ >= 1.0) {
        phase_ -= std::floor(phase_);
    }
    const auto voice = [&](double level, double multiple, double color) {
        if (level == 0.0 || envelope_ == 0.0) {
            return 0.0;
        }
        const double frequency = multiple * glided_pitch_ / 4.0;
        // Fades out the fifth harmonic as it nears half the sample rate, where it would fold back:
        // full up to 0.40 of the rate and gone at 0.46. A 4200 Hz voice at 48 kHz has its fifth at
        // 0.4375, which gives 0.375.
        const double fade = std::clamp((0.46 - 5.0 * frequency / fs) / 0.06, 0.0, 1.0);
        return level * voice_wave(p, multiple, color, fade) * envelope_;
    };
    float sub = static_cast<float>(voice(s.two_octaves_down_level, 1.0, s.sub_voice_color) +
                                   voice(s.octave_down_level, 2.0, s.sub_voice_color));
    // Kept apart from the lower voices, because only those pass through the subsonic filters.
    const float up = static_cast<float>(voice(s.octave_up_level, 8.0, s.upper_color));

    // Two one-pole high-passes, -3 dB together at the subsonic cut.
    const float k = subsonic_coefficient_;
    if (k != 0.0f) {
        subsonic_state_1_ = filter_core::flush_state(subsonic_state_1_ + k * (sub - subsonic_state_1_));
        sub -= subsonic_state_1_;
        subsonic_state_2_ = filter_core::flush_state(subsonic_state_2_ + k * (sub - subsonic_state_2_));
        sub -= subsonic_state_2_;
    } else {
        // With the cut off, old state is dropped so that it can't return later or keep is_silent
        // false.
        subsonic_state_1_ = subsonic_state_2_ = 0.0f;
    }
    voice_state_ = filter_core::flush_state(voice_state_ + voice_coefficient_ * (sub + up - voice_state_));
    const float wet = voice_state_;

    // With full dry level and no voice the input passes without any arithmetic.
    if (s.dry_level == 1.0 && wet == 0.0f) {
        return {in_left, in_right};
    }
    const auto dry = static_cast<float>(s.dry_level);
    return {dry * in_left + wet, dry * in_right + wet};
}

// Clears the note and the signal history; settings and coefficients stay in force.
void OctaveKernel::reset() {
    detector_.reset();
    locked_ = false;
    last_frequency_hz_ = last_clarity_ = 0.0;
    target_pitch_ = target_clarity_ = 0.0f;
    level_ = glided_pitch_ = envelope_ = phase_ = 0.0;
    subsonic_state_1_ = subsonic_state_2_ = voice_state_ = 0.0f;
}

// The phase and the gliding pitch may be nonzero here, as they make no sound while the envelope is
// 0.
bool OctaveKernel::is_silent() const {
    return level_ == 0.0 && envelope_ == 0.0 && voice_state_ == 0.0f && subsonic_state_1_ == 0.0f &&
           subsonic_state_2_ == 0.0f;
}

}  // namespace fx_core
