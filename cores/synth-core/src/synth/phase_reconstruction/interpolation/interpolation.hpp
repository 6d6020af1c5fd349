// The interpolation kernels of the reconstructed sources: 20 output-rate
// values of each of three control channels become the channel's 32
// sub-sample values of the current output interval, by fixed 20-point
// Lagrange rows tabulated once per instrument.
#pragma once

#include <array>
#include <cstddef>

#include "synth_core/kernel_level.hpp"

namespace synth_core::phase_reconstruction {

inline constexpr std::size_t interpolation_node_count = 20;
inline constexpr std::size_t subsample_count = 32;
inline constexpr std::size_t interpolation_channel_count = 3;

// 20 nodes of 3 channels, node-major: channel c of node j at 3j + c. Node j
// holds the value at output time t0 + (j - 9).
using InterpolationNodes = std::array<double, interpolation_node_count * interpolation_channel_count>;
// 3 channels of 32 sub-samples, channel-major: sub-sample k (1..32) of
// channel c at 32c + k - 1, the value at t0 + k/32.
using SubsampleBlock = std::array<double, interpolation_channel_count * subsample_count>;

struct InterpolationKernels {
    // Row j belongs to the node at offset j - 9; column k - 1 to the
    // sub-sample position k/32.
    double rows[interpolation_node_count][subsample_count];
    KernelSimdLevel level;

    // The rows and the level the processor allows.
    static InterpolationKernels build();
    // Test hook: the same rows with a chosen level byte.
    static InterpolationKernels build_at_level(KernelSimdLevel level);

    // Overwrites all of `out`. `step` is read only for the linear shortcut of
    // channel 0.
    void interpolate(const InterpolationNodes& nodes, bool channel0_linear, SubsampleBlock& out,
                     double step) const;
};

// The weighted sums of one channel (channel < 3, else the program stops):
// the baseline loop and its vector forms, all with the same bits.
void interpolate_channel(const InterpolationKernels& kernels, const InterpolationNodes& nodes,
                         std::size_t channel, double* out);
void interpolate_channel_avx(const InterpolationKernels& kernels, const InterpolationNodes& nodes,
                             std::size_t channel, double* out);
void interpolate_channel_avx512(const InterpolationKernels& kernels, const InterpolationNodes& nodes,
                                std::size_t channel, double* out);

// The stored level as the processor can run it: a vector level whose
// feature the process-wide record lacks runs the baseline.
KernelSimdLevel runnable_level(KernelSimdLevel stored, bool needs_avx2);
// The level a table built now records.
KernelSimdLevel processor_kernel_level(bool needs_avx2);

}  // namespace synth_core::phase_reconstruction
