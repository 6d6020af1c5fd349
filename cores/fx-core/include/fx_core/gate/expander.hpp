// ExpanderKernel: a downward expander and gate with hysteresis, hold,
// peak/RMS detection on a filtered sidechain, stereo link, optional
// lookahead, dry/wet and a sidechain listen switch; the effect graph's
// expander node.
//
// Its 16 parameters in descriptor order: "Threshold" (dBFS), "Expansion
// ratio", "Knee" (dB), "Max attenuation" (dB), "Hysteresis" (dB), "Attack
// time" (ms, 0 = instant), "Hold" (ms), "Release time" (ms), "Peak decay"
// (ms), "Peak/RMS blend", "RMS detector time" (ms), "Sidechain low cut" and
// "Sidechain high cut" (Hz, 0 = off), "Stereo link", "Listen to sidechain"
// (0 .. 1), "Dry/wet". The lookahead choice 0 .. 3 delays the output by 0,
// 96, 240 or 480 frames at any rate (the latency the graph reports); the
// gates see the undelayed sidechain, so the gain opens ahead of a transient,
// and the hold includes the lookahead.
//
// Construction allocates the lookahead line (a choice above 3 stops the
// program); nothing afterwards allocates or fails. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/gate/lookahead_line.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"

namespace fx_core {

using filter_core::StereoFrame;

struct ExpanderGate {
    std::uint64_t hold_counter = 0;  // samples
    double desired_db = 0.0;         // attenuation wanted, never negative
    double attenuation_db = 0.0;     // smoothed; subnormal values flush to 0
    bool open = false;
};

class ExpanderKernel {
public:
    static constexpr std::size_t kParameterCount = 16;

    // Frames of delay of each lookahead choice.
    static std::uint64_t lookahead_frames(std::uint8_t choice);

    // Any count but sixteen stops the program ("expander descriptor shape").
    // Every gate starts closed with no attenuation.
    ExpanderKernel(std::span<const double> values, std::uint8_t lookahead_choice, float sample_rate_hz);

    void apply_settings(std::span<const double> values);
    // The output, delayed by the lookahead.
    StereoFrame process_frame(StereoFrame frame);
    // Gates, detector, cut filter states and the line cleared; the filters'
    // and the listen fade's ramps at their targets.
    void reset();
    // The line holds no non-zero value and both cut filters are at rest.
    bool is_silent() const;

    std::uint64_t latency_frames() const { return line_.frames(); }
    std::uint64_t hold_length() const { return hold_length_; }
    const std::array<ExpanderGate, 3>& gates() const { return gates_; }  // left, right, linked
    const SmoothedParameter& listen_ramp() const { return listen_; }

private:
    void gate_step(ExpanderGate& gate, double level_db) const;
    double desired_attenuation(double reference_db, double level_db) const;

    std::array<ExpanderGate, 3> gates_;
    LookaheadLine line_;
    double sample_rate_hz_;
    CutFilterPair cuts_;
    std::array<double, 2> peak_{};
    std::array<double, 2> mean_square_{};
    double threshold_db_ = 0.0;
    double hysteresis_db_ = 0.0;
    double ratio_ = 1.0;
    double knee_db_ = 0.0;
    double max_attenuation_db_ = 0.0;
    double attack_coefficient_ = 1.0;
    double release_coefficient_ = 1.0;
    std::uint64_t hold_length_ = 0;
    double peak_decay_ = 0.0;
    double rms_coefficient_ = 1.0;
    SmoothedParameter listen_;
    std::array<double, kParameterCount> values_{};
};

}  // namespace fx_core
