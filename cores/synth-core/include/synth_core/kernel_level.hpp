// The vector width of the kernels that have portable, 256-bit and 512-bit
// variants, and the choice of the modulation kernels' width.
#pragma once

#include <cstdint>
#include <span>

#include "dsp_core/cpu_features.hpp"

namespace synth_core {

enum class KernelSimdLevel : std::uint8_t { Portable = 0, Wide256 = 1, Wide512 = 2 };

// The width for the modulation kernels from the extents of the modulation
// plan's entries: the largest extent W picks 512-bit lanes for W >= 8 (with
// AVX2 and AVX-512F), 256-bit lanes for W >= 4 (with AVX2), else portable.
inline KernelSimdLevel select_modulation_simd_level(std::span<const std::uint64_t> extents,
                                                    const dsp_core::CpuFeatures& features) {
    std::uint64_t widest = 0;
    for (const std::uint64_t extent : extents) {
        widest = extent > widest ? extent : widest;
    }
    if (widest >= 8 && features.avx2 && features.avx512f) {
        return KernelSimdLevel::Wide512;
    }
    if (widest >= 4 && features.avx2) {
        return KernelSimdLevel::Wide256;
    }
    return KernelSimdLevel::Portable;
}

inline KernelSimdLevel select_modulation_simd_level(std::span<const std::uint64_t> extents) {
    return select_modulation_simd_level(extents, dsp_core::cpu_features());
}

}  // namespace synth_core
