// The 256-bit half-band and final low-pass kernels: four outputs (resp. four
// residues) per vector, each product and addition the baseline's, in its
// order (compiled for AVX only; kept out of unity batches so the instruction
// set stays in this file).
#include "synth/phase_reconstruction/decimator/laws/decimator.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace synth_core::phase_reconstruction {

#if defined(__x86_64__)
namespace {

// Tap k's product with its pair of window values, for the lanes at `w`.
__attribute__((target("avx"))) inline __m256d halfband_term_avx(const double* w, const double* taps, std::size_t k) {
    const __m256d pair = _mm256_add_pd(_mm256_loadu_pd(w + k), _mm256_loadu_pd(w + 31u - k));
    return _mm256_mul_pd(_mm256_set1_pd(taps[k]), pair);
}

}  // namespace

__attribute__((target("avx"))) void halfband_block_avx(const double* window, std::size_t lanes,
                                                       const double* taps, const double* centres,
                                                       double* out) {
    const __m256d half = _mm256_set1_pd(0.5);
    for (std::size_t j = 0; j < lanes; j += 4) {
        __m256d s0 = _mm256_setzero_pd();
        __m256d s1 = _mm256_setzero_pd();
        __m256d s2 = _mm256_setzero_pd();
        __m256d s3 = _mm256_setzero_pd();
        for (std::size_t k = 0; k < halfband_tap_count; k += 4) {
            s0 = _mm256_add_pd(s0, halfband_term_avx(window + j, taps, k));
            s1 = _mm256_add_pd(s1, halfband_term_avx(window + j, taps, k + 1));
            s2 = _mm256_add_pd(s2, halfband_term_avx(window + j, taps, k + 2));
            s3 = _mm256_add_pd(s3, halfband_term_avx(window + j, taps, k + 3));
        }
        const __m256d total =
            _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s0, s1), s2), s3);
        const __m256d centre = _mm256_mul_pd(half, _mm256_loadu_pd(centres + j));
        _mm256_storeu_pd(out + j, _mm256_add_pd(centre, total));
    }
}

namespace {

// Lanes in reverse order (AVX has no cross-lane permute of four doubles).
__attribute__((target("avx"))) inline __m256d reverse_avx_lanes(__m256d v) {
    const __m256d swapped = _mm256_permute2f128_pd(v, v, 1);
    return _mm256_permute_pd(swapped, 0b0101);
}

}  // namespace

__attribute__((target("avx"))) double final_lowpass_avx(const DecimatorKernels& kernels, const double* window) {
    __m256d low = _mm256_setzero_pd();   // residues 0..3
    __m256d high = _mm256_setzero_pd();  // residues 4..7
    for (std::size_t i = 0; i < lowpass_side_tap_count; i += 8) {
        const __m256d mirror_low = reverse_avx_lanes(_mm256_loadu_pd(window + 125u - i));
        const __m256d mirror_high = reverse_avx_lanes(_mm256_loadu_pd(window + 121u - i));
        const __m256d pair_low = _mm256_add_pd(_mm256_loadu_pd(window + i), mirror_low);
        const __m256d pair_high = _mm256_add_pd(_mm256_loadu_pd(window + i + 4u), mirror_high);
        low = _mm256_add_pd(low, _mm256_mul_pd(_mm256_loadu_pd(kernels.lowpass.data() + i), pair_low));
        high = _mm256_add_pd(high, _mm256_mul_pd(_mm256_loadu_pd(kernels.lowpass.data() + i + 4u), pair_high));
    }
    double partial[8];
    _mm256_storeu_pd(partial, low);
    _mm256_storeu_pd(partial + 4, high);
    double total = partial[0];
    for (std::size_t r = 1; r < 8; ++r) {
        total = total + partial[r];
    }
    return total + kernels.lowpass_centre * window[64];
}
#else
void halfband_block_avx(const double* window, std::size_t lanes, const double* taps, const double* centres,
                        double* out) {
    std::array<double, halfband_tap_count> copy;
    for (std::size_t k = 0; k < halfband_tap_count; ++k) {
        copy[k] = taps[k];
    }
    for (std::size_t j = 0; j < lanes; ++j) {
        out[j] = halfband_lanes(std::span<const double>(window, lanes + 31u), lanes, j, copy, centres[j]);
    }
}
double final_lowpass_avx(const DecimatorKernels& kernels, const double* window) {
    return final_lowpass_baseline(kernels, window);
}
#endif

}  // namespace synth_core::phase_reconstruction
