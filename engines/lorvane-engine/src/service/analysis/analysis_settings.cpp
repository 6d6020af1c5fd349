/*
 * Carries the analysis settings in one 64-bit word and back: the sensitivity's exact float bits in
 * bits 0 to 31, the split pitch from bit 32, the separation flag from bit 40.
 */
#include <bit>
#include <cstdint>

#include "lorvane_engine/service/analysis/run_analysis.hpp"

namespace lorvane_engine {

std::uint64_t pack_analysis_settings(const AnalysisSettings& settings) {
    return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(settings.sensitivity)) |
           (static_cast<std::uint64_t>(settings.split_pitch) << 32) |
           (static_cast<std::uint64_t>(settings.separate ? 1U : 0U) << 40);
}

// Split pitch 60 with separation has 0x13C as its upper half.
AnalysisSettings unpack_analysis_settings(std::uint64_t word) {
    return AnalysisSettings{
        .sensitivity = std::bit_cast<float>(static_cast<std::uint32_t>(word & 0xFFFF'FFFFULL)),
        .split_pitch = static_cast<std::uint8_t>((word >> 32) & 0xFFU),
        .separate = ((word >> 40) & 0xFFU) != 0,
    };
}

}  // namespace lorvane_engine
