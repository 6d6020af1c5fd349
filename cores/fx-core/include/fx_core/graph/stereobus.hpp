// StereoBusImagerKernel: the stereo bus imager node of the effect graph. It
// works on the mid/side form of each frame: the side signal can be made mono
// below a cutoff ("Bass mono cutoff", 12 or 24 dB per octave), the mid level
// trimmed, the side's highs lifted or cut with a shelf, the side scaled
// (stereo width), mid or side soloed for monitoring, and the output trimmed.
// The bass-mono switch, its slope and the monitor mode glide linearly over
// 8 ms. The neutral setting takes a single-precision fast path.
//
// Parameters (descriptor order): "Stereo width", "Bass mono cutoff", "Bass
// mono slope", "Mid trim", "Side shelf frequency", "Side shelf gain", "Image
// monitor", "Output trim". Missing or non-finite values take their neutral
// defaults; see StereoBusImagerSettings.
//
// Nothing here allocates, locks or fails. One owner, one thread.
#pragma once

#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "filter_core/svf_section.hpp"

namespace fx_core {

struct StereoBusImagerSettings {
    double monitor_left = 1.0;  // (1, 0) normal, (0, 0) mid only, (0, 1) side only
    double monitor_mid = 0.0;
    double width = 1.0;           // 0 .. 2
    double bass_cutoff_hz = 0.0;  // 0 = off, else 0.25 .. 600
    double slope = 0.0;           // 0: 12 dB/octave, 1: 24 dB/octave
    double mid_trim_db = 0.0;     // -24 .. 12
    double shelf_frequency_hz = 3500.0;  // 500 .. min(0.45 rate, 12000)
    double shelf_gain_db = 0.0;   // -12 .. 12, 0 = off
    double output_trim_db = 0.0;  // -24 .. 12

    // Up to the first eight values are read; a missing one counts as not
    // finite. The rate must give 0.45 x rate >= 500.
    static StereoBusImagerSettings from_parameters(std::span<const double> values, double sample_rate_hz);
    friend bool operator==(const StereoBusImagerSettings&, const StereoBusImagerSettings&) = default;
};

// A linear glide of one value: `steps` frames left to the target.
struct LinearRamp {
    double current = 0.0;
    double target = 0.0;
    std::uint32_t steps = 0;

    void step() {
        if (steps == 0) {
            return;
        }
        if (steps == 1) {
            current = target;
        } else {
            current += (target - current) * (1.0 / steps);
        }
        --steps;
    }
    void settle() {
        current = target;
        steps = 0;
    }
};

class StereoBusImagerKernel {
public:
    // The rate is held to 8000 .. 384000 Hz (48000 when not finite); the
    // kernel starts settled at the given parameters.
    StereoBusImagerKernel(std::span<const double> values, float sample_rate_hz);

    // Reconfigures what changed (bit for bit); nothing when nothing did.
    void apply_settings(std::span<const double> values);
    filter_core::StereoFrame process_frame(float left, float right);
    // Filter states to zero, every ramp at its target.
    void reset();
    // All four filter states are zero.
    bool is_silent() const;

    const StereoBusImagerSettings& applied() const { return applied_; }
    float sample_rate_hz() const { return sample_rate_hz_; }
    std::uint32_t ramp_length() const { return ramp_length_; }
    const LinearRamp& bass_amount() const { return bass_; }
    const filter_core::SvfSection& crossover(std::size_t i) const { return crossover_[i]; }

private:
    float sample_rate_hz_ = 48000.0f;
    StereoBusImagerSettings applied_;
    filter_core::SvfSection crossover_[3];
    filter_core::SvfSection shelf_;
    LinearRamp bass_;
    LinearRamp slope_;
    LinearRamp monitor_left_;
    LinearRamp monitor_mid_;
    double mid_gain_ = 1.0;
    double output_gain_ = 1.0;
    double shelf_a_ = 1.0;
    std::uint32_t ramp_length_ = 0;
    float width_f32_ = 1.0f;
};

}  // namespace fx_core
