/*
 * Shifts the phase of each channel through twelve allpass stages, taps the chain at one of four
 * lengths and mixes the result with the input. An LFO and an input envelope move the stage
 * frequencies: process_frame advances both on each frame but calls update_coefficients only once
 * per interval, and the coefficients ramp in between. process_channel then runs the stages, with
 * damped feedback taken from the tapped signal. The two channels share the LFO phase, envelope and
 * tap gains but keep their own filter state.
 */
#include "fx_core/spatial/stereo_phaser_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "fx_core/spatial/one_pole.hpp"
#include "kernel_values.hpp"
#include "precondition.hpp"

namespace fx_core {
namespace {

constexpr double kPi = std::numbers::pi;
// Stage offsets in twelfths of the spread: every tap set stays symmetric
// around the centre (4 stages +-6, +-2; 6 adds +-4; 8 adds +-1; 12 adds +-5,
// +-3).
constexpr std::array<double, 12> kStageSteps = {-6, 6, -2, 2, -4, 4, -1, 1, -5, 5, -3, 3};
// The heard taps: the outputs after 4, 6, 8 and 12 stages.
constexpr std::array<std::size_t, 4> kTapStages = {3, 5, 7, 11};

// NaN differs from any number, so the first apply_settings finds the compared fields changed and
// computes their coefficients.
StereoPhaserSettings unset_stereo_phaser_settings() {
    const double n = kNaN;
    return {n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n};
}

}  // namespace

StereoPhaserSettings StereoPhaserSettings::from_parameters(std::span<const double> v) {
    if (v.size() != 16) {
        fail_precondition("stereo phaser descriptor shape");
    }
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]};
}

StereoPhaserKernel::StereoPhaserKernel(const StereoPhaserSettings& settings, float sample_rate_hz)
    : tap_coefficient_(time_coefficient(3.5, sample_rate_hz)),
      attack_(time_coefficient(4.0, sample_rate_hz)),
      interval_(std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(sample_rate_hz / 4000.0)), 1)),
      settings_(unset_stereo_phaser_settings()),
      sample_rate_hz_(sample_rate_hz) {
    multipliers_.fill(1.0);
    apply_settings(settings);
    // apply_settings has to choose the tap first; setting its gain to 1 here avoids a fade at the
    // start.
    tap_gains_[stage_choice_] = 1.0;
}

void StereoPhaserKernel::apply_settings(const StereoPhaserSettings& s) {
    const double rate = sample_rate_hz_;
    const double choice = std::trunc(s.stages);
    // The result indexes the tap gains, so it is held to 0 to 3, and NaN becomes 0. A value of 2.7
    // picks tap 2, the output after 8 stages.
    stage_choice_ = choice > 0.0 ? static_cast<std::uint64_t>(std::min(choice, 3.0)) : 0;
    if (changed(s.damping_hz, settings_.damping_hz)) {
        damping_ = one_pole_coefficient(std::min(s.damping_hz, 0.45 * rate), rate);
    }
    if (changed(s.bass_protection_hz, settings_.bass_protection_hz)) {
        bass_coefficient_ = static_cast<float>(1.0 - std::exp(-2.0 * kPi * s.bass_protection_hz / rate));
        // At 0 Hz the coefficient is 0 and process_channel skips the bass filters. Their state is
        // cleared, or it would stay frozen and is_silent could not become true.
        if (s.bass_protection_hz == 0.0) {
            for (Channel& channel : channels_) {
                channel.bass_low = channel.bass_high = 0.0f;
            }
        }
    }
    if (changed(s.wet_trim_db, settings_.wet_trim_db)) {
        trim_ = decibels_to_gain(s.wet_trim_db);
    }
    if (changed(s.envelope_release_ms, settings_.envelope_release_ms)) {
        release_ = time_coefficient(s.envelope_release_ms, rate);
    }
    settings_ = s;
}

// A tempo that is not finite counts as 120 BPM (one such tempo would
// otherwise leave the LFO phase NaN for good); 0 BPM stops the LFO.
double StereoPhaserKernel::lfo_rate_hz(double tempo_bpm) const {
    if (settings_.beats > 0.0) {
        const double tempo = std::isfinite(tempo_bpm) ? tempo_bpm : 120.0;
        // 120 BPM over 1 beat is 2 Hz. Beats below 0.125 count as 0.125, and the rate stops at 40
        // Hz.
        return std::min(tempo / (std::max(settings_.beats, 0.125) * 60.0), 40.0);
    }
    return settings_.rate_hz;
}

void StereoPhaserKernel::update_coefficients(double p) {
    const StereoPhaserSettings& s = settings_;
    // The powers depend on the spread alone, so they are rebuilt only when it changes. Spread 1
    // puts the outer stages at 0.707 and 1.414 times the centre, one octave apart.
    if (changed(s.stage_spread, multiplier_spread_)) {
        for (std::size_t i = 0; i < 12; ++i) {
            multipliers_[i] = std::exp2(kStageSteps[i] * s.stage_spread / 12.0);
        }
        multiplier_spread_ = s.stage_spread;
    }
    const double rate = sample_rate_hz_;
    // Half the angle goes to each side: 90 degrees gives 0.125 cycle, so the channels end up a
    // quarter cycle apart.
    const double half_phase = s.stereo_phase_degrees / 720.0;
    const double envelope_part = s.envelope_blend * (2.0 * envelope_ - 1.0);
    for (std::size_t c = 0; c < 2; ++c) {
        const double phi = c == 0 ? p - half_phase : p + half_phase;
        const double sine = std::sin(2.0 * kPi * phi);
        // fmod keeps the sign of its input, so a negative phase is lifted back into 0 to 1. Phi
        // 0.25 gives q 0.5 and triangle 1, the peak of the sine as well.
        double q = std::fmod(phi + 0.25, 1.0);
        if (q < 0.0) {
            q += 1.0;
        }
        const double triangle = 1.0 - 4.0 * std::fabs(q - 0.5);
        const double shape = sine + s.blend * (triangle - sine);
        // The envelope takes over part of the LFO's range; a negative blend makes louder input
        // move the stages down. Depth 1 reaches 2.5 octaves each way.
        const double octaves = 2.5 * s.depth * ((1.0 - std::fabs(s.envelope_blend)) * shape + envelope_part);
        // The channels move apart by twice this: an offset of 12 shifts each by half an octave,
        // one down and one up.
        const double offset = s.stereo_offset / 24.0;
        const double factor = std::exp2(c == 0 ? octaves - offset : octaves + offset);
        for (std::size_t i = 0; i < 12; ++i) {
            // The upper limit stays below half the sample rate, where the tangent would grow
            // without bound; it also keeps k strictly between -1 and 1.
            const double f = std::clamp(multipliers_[i] * s.center_hz * factor, 25.0, 0.45 * rate);
            const double t = std::tan(kPi * f / rate);
            const double k = (t - 1.0) / (t + 1.0);
            Stage& stage = channels_[c].stages[i];
            if (computed_) {
                // The ramp starts from the coefficient in use and reaches k after interval_
                // frames, so rounding does not build up. The first pass has nothing to ramp from
                // and sets k at once.
                stage.increment = (k - stage.coefficient) / static_cast<double>(interval_);
            } else {
                stage.coefficient = k;
                stage.increment = 0.0;
            }
        }
    }
    computed_ = true;
}

// A sample that is not finite counts as 0; at a dry/wet of 0 it is passed
// on as it came.
float StereoPhaserKernel::process_channel(Channel& channel, float dry) {
    const StereoPhaserSettings& s = settings_;
    const float input = finite_or_zero(dry);
    // The feedback comes from the previous frame, which puts one sample of delay in the loop.
    double x = input + s.regeneration * channel.feedback;
    std::array<double, 4> taps{};
    std::size_t next_tap = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        Stage& stage = channel.stages[i];
        stage.coefficient += stage.increment;
        const double k = stage.coefficient;
        // As c * c + k * k = 1, output and new state together hold the same energy as input and
        // old state, even while k moves.
        const double c = std::sqrt((1.0 + k) * (1.0 - k));
        const double y = k * x + c * stage.state;
        stage.state = flush_subnormal(c * x - k * stage.state);
        x = y;
        // The last tap is the last stage, so next_tap passes the end of the table only when the
        // loop is over.
        if (i == kTapStages[next_tap]) {
            taps[next_tap++] = y;
        }
    }
    double wet = 0.0;
    for (std::size_t j = 0; j < 4; ++j) {
        wet += tap_gains_[j] * taps[j];
    }
    // Feedback follows the mixed taps before the trim, so the wet trim does not change the loop
    // gain.
    channel.feedback = flush_subnormal(channel.feedback + damping_ * (wet - channel.feedback));
    const float w = static_cast<float>(wet) * static_cast<float>(trim_);
    const auto mix = static_cast<float>(s.dry_wet);
    if (bass_coefficient_ != 0.0f) {
        const float b = bass_coefficient_;
        // Two high-pass steps act on the difference between wet and dry, so low frequencies cancel
        // back to the plain input.
        const float e = w - input;
        channel.bass_low = flush_subnormal(channel.bass_low + b * (e - channel.bass_low));
        const float h1 = e - channel.bass_low;
        channel.bass_high = flush_subnormal(channel.bass_high + b * (h1 - channel.bass_high));
        const float h2 = h1 - channel.bass_high;
        return mix == 0.0f ? dry : input + mix * h2;
    }
    return mix == 0.0f ? dry : input * (1.0f - mix) + w * mix;
}

StereoFrame StereoPhaserKernel::process_frame(float in_left, float in_right, double tempo_bpm) {
    const double rate = lfo_rate_hz(tempo_bpm);
    const double p = phase_;
    phase_ += rate / static_cast<double>(sample_rate_hz_);
    if (phase_ >= 1.0) {
        phase_ -= 1.0;
    }
    const double l = std::fabs(static_cast<double>(finite_or_zero(in_left)));
    const double r = std::fabs(static_cast<double>(finite_or_zero(in_right)));
    const double peak = std::max(l, r);
    // Maps any level into 0 to below 1: a peak of 0.125 gives 0.5 and a peak of 1 gives 0.889.
    const double d = peak / (0.125 + peak);
    envelope_ += (d - envelope_) * (envelope_ < d ? attack_ : release_);
    if (countdown_ == 0) {
        update_coefficients(p);
        // With an interval of 12 the update runs on frames 0, 12, 24, which matches the length of
        // the coefficient ramps.
        countdown_ = interval_ - 1;
    } else {
        --countdown_;
    }
    if (tap_gains_[stage_choice_] != 1.0) {
        for (std::size_t j = 0; j < 4; ++j) {
            const double target = j == stage_choice_ ? 1.0 : 0.0;
            // All gains move by the same fraction, so their sum stays at 1 through the fade.
            tap_gains_[j] += tap_coefficient_ * (target - tap_gains_[j]);
        }
        // Setting exactly 1 ends the fade; the test above would otherwise keep the loop running.
        if (tap_gains_[stage_choice_] > 0.99999) {
            tap_gains_ = {};
            tap_gains_[stage_choice_] = 1.0;
        }
    }
    return {process_channel(channels_[0], in_left), process_channel(channels_[1], in_right)};
}

void StereoPhaserKernel::reset() {
    channels_ = {};
    phase_ = 0.0;
    envelope_ = 0.0;
    // A zero countdown with computed_ false makes the next frame compute the coefficients and set
    // them without a ramp. Settings and the values derived from them stay.
    countdown_ = 0;
    computed_ = false;
    tap_gains_ = {};
    tap_gains_[stage_choice_] = 1.0;
}

// Exact zeros are reachable because the states are flushed as they decay; the LFO phase and the
// envelope do not count.
bool StereoPhaserKernel::is_silent() const {
    for (const Channel& channel : channels_) {
        for (const Stage& stage : channel.stages) {
            if (stage.state != 0.0) {
                return false;
            }
        }
        if (channel.feedback != 0.0 || channel.bass_low != 0.0f || channel.bass_high != 0.0f) {
            return false;
        }
    }
    return true;
}

}  // namespace fx_core
