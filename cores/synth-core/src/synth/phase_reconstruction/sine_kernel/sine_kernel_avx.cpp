// The 256-bit packed sine: four phases per step, each operation the
// baseline's, in its order; the segment coefficients are read lane by lane
// (AVX has no gather). Compiled for AVX only and kept out of unity batches so
// the instruction set stays in this file.
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace synth_core::phase_reconstruction {

#if defined(__x86_64__)
__attribute__((target("avx"))) void packed_sine_avx(const double* phases, const SineKernelTable& table,
                                                    double* out) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d scale = _mm256_set1_pd(1024.0);
    for (std::size_t i = 0; i < subsample_count; i += 4) {
        const __m256d x = _mm256_loadu_pd(phases + i);
        const __m256d finite = _mm256_cmp_pd(_mm256_sub_pd(x, x), zero, _CMP_EQ_OQ);
        __m256d u = _mm256_mul_pd(_mm256_sub_pd(x, _mm256_floor_pd(x)), scale);
        const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(u, zero, _CMP_GE_OQ), _mm256_cmp_pd(u, scale, _CMP_LT_OQ));
        u = _mm256_and_pd(u, inside);
        const __m128i k = _mm256_cvttpd_epi32(u);
        const __m256d t = _mm256_sub_pd(u, _mm256_cvtepi32_pd(k));
        alignas(16) int index[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(index), k);
        const double* s0 = table.segments[index[0]];
        const double* s1 = table.segments[index[1]];
        const double* s2 = table.segments[index[2]];
        const double* s3 = table.segments[index[3]];
        const __m256d c0 = _mm256_set_pd(s3[0], s2[0], s1[0], s0[0]);
        const __m256d c1 = _mm256_set_pd(s3[1], s2[1], s1[1], s0[1]);
        const __m256d c2 = _mm256_set_pd(s3[2], s2[2], s1[2], s0[2]);
        const __m256d c3 = _mm256_set_pd(s3[3], s2[3], s1[3], s0[3]);
        __m256d y = _mm256_add_pd(_mm256_mul_pd(c3, t), c2);
        y = _mm256_add_pd(_mm256_mul_pd(y, t), c1);
        y = _mm256_add_pd(_mm256_mul_pd(y, t), c0);
        _mm256_storeu_pd(out + i, _mm256_and_pd(y, finite));
    }
}
#else
void packed_sine_avx(const double* phases, const SineKernelTable& table, double* out) {
    packed_sine(phases, table, out);
}
#endif

}  // namespace synth_core::phase_reconstruction
