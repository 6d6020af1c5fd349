// C(n, k) for n, k below 20 (0 for k > n); every entry is exact in binary64.
#pragma once

#include <cstdint>

#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/midpoint/basis/tables.hpp"

namespace synth_core::phase_reconstruction {

inline constexpr std::uint64_t binomial_table_size = 20;

inline std::uint64_t binomial_coefficient(std::uint64_t n, std::uint64_t k) {
    pcm_core::require(n < binomial_table_size && k < binomial_table_size, "binomial table index below 20");
    return tables::binomial_table[n][k];
}

}  // namespace synth_core::phase_reconstruction
