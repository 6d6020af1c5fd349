// The 512-bit coefficient kernel: eight bands per step, each operation the
// portable kernel's, in its order (compiled for AVX-512F; kept out of unity
// batches so the instruction set stays in this file).
#include <numbers>

#include "synth/noise/coefficients.hpp"

#if defined(__x86_64__)
// GCC 12's _mm512_sqrt_pd passes _mm512_undefined_pd(), a self-initialised
// value, as the unused merge source: optimised builds warn of it as maybe
// uninitialised, though every lane is written (mask all ones).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace synth_core::noise_kernels {

namespace {

// A sign flip, as the portable kernel's unary minus (AVX-512F has no
// floating-point xor).
__attribute__((target("avx512f"))) inline __m512d negate512(__m512d value) {
    // Only the top bit of each 64-bit lane is set. Flipping it turns +0 into -0 as unary minus
    // does, whereas 0 - value would give +0; the casts only reinterpret the bits.
    const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(value), sign));
}

}  // namespace

// Takes whole groups of eight and leaves up to seven bands to run_portable: with first 0 and count
// 29, three steps cover bands 0 to 23 and the portable kernel does 24 to 28. AVX-512F also offers
// fused multiply-add, but using it here would skip a rounding that the portable kernel makes.
__attribute__((target("avx512f"))) void run_wide512(const NoiseKernelArgs& a, std::size_t first) {
    constexpr std::size_t lanes = 8;
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d two = _mm512_set1_pd(2.0);
    const __m512d four = _mm512_set1_pd(4.0);
    const __m512d c1 = _mm512_set1_pd(noise_c1);
    const __m512d c2 = _mm512_set1_pd(noise_c2);
    const __m512d c3 = _mm512_set1_pd(noise_c3);
    const __m512d c4 = _mm512_set1_pd(noise_c4);
    const __m512d c5 = _mm512_set1_pd(noise_c5);
    const __m512d rate = _mm512_set1_pd(a.sample_rate);
    const __m512d pi = _mm512_set1_pd(std::numbers::pi);
    const __m512d w = _mm512_set1_pd(a.tilt_ratio);
    const __m512d g = _mm512_set1_pd(a.reference_term);
    const __m512d g2 = _mm512_mul_pd(g, g);
    std::size_t i = first;
    for (; i + lanes <= a.count; i += lanes) {
        // The 512-bit aligned loads and stores need 64-byte addresses, twice what the 256-bit
        // kernel asks for.
        alignas(64) double kk[lanes], rr[lanes], vv[lanes], mm[lanes];
        const __m512d pf = _mm512_mul_pd(pi, _mm512_loadu_pd(a.centres + i));
        __m512d k, r, v, m;
        // Both branches leave k, r, v and m in registers for the section step below. This one also
        // saves them, which is what lets a change of tilt or reference alone skip this block.
        if (a.compute_prototypes) {
            const __m512d x = _mm512_div_pd(rate, pf);
            m = _mm512_mul_pd(x, x);
            const __m512d q = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(c1, m), c2));
            const __m512d h = _mm512_div_pd(_mm512_add_pd(one, q), two);
            const __m512d t = _mm512_sub_pd(c3, _mm512_mul_pd(c4, m));
            const __m512d u = _mm512_div_pd(negate512(t), four);
            // Divides by two where a multiplication by a half would do, to mirror the portable
            // expression term by term.
            k = _mm512_div_pd(_mm512_add_pd(_mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(h, h), u)), h), two);
            r = _mm512_div_pd(_mm512_sub_pd(one, q), two);
            v = _mm512_div_pd(negate512(u), _mm512_mul_pd(four, k));
            _mm512_store_pd(kk, k);
            _mm512_store_pd(rr, r);
            _mm512_store_pd(vv, v);
            _mm512_store_pd(mm, m);
            for (std::size_t l = 0; l < lanes; ++l) {
                a.prototypes[i + l] = NoiseBandPrototype{kk[l], rr[l], vv[l], mm[l]};
            }
        } else {
            // The stored structs interleave the four values, so they are gathered into one array
            // per value before loading. They must belong to the centres in use, since pf is still
            // computed from those.
            for (std::size_t l = 0; l < lanes; ++l) {
                const NoiseBandPrototype& p = a.prototypes[i + l];
                kk[l] = p.k;
                rr[l] = p.r;
                vv[l] = p.v;
                mm[l] = p.m;
            }
            k = _mm512_load_pd(kk);
            r = _mm512_load_pd(rr);
            v = _mm512_load_pd(vv);
            m = _mm512_load_pd(mm);
        }
        const __m512d x2 = _mm512_div_pd(rate, _mm512_mul_pd(pf, w));
        const __m512d m2 = _mm512_mul_pd(x2, x2);
        const __m512d q2 = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(c1, m2), c2));
        const __m512d t2 = _mm512_sub_pd(c3, _mm512_mul_pd(c4, m2));
        const __m512d t = _mm512_sub_pd(c3, _mm512_mul_pd(c4, m));
        // The sum is grouped as the portable line evaluates it, from left to right: the g2 term
        // plus the g term, then 1. Adding in another order could round differently.
        const __m512d num =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(t, g2), _mm512_mul_pd(_mm512_sub_pd(m, c5), g)), one);
        const __m512d den =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(t2, g2), _mm512_mul_pd(_mm512_sub_pd(m2, c5), g)), one);
        const __m512d gain = _mm512_sqrt_pd(_mm512_div_pd(num, den));
        const __m512d a1 = _mm512_div_pd(r, k);
        const __m512d a2 = _mm512_div_pd(v, k);
        const __m512d h2 = _mm512_div_pd(_mm512_add_pd(one, q2), two);
        const __m512d u2 = _mm512_div_pd(negate512(t2), four);
        const __m512d k2 = _mm512_div_pd(_mm512_add_pd(_mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(h2, h2), u2)), h2), two);
        // One mask bit per lane, set where the tilt leaves m unchanged. A set bit makes the blends
        // below pick their last argument, so those lanes get 1, a1 and a2 and the section's
        // numerator equals its denominator.
        const __mmask8 flat = _mm512_cmp_pd_mask(m2, m, _CMP_EQ_OQ);
        const __m512d b0 = _mm512_mask_blend_pd(flat, _mm512_div_pd(_mm512_mul_pd(k2, gain), k), one);
        const __m512d b1 = _mm512_mask_blend_pd(
            flat, _mm512_div_pd(_mm512_mul_pd(_mm512_div_pd(_mm512_sub_pd(one, q2), two), gain), k), a1);
        const __m512d b2 = _mm512_mask_blend_pd(
            flat, _mm512_div_pd(_mm512_mul_pd(_mm512_div_pd(negate512(u2), _mm512_mul_pd(four, k2)), gain), k), a2);
        alignas(64) double o_a1[lanes], o_a2[lanes], o_b0[lanes], o_b1[lanes], o_b2[lanes];
        _mm512_store_pd(o_a1, a1);
        _mm512_store_pd(o_a2, a2);
        _mm512_store_pd(o_b0, b0);
        _mm512_store_pd(o_b1, b1);
        _mm512_store_pd(o_b2, b2);
        // The section's s1 and s2 are left alone, so the filter's memory survives a retune.
        for (std::size_t l = 0; l < lanes; ++l) {
            NoiseSection& s = a.sections[i + l];
            s.a1 = o_a1[l];
            s.a2 = o_a2[l];
            s.b0 = o_b0[l];
            s.b1 = o_b1[l];
            s.b2 = o_b2[l];
        }
    }
    // Starts at the first band not yet done; when count is below first + 8 that is first itself,
    // and the portable kernel does all the work.
    run_portable(a, i);
}

}  // namespace synth_core::noise_kernels

#else

namespace synth_core::noise_kernels {
// Without x86-64 intrinsics the name still exists, so run needs no conditional code of its own.
void run_wide512(const NoiseKernelArgs& a, std::size_t first) { run_portable(a, first); }
}  // namespace synth_core::noise_kernels

#endif
