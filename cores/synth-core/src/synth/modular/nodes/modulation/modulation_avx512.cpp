// The dense modulation kernel eight targets at a time (512-bit lanes), then
// one step of four, then one by one. Operand order as in the 256-bit kernel.
#include <immintrin.h>

// GCC 12 reports the undefined upper lanes inside its own 512-bit
// intrinsics as maybe uninitialised under a target attribute.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "modulation.hpp"

namespace synth_core::modular {

namespace {

inline __attribute__((target("avx512f"), always_inline)) void dense_eight_lanes(float* parameters, const ParameterDomain* domains,
                                                          const double* values, const std::uint64_t* indices) {
    const __m512d value = _mm512_set_pd(values[indices[7]], values[indices[6]], values[indices[5]], values[indices[4]],
                                        values[indices[3]], values[indices[2]], values[indices[1]], values[indices[0]]);
    const __m256 base = _mm256_loadu_ps(parameters);
    __m512d sum = _mm512_add_pd(value, _mm512_cvtps_pd(base));
    const __m512 bounds =
        _mm512_permutexvar_ps(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15),
                              _mm512_loadu_ps(reinterpret_cast<const float*>(domains)));
    const __m256 maxima = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(bounds), 1));
    sum = _mm512_max_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(bounds)), sum);
    sum = _mm512_min_pd(_mm512_cvtps_pd(maxima), sum);
    const __m256 narrowed = _mm512_cvtpd_ps(sum);
    const __mmask8 zero = _mm512_cmp_pd_mask(value, _mm512_setzero_pd(), _CMP_EQ_OQ);
    const __m512 kept = _mm512_mask_blend_ps(static_cast<__mmask16>(zero), _mm512_castps256_ps512(narrowed),
                                             _mm512_castps256_ps512(base));
    _mm256_storeu_ps(parameters, _mm512_castps512_ps256(kept));
}

}  // namespace

__attribute__((target("avx512f"))) void apply_dense_avx512(const DenseRunView& run) {
    std::size_t k = 0;
    for (; k + 8 <= run.count; k += 8) {
        dense_eight_lanes(run.parameters + k, run.domains + k, run.values, run.indices + k);
    }
    if (k + 4 <= run.count) {
        apply_dense_four(run.parameters + k, run.domains + k, run.values, run.indices + k);
        k += 4;
    }
    for (; k < run.count; ++k) {
        run.parameters[k] = modulated_value(run.parameters[k], run.values[run.indices[k]], run.domains[k]);
    }
}

}  // namespace synth_core::modular
