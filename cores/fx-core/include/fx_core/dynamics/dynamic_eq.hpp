// DynamicEqKernel: one bell band whose gain follows the level of the same
// band. A band-pass detector at the bell's frequency and Q drives a
// compressor-style gain computer; the resulting amount, at most the dynamic
// range, moves the bell away from its static gain (a negative range cuts the
// band as it gets louder, a positive one boosts it). The effect graph's
// dynamic EQ node.
//
// Its 13 parameters in descriptor order: "Frequency" (Hz), "Q", "Static
// gain" (dB), "Dynamic range" (dB), "Threshold" (dBFS), "Ratio", "Knee" (dB),
// "Attack time" and "Release time" (ms), "Peak/RMS blend", "RMS detector
// time" (ms), "Stereo link", "Listen to sidechain" (0 .. 1: toward the
// detector's band-pass signal). With range 0 or ratio 1 it is a static bell.
//
// Nothing allocates or fails; apply_settings() derives only what changed.
// One owner, one thread.
#pragma once

#include <array>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "filter_core/svf_section.hpp"

namespace fx_core {

using filter_core::StereoFrame;

class DynamicEqKernel;

struct DynamicEqBand {
    explicit DynamicEqBand(float sample_rate_hz) : detector(sample_rate_hz), bell(sample_rate_hz) {}

    // The bell step of one channel: `linked_amount` is the larger of both
    // channels' amounts, `detector_signal` this channel's band-pass signal.
    float process_channel(const DynamicEqKernel& kernel, double linked_amount, double x, double detector_signal);

    filter_core::SvfSection detector;
    filter_core::SvfSection bell;
    double mean_square = 0.0;
    float amount_db = 0.0f;  // smoothed gain change, never negative
};

class DynamicEqKernel {
public:
    static constexpr std::size_t kParameterCount = 13;

    // Any count but 13 stops the program ("dynamic EQ descriptor shape").
    DynamicEqKernel(std::span<const double> values, float sample_rate_hz);

    void apply_settings(std::span<const double> values);
    // Per channel the detector and gain computer, then both bell steps with
    // the linked amount.
    StereoFrame process_frame(StereoFrame frame);
    // The four sections' states, both mean squares and both amounts zero.
    void reset();
    bool is_silent() const;

    const std::array<double, kParameterCount>& values() const { return values_; }
    const std::array<DynamicEqBand, 2>& bands() const { return bands_; }

private:
    // The detector and the amount's ballistics of one channel; returns the
    // detector signal.
    double detect(DynamicEqBand& band, double x);

    std::array<DynamicEqBand, 2> bands_;
    std::array<double, kParameterCount> values_;
    double rms_coefficient_ = 1.0;
    float sample_rate_hz_;
    float attack_coefficient_ = 1.0f;
    float release_coefficient_ = 1.0f;
    float ratio_factor_ = 0.0f;  // 1 - 1/ratio
};

}  // namespace fx_core
