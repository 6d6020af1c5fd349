/*
 * Makes a stereo chorus by summing up to four moving taps per channel, each read from a line that
 * holds that channel's own input. Settings are sanitized, turned by retune_rate into per-sample
 * targets, and process_frame glides toward them while it runs two phases, one for the sweep and
 * one for a slow drift. A new base delay or tap spread is crossfaded between two delay pairs
 * instead of gliding. Each frame reads the lines before it writes them, and started_ decides
 * whether a new target snaps or glides.
 */
#include "fx_core/spatial/stereo_chorus_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "kernel_values.hpp"
#include "precondition.hpp"

namespace fx_core {
namespace {

constexpr double kDriftHz = 0.17;
// Indexed by voice: the first two voices sweep half a cycle apart and sit at the two ends of the
// tap spread, and the other two fill the gaps.
constexpr std::array<double, 4> kPhaseOffsets = {0.0, 0.5, 0.25, 0.75};
constexpr std::array<double, 4> kTapOffsets = {0.0, 1.0, 1.0 / 3.0, 2.0 / 3.0};

// One glide step; a value gliding to 0 lands on exactly 0 below 1e-9.
double step_to_silence(SmoothedParameter& value) {
    value.step();
    // A glide only nears 0, yet process_frame tests for exact 0 to skip a voice or to pass the dry
    // input through.
    if (value.target == 0.0 && value.current < 1e-9) {
        value.current = 0.0;
    }
    return value.current;
}

// 0.5 + 0.5 sin(2 pi theta), moved by `blend` toward the triangle from 0 to
// 1 that peaks where the sine peaks.
double lfo_shape(double theta, double blend) {
    double shape = 0.5 + 0.5 * std::sin(kTwoPi * theta);
    if (blend != 0.0) {
        // Theta 0.25 gives 2 * |0.5 - 1| = 1 and theta 0.75 gives 0, the same extremes as the
        // sine, so blending never leaves 0 to 1.
        shape += blend * (2.0 * std::fabs(theta + 0.25 - std::round(theta + 0.25)) - shape);
    }
    return shape;
}

float mixed_read(const SpatialBuffer& line, double from_delay, double to_delay, float weight) {
    const float to = line.read_delayed(to_delay);
    // At full weight the old delay no longer counts, which saves the second read outside a
    // crossfade.
    if (weight == 1.0f) {
        return to;
    }
    const float from = line.read_delayed(from_delay);
    return from + weight * (to - from);
}

}  // namespace

StereoChorusSettings StereoChorusSettings::sanitized() const {
    StereoChorusSettings s;
    s.rate_hz = clamped_or(rate_hz, 0.65, 0.02, 12.0);
    s.beats = clamped_or(beats, 0.0, 0.0, 16.0);
    s.base_delay_ms = clamped_or(base_delay_ms, 9.0, 2.0, 48.0);
    s.excursion_ms = clamped_or(excursion_ms, 3.2, 0.0, 12.0);
    s.tap_spread_ms = clamped_or(tap_spread_ms, 7.0, 0.0, 18.0);
    s.phase_spread = clamped_or(phase_spread, 0.9, 0.0, 1.0);
    s.right_phase_degrees = clamped_or(right_phase_degrees, 110.0, 0.0, 180.0);
    s.blend = clamped_or(blend, 0.0, 0.0, 1.0);
    s.drift = clamped_or(drift, 0.18, 0.0, 1.0);
    s.wet_low_cut_hz = clamped_or(wet_low_cut_hz, 120.0, 0.0, 2400.0);
    s.wet_high_cut_hz = clamped_or(wet_high_cut_hz, 9600.0, 0.0, 20000.0);
    s.width = clamped_or(width, 1.0, 0.0, 2.0);
    s.wet_gain_db = clamped_or(wet_gain_db, 0.0, -18.0, 12.0);
    s.dry_wet = clamped_or(dry_wet, 0.36, 0.0, 1.0);
    s.voices = std::clamp<std::uint8_t>(voices, 1, 4);
    return s;
}

StereoChorusSettings StereoChorusSettings::from_parameters(std::span<const double> v) {
    if (v.size() != 15) {
        fail_precondition("stereo chorus descriptor shape");
    }
    // Converting NaN or an out-of-range double to an 8-bit integer is undefined, so the value is
    // bounded first. NaN fails the test and becomes 0, which sanitized() raises to 1 voice.
    const double whole = std::trunc(v[0]);
    const auto voices = static_cast<std::uint8_t>(whole > 0.0 ? std::min(whole, 255.0) : 0.0);
    // The list is not in field order: v[0] goes last, v[14] second, and v[3] comes ahead of v[2].
    return {v[1], v[14], v[3], v[2], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], voices};
}

std::expected<HistoryLinePlan, StorageError> StereoChorusKernel::line_plan(double rate) {
    // The length is planned from a rate held within 8000 to 384000, while the finished plan
    // reports the rate the caller gave.
    auto plan = stereo_history_plan(kHistoryMs, clamped_or(rate, 48000.0, 8000.0, 384000.0));
    if (plan) {
        plan->sample_rate_hz = rate;
    }
    return plan;
}

StereoChorusKernel::StereoChorusKernel(std::uint64_t line_length, double sample_rate_hz,
                                       const StereoChorusSettings& settings)
    : left_(SpatialBuffer::zeroed(line_length)),
      right_(SpatialBuffer::zeroed(line_length)),
      pair_fade_(crossfade_length(sample_rate_hz)),
      sample_rate_hz_(sample_rate_hz),
      settings_(settings.sanitized()),
      wet_(sample_rate_hz) {
    const double k = SmoothedParameter::smoothing_coefficient(18.0, sample_rate_hz);
    for (SmoothedParameter* value : {&increment_, &excursion_, &phase_spread_, &right_phase_, &blend_, &drift_,
                                     &dry_wet_, &wet_gain_}) {
        value->coefficient = k;
    }
    for (SmoothedParameter& gain : voice_gains_) {
        gain.coefficient = k;
    }
    // settings_ already holds the sanitized values, so apply_settings would see no change and
    // return; the targets are derived directly.
    retune_rate();
}

void StereoChorusKernel::set(SmoothedParameter& value, double target) {
    // A target that is not finite is dropped and the last good one stays, since a NaN would remain
    // in the glide.
    if (!std::isfinite(target)) {
        return;
    }
    value.target = target;
    if (!started_) {
        value.current = target;
    }
}

void StereoChorusKernel::apply_settings(const StereoChorusSettings& settings) {
    const StereoChorusSettings s = settings.sanitized();
    // Both sides are sanitized, so raw values that limit to the same settings cause no work.
    if (s == settings_) {
        return;
    }
    settings_ = s;
    retune_rate();
}

void StereoChorusKernel::retune_rate() {
    const StereoChorusSettings& s = settings_;
    const double rate = sample_rate_hz_;
    // With beats above 0 the tempo sets the sweep: 120 BPM over 4 beats is 120 / 240 = 0.5 Hz.
    const double cycle_hz = s.beats > 0.0 ? std::clamp(tempo_bpm_ / (s.beats * 60.0), 0.02, 12.0) : s.rate_hz;
    set(increment_, cycle_hz / rate);
    const DelayPair target{s.base_delay_ms * rate * 0.001, s.tap_spread_ms * rate * 0.001};
    // Delays are in samples (9 ms at 48000 Hz is 432). The pair is taken as a whole or not at all,
    // and before the first frame it skips the crossfade.
    if (std::isfinite(target.base) && std::isfinite(target.spread)) {
        pair_target_ = target;
        if (!started_) {
            pair_fade_.snap(target);
        }
    }
    set(excursion_, s.excursion_ms * rate * 0.001);
    set(phase_spread_, s.phase_spread);
    set(right_phase_, s.right_phase_degrees / 360.0);
    set(blend_, s.blend);
    set(drift_, s.drift * 0.055);
    set(wet_gain_, decibels_to_gain(s.wet_gain_db));
    set(dry_wet_, s.dry_wet);
    // Two voices give targets 1, 1, 0, 0; a voice that is switched off fades out instead of
    // stopping at once.
    for (std::size_t k = 0; k < 4; ++k) {
        set(voice_gains_[k], k < s.voices ? 1.0 : 0.0);
    }
    wet_.set_cutoffs(s.wet_low_cut_hz, s.wet_high_cut_hz, started_);
    wet_.set_width(s.width);
}

void StereoChorusKernel::set_tempo(double tempo_bpm) {
    if (!(std::isfinite(tempo_bpm) && tempo_bpm > 0.0) || tempo_bpm == tempo_bpm_) {
        return;
    }
    // The tempo is kept even while beats is 0, so that a later switch to beats starts from the
    // current tempo.
    tempo_bpm_ = tempo_bpm;
    if (settings_.beats > 0.0) {
        set(increment_, std::clamp(tempo_bpm / (settings_.beats * 60.0), 0.02, 12.0) / sample_rate_hz_);
    }
}

StereoFrame StereoChorusKernel::process_frame(float left, float right) {
    // Samples that are not finite count as 0 from here on; only the exact
    // dry path at a dry/wet of 0 passes them on.
    const float in_left = finite_or_zero(left);
    const float in_right = finite_or_zero(right);
    // From here on set() glides instead of snapping, until reset() clears the flag.
    started_ = true;
    const double rate = sample_rate_hz_;
    const double p = phase_;
    const double q = drift_phase_;
    phase_ += increment_.step();
    // One subtraction is enough because the increment is at most 12 Hz over the sample rate, far
    // below a whole cycle.
    if (phase_ >= 1.0) {
        phase_ -= 1.0;
    }
    drift_phase_ += kDriftHz / rate;
    if (drift_phase_ >= 1.0) {
        drift_phase_ -= 1.0;
    }
    const double excursion = excursion_.step();
    const double phase_spread = phase_spread_.step();
    const double right_phase = right_phase_.step();
    const double blend = blend_.step();
    const double drift = drift_.step();
    std::array<double, 4> gains;
    double gain_sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
        gains[k] = step_to_silence(voice_gains_[k]);
        gain_sum += gains[k];
    }
    const double mix = step_to_silence(dry_wet_);
    const double wet_gain = wet_gain_.step();
    const Crossfaded<DelayPair> pair = pair_fade_.step(pair_target_);

    double wet_left = 0.0;
    double wet_right = 0.0;
    if (mix != 0.0) {
        const double s = std::sin(kTwoPi * q);
        const double c = std::cos(kTwoPi * q);
        // The voices drift a quarter cycle apart and the four drifts sum to 0, so the group as a
        // whole does not wander.
        const std::array<double, 4> drifts = {s, c, -s, -c};
        for (std::size_t k = 0; k < 4; ++k) {
            if (gains[k] == 0.0) {
                continue;
            }
            // Shares add up to 1 during voice fades too: gains 1, 1, 0.5, 0 give 0.4, 0.4, 0.2, 0.
            // A voice that gets here has a gain above 0, so the sum is not 0.
            const double share = gains[k] / gain_sum;
            const double theta = p + kPhaseOffsets[k] * phase_spread + drifts[k] * drift;
            // Both pairs get the same modulation. For voice 2 with spread 336, base 432, excursion
            // 153.6 and shape 0.5 the delay is 112 + 432 + 76.8 = 620.8 samples.
            const auto delays = [&](double shape) {
                const double m = shape * excursion;
                return std::pair{kTapOffsets[k] * pair.from.spread + pair.from.base + m,
                                 kTapOffsets[k] * pair.to.spread + pair.to.base + m};
            };
            const auto [left_from, left_to] = delays(lfo_shape(theta, blend));
            wet_left += mixed_read(left_, left_from, left_to, pair.weight) * share;
            const auto [right_from, right_to] = delays(lfo_shape(theta + right_phase, blend));
            wet_right += mixed_read(right_, right_from, right_to, pair.weight) * share;
        }
    }
    // The lines are written even at a mix of 0, so there is current history to read when the wet
    // signal fades in.
    left_.write(filter_core::flush_state(in_left));
    right_.write(filter_core::flush_state(in_right));

    // This also runs on zeros at a mix of 0, which lets the wet stage's state keep moving on.
    const StereoFrame wet = wet_.process_frame(static_cast<float>(wet_left), static_cast<float>(wet_right));
    if (mix == 0.0) {
        return {left, right};
    }
    const double l = wet.left * wet_gain;
    const double r = wet.right * wet_gain;
    if (mix == 1.0) {
        return {static_cast<float>(l), static_cast<float>(r)};
    }
    return {static_cast<float>(in_left + mix * (l - in_left)), static_cast<float>(in_right + mix * (r - in_right))};
}

void StereoChorusKernel::reset() {
    left_.clear();
    right_.clear();
    wet_.reset();
    phase_ = 0.0;
    drift_phase_ = 0.0;
    // This must come before retune_rate, which then snaps each glide and the delay pair to its
    // target.
    started_ = false;
    retune_rate();
}

bool StereoChorusKernel::is_silent() const {
    // Only stored audio counts; the running phases and glides make no sound of their own.
    return left_.nonzero_count() == 0 && right_.nonzero_count() == 0 && wet_.is_silent();
}

std::array<double, 4> StereoChorusKernel::voice_gains() const {
    // These are the gliding values, not the targets, so a voice that is fading out still shows
    // above 0.
    return {voice_gains_[0].current, voice_gains_[1].current, voice_gains_[2].current, voice_gains_[3].current};
}

}  // namespace fx_core
