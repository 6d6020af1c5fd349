// EchoKernel: the effect graph's echo node. One delay time (in samples,
// gliding by at most half a sample per frame toward a new time), a
// left/right offset that delays one side, ping-pong, a one-pole low-pass in
// the feedback path and the wet stage (low cut, high cut, width) on the
// echoes; the lines are two DelayBuffers with one shared write index.
//
// Settings: "Delay" ms (NaN 350, negative 0; target clamp(ms x rate / 1000,
// 1, L - 2) samples), "Feedback" (NaN 0.35, 0 .. 0.98), "Dry/wet" (NaN
// 0.25, 0 .. 1), "Feedback lowpass" Hz (NaN 4500, 200 .. 0.45 x rate),
// "Delay time constant" ms (NaN 80, 0 .. 5000; 0 jumps), "Ping pong". The
// offset, wet cuts and width are set through their own setters; until the
// first processed frame every new value takes effect at once.
//
// The constructor allocates the lines (running out of memory stops the
// process); nothing else allocates. One owner, one thread.
#pragma once

#include <cstdint>
#include <span>

#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/history/delay_buffer.hpp"

namespace fx_core {

struct EchoSettings {
    double delay_ms = 350.0;
    double feedback = 0.35;
    double dry_wet = 0.25;
    double feedback_lowpass_hz = 4500.0;
    double time_constant_ms = 80.0;
    bool ping_pong = false;
};

class EchoKernel {
public:
    // Lines of `line_length` samples each (echo_line_length; at least 3).
    EchoKernel(std::uint64_t line_length, float sample_rate_hz, const EchoSettings& settings);

    void apply_settings(const EchoSettings& settings);
    // A finite offset becomes the target clamp(ms, -100, 100) x samples per
    // ms (positive delays the right side); others are ignored.
    void set_offset_ms(double offset_ms);
    // The wet stage's cutoffs (0 = off) and width (0 .. 2).
    void set_wet_cuts(double low_cut_hz, double high_cut_hz);
    void set_wet_width(double width);

    // The frames of the shorter slice, in place.
    void process(std::span<float> left, std::span<float> right);

    // Lines, filter states and write index cleared, every gliding value at
    // its target, as before the first frame.
    void reset();
    // Both lines hold only zeros and every filter state is zero.
    bool is_silent() const;

    double delay_samples() const { return delay_; }
    double delay_target_samples() const { return delay_target_; }
    double offset_samples() const { return offset_; }
    double samples_per_ms() const { return samples_per_ms_; }
    const DelayBuffer& left_line() const { return left_; }
    const DelayBuffer& right_line() const { return right_; }

private:
    void process_frame(float& left, float& right);

    DelayBuffer left_;
    DelayBuffer right_;
    std::uint64_t write_index_ = 0;
    double sample_rate_hz_;
    double samples_per_ms_;
    double delay_ = 0.0;
    double delay_target_ = 0.0;
    double delay_glide_ = 1.0;
    SmoothedParameter feedback_;
    SmoothedParameter dry_wet_;
    double lowpass_coefficient_ = 1.0;
    double lowpass_left_ = 0.0;
    double lowpass_right_ = 0.0;
    double offset_ = 0.0;
    double offset_target_ = 0.0;
    double offset_glide_;
    bool offset_started_ = false;
    CutFilterPair wet_;
    bool ping_pong_ = false;
    bool processed_ = false;
};

}  // namespace fx_core
