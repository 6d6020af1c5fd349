// The 256-bit coefficient kernel: four bands per step, each operation the
// portable kernel's, in its order (compiled for AVX; kept out of unity
// batches so the instruction set stays in this file).
#include <numbers>

#include "synth/noise/coefficients.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace synth_core::noise_kernels {

// Whole groups of four run here and the rest go to run_portable: with first 0 and count 10, two
// steps cover bands 0 to 7 and the portable kernel does 8 and 9. Multiplications and additions
// stay separate, because a fused one would round once instead of twice and change the last bits.
__attribute__((target("avx"))) void run_wide256(const NoiseKernelArgs& a, std::size_t first) {
    constexpr std::size_t lanes = 4;
    // Negative zero has only its sign bit set, so an xor with it negates a lane exactly, zeros
    // included.
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d four = _mm256_set1_pd(4.0);
    const __m256d c1 = _mm256_set1_pd(noise_c1);
    const __m256d c2 = _mm256_set1_pd(noise_c2);
    const __m256d c3 = _mm256_set1_pd(noise_c3);
    const __m256d c4 = _mm256_set1_pd(noise_c4);
    const __m256d c5 = _mm256_set1_pd(noise_c5);
    const __m256d rate = _mm256_set1_pd(a.sample_rate);
    const __m256d pi = _mm256_set1_pd(std::numbers::pi);
    const __m256d w = _mm256_set1_pd(a.tilt_ratio);
    const __m256d g = _mm256_set1_pd(a.reference_term);
    const __m256d g2 = _mm256_mul_pd(g, g);
    std::size_t i = first;
    for (; i + lanes <= a.count; i += lanes) {
        // The aligned loads and stores below need 32-byte addresses; the arrays carry lanes
        // between the registers and the structs in both branches.
        alignas(32) double kk[lanes], rr[lanes], vv[lanes], mm[lanes];
        // The centres come through a plain double pointer with no promise of alignment, hence the
        // unaligned load.
        const __m256d pf = _mm256_mul_pd(pi, _mm256_loadu_pd(a.centres + i));
        __m256d k, r, v, m;
        if (a.compute_prototypes) {
            const __m256d x = _mm256_div_pd(rate, pf);
            m = _mm256_mul_pd(x, x);
            const __m256d q = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(c1, m), c2));
            const __m256d h = _mm256_div_pd(_mm256_add_pd(one, q), two);
            const __m256d t = _mm256_sub_pd(c3, _mm256_mul_pd(c4, m));
            const __m256d u = _mm256_div_pd(_mm256_xor_pd(t, sign), four);
            k = _mm256_div_pd(_mm256_add_pd(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(h, h), u)), h), two);
            r = _mm256_div_pd(_mm256_sub_pd(one, q), two);
            v = _mm256_div_pd(_mm256_xor_pd(u, sign), _mm256_mul_pd(four, k));
            _mm256_store_pd(kk, k);
            _mm256_store_pd(rr, r);
            _mm256_store_pd(vv, v);
            _mm256_store_pd(mm, m);
            // Prototypes are stored one struct per band, so the lanes are written out singly; a
            // later run without compute_prototypes reads them back.
            for (std::size_t l = 0; l < lanes; ++l) {
                a.prototypes[i + l] = NoiseBandPrototype{kk[l], rr[l], vv[l], mm[l]};
            }
        } else {
            for (std::size_t l = 0; l < lanes; ++l) {
                const NoiseBandPrototype& p = a.prototypes[i + l];
                kk[l] = p.k;
                rr[l] = p.r;
                vv[l] = p.v;
                mm[l] = p.m;
            }
            k = _mm256_load_pd(kk);
            r = _mm256_load_pd(rr);
            v = _mm256_load_pd(vv);
            m = _mm256_load_pd(mm);
        }
        const __m256d x2 = _mm256_div_pd(rate, _mm256_mul_pd(pf, w));
        const __m256d m2 = _mm256_mul_pd(x2, x2);
        const __m256d q2 = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(c1, m2), c2));
        const __m256d t2 = _mm256_sub_pd(c3, _mm256_mul_pd(c4, m2));
        // Worked out again from m because the branch that loads stored prototypes has no t of its
        // own.
        const __m256d t = _mm256_sub_pd(c3, _mm256_mul_pd(c4, m));
        const __m256d num =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(t, g2), _mm256_mul_pd(_mm256_sub_pd(m, c5), g)), one);
        const __m256d den =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(t2, g2), _mm256_mul_pd(_mm256_sub_pd(m2, c5), g)), one);
        const __m256d gain = _mm256_sqrt_pd(_mm256_div_pd(num, den));
        const __m256d a1 = _mm256_div_pd(r, k);
        const __m256d a2 = _mm256_div_pd(v, k);
        const __m256d h2 = _mm256_div_pd(_mm256_add_pd(one, q2), two);
        const __m256d u2 = _mm256_div_pd(_mm256_xor_pd(t2, sign), four);
        const __m256d k2 = _mm256_div_pd(_mm256_add_pd(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(h2, h2), u2)), h2), two);
        // Stands in for the portable kernel's early continue: the lanes cannot branch apart, so
        // the general result is computed for all four and the blends put 1, a1 and a2 where m2
        // equals m. The ordered comparison is false for NaN, as the scalar == is.
        const __m256d flat = _mm256_cmp_pd(m2, m, _CMP_EQ_OQ);
        const __m256d b0 = _mm256_blendv_pd(_mm256_div_pd(_mm256_mul_pd(k2, gain), k), one, flat);
        const __m256d b1 = _mm256_blendv_pd(
            _mm256_div_pd(_mm256_mul_pd(_mm256_div_pd(_mm256_sub_pd(one, q2), two), gain), k), a1, flat);
        const __m256d b2 = _mm256_blendv_pd(
            _mm256_div_pd(_mm256_mul_pd(_mm256_div_pd(_mm256_xor_pd(u2, sign), _mm256_mul_pd(four, k2)), gain), k),
            a2, flat);
        alignas(32) double o_a1[lanes], o_a2[lanes], o_b0[lanes], o_b1[lanes], o_b2[lanes];
        _mm256_store_pd(o_a1, a1);
        _mm256_store_pd(o_a2, a2);
        _mm256_store_pd(o_b0, b0);
        _mm256_store_pd(o_b1, b1);
        _mm256_store_pd(o_b2, b2);
        // Only the five coefficients are written; the running states s1 and s2 in the same struct
        // keep their values, so a filter can be retuned while it sounds.
        for (std::size_t l = 0; l < lanes; ++l) {
            NoiseSection& s = a.sections[i + l];
            s.a1 = o_a1[l];
            s.a2 = o_a2[l];
            s.b0 = o_b0[l];
            s.b1 = o_b1[l];
            s.b2 = o_b2[l];
        }
    }
    // At most three bands remain after the loop; with none left the portable loop ends at once.
    run_portable(a, i);
}

}  // namespace synth_core::noise_kernels

#else

namespace synth_core::noise_kernels {
// Lets run link and give the same results on other processors, whichever level it is handed.
void run_wide256(const NoiseKernelArgs& a, std::size_t first) { run_portable(a, first); }
}  // namespace synth_core::noise_kernels

#endif
