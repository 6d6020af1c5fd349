// LimiterKernel: the true-peak limiter of the effect graph. It keeps the
// reconstructed (inter-sample) peak of its output at or below a ceiling in
// dBTP: blocks of 128 samples each get one gain per channel from the
// TruePeakReconstruction of the frames that touch them, and the gain
// crossfades from block to block along a curve between a linear ramp and the
// quintic smoothstep. The output is 384 frames (three blocks) late, the
// latency the graph reports; the first 384 frames are silence.
//
// Its 8 parameters in the graph's descriptor order: "Input trim" (dB,
// -24 .. 24), "True-peak ceiling" (dBTP, -24 .. 0), "Limiter release" (ms,
// 5 .. 1000), "Gain hold" (ms, 0 .. 200), "Program release", "Gain contour",
// "Transient link", "Release link" (0 .. 1). The kernel takes them in that
// order at construction and on every settings change alike and keeps them as
// LimiterSettings, where gain contour comes last. A trim change glides
// (6 ms); a ceiling change applies from the next frame; the ceiling gain is
// 10^(ceiling/20) x cos(pi/16), the largest dip between eight phases.
//
// A fixed-size record: nothing allocates (the shared phase table is built on
// first use) or fails. Non-finite samples enter as 0. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/loudness/true_peak_reconstruction.hpp"

namespace fx_core {

using filter_core::StereoFrame;

struct LimiterSettings {
    float input_trim = 0.0f;  // dB
    float ceiling = -1.0f;    // dBTP
    float release = 75.0f;    // ms
    float hold = 0.0f;        // ms
    float program_release = 0.35f;
    float transient_link = 1.0f;
    float release_link = 1.0f;
    float gain_contour = 0.65f;

    // The eight values of the graph's descriptor order (input trim, ceiling,
    // release, hold, program release, gain contour, transient link, release
    // link) as 32-bit floats in this record's order. Any other count stops
    // the program ("limiter descriptor shape").
    static LimiterSettings from_descriptor_order(std::span<const double> values);
    // Defaults for non-finite values, then the clamps.
    LimiterSettings clamped() const;

    friend bool operator==(const LimiterSettings&, const LimiterSettings&) = default;
};

struct LimiterBlockGains {
    float required_left = 1.0f;
    float required_right = 1.0f;
    float applied_left = 1.0f;
    float applied_right = 1.0f;
};

class LimiterKernel {
public:
    static constexpr std::size_t kParameterCount = 8;
    static constexpr std::uint64_t kBlockFrames = 128;
    static constexpr std::uint64_t kLatencyFrames = 384;

    // The rate is 48000 Hz when not finite, else at least 1 Hz.
    LimiterKernel(std::span<const double> descriptor_values, float sample_rate_hz);

    // The graph's settings change on a running kernel, in descriptor order: a
    // changed trim moves only the trim ramp's target, a changed ceiling takes
    // effect at once; the settings are kept.
    void apply_settings(std::span<const double> descriptor_values);
    StereoFrame process_frame(StereoFrame frame);
    // Rings and counts zero, every block gain 1, the frame counter 0, current
    // gains 1, hold and program state 0, the trim at its target.
    void reset();
    // The lookahead holds no frame with a non-zero input pair.
    bool is_silent() const { return lookahead_nonzero_ == 0; }

    const LimiterSettings& settings() const { return settings_; }
    float sample_rate_hz() const { return sample_rate_hz_; }
    float block_duration_ms() const { return block_ms_; }
    float ceiling_gain() const { return ceiling_; }
    float trim_gain() const { return trim_current_; }
    float trim_target() const { return trim_target_; }
    const std::array<float, 2>& current_gains() const { return gain_; }
    const std::array<std::uint32_t, 2>& hold_counters() const { return hold_; }

private:
    void decide_block(std::uint64_t block);

    TruePeakReconstruction reconstruction_;
    LimiterSettings settings_;
    std::array<float, kLatencyFrames * 4> lookahead_{};
    std::array<LimiterBlockGains, 8> blocks_{};
    std::uint64_t frame_counter_ = 0;
    std::int64_t lookahead_nonzero_ = 0;
    std::array<float, 2> gain_{1.0f, 1.0f};
    std::array<std::uint32_t, 2> hold_{};
    std::array<float, 2> program_{};
    float sample_rate_hz_;
    float block_ms_;
    float program_coefficient_;
    float trim_current_;
    float trim_target_;
    float trim_coefficient_;
    float ceiling_;
};

}  // namespace fx_core
