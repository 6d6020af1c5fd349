/*
 * Splits each channel into a low and a high band and modulates their gains with four phase-shifted
 * readings of one oscillator. The oscillator runs at a free rate or follows the tempo, and a sync
 * request can move its phase, with a short crossfade to hide the jump. The four values may pass
 * through a smoother with separate rise and fall speeds. A pick detector reduces the modulation
 * depth on attacks. Coefficients are derived in apply_settings only when their settings change,
 * while process_frame advances the running state.
 */
#include "fx_core/modulation/harmonic_tremolo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

// Non-negative remainder of x / m.
double positive_remainder(double x, double m) {
    // fmod keeps the sign of x, so -0.25 modulo 1 first gives -0.25 and then becomes 0.75.
    const double r = std::fmod(x, m);
    return r < 0.0 ? r + m : r;
}

// Ends decaying states at exactly 0 instead of letting them shrink into subnormals.
double flush_envelope(double value) { return std::fabs(value) < 1e-25 ? 0.0 : value; }

}  // namespace

// Beats per oscillator cycle; entry 0 means no tempo lock, and process_frame then uses rate_hz.
const std::array<double, 8>& studio_division_table() {
    static constexpr std::array<double, 8> kTable{0.0, 1.0, 0.75, 2.0 / 3.0, 0.5, 0.375, 1.0 / 3.0, 0.25};
    return kTable;
}

HarmonicTremoloSettings HarmonicTremoloSettings::from_parameters(std::span<const double> values) {
    const std::span<const double> v = descriptor_values(values, 17, "harmonic tremolo descriptor shape");
    // The integer part, saturating: NaN and negative values are division 0.
    const std::uint64_t index = saturate_to_u64(v[4]);
    if (index > 7) {
        fail_precondition("harmonic tremolo division must be 0..=7");
    }
    // The record stores beats, not the index: a value of 2.9 selects entry 2, which is 0.75 beats.
    const double beats = studio_division_table()[index];
    return {v[0], v[1], v[2], v[3], beats, v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16]};
}

// The NaN settings differ from every value, so the first apply_settings derives all coefficients.
HarmonicTremoloKernel::HarmonicTremoloKernel(const HarmonicTremoloSettings& settings, float sample_rate_hz)
    : crossfade_length_(0),
      settings_{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
      fast_decay_(0.0),
      slow_coefficient_(0.0),
      sample_rate_hz_(sample_rate_hz) {
    clear_state();
    apply_settings(settings);
}

void HarmonicTremoloKernel::clear_state() {
    const auto rate = static_cast<float>(sample_rate_hz_);
    sync_requested_ = false;
    sync_beat_ = 0.0;
    phase_ = 0.0;
    values_ = {};
    crossfade_offsets_ = {};
    crossfade_countdown_ = 0;
    // Eight milliseconds in frames: 384 at 48 kHz.
    crossfade_length_ = static_cast<std::uint64_t>(std::max(0.0, std::round(8.0 * sample_rate_hz_ * 0.001)));
    // Makes the next frame load the smoother directly and keeps a sync on that frame from starting
    // a crossfade.
    initialized_ = false;
    crossover_left_ = crossover_right_ = 0.0;
    smoothed_ = {};
    fast_ = slow_ = hold_ = 0.0;
    fast_decay_ = 1.0f + std::expm1(-1000.0f / (7.0f * rate));
    slow_coefficient_ = -std::expm1(-1000.0f / (29.0f * rate));
}

void HarmonicTremoloKernel::apply_settings(const HarmonicTremoloSettings& s) {
    if (s == settings_) {
        return;
    }
    const HarmonicTremoloSettings& last = settings_;
    const double fs = sample_rate_hz_;
    if (changed(s.optical_response_ms, last.optical_response_ms)) {
        const double o = s.optical_response_ms;
        // Zero response time would divide by zero; coefficients of 1 make the smoother follow at
        // once.
        if (o == 0.0) {
            optical_rise_ = optical_fall_ = 1.0;
        } else {
            optical_rise_ = time_coefficient_f32(o, fs);
            optical_fall_ = time_coefficient_f32(2.35 * o, fs);
        }
    }
    if (changed(s.crossover_hz, last.crossover_hz)) {
        const double t = std::tan(std::numbers::pi * s.crossover_hz / fs);
        crossover_coefficient_ = t / (1.0 + t);
    }
    // The wet trim is folded into both band gains, so a change to it renews both. A low trim of -3
    // dB with a wet trim of +1 dB gives -2 dB, a gain of 0.794.
    if (changed(s.low_trim_db, last.low_trim_db) || changed(s.high_trim_db, last.high_trim_db) ||
        changed(s.wet_trim_db, last.wet_trim_db)) {
        low_gain_ = decibels_to_gain(s.low_trim_db + s.wet_trim_db);
        high_gain_ = decibels_to_gain(s.high_trim_db + s.wet_trim_db);
    }
    if (changed(s.pick_floor_dbfs, last.pick_floor_dbfs)) {
        pick_floor_ = decibels_to_gain(s.pick_floor_dbfs);
    }
    if (changed(s.pick_recovery_ms, last.pick_recovery_ms)) {
        pick_recovery_ = 1.0f + std::expm1(-1000.0f / (static_cast<float>(s.pick_recovery_ms) * static_cast<float>(fs)));
    }
    // Must come last, because the comparisons above read the old values through a reference to
    // settings_.
    settings_ = s;
}

// Only latches the request; the next process_frame consumes it, and a later call before then
// replaces the beat.
void HarmonicTremoloKernel::request_sync(double beat_position) {
    sync_requested_ = true;
    sync_beat_ = beat_position;
}

std::array<double, 4> HarmonicTremoloKernel::modulation(const std::array<double, 4>& offsets, double phase,
                                                        double symmetry, double wave_shape) {
    std::array<double, 4> values{};
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const double phi = positive_remainder(phase + offsets[k], 1.0);
        // Stretches the cycle so that its first half ends at symmetry. With symmetry 0.25, phi
        // 0.125 maps to 0.25 and phi 0.625 maps to 0.75.
        const double psi = phi < symmetry ? 0.5 * phi / symmetry : 0.5 + 0.5 * (phi - symmetry) / (1.0 - symmetry);
        const double c = std::cos(2.0 * std::numbers::pi * psi);
        // Shaping steepens the wave around 0 and leaves 0 and +-1 in place: c = 0.5 becomes 0.875
        // at full wave shape.
        values[k] = c + wave_shape * (7.0 * c / (1.0 + 6.0 * std::fabs(c)) - c);
    }
    return values;
}

filter_core::StereoFrame HarmonicTremoloKernel::process_frame(filter_core::StereoFrame frame, double tempo_bpm) {
    const HarmonicTremoloSettings& s = settings_;
    const double fs = sample_rate_hz_;
    const double x_left = finite_or_zero(frame.left);
    const double x_right = finite_or_zero(frame.right);

    const double division = s.division_beats;
    const double tempo = finite_or(tempo_bpm, 120.0);
    // At 120 bpm, 0.75 beats per cycle gives 120 / 45 = 2.67 Hz.
    const double rate = division > 0.0 ? std::clamp(tempo, 20.0, 480.0) / (division * 60.0) : s.rate_hz;
    const double band = s.band_phase_deg / 360.0;
    const double stereo = s.stereo_phase_deg / 360.0;

    bool jump = false;
    const bool requested = sync_requested_;
    // Cleared even without a tempo lock, so an unused request cannot take effect later.
    sync_requested_ = false;
    if (division > 0.0 && requested) {
        const double target = positive_remainder(sync_beat_, division) / division;
        // Measures the distance around the circle: from phase 0.98 to target 0.01 it is 0.03, not
        // 0.97.
        jump = initialized_ && std::fabs(positive_remainder(target - phase_ + 0.5, 1.0) - 0.5) > 1e-7;
        phase_ = target;
    }
    const double p = phase_;
    const double advanced = phase_ + rate / fs;
    phase_ = advanced - std::floor(advanced);

    // Order: left low, left high, right low, right high.
    std::array<double, 4> values = modulation({0.0, band, stereo, band + stereo}, p, s.symmetry, s.wave_shape);
    if (jump) {
        for (std::size_t k = 0; k < values.size(); ++k) {
            // Keeps the gap between the last output and the new curve. It is added back with a
            // weight falling from 1, so the first frame after a jump repeats the old values. A
            // jump during a crossfade continues from the blended value, since values_ is stored
            // after blending.
            crossfade_offsets_[k] = values_[k] - values[k];
        }
        crossfade_countdown_ = crossfade_length_;
    }
    if (crossfade_countdown_ > 0) {
        const double t = static_cast<double>(crossfade_countdown_) / static_cast<double>(crossfade_length_);
        const double w = (3.0 - 2.0 * t) * t * t;
        for (std::size_t k = 0; k < values.size(); ++k) {
            values[k] = std::clamp(values[k] + crossfade_offsets_[k] * w, -1.0, 1.0);
        }
        --crossfade_countdown_;
    }
    values_ = values;

    if (optical_rise_ == 1.0 && optical_fall_ == 1.0) {
        smoothed_ = values;
    } else {
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (!initialized_) {
                smoothed_[k] = values[k];
            } else {
                smoothed_[k] += (values[k] - smoothed_[k]) * (values[k] >= smoothed_[k] ? optical_rise_ : optical_fall_);
            }
        }
    }
    initialized_ = true;

    // Pick detector: an attack well above the slow envelope lowers the depth
    // at once; the hold recovers with the pick recovery time.
    const double peak = std::max(std::fabs(x_left), std::fabs(x_right));
    fast_ = flush_envelope(std::max(peak, fast_ * fast_decay_));
    slow_ = flush_envelope(slow_ + (fast_ - slow_) * slow_coefficient_);
    // A steady level gives no excess, because the fast envelope must pass 1.28 times the slow one
    // plus the floor. Twice the excess relative to the fast level sets the amount, capped at 1.
    const double excess = std::max(0.0, fast_ - 1.28 * slow_ - pick_floor_);
    const double amount = std::min(1.0, 2.0 * excess / (fast_ + pick_floor_));
    hold_ = flush_envelope(std::max(amount, hold_ * pick_recovery_));

    const double g = crossover_coefficient_;
    const auto channel = [&](double x, double& z, double s_low, double s_high) {
        // One-pole low-pass with z as its state. It is updated before the mix test, so the
        // crossover keeps tracking the input while the effect is fully dry.
        const double v = (x - z) * g;
        const double low = z + v;
        z = flush_envelope(low + v);
        if (s.mix == 0.0) {
            return static_cast<float>(x);
        }
        const double d = 0.5 * (1.0 - s.pick_protection * hold_);
        // The gain is 1 at a modulation value of 1 and lowest at -1: depth 0.8 without pick
        // protection gives 1 - 0.5 x 0.8 x 2 = 0.2, before the trim.
        const double gain_low = (1.0 - d * s.low_depth * (1.0 - s_low)) * low_gain_;
        const double gain_high = (1.0 - d * s.high_depth * (1.0 - s_high)) * high_gain_;
        // Equals low x gain_low + (x - low) x gain_high - x, the difference between the wet signal
        // and the input.
        const double change = low * (gain_low - gain_high) + x * (gain_high - 1.0);
        return static_cast<float>(change != 0.0 ? x + s.mix * change : x);
    };
    return {channel(x_left, crossover_left_, smoothed_[0], smoothed_[1]),
            channel(x_right, crossover_right_, smoothed_[2], smoothed_[3])};
}

// Settings and the coefficients derived from them survive.
void HarmonicTremoloKernel::reset() { clear_state(); }

}  // namespace fx_core
