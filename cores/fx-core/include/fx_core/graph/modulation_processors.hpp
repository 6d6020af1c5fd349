// The effect graph's chorus and phaser processors: two per-channel kernels
// (left, right) and the parameter values they were last given, as 32-bit
// floats. update() runs every frame with the node's smoothed values and
// reconfigures both kernels only when a value changed bit for bit.
//
// The builders allocate the kernels' lines and states; update() and the
// processing never allocate. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fx_core/modulation/phaser_kernel.hpp"
#include "fx_core/spatial/chorus_kernel.hpp"

namespace fx_core {

struct ChorusProcessor {
    // Seven values: "Voices", "LFO rate", "Depth", "Voice phase spread",
    // "Dry/wet", "Base delay", "Maximum excursion". Voices is the whole part
    // of the first value as f32, saturating (0 counts as one voice).
    void update(std::span<const double> values);
    StereoFrame process_frame(StereoFrame frame) { return ChorusKernel::process_pair(left, right, frame); }
    // n frames, exactly as n process_frame() calls (out may be in).
    void process_block(const float* in_left, const float* in_right, float* out_left, float* out_right,
                       std::size_t n) {
        ChorusKernel::process_pair_block(left, right, in_left, in_right, out_left, out_right, n);
    }

    ChorusKernel left;
    ChorusKernel right;
    std::array<float, 7> settings;
};

// Fewer than seven values stop the program.
ChorusProcessor build_chorus_processor(std::uint64_t line_length, float sample_rate_hz,
                                       std::span<const double> values);

struct PhaserProcessor {
    // Four values: "LFO rate" (unchanged), "Depth" and "Dry/wet" (0 .. 1),
    // "Feedback" (-0.95 .. 0.95), given to both channels.
    void update(std::span<const double> values);
    StereoFrame process_frame(StereoFrame frame) { return PhaserKernel::process_pair(left, right, frame); }

    PhaserKernel left;
    PhaserKernel right;
    std::array<float, 4> settings;
    std::uint64_t stages;
};

// Fewer than four values stop the program.
PhaserProcessor build_phaser_processor(std::uint64_t stages, float sample_rate_hz, std::span<const double> values);

}  // namespace fx_core
