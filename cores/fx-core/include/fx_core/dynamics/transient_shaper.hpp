// TransientShaperKernel: attack and sustain gains independent of level. A
// fast and a slow envelope per channel follow an optionally high-passed
// detector signal; their normalised difference t = 2 (fast - slow) /
// (fast + slow + 1e-4) tells attack (t > 0) from sustain (t < 0), and each
// phase gets its own gain. The effect graph's transient shaper node.
//
// Its 8 parameters in descriptor order: "Attack gain" and "Sustain gain"
// (dB), "Fast detector time" and "Slow detector time" (ms), "Stereo link",
// "Detector low cut" (Hz, 0 = full band), "Output gain" (dB), "Dry/wet".
// The low cut shapes only the detector.
//
// Nothing allocates or fails; apply_settings() derives only what changed.
// One owner, one thread.
#pragma once

#include <array>
#include <span>

#include "filter_core/stereo_frame.hpp"

namespace fx_core {

using filter_core::StereoFrame;

struct TransientDetector {
    float low_cut_state = 0.0f;
    float fast = 0.0f;
    float slow = 0.0f;
};

class TransientShaperKernel {
public:
    static constexpr std::size_t kParameterCount = 8;

    // Every coefficient derived, the detectors at rest. Any count but eight
    // stops the program ("transient shaper descriptor shape").
    TransientShaperKernel(std::span<const double> values, float sample_rate_hz);

    // Derives the fast, slow and low-cut coefficients and the output gain
    // again for the values that changed; keeps all eight.
    void apply_settings(std::span<const double> values);
    StereoFrame process_frame(StereoFrame frame);
    void reset() { detectors_ = {}; }
    // It holds nothing that still has to come out.
    bool is_silent() const { return true; }

    const std::array<double, kParameterCount>& values() const { return values_; }
    const std::array<TransientDetector, 2>& detectors() const { return detectors_; }
    float fast_coefficient() const { return fast_coefficient_; }
    float slow_coefficient() const { return slow_coefficient_; }
    float low_cut_coefficient() const { return low_cut_coefficient_; }
    float output_gain() const { return output_gain_; }

private:
    std::array<double, kParameterCount> values_;
    std::array<TransientDetector, 2> detectors_{};
    float sample_rate_hz_;
    float fast_coefficient_ = 1.0f;
    float slow_coefficient_ = 1.0f;
    float low_cut_coefficient_ = 0.0f;
    float output_gain_ = 1.0f;
};

}  // namespace fx_core
