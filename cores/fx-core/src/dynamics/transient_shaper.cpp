/*
 * Boosts or cuts the onset and the tail of sounds by comparing a fast and a slow level follower.
 * Each frame updates both followers for both channels from an optionally low-cut copy of the
 * input, then links them across channels and turns their normalised difference into a gain for the
 * uncut input. The two passes are separate because linking needs the finished followers of both
 * channels. Coefficients are recomputed in apply_settings when their parameter differs from
 * values_.
 */
#include "fx_core/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

// Indices into the descriptor span and values_; their order is the descriptor's order.
enum TransientSlot : std::size_t {
    kTransientAttackGain,
    kTransientSustainGain,
    kTransientFastTime,
    kTransientSlowTime,
    kTransientLink,
    kTransientLowCut,
    kTransientOutputGain,
    kTransientDryWet
};

std::span<const double> transient_shaper_values(std::span<const double> values) {
    return descriptor_values(values, TransientShaperKernel::kParameterCount, "transient shaper descriptor shape");
}

}  // namespace

TransientShaperKernel::TransientShaperKernel(std::span<const double> values, float rate) : sample_rate_hz_(rate) {
    // NaN counts as different from any incoming value, so the first call derives all four
    // coefficients and gains.
    values_.fill(std::numeric_limits<double>::quiet_NaN());
    apply_settings(values);
}

void TransientShaperKernel::apply_settings(std::span<const double> raw) {
    const std::span<const double> v = transient_shaper_values(raw);
    const auto r = static_cast<double>(sample_rate_hz_);
    if (changed(v[kTransientFastTime], values_[kTransientFastTime])) {
        // Fraction of the gap closed per sample. A longer time gives a smaller coefficient: 1 ms
        // at 48 kHz gives about 0.021 and 20 ms about 0.001.
        fast_coefficient_ = static_cast<float>(-std::expm1(-1000.0 / (v[kTransientFastTime] * r)));
    }
    if (changed(v[kTransientSlowTime], values_[kTransientSlowTime])) {
        slow_coefficient_ = static_cast<float>(-std::expm1(-1000.0 / (v[kTransientSlowTime] * r)));
    }
    if (changed(v[kTransientLowCut], values_[kTransientLowCut])) {
        // At 0 Hz this is exactly 0, which process_frame takes as low cut off; 100 Hz at 48 kHz
        // gives about 0.013.
        low_cut_coefficient_ = static_cast<float>(-std::expm1(-2.0 * std::numbers::pi * v[kTransientLowCut] / r));
    }
    if (changed(v[kTransientOutputGain], values_[kTransientOutputGain])) {
        output_gain_ = std::pow(10.0f, 0.05f * static_cast<float>(v[kTransientOutputGain]));
    }
    // Stored after the comparisons, which need the earlier values.
    std::copy(v.begin(), v.end(), values_.begin());
}

StereoFrame TransientShaperKernel::process_frame(StereoFrame frame) {
    frame = {finite_or_zero(frame.left), finite_or_zero(frame.right)};
    const float x[2] = {frame.left, frame.right};
    const float c = low_cut_coefficient_;
    for (std::size_t ch = 0; ch < 2; ++ch) {
        TransientDetector& det = detectors_[ch];
        float d = x[ch];
        if (c != 0.0f) {
            // The state is a one-pole low-pass, and subtracting it from the input leaves the
            // highs. This feeds the followers only; the audio itself is not cut.
            det.low_cut_state = flush_subnormal(det.low_cut_state + (x[ch] - det.low_cut_state) * c);
            d = x[ch] - det.low_cut_state;
        } else {
            // Cleared while off, so that switching the cut on later does not start from an old
            // value.
            det.low_cut_state = 0.0f;
        }
        const float magnitude = std::fabs(d);
        det.fast = flush_subnormal(det.fast + (magnitude - det.fast) * fast_coefficient_);
        det.slow = flush_subnormal(det.slow + (magnitude - det.slow) * slow_coefficient_);
    }
    // Fully dry returns the input after the followers have moved on, so raising the mix later
    // starts from current levels.
    if (values_[kTransientDryWet] == 0.0) {
        return frame;
    }
    const auto w = static_cast<float>(values_[kTransientDryWet]);
    // std::max would return a NaN left value, so the right one is taken instead; a NaN right value
    // loses the comparison anyway.
    const float max_fast = std::isnan(detectors_[0].fast) ? detectors_[1].fast
                                                          : std::max(detectors_[0].fast, detectors_[1].fast);
    const float max_slow = std::isnan(detectors_[0].slow) ? detectors_[1].slow
                                                          : std::max(detectors_[0].slow, detectors_[1].slow);
    const auto link = static_cast<float>(values_[kTransientLink]);
    const auto attack = static_cast<float>(values_[kTransientAttackGain]);
    const auto sustain = static_cast<float>(values_[kTransientSustainGain]);
    float out[2];
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const TransientDetector& det = detectors_[ch];
        const float fast = det.fast + (max_fast - det.fast) * link;
        const float slow = det.slow + (max_slow - det.slow) * link;
        // Positive in an onset and negative in a decay. Fast 0.2 and slow 0.1 give 0.2 / 0.3001,
        // about 0.67; a ratio near 3 to 1 or more reaches the clamp at 1. The small constant
        // prevents division by zero and pulls the result to 0 in near silence.
        const float t = 2.0f * (fast - slow) / (fast + slow + 1e-4f);
        // At most one term is non-zero, so attack and sustain gains never act together. With t =
        // 0.67 and an attack gain of 6, the boost is 4 dB.
        const float gain_db = std::clamp(t, 0.0f, 1.0f) * attack + std::clamp(-t, 0.0f, 1.0f) * sustain;
        const float g = std::pow(10.0f, gain_db * 0.05f);
        // Output gain applies to the wet part only.
        out[ch] = w * (g * output_gain_ * x[ch]) + (1.0f - w) * x[ch];
    }
    return {out[0], out[1]};
}

}  // namespace fx_core
