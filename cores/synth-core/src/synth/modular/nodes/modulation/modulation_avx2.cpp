// The dense modulation kernel four targets at a time (256-bit lanes).
// Operand order keeps the scalar rule's bits: max(minimum, t) and
// min(maximum, t) return t when it is NaN, and -0 stays -0.
#include <immintrin.h>

#include "modulation.hpp"

namespace synth_core::modular {

namespace {

inline __attribute__((target("avx2"), always_inline)) void dense_four_lanes(float* parameters,
                                                                            const ParameterDomain* domains,
                                                                            const double* values,
                                                                            const std::uint64_t* indices) {
    // Four loads beat a gather on processors whose gathers are microcoded.
    const __m256d value = _mm256_set_pd(values[indices[3]], values[indices[2]], values[indices[1]], values[indices[0]]);
    const __m128 base = _mm_loadu_ps(parameters);
    __m256d sum = _mm256_add_pd(value, _mm256_cvtps_pd(base));
    // (minimum, maximum) pairs into the minima, then the maxima.
    const __m256 bounds = _mm256_permutevar8x32_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(domains)),
                                                   _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    sum = _mm256_max_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(bounds)), sum);
    sum = _mm256_min_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(bounds, 1)), sum);
    const __m128 narrowed = _mm256_cvtpd_ps(sum);
    const __m256d zero = _mm256_cmp_pd(value, _mm256_setzero_pd(), _CMP_EQ_OQ);
    const __m128 keep = _mm256_castps256_ps128(
        _mm256_permutevar8x32_ps(_mm256_castpd_ps(zero), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    _mm_storeu_ps(parameters, _mm_blendv_ps(narrowed, base, keep));
}

}  // namespace

__attribute__((target("avx2"))) void apply_dense_four(float* parameters, const ParameterDomain* domains,
                                                      const double* values, const std::uint64_t* indices) {
    dense_four_lanes(parameters, domains, values, indices);
}

__attribute__((target("avx2"))) void apply_dense_avx2(const DenseRunView& run) {
    std::size_t k = 0;
    for (; k + 4 <= run.count; k += 4) {
        dense_four_lanes(run.parameters + k, run.domains + k, run.values, run.indices + k);
    }
    for (; k < run.count; ++k) {
        run.parameters[k] = modulated_value(run.parameters[k], run.values[run.indices[k]], run.domains[k]);
    }
}

}  // namespace synth_core::modular
