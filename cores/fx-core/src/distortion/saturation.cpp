/*
 * Saturates a stereo signal at four times the sample rate and mixes it with a delayed dry copy.
 * Each sample is upsampled, driven through a biased curve, downsampled, then passed to
 * finish_channel() for the two cuts, the gain and the mix. Both channels share one dry ring index:
 * process_frame() advances it after both are done, whereas process_channel() leaves it alone, so
 * its caller has to advance it once per frame.
 */
#include "fx_core/distortion/saturation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "fx_core/spatial/one_pole.hpp"
#include "kernel_values.hpp"

namespace fx_core {
// A nonzero sample left in any of these rings could still reach the output through the filters.
bool oversampler_is_silent(const OversamplingChannel& channel) {
    return all_zero(channel.decimation.ring) && all_zero(channel.stage1.interpolation_ring) &&
           all_zero(channel.stage2.interpolation_ring) && all_zero(channel.stage2.decimation_ring);
}

SaturationSettings SaturationSettings::from_parameters(std::span<const double> values) {
    const std::span<const double> v = descriptor_values(values, 8, "saturation descriptor shape");
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// The NaN record makes the first apply_settings() treat every setting as changed.
SaturationKernel::SaturationKernel(const SaturationSettings& settings, float sample_rate_hz)
    : last_{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, sample_rate_hz_(sample_rate_hz) {
    apply_settings(settings);
}

// Blends two soft clippers: curve 0 gives t / sqrt(t^2 + 1), curve 1 gives a cubic that flattens
// at 2/3. At t = 1 they yield 0.707 and 0.667, so curve 0.5 yields about 0.687. The cubic's slope
// is 0 at the clamp points, so it joins the flat part without a corner.
float SaturationKernel::shape(float t, float curve) {
    const float algebraic = t / std::sqrt(t * t + 1.0f);
    const float f = std::clamp(t, -1.0f, 1.0f);
    const float cubic = f - f * f * f / 3.0f;
    return (cubic - algebraic) * curve + algebraic;
}

void SaturationKernel::apply_settings(const SaturationSettings& s) {
    const double rate = sample_rate_hz_;
    const bool drive_changed = changed(s.drive_db, last_.drive_db);
    if (drive_changed) {
        drive_gain_ = static_cast<float>(decibels_to_gain(s.drive_db));
    }
    if (changed(s.bias, last_.bias) || changed(s.curve, last_.curve)) {
        bias_ = static_cast<float>(s.bias);
        curve_ = static_cast<float>(s.curve);
        // The curve's output for zero input, subtracted from every shaped sample so that silence
        // stays silent. Bias 0.5 with curve 0 gives 0.447. It must be computed after bias_ and
        // curve_ are updated.
        dc_offset_ = shape(bias_, curve_);
    }
    if (changed(s.wet_low_cut_hz, last_.wet_low_cut_hz)) {
        // expm1 keeps precision at low cutoffs, where 1 - exp(-x) would lose digits. A cutoff of 0
        // gives exactly 0, which finish_channel() takes as off.
        low_cut_coefficient_ = static_cast<float>(-std::expm1(-2.0 * std::numbers::pi * s.wet_low_cut_hz / rate));
    }
    if (changed(s.wet_high_cut_hz, last_.wet_high_cut_hz)) {
        high_cut_coefficient_ = static_cast<float>(one_pole_coefficient(s.wet_high_cut_hz, rate));
    }
    if (drive_changed || changed(s.drive_compensation, last_.drive_compensation) ||
        changed(s.output_gain_db, last_.output_gain_db)) {
        // Positive drive is compensated in proportion; negative drive is not.
        output_gain_ = static_cast<float>(
            decibels_to_gain(s.output_gain_db - std::max(s.drive_db, 0.0) * s.drive_compensation));
    }
    dry_wet_ = static_cast<float>(s.dry_wet);
    last_ = s;
}

float SaturationKernel::process_channel(std::size_t channel, float x) {
    if (channel > 1) {
        fail_precondition("saturation channel must be 0 or 1");
    }
    x = finite_or_zero(x);
    SaturationChannel& c = channels_[channel];
    // The old sample must be taken before the slot is overwritten; it is the input from one ring
    // length ago.
    const float dry = c.dry_ring[ring_index_];
    c.dry_ring[ring_index_] = x;
    const std::array<float, 4> up = c.oversampler.upsample4(x);
    std::array<float, 4> shaped{};
    for (std::size_t k = 0; k < up.size(); ++k) {
        shaped[k] = shape(bias_ + drive_gain_ * up[k], curve_) - dc_offset_;
    }
    return finish_channel(c, dry, c.oversampler.downsample4(shaped));
}

float SaturationKernel::finish_channel(SaturationChannel& c, float dry, float y) {
    if (low_cut_coefficient_ != 0.0f) {
        const float l = filter_core::flush_state(c.low_cut_state + low_cut_coefficient_ * (y - c.low_cut_state));
        y -= l;
        c.low_cut_state = l;
    } else {
        // Dropping the state lets the cut start from zero when it is switched on again, and keeps
        // a stale value from holding is_silent() at false.
        c.low_cut_state = 0.0f;
    }
    c.high_cut_state = filter_core::flush_state(c.high_cut_state + (y - c.high_cut_state) * high_cut_coefficient_);
    y = c.high_cut_state;
    // The dry sample returned here is still the delayed one, so the timing stays the same as at
    // other mix values.
    if (dry_wet_ == 0.0f) {
        return dry;
    }
    y *= output_gain_;
    return dry_wet_ == 1.0f ? y : dry + dry_wet_ * (y - dry);
}

// Both channels as process_channel() runs them, with their oversampling
// filters run side by side.
filter_core::StereoFrame SaturationKernel::process_frame(filter_core::StereoFrame frame) {
    const std::array<float, 2> x{finite_or_zero(frame.left), finite_or_zero(frame.right)};
    std::array<float, 2> dry{};
    for (std::size_t c = 0; c < 2; ++c) {
        dry[c] = channels_[c].dry_ring[ring_index_];
        channels_[c].dry_ring[ring_index_] = x[c];
    }
    std::array<std::array<float, 4>, 2> samples{};
    // Runs on both inputs at once, so both dry samples have to be saved first and the channels are
    // finished separately afterwards.
    upsample4_lanes<2>({&channels_[0].oversampler, &channels_[1].oversampler}, x, samples);
    for (auto& four : samples) {
        for (float& u : four) {
            u = shape(bias_ + drive_gain_ * u, curve_) - dc_offset_;
        }
    }
    const std::array<float, 2> y =
        downsample4_lanes<2>({&channels_[0].oversampler, &channels_[1].oversampler}, samples);
    const float left = finish_channel(channels_[0], dry[0], y[0]);
    const float right = finish_channel(channels_[1], dry[1], y[1]);
    advance_dry_ring();
    return {left, right};
}

void SaturationKernel::reset() {
    for (SaturationChannel& c : channels_) {
        c.oversampler.clear();
        c.dry_ring.fill(0.0f);
        c.low_cut_state = c.high_cut_state = 0.0f;
    }
    ring_index_ = 0;
}

bool SaturationKernel::is_silent() const {
    return std::all_of(channels_.begin(), channels_.end(), [](const SaturationChannel& c) {
        return oversampler_is_silent(c.oversampler) && all_zero(c.dry_ring) && c.low_cut_state == 0.0f &&
               c.high_cut_state == 0.0f;
    });
}

}  // namespace fx_core
