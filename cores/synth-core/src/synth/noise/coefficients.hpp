// The noise filter's coefficient kernel: prototypes (when asked) and
// sections of bands first .. count - 1. The 256-bit and 512-bit variants
// take four or eight bands at a time with the portable kernel's operations
// in the same order, and hand what is left to the portable kernel, so
// every variant gives the same bits. The wide variants live in their own
// translation units, compiled for their instruction sets; call them only
// where the processor has them.
#pragma once

#include <cstddef>

#include "synth_core/noise.hpp"

namespace synth_core::noise_kernels {

struct NoiseKernelArgs {
    double sample_rate;
    double tilt_ratio;      // w: the band ratio to the power -tilt / (20 log10 2)
    double reference_term;  // G = sin^2(pi x reference / S)
    const double* centres;
    NoiseBandPrototype* prototypes;
    NoiseSection* sections;
    std::size_t count;
    bool compute_prototypes;
};

// The design constants of the pole and zero pairs.
inline constexpr double noise_c1 = 0.16827744039039283;
inline constexpr double noise_c2 = 0.07598850481752528;
inline constexpr double noise_c3 = 0.26062022079755076;
inline constexpr double noise_c4 = 0.8317225596096072;
inline constexpr double noise_c5 = 1.1846317159800255;

void run_portable(const NoiseKernelArgs& args, std::size_t first);
void run_wide256(const NoiseKernelArgs& args, std::size_t first);
void run_wide512(const NoiseKernelArgs& args, std::size_t first);

// Runs the given variant from band 0 (the test hook forces one this way).
void run(KernelSimdLevel level, const NoiseKernelArgs& args);

// n below 4: portable; n of 8 or more with AVX-512F: 512-bit; n of 4 or
// more with AVX: 256-bit; otherwise portable.
KernelSimdLevel select_noise_kernel(std::uint64_t band_count, const dsp_core::CpuFeatures& features);

}  // namespace synth_core::noise_kernels
