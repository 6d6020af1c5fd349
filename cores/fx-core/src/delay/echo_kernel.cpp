/*
 * Runs a stereo echo: each frame reads both delay lines at gliding delays, low-passes what was
 * read, feeds it back into the lines with the new input, and mixes the filtered wet signal with
 * the dry one. Settings calls give targets that process_frame() approaches frame by frame, but
 * before the first frame after construction or reset() a new delay or offset takes effect at once.
 * Both lines share one write index and are read before they are written.
 */
#include "fx_core/delay/echo_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {


double samples_per_ms_at(double rate) { return std::isfinite(rate) ? std::max(rate, 8000.0) / 1000.0 : 48.0; }

}  // namespace

EchoKernel::EchoKernel(std::uint64_t line_length, float sample_rate_hz, const EchoSettings& settings)
    : left_(DelayBuffer::zeroed(line_length)),
      right_(DelayBuffer::zeroed(line_length)),
      sample_rate_hz_(sample_rate_hz),
      samples_per_ms_(samples_per_ms_at(sample_rate_hz)),
      offset_glide_(1.0 - std::exp(-1.0 / (24.0 * samples_per_ms_))),
      wet_(sample_rate_hz) {
    const double k15 = SmoothedParameter::smoothing_coefficient(15.0, sample_rate_hz_);
    feedback_.coefficient = k15;
    dry_wet_.coefficient = k15;
    // 12 ms at the rate, at least 8000 Hz (576 samples at an unknown rate).
    const double wet_samples = std::isfinite(sample_rate_hz_) ? 0.012 * std::max(sample_rate_hz_, 8000.0) : 576.0;
    wet_.set_smoothing(1.0 - std::exp(-1.0 / wet_samples));
    apply_settings(settings);
    // Snapping must follow apply_settings(), which sets the targets; otherwise a new kernel would
    // ramp from its default values.
    feedback_.snap();
    dry_wet_.snap();
}

void EchoKernel::apply_settings(const EchoSettings& s) {
    const double line_end = static_cast<double>(left_.length()) - 2.0;
    const double delay_ms = std::max(finite_or(s.delay_ms, 350.0), 0.0);
    // 350 ms at 48 kHz gives 16800 samples. The inner max keeps the clamp range valid when the
    // line is too short.
    delay_target_ = std::clamp(delay_ms * sample_rate_hz_ / 1000.0, 1.0, std::max(line_end, 1.0));
    const double time_constant = clamped_or(s.time_constant_ms, 80.0, 0.0, 5000.0);
    // Share of the remaining distance covered per frame: 80 ms at 48 kHz is 3840 frames, so about
    // 0.00026. Zero would divide by zero and is mapped to 1, a jump.
    delay_glide_ = time_constant == 0.0 ? 1.0 : 1.0 - std::exp(-1.0 / (time_constant / 1000.0 * sample_rate_hz_));
    const double cutoff = clamped_or(s.feedback_lowpass_hz, 4500.0, 200.0, 0.45 * sample_rate_hz_);
    lowpass_coefficient_ = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoff / sample_rate_hz_);
    // Held below 1 so that the echoes lose level on each pass and die away.
    feedback_.target = clamped_or(s.feedback, 0.35, 0.0, 0.98);
    dry_wet_.target = clamped_or(s.dry_wet, 0.25, 0.0, 1.0);
    ping_pong_ = s.ping_pong;
    if (!processed_) {
        delay_ = delay_target_;
    }
}

void EchoKernel::set_offset_ms(double offset_ms) {
    if (!std::isfinite(offset_ms)) {
        return;
    }
    offset_target_ = std::clamp(offset_ms, -100.0, 100.0) * samples_per_ms_;
    if (!offset_started_) {
        offset_ = offset_target_;
    }
}

void EchoKernel::set_wet_cuts(double low_cut_hz, double high_cut_hz) {
    wet_.set_cutoffs(low_cut_hz, high_cut_hz, wet_.processing_started);
}

void EchoKernel::set_wet_width(double width) { wet_.set_width(width); }

void EchoKernel::process(std::span<float> left, std::span<float> right) {
    const std::size_t frames = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < frames; ++i) {
        process_frame(left[i], right[i]);
    }
}

void EchoKernel::process_frame(float& left, float& right) {
    processed_ = true;
    // Samples that are not finite count as 0; at a dry/wet of 0 the frame
    // is left as it came.
    const float in_left = finite_or_zero(left);
    const float in_right = finite_or_zero(right);
    if (delay_glide_ < 1.0) {
        // At most half a sample per frame keeps the read speed between 0.5 and 1.5 times normal.
        // With an 80 ms glide at 48 kHz the limit acts while more than about 1920 samples remain.
        delay_ += std::clamp(delay_glide_ * (delay_target_ - delay_), -0.5, 0.5);
    } else {
        delay_ = delay_target_;
    }
    offset_ += std::clamp(offset_glide_ * (offset_target_ - offset_), -0.25, 0.25);
    offset_started_ = true;

    const double line_end = static_cast<double>(left_.length()) - 2.0;
    // std::min would hand back a NaN given as its first argument, so NaN is caught and reads at
    // the line's end.
    const auto position = [&](double d) { return std::isnan(d) ? line_end : std::min(d, line_end); };
    // Only one side is lengthened: an offset of -480 adds 480 samples to the left delay and none
    // to the right.
    const double left_delay = position(delay_ + std::max(-offset_, 0.0));
    const double right_delay = position(delay_ + std::max(offset_, 0.0));
    const float read_left = left_.read_linear(write_index_, left_delay);
    const float read_right = right_.read_linear(write_index_, right_delay);

    // The feedback low-pass states are flushed so that a decaying tail
    // reaches exact zeros (c x s would otherwise round to 0 for ever near
    // the smallest subnormal).
    lowpass_left_ = filter_core::flush_state(lowpass_left_ + lowpass_coefficient_ * (read_left - lowpass_left_));
    lowpass_right_ = filter_core::flush_state(lowpass_right_ + lowpass_coefficient_ * (read_right - lowpass_right_));
    const double feedback = feedback_.step();
    // With ping-pong each line is fed the other line's filtered echo, so repeats change sides.
    const double to_left = ping_pong_ ? lowpass_right_ : lowpass_left_;
    const double to_right = ping_pong_ ? lowpass_left_ : lowpass_right_;
    left_.store(write_index_, static_cast<float>(in_left + feedback * to_left));
    right_.store(write_index_, static_cast<float>(in_right + feedback * to_right));
    write_index_ = write_index_ + 1 == left_.length() ? 0 : write_index_ + 1;

    const double mix = dry_wet_.step();
    const StereoFrame wet = wet_.process_frame(read_left, read_right);
    if (mix != 0.0) {
        left = static_cast<float>(wet.left * mix + in_left * (1.0 - mix));
        right = static_cast<float>(wet.right * mix + in_right * (1.0 - mix));
    }
}

// Clears the audio but keeps the settings; glides land on their targets, and clearing the two
// flags lets later settings calls jump again.
void EchoKernel::reset() {
    left_.clear();
    right_.clear();
    write_index_ = 0;
    lowpass_left_ = lowpass_right_ = 0.0;
    delay_ = delay_target_;
    feedback_.snap();
    dry_wet_.snap();
    offset_ = offset_target_;
    offset_started_ = false;
    wet_.reset();
    processed_ = false;
}

bool EchoKernel::is_silent() const {
    return left_.nonzero_count() == 0 && right_.nonzero_count() == 0 && lowpass_left_ == 0.0 &&
           lowpass_right_ == 0.0 && wet_.is_silent();
}

}  // namespace fx_core
