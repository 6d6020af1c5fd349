// FlangerKernel: the studio flanger. A short delay per channel swept by a
// sine LFO (the right channel's a phase ahead), a feedback path through a
// one-pole low-pass of the linear read, an optional polarity inversion of
// the wet signal and a dry/wet mix; the cubic read is heard.
//
// Settings arrive clamped to the parameter ranges by the effect graph (see
// FlangerSettings); apply_settings() stores them and derives the low-pass
// coefficient and the right phase's sine and cosine only when those change.
// The sweep depth is held to base - 2 samples, so reads stay within 2 ..
// 2 base - 2 samples.
//
// The constructor allocates the lines; nothing else allocates. One owner,
// one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

using filter_core::StereoFrame;

// The parameters in the effect graph's order.
struct FlangerSettings {
    double modulation_rate_hz = 0.24;     // 0.02 .. 8
    double base_delay_ms = 3.8;           // 0.4 .. 12
    double modulation_depth_ms = 2.9;     // 0 .. 8
    double feedback = 0.5;                // -0.95 .. 0.95
    double feedback_lowpass_hz = 7000.0;  // 200 .. 0.45 x rate
    double right_phase_degrees = 90.0;    // 0 .. 180
    double invert_wet = 0.0;              // 0 or 1
    double dry_wet = 0.5;                 // 0 .. 1

    // Eight values in the order above; any other count stops the program.
    static FlangerSettings from_parameters(std::span<const double> values);
};

class FlangerKernel {
public:
    static constexpr double kHistoryMs = 20.0;  // 12 ms base + 8 ms depth
    [[nodiscard]] static std::expected<HistoryLinePlan, StorageError> line_plan(double sample_rate_hz) {
        return stereo_history_plan(kHistoryMs, sample_rate_hz);
    }

    FlangerKernel(std::uint64_t line_length, double sample_rate_hz, const FlangerSettings& settings);

    void apply_settings(const FlangerSettings& settings);
    StereoFrame process_frame(float left, float right);

    // Lines, low-pass states and the LFO phase to zero.
    void reset();
    // Both lines hold only zeros and both low-pass states are 0.
    bool is_silent() const;

    float lowpass_coefficient() const { return lowpass_coefficient_; }
    double sin_phi() const { return sin_phi_; }
    double cos_phi() const { return cos_phi_; }

private:
    // One channel's read, low-passed feedback and write; returns the wet
    // value with its inversion.
    float process_channel(SpatialBuffer& line, float& state, float input, double delay);

    SpatialBuffer left_;
    SpatialBuffer right_;
    double sample_rate_hz_;
    float state_left_ = 0.0f;
    float state_right_ = 0.0f;
    double phase_ = 0.0;
    double sin_phi_ = 0.0;
    double cos_phi_ = 1.0;
    FlangerSettings settings_;
    float lowpass_coefficient_ = 1.0f;
};

}  // namespace fx_core
