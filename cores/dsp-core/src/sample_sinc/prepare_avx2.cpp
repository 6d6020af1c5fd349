// The eight-voice preparation of the batched sinc read, four voices per
// 256-bit register: the row selection and window start of every voice,
// bit for bit those of plan_sinc_read. Only the function below is compiled
// for AVX2 (by its target attribute, never by a flag for the whole file,
// and without FMA), so the rest of the library keeps the baseline
// instruction set.
//
// A batch with a position of magnitude 2^51 or more is left to the scalar
// plan (the hook declines): below that, floor(position) converts to an
// integer exactly by the 2^52 + 2^51 shift.
#include <array>
#include <cstdint>

#include "sample_sinc/lane.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dsp_core::detail {

#if defined(__x86_64__)

__attribute__((target("avx2"))) bool sinc_prepare8_avx2(const SincWindow&, std::span<const SincReadRequest, 8> requests,
                                                        bool, SincRowSelection* selections,
                                                        std::int64_t* window_starts) {
    alignas(32) std::array<double, 8> positions;
    alignas(32) std::array<double, 8> ratios;
    for (std::size_t i = 0; i < 8; ++i) {
        positions[i] = requests[i].position;
        ratios[i] = requests[i].rate_ratio;
    }
    const __m256d limit = _mm256_set1_pd(2251799813685248.0);  // 2^51
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (std::size_t half = 0; half < 8; half += 4) {
        const __m256d p = _mm256_load_pd(positions.data() + half);
        // NaN compares false and is declined with the huge positions.
        const __m256d small = _mm256_cmp_pd(_mm256_andnot_pd(sign, p), limit, _CMP_LT_OQ);
        if (_mm256_movemask_pd(small) != 0xF) {
            return false;
        }
    }
    const __m256d shift = _mm256_set1_pd(6755399441055744.0);  // 2^52 + 2^51
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d steps = _mm256_set1_pd(512.0);
    const __m256d blocks = _mm256_set1_pd(32.0);
    alignas(32) std::array<std::int64_t, 8> floors;
    alignas(32) std::array<double, 8> fraction_products;
    alignas(32) std::array<double, 8> bandwidth_products;
    alignas(16) std::array<std::int32_t, 8> rows;
    alignas(16) std::array<std::int32_t, 8> bands;
    for (std::size_t half = 0; half < 8; half += 4) {
        const __m256d p = _mm256_load_pd(positions.data() + half);
        const __m256d floor = _mm256_round_pd(p, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256d shifted = _mm256_add_pd(floor, shift);
        const __m256i n = _mm256_sub_epi64(_mm256_castpd_si256(shifted), _mm256_castpd_si256(shift));
        _mm256_store_si256(reinterpret_cast<__m256i*>(floors.data() + half), n);
        // frac = p - n, with n back as a double (a floor of -0 is +0 there,
        // as in the scalar plan), 0 unless it lies in [0, 1).
        __m256d frac = _mm256_sub_pd(p, _mm256_sub_pd(shifted, shift));
        const __m256d inside =
            _mm256_and_pd(_mm256_cmp_pd(frac, zero, _CMP_GE_OQ), _mm256_cmp_pd(frac, one, _CMP_LT_OQ));
        frac = _mm256_and_pd(frac, inside);
        // b = clamp(max(ratio, 1) - 1, 0, 1), 0 for a NaN ratio.
        const __m256d ratio = _mm256_load_pd(ratios.data() + half);
        __m256d b = _mm256_sub_pd(_mm256_max_pd(ratio, one), one);
        b = _mm256_min_pd(_mm256_max_pd(b, zero), one);
        b = _mm256_and_pd(b, _mm256_cmp_pd(ratio, ratio, _CMP_ORD_Q));
        const __m256d fr = _mm256_mul_pd(frac, steps);
        const __m256d bb = _mm256_mul_pd(b, blocks);
        _mm256_store_pd(fraction_products.data() + half, fr);
        _mm256_store_pd(bandwidth_products.data() + half, bb);
        // The truncations, clamped to the table: r in 0..511, t in 0..31.
        const __m128i r = _mm_min_epi32(_mm_max_epi32(_mm256_cvttpd_epi32(fr), _mm_setzero_si128()), _mm_set1_epi32(511));
        const __m128i t = _mm_min_epi32(_mm_max_epi32(_mm256_cvttpd_epi32(bb), _mm_setzero_si128()), _mm_set1_epi32(31));
        _mm_store_si128(reinterpret_cast<__m128i*>(rows.data() + half), r);
        _mm_store_si128(reinterpret_cast<__m128i*>(bands.data() + half), t);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        SincRowSelection& s = selections[i];
        s.r = rows[i];
        s.t = bands[i];
        s.fraction_weight = fraction_products[i] - rows[i];
        s.bandwidth_weight = bandwidth_products[i] - bands[i];
        window_starts[i] = floors[i] - 31;
    }
    return true;
}

#else

bool sinc_prepare8_avx2(const SincWindow&, std::span<const SincReadRequest, 8>, bool, SincRowSelection*,
                        std::int64_t*) {
    return false;
}

#endif

}  // namespace dsp_core::detail
