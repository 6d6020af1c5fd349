/*
 * Runs a stereo flanger one frame at a time: a sine sweeps the delay around a base, the two
 * channels read their own lines there, and a low-passed copy of the read goes back into the line
 * with the input. apply_settings() rederives the low-pass coefficient and the right channel's
 * phase pair when their settings change, while process_frame() takes the rest straight from
 * settings_. The channels share one phase, counted in cycles, but not their line or filter state.
 */
#include "fx_core/spatial/flanger_kernel.hpp"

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

}  // namespace

FlangerSettings FlangerSettings::from_parameters(std::span<const double> v) {
    if (v.size() != 8) {
        fail_precondition("flanger descriptor shape");
    }
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

FlangerKernel::FlangerKernel(std::uint64_t line_length, double sample_rate_hz, const FlangerSettings& settings)
    : left_(SpatialBuffer::zeroed(line_length)),
      right_(SpatialBuffer::zeroed(line_length)),
      sample_rate_hz_(sample_rate_hz),
      settings_{kNaN, kNaN, kNaN, kNaN,
                kNaN, kNaN, kNaN, kNaN} {
    // The NaN settings above count as changed, so this first call derives the low-pass coefficient
    // and the phase pair.
    apply_settings(settings);
}

void FlangerKernel::apply_settings(const FlangerSettings& s) {
    if (changed(s.feedback_lowpass_hz, settings_.feedback_lowpass_hz)) {
        // Held below half the rate, where the coefficient's formula repeats.
        const double cutoff = std::min(s.feedback_lowpass_hz, 0.45 * sample_rate_hz_);
        lowpass_coefficient_ = static_cast<float>(one_pole_coefficient(cutoff, sample_rate_hz_));
    }
    if (changed(s.right_phase_degrees, settings_.right_phase_degrees)) {
        const double phi = s.right_phase_degrees * std::numbers::pi / 180.0;
        sin_phi_ = std::sin(phi);
        cos_phi_ = std::cos(phi);
    }
    settings_ = s;
}

float FlangerKernel::process_channel(SpatialBuffer& line, float& state, float input, double delay) {
    // Both reads come before the write, so delays count back from the sample about to be stored.
    // Output and feedback filter use different interpolations of the same delay.
    const float wet = line.read_delayed(delay);
    const float y = line.read_linear(delay);
    state = flush_state(state + lowpass_coefficient_ * (y - state));
    line.write(flush_state(static_cast<float>(state * settings_.feedback + input)));
    return wet * static_cast<float>(1.0 - 2.0 * settings_.invert_wet);
}

StereoFrame FlangerKernel::process_frame(float left, float right) {
    // Samples that are not finite count as 0 from here on; only the exact
    // dry path at a dry/wet of 0 passes them on.
    const float in_left = finite_or_zero(left);
    const float in_right = finite_or_zero(right);
    const FlangerSettings& s = settings_;
    const double base = s.base_delay_ms * sample_rate_hz_ * 0.001;
    // Keeps the sweep at 2 samples or more: a 5 ms base at 48000 Hz is 240 samples, so depth stops
    // at 238 and the delay runs from 2 to 478.
    const double reach = base - 2.0;
    const double raw_depth = s.modulation_depth_ms * sample_rate_hz_ * 0.001;
    const double depth = std::isnan(raw_depth) ? reach : std::min(raw_depth, reach);
    const double p = phase_;
    phase_ += s.modulation_rate_hz / sample_rate_hz_;
    if (phase_ >= 1.0) {
        phase_ -= 1.0;
    }
    const double sine = std::sin(kTwoPi * p);
    const double m_left = sine;
    // sin(2 pi p + phi) by the angle sum, from the stored sine and cosine of phi.
    const double m_right = sin_phi_ * std::cos(kTwoPi * p) + cos_phi_ * sine;
    const float wet_left = process_channel(left_, state_left_, in_left, m_left * depth + base);
    const float wet_right = process_channel(right_, state_right_, in_right, m_right * depth + base);
    const double r = s.dry_wet;
    // Tested after both channels ran, so lines, filters and phase stay current while the output is
    // dry.
    if (r == 0.0) {
        return {left, right};
    }
    return {static_cast<float>((1.0 - r) * in_left + r * wet_left),
            static_cast<float>((1.0 - r) * in_right + r * wet_right)};
}

void FlangerKernel::reset() {
    left_.clear();
    right_.clear();
    state_left_ = state_right_ = 0.0f;
    phase_ = 0.0;
}

bool FlangerKernel::is_silent() const {
    return left_.nonzero_count() == 0 && right_.nonzero_count() == 0 && state_left_ == 0.0f && state_right_ == 0.0f;
}

}  // namespace fx_core
