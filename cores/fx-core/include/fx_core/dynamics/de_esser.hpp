// DeEsserKernel: sibilance reduction. A band-pass at the sibilance frequency
// feeds an RMS detector; a CompressorCore per channel turns the band's level
// into a gain, floored at the maximum reduction, which turns down the band
// alone (split-band blend 1), the whole signal (0) or a blend of both. The
// effect graph's de-esser node.
//
// Its 13 parameters in descriptor order: "Sibilance frequency" (Hz),
// "Sibilance Q", "Threshold" (dBFS), "Ratio", "Maximum reduction" (dB),
// "Attack" and "Release" (ms), "Knee" (dB), "RMS detector time" (ms),
// "Stereo link", "Split-band blend", "Dry/wet", "Listen to sidechain"
// (0 .. 1: toward the band signal). The cores take threshold, ratio, attack,
// release and knee with their own defaults and clamps, makeup 0.
//
// Nothing allocates or fails; apply_settings() derives only what changed.
// One owner, one thread.
#pragma once

#include <array>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "filter_core/svf_section.hpp"
#include "fx_core/graph/compressor_core.hpp"

namespace fx_core {

using filter_core::StereoFrame;

class DeEsserKernel;

struct DeEsserChannel {
    // Gain and output of one channel: `linked_mean_square` is the larger of
    // both channels' mean squares, `band` this channel's band signal.
    static float step(DeEsserKernel& kernel, std::size_t channel, float x, float band, float linked_mean_square);
};

class DeEsserKernel {
public:
    static constexpr std::size_t kParameterCount = 13;

    // Any count but 13 stops the program ("de-esser descriptor shape").
    DeEsserKernel(std::span<const double> values, float sample_rate_hz);

    void apply_settings(std::span<const double> values);
    StereoFrame process_frame(StereoFrame frame);
    // Both band sections' states, both cores' gain state and both mean
    // squares zero.
    void reset();
    // Both band sections' states are exactly zero.
    bool is_silent() const { return bands_[0].is_silent() && bands_[1].is_silent(); }

    const std::array<CompressorCore, 2>& cores() const { return cores_; }
    float gain_floor() const { return gain_floor_; }

private:
    friend struct DeEsserChannel;

    std::array<filter_core::SvfSection, 2> bands_;
    std::array<CompressorCore, 2> cores_;
    std::array<float, 2> mean_square_{};
    std::array<double, kParameterCount> values_;
    float sample_rate_hz_;
    float rms_coefficient_ = 1.0f;
    float gain_floor_ = 1.0f;  // 10^(-maximum reduction / 20)
};

}  // namespace fx_core
