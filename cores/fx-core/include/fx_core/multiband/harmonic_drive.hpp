// HarmonicDriveKernel: the effect graph's harmonic drive node, a three-band
// saturator. Each channel is split into low, mid and high bands
// (ThreeBandCrossover); each band is driven into a choice of three curves
// (0 smooth, 1 cubic, 2 asymmetric) four times oversampled, DC-blocked,
// blended with its own dry signal by a mix that transient protection lowers
// on attacks, and scaled by a band level. The bands are summed with a
// parallel mix and an output gain. The monitor plays the normal sum (0), only
// what the drive adds (1), or one band alone (2 low, 3 mid, 4 high). Curve
// and monitor changes crossfade over 4 ms. The dry paths are delayed by the
// oversampling's 42 samples, the latency the kernel reports.
//
// Settings (the graph delivers them clamped and smoothed; the kernel does not
// clamp): crossovers 30 .. 18000 and 80 .. 20000 Hz, parallel mix 0 .. 1,
// output gain dB, drive compensation 0 .. 1, monitor 0 .. 4; per band drive
// 0 .. 36 dB, curve 0 .. 2, mix 0 .. 1, level dB, transient protection 0 .. 1.
//
// Construction allocates (the oversamplers' taps); nothing else does. One
// owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/distortion/saturation.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/multiband/three_band_crossover.hpp"
#include "fx_core/oversample/oversampler.hpp"

namespace fx_core {

struct DriveBandSettings {
    double drive_db = 0.0;
    double curve = 0.0;
    double mix = 0.0;
    double level_db = 0.0;
    double transient_protection = 0.0;
};

struct HarmonicDriveSettings {
    double low_crossover_hz = 180.0;
    double high_crossover_hz = 2800.0;
    double parallel_mix = 1.0;
    double output_gain_db = 0.0;
    double drive_compensation = 0.55;
    double drive_monitor = 0.0;
    std::array<DriveBandSettings, 3> bands{{{3.0, 0.0, 0.22, 0.0, 0.3}, {8.0, 1.0, 0.45, 0.0, 0.4},
                                             {4.0, 2.0, 0.2, 0.0, 0.2}}};

    // The twenty-one values in the graph's descriptor order; any other count
    // stops the program ("harmonic drive descriptor shape").
    static HarmonicDriveSettings from_parameters(std::span<const double> values);
};

// The three curves at a driven sample u, in single precision: the
// asymmetric curve's constants make it exactly 0 at 0 only there, so that
// silence stays exactly silent.
float drive_curve_smooth(float u);
float drive_curve_cubic(float u);
float drive_curve_asymmetric(float u);

class DriveBand {
public:
    DriveBand(const DriveBandSettings& settings, float sample_rate_hz, double drive_compensation);

    std::array<OversamplingChannel, 2> oversamplers;
    std::array<std::array<float, 2>, kOversamplingLatency> dry_ring{};
    std::array<float, kOversamplingLatency> transient_ring{};
    std::array<SmoothedParameter, 3> curve_weights;
    std::uint64_t curve = 0;
    std::array<float, 2> dc_states{};
    float drive_db = 0.0f;
    float drive_gain = 1.0f;
    float makeup_gain = 1.0f;
    float mix = 0.0f;
    float level_gain = 1.0f;
    float transient_protection = 0.0f;
    float fast = 0.0f;
    float slow = 0.0f;
    float fast_coefficient;   // 0.6 ms
    float slow_coefficient;   // 24 ms
    float dc_coefficient;     // a 5 Hz one-pole
};

class HarmonicDriveKernel {
public:
    HarmonicDriveKernel(const HarmonicDriveSettings& settings, float sample_rate_hz);

    // Derives only what changed; nothing when all twenty-one equal the
    // stored copy.
    void apply_settings(const HarmonicDriveSettings& settings);
    filter_core::StereoFrame process_frame(filter_core::StereoFrame frame);
    // Every signal state zero and every crossfade complete; tunings and
    // gains stay.
    void reset();
    // Crossover states, oversampling rings, dry rings and DC-blocker states
    // are exactly zero (the followers and transient rings are not looked at).
    bool is_silent() const;
    std::uint64_t latency_frames() const { return kOversamplingLatency; }

    const std::array<DriveBand, 3>& bands() const { return bands_; }
    const std::array<SmoothedParameter, 5>& monitor_weights() const { return monitor_weights_; }
    const CrossoverFrequencies& crossover() const { return frequencies_; }
    float output_gain() const { return output_gain_; }

private:
    std::array<DriveBand, 3> bands_;
    CrossoverFrequencies frequencies_;
    std::array<ThreeBandCrossover, 2> crossovers_;
    std::array<SmoothedParameter, 5> monitor_weights_;
    std::uint64_t ring_index_ = 0;
    HarmonicDriveSettings last_;
    float sample_rate_hz_;
    float parallel_mix_ = 1.0f;
    float output_gain_ = 1.0f;
};

}  // namespace fx_core
