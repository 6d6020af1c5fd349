// The 512-bit half-band and final low-pass kernels: eight outputs (resp. the
// eight residues) per vector, each product and addition the baseline's, in
// its order (compiled for AVX-512F only; kept out of unity batches so the
// instruction set stays in this file).
#include "synth/phase_reconstruction/decimator/laws/decimator.hpp"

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
namespace {

// Tap k's product with its pair of window values, for the lanes at `w`.
__attribute__((target("avx512f"))) inline __m512d halfband_term_avx512(const double* w, const double* taps, std::size_t k) {
    const __m512d pair = _mm512_add_pd(_mm512_loadu_pd(w + k), _mm512_loadu_pd(w + 31u - k));
    return _mm512_mul_pd(_mm512_set1_pd(taps[k]), pair);
}

}  // namespace

__attribute__((target("avx512f"))) void halfband_block_avx512(const double* window, std::size_t lanes,
                                                              const double* taps, const double* centres,
                                                              double* out) {
    const __m512d half = _mm512_set1_pd(0.5);
    for (std::size_t j = 0; j < lanes; j += 8) {
        __m512d s0 = _mm512_setzero_pd();
        __m512d s1 = _mm512_setzero_pd();
        __m512d s2 = _mm512_setzero_pd();
        __m512d s3 = _mm512_setzero_pd();
        for (std::size_t k = 0; k < halfband_tap_count; k += 4) {
            s0 = _mm512_add_pd(s0, halfband_term_avx512(window + j, taps, k));
            s1 = _mm512_add_pd(s1, halfband_term_avx512(window + j, taps, k + 1));
            s2 = _mm512_add_pd(s2, halfband_term_avx512(window + j, taps, k + 2));
            s3 = _mm512_add_pd(s3, halfband_term_avx512(window + j, taps, k + 3));
        }
        const __m512d total =
            _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(s0, s1), s2), s3);
        const __m512d centre = _mm512_mul_pd(half, _mm512_loadu_pd(centres + j));
        _mm512_storeu_pd(out + j, _mm512_add_pd(centre, total));
    }
}

__attribute__((target("avx512f"))) double final_lowpass_avx512(const DecimatorKernels& kernels,
                                                               const double* window) {
    const __m512i reversed = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    __m512d partial_sums = _mm512_setzero_pd();  // one lane per residue
    for (std::size_t i = 0; i < lowpass_side_tap_count; i += 8) {
        const __m512d mirror = _mm512_permutexvar_pd(reversed, _mm512_loadu_pd(window + 121u - i));
        const __m512d pair = _mm512_add_pd(_mm512_loadu_pd(window + i), mirror);
        partial_sums =
            _mm512_add_pd(partial_sums, _mm512_mul_pd(_mm512_loadu_pd(kernels.lowpass.data() + i), pair));
    }
    double partial[8];
    _mm512_storeu_pd(partial, partial_sums);
    double total = partial[0];
    for (std::size_t r = 1; r < 8; ++r) {
        total = total + partial[r];
    }
    return total + kernels.lowpass_centre * window[64];
}
#else
void halfband_block_avx512(const double* window, std::size_t lanes, const double* taps,
                           const double* centres, double* out) {
    halfband_block_avx(window, lanes, taps, centres, out);
}
double final_lowpass_avx512(const DecimatorKernels& kernels, const double* window) {
    return final_lowpass_baseline(kernels, window);
}
#endif

}  // namespace synth_core::phase_reconstruction
