// CompressorKernel: the effect graph's compressor node. Its sixteen
// parameters in descriptor order: "Threshold" (dBFS), "Ratio", "Attack" (ms),
// "Compressor release" (ms), "Knee" (dB), "Makeup" (dB), "Parallel dry/wet",
// "Sidechain low cut" (Hz), "Sidechain high cut" (Hz), "RMS average" (ms),
// "Peak/RMS blend", "Reduction limit (0 = off)" (dB), "Gain hold" (ms),
// "Program release", "Stereo link", "Listen to sidechain" (on at 0.5). The
// kernel works on 32-bit copies; a CompressorStage does the compressing.
//
// The node's output: wet = input x gain per channel, mixed with the input by
// the dry/wet amount, then faded toward the filtered sidechain by the listen
// amount. The rate is 48000 Hz when not finite, else 8000 .. 384000 Hz.
//
// Nothing allocates or fails; apply_settings() compares before it derives, so
// the graph may call it every frame. One owner, one thread.
#pragma once

#include <array>
#include <span>

#include "fx_core/graph/compressor_stage.hpp"

namespace fx_core {

class CompressorKernel {
public:
    static constexpr std::size_t kParameterCount = 16;

    // Every setting takes effect at once. Fewer than sixteen values stop the
    // program.
    CompressorKernel(std::span<const double> values, float sample_rate_hz);

    // The six compressor values reach the cores when one differs from the
    // linked core's; values 7 .. 15 reach the stage's detector when they
    // differ bytewise from the kept ones; dry/wet is always taken.
    void apply_settings(std::span<const double> values);
    // The stage's gains on the input, dry/wet, then listen.
    StereoFrame process_frame(StereoFrame input);
    void reset() { stage_.reset(); }
    // Silent unless listen is (or is going) on while a sidechain cut filter
    // still holds state.
    bool is_silent() const;

    const CompressorStage& stage() const { return stage_; }
    float dry_wet() const { return dry_wet_; }
    const std::array<float, kParameterCount>& last_values() const { return values_; }

private:
    std::array<float, kParameterCount> values_;
    CompressorStage stage_;
    float dry_wet_;
};

}  // namespace fx_core
