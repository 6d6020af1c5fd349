// BusCompressorKernel: a switchable compressor (CompressorCore with the peak
// detector) followed by a sample-peak guard that always runs and holds every
// output sample within the sample ceiling. The effect graph runs it as its
// bus compressor node; playback's master slot may hold one.
//
// Settings: the compressor values as CompressorCore sanitises them; the
// ceiling 0.95 when not finite, then 0.01 .. 1 (linear); the guard release
// 60 ms when not finite, then 1 .. 5000 ms. The rate is 48000 Hz when not
// finite, else 1000 .. 768000 Hz.
//
// Nothing allocates, construction included. One owner, one thread.
#pragma once

#include <array>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/compressor_core.hpp"

namespace fx_core {

using filter_core::StereoFrame;

struct BusCompressorSettings {
    bool on = false;
    float threshold = -20.0f;   // dBFS
    float ratio = 4.0f;
    float attack = 10.0f;       // ms
    float release = 120.0f;     // ms
    float knee = 6.0f;          // dB
    float makeup = 0.0f;        // dB
    float ceiling = 0.95f;      // linear
    float guard_release = 60.0f;  // ms
};

// The guard: instant attack down to what a frame needs, release toward 1.
class PeakGuard {
public:
    PeakGuard(float sample_rate_hz, float ceiling, float release_ms);

    // New ceiling and release (defaults and clamps above); the gain stays.
    void set(float ceiling, float release_ms);
    StereoFrame process_frame(StereoFrame frame);

    float sample_rate_hz() const { return sample_rate_hz_; }
    float ceiling() const { return ceiling_; }
    float release_coefficient() const { return release_coefficient_; }
    float gain = 1.0f;

private:
    float sample_rate_hz_;
    float ceiling_ = 0.95f;
    float release_coefficient_ = 0.0f;
};

class BusCompressorKernel {
public:
    BusCompressorKernel(const BusCompressorSettings& settings, float sample_rate_hz);

    // The graph node from its nine parameter values in descriptor order
    // ("Compressor", "Threshold", "Ratio", "Attack", "Compressor release",
    // "Knee", "Makeup", "Sample ceiling", "Peak-guard release"), each taken as
    // a 32-bit float; on when the first is at least 0.5. The values are kept
    // as the last applied ones. Fewer than nine values stop the program.
    static BusCompressorKernel from_parameters(std::span<const double> values, float sample_rate_hz);

    // On and on: new compressor settings, its running reduction kept. Off and
    // on: a fresh compressor. Off: the compressor is left as it is. The guard
    // always takes the new ceiling and release; its gain stays.
    void apply_settings(const BusCompressorSettings& settings);
    // The graph's per-frame update: the nine values as 32-bit floats, applied
    // (and kept) only when one differs bit for bit from the kept ones.
    void update_parameters(std::span<const double> values);
    StereoFrame process_frame(StereoFrame frame);

    // The graph's reset: guard gain 1 and, when on, the compressor's
    // smoothed reduction, program state and hold counter 0.
    void reset();
    // The node holds no signal history: it always counts as silent.
    bool is_silent() const { return true; }

    bool on() const { return on_; }
    const CompressorCore& compressor() const { return compressor_; }
    const PeakGuard& guard() const { return guard_; }
    float sample_rate_hz() const { return sample_rate_hz_; }
    const std::array<float, 9>& last_parameters() const { return last_parameters_; }

private:
    bool on_;
    CompressorCore compressor_;  // meaningful only while on
    PeakGuard guard_;
    float sample_rate_hz_;
    std::array<float, 9> last_parameters_{};
};

}  // namespace fx_core
