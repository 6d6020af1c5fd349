// The 512-bit operator: eight samples per step, the sine in eight 64-bit
// lanes and the rest in eight 32-bit lanes, each operation the scalar
// form's, in its order. Compiled for AVX-512F only and kept out of unity
// batches so the instruction set stays in this file.
#include "synth/instruments/models/fm_operator.hpp"

#if defined(__x86_64__)
// GCC 12's AVX-512F intrinsics pass _mm512_undefined_*(), a self-initialised
// value, as the unused merge source; inlined into optimised code they warn
// of it as (maybe) uninitialised, though every lane is written. The
// warnings' place is the header, so they are silenced there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace synth_core::fm_kernels {

#if defined(__x86_64__)
namespace {

template <std::size_t Modulators>
__attribute__((target("avx512f"))) std::size_t steps512(const OperatorChunk& c) {
    const __m512d inverse_two_pi = _mm512_set1_pd(1.0 / sine_two_pi);
    const __m512d two_pi = _mm512_set1_pd(sine_two_pi);
    const __m512d shift = _mm512_set1_pd(sine_round_shift);
    const __m512d pi = _mm512_set1_pd(sine_pi);
    const __m512d half_pi = _mm512_set1_pd(sine_pi / 2);
    const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
    const __m512d one = _mm512_set1_pd(1.0);
    const __m256 eight = _mm256_set1_ps(8.0f);
    const __m256 gain = _mm256_set1_ps(c.gain);
    const __m256 zero = _mm256_setzero_ps();
    const std::size_t steps = c.count / 8 * 8;
    for (std::size_t i = 0; i < steps; i += 8) {
        __m256 m = zero;
        for (std::size_t j = 0; j < Modulators; ++j) {
            m = _mm256_add_ps(m, _mm256_loadu_ps(c.modulators[j] + i));
        }
        m = _mm256_mul_ps(m, eight);
        const __m512d x = _mm512_add_pd(_mm512_cvtps_pd(m), _mm512_loadu_pd(c.base + i));
        const __m512d turns = _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(x, inverse_two_pi), shift), shift);
        const __m512d r = _mm512_sub_pd(x, _mm512_mul_pd(turns, two_pi));
        const __m512d a = _mm512_castsi512_pd(_mm512_andnot_si512(sign, _mm512_castpd_si512(r)));
        const __m512d near = _mm512_mask_sub_pd(a, _mm512_cmp_pd_mask(a, half_pi, _CMP_GT_OQ), pi, a);
        // The magnitude of `near` with the sign of r (bit select: sign bit from r).
        const __m512d folded = _mm512_castsi512_pd(
            _mm512_ternarylogic_epi64(sign, _mm512_castpd_si512(r), _mm512_castpd_si512(near), 0xca));
        const __m512d r2 = _mm512_mul_pd(folded, folded);
        __m512d p = _mm512_mul_pd(r2, _mm512_set1_pd(sine_c15));
        p = _mm512_mul_pd(r2, _mm512_add_pd(_mm512_set1_pd(sine_c13), p));
        p = _mm512_mul_pd(r2, _mm512_add_pd(_mm512_set1_pd(sine_c11), p));
        p = _mm512_mul_pd(r2, _mm512_add_pd(_mm512_set1_pd(sine_c9), p));
        p = _mm512_mul_pd(r2, _mm512_add_pd(_mm512_set1_pd(sine_c7), p));
        p = _mm512_mul_pd(r2, _mm512_add_pd(_mm512_set1_pd(sine_c5), p));
        p = _mm512_mul_pd(r2, _mm512_add_pd(_mm512_set1_pd(sine_c3), p));
        const __m512d s = _mm512_mul_pd(folded, _mm512_add_pd(one, p));
        const __m256 e = _mm256_loadu_ps(c.level + i);
        const __m256 v = _mm256_mul_ps(_mm256_mul_ps(_mm512_cvtpd_ps(s), e), gain);
        _mm256_storeu_ps(c.out + i, _mm256_andnot_ps(_mm256_cmp_ps(e, zero, _CMP_EQ_OQ), v));
    }
    return steps;
}

}  // namespace

std::size_t render_operator_avx512(const OperatorChunk& chunk) {
    switch (chunk.modulator_count) {
        case 0: return steps512<0>(chunk);
        case 1: return steps512<1>(chunk);
        case 2: return steps512<2>(chunk);
        default: return steps512<3>(chunk);
    }
}
#else
std::size_t render_operator_avx512(const OperatorChunk&) { return 0; }
#endif

}  // namespace synth_core::fm_kernels
