// The 256-bit operator: four samples per step, the sine in four 64-bit
// lanes and the rest in four 32-bit lanes, each operation the scalar form's,
// in its order. Compiled for AVX2 only and kept out of unity batches so the
// instruction set stays in this file.
#include "synth/instruments/models/fm_operator.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace synth_core::fm_kernels {

#if defined(__x86_64__)
namespace {

template <std::size_t Modulators>
__attribute__((target("avx2"))) std::size_t steps256(const OperatorChunk& c) {
    const __m256d inverse_two_pi = _mm256_set1_pd(1.0 / sine_two_pi);
    const __m256d two_pi = _mm256_set1_pd(sine_two_pi);
    const __m256d shift = _mm256_set1_pd(sine_round_shift);
    const __m256d pi = _mm256_set1_pd(sine_pi);
    const __m256d half_pi = _mm256_set1_pd(sine_pi / 2);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m128 eight = _mm_set1_ps(8.0f);
    const __m128 gain = _mm_set1_ps(c.gain);
    const __m128 zero = _mm_setzero_ps();
    const std::size_t steps = c.count / 4 * 4;
    for (std::size_t i = 0; i < steps; i += 4) {
        __m128 m = zero;
        for (std::size_t j = 0; j < Modulators; ++j) {
            m = _mm_add_ps(m, _mm_loadu_ps(c.modulators[j] + i));
        }
        m = _mm_mul_ps(m, eight);
        const __m256d x = _mm256_add_pd(_mm256_cvtps_pd(m), _mm256_loadu_pd(c.base + i));
        const __m256d turns = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(x, inverse_two_pi), shift), shift);
        const __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(turns, two_pi));
        const __m256d a = _mm256_andnot_pd(sign, r);
        const __m256d near = _mm256_blendv_pd(a, _mm256_sub_pd(pi, a), _mm256_cmp_pd(a, half_pi, _CMP_GT_OQ));
        // The magnitude of `near` with the sign of r.
        const __m256d folded = _mm256_or_pd(_mm256_andnot_pd(sign, near), _mm256_and_pd(sign, r));
        const __m256d r2 = _mm256_mul_pd(folded, folded);
        __m256d p = _mm256_mul_pd(r2, _mm256_set1_pd(sine_c15));
        p = _mm256_mul_pd(r2, _mm256_add_pd(_mm256_set1_pd(sine_c13), p));
        p = _mm256_mul_pd(r2, _mm256_add_pd(_mm256_set1_pd(sine_c11), p));
        p = _mm256_mul_pd(r2, _mm256_add_pd(_mm256_set1_pd(sine_c9), p));
        p = _mm256_mul_pd(r2, _mm256_add_pd(_mm256_set1_pd(sine_c7), p));
        p = _mm256_mul_pd(r2, _mm256_add_pd(_mm256_set1_pd(sine_c5), p));
        p = _mm256_mul_pd(r2, _mm256_add_pd(_mm256_set1_pd(sine_c3), p));
        const __m256d s = _mm256_mul_pd(folded, _mm256_add_pd(one, p));
        const __m128 e = _mm_loadu_ps(c.level + i);
        const __m128 v = _mm_mul_ps(_mm_mul_ps(_mm256_cvtpd_ps(s), e), gain);
        _mm_storeu_ps(c.out + i, _mm_andnot_ps(_mm_cmpeq_ps(e, zero), v));
    }
    return steps;
}

}  // namespace

std::size_t render_operator_avx2(const OperatorChunk& chunk) {
    switch (chunk.modulator_count) {
        case 0: return steps256<0>(chunk);
        case 1: return steps256<1>(chunk);
        case 2: return steps256<2>(chunk);
        default: return steps256<3>(chunk);
    }
}
#else
std::size_t render_operator_avx2(const OperatorChunk&) { return 0; }
#endif

}  // namespace synth_core::fm_kernels
