// The 512-bit packed sine: eight phases per step, each operation the
// baseline's, in its order; the segment coefficients are gathered (the index
// arithmetic is AVX2's, which AVX-512F includes). Compiled for AVX-512F only
// and kept out of unity batches so the instruction set stays in this file.
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"

#if defined(__x86_64__)
// GCC 12's AVX-512F intrinsics pass _mm512_undefined_*(), a self-initialised
// value, as the unused merge source; inlined into optimised code they warn
// of it as (maybe) uninitialised, though every lane is written (mask all
// ones). The warnings' place is the header, so they are silenced there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace synth_core::phase_reconstruction {

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void packed_sine_avx512(const double* phases, const SineKernelTable& table,
                                                           double* out) {
    const __m512d zero = _mm512_setzero_pd();
    const __m512d scale = _mm512_set1_pd(1024.0);
    const double* base = &table.segments[0][0];
    for (std::size_t i = 0; i < subsample_count; i += 8) {
        const __m512d x = _mm512_loadu_pd(phases + i);
        const __mmask8 finite = _mm512_cmp_pd_mask(_mm512_sub_pd(x, x), zero, _CMP_EQ_OQ);
        const __m512d floor = _mm512_roundscale_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        __m512d u = _mm512_mul_pd(_mm512_sub_pd(x, floor), scale);
        const __mmask8 inside = _mm512_cmp_pd_mask(u, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(u, scale, _CMP_LT_OQ);
        u = _mm512_maskz_mov_pd(inside, u);
        const __m256i k = _mm512_cvttpd_epi32(u);
        const __m512d t = _mm512_sub_pd(u, _mm512_cvtepi32_pd(k));
        const __m256i row = _mm256_slli_epi32(k, 2);
        const __m512d c0 = _mm512_i32gather_pd(row, base, 8);
        const __m512d c1 = _mm512_i32gather_pd(_mm256_add_epi32(row, _mm256_set1_epi32(1)), base, 8);
        const __m512d c2 = _mm512_i32gather_pd(_mm256_add_epi32(row, _mm256_set1_epi32(2)), base, 8);
        const __m512d c3 = _mm512_i32gather_pd(_mm256_add_epi32(row, _mm256_set1_epi32(3)), base, 8);
        __m512d y = _mm512_add_pd(_mm512_mul_pd(c3, t), c2);
        y = _mm512_add_pd(_mm512_mul_pd(y, t), c1);
        y = _mm512_add_pd(_mm512_mul_pd(y, t), c0);
        _mm512_storeu_pd(out + i, _mm512_maskz_mov_pd(finite, y));
    }
}
#else
void packed_sine_avx512(const double* phases, const SineKernelTable& table, double* out) {
    packed_sine(phases, table, out);
}
#endif

}  // namespace synth_core::phase_reconstruction
