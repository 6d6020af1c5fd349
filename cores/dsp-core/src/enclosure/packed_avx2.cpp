// The four-wide forms of the packed kernels. Only the functions below are
// compiled for AVX2 (by their target attribute, never by a flag for the
// whole file, and never with FMA), so the inline code this file shares
// with the rest of the library keeps the baseline instruction set.
//
// A block of four elements is computed in vector registers (lower ends in
// one register, upper ends in another) with the scalar element rule's
// operations lane by lane; it is stored only when every input is finite and
// every result is finite and ordered, else the block is redone by the scalar
// rule. So the two forms leave the same bits.
#include <array>

#include "enclosure/packed_rules.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dsp_core::detail {

#if defined(__x86_64__)

namespace {

#define DSP_PACKED_AVX2 __attribute__((target("avx2")))

struct PackedBlock {
    __m256d lo;
    __m256d hi;
};

// Lanes in the order 0, 2, 1, 3 (the unpack order); store4 undoes it.
DSP_PACKED_AVX2 inline PackedBlock packed_load4(const Enclosure* p) {
    const double* d = reinterpret_cast<const double*>(p);
    const __m256d first = _mm256_loadu_pd(d);
    const __m256d second = _mm256_loadu_pd(d + 4);
    return {_mm256_unpacklo_pd(first, second), _mm256_unpackhi_pd(first, second)};
}

DSP_PACKED_AVX2 inline void packed_store4(Enclosure* p, PackedBlock v) {
    double* d = reinterpret_cast<double*>(p);
    _mm256_storeu_pd(d, _mm256_unpacklo_pd(v.lo, v.hi));
    _mm256_storeu_pd(d + 4, _mm256_unpackhi_pd(v.lo, v.hi));
}

DSP_PACKED_AVX2 inline PackedBlock packed_broadcast(Enclosure s) {
    return {_mm256_set1_pd(s.lower), _mm256_set1_pd(s.upper)};
}

DSP_PACKED_AVX2 inline __m256d packed_finite_mask(__m256d x) {
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    return _mm256_cmp_pd(magnitude, _mm256_set1_pd(std::numeric_limits<double>::max()), _CMP_LE_OQ);
}

DSP_PACKED_AVX2 inline __m256d packed_block_finite(PackedBlock v) {
    return _mm256_and_pd(packed_finite_mask(v.lo), packed_finite_mask(v.hi));
}

DSP_PACKED_AVX2 inline __m256d packed_zero_mask(PackedBlock v) {
    const __m256d zero = _mm256_setzero_pd();
    return _mm256_and_pd(_mm256_cmp_pd(v.lo, zero, _CMP_EQ_OQ), _mm256_cmp_pd(v.hi, zero, _CMP_EQ_OQ));
}

DSP_PACKED_AVX2 inline bool packed_all(__m256d mask) { return _mm256_movemask_pd(mask) == 0xF; }

// step_up lane by lane: +inf stays, zeros become the smallest subnormal,
// otherwise the bit pattern plus one (non-negative) or minus one (negative).
DSP_PACKED_AVX2 inline __m256d packed_step_up(__m256d x) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d negative = _mm256_cmp_pd(x, zero, _CMP_LT_OQ);
    const __m256i delta = _mm256_or_si256(_mm256_castpd_si256(negative), _mm256_set1_epi64x(1));
    __m256d stepped = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(x), delta));
    stepped = _mm256_blendv_pd(stepped, _mm256_set1_pd(std::numeric_limits<double>::denorm_min()),
                               _mm256_cmp_pd(x, zero, _CMP_EQ_OQ));
    return _mm256_blendv_pd(stepped, x,
                            _mm256_cmp_pd(x, _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_EQ_OQ));
}

// step_down(x) = -step_up(-x), the same bits as the scalar step.
DSP_PACKED_AVX2 inline __m256d packed_step_down(__m256d x) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return _mm256_xor_pd(packed_step_up(_mm256_xor_pd(x, sign)), sign);
}

// Enclosure::mul of finite operands (no NaN product can arise).
DSP_PACKED_AVX2 inline PackedBlock packed_mul(PackedBlock x, PackedBlock y) {
    const __m256d p0 = _mm256_mul_pd(x.lo, y.lo);
    const __m256d p1 = _mm256_mul_pd(x.lo, y.hi);
    const __m256d p2 = _mm256_mul_pd(x.hi, y.lo);
    const __m256d p3 = _mm256_mul_pd(x.hi, y.hi);
    const __m256d lo = _mm256_min_pd(_mm256_min_pd(p0, p1), _mm256_min_pd(p2, p3));
    const __m256d hi = _mm256_max_pd(_mm256_max_pd(p0, p1), _mm256_max_pd(p2, p3));
    return {packed_step_down(lo), packed_step_up(hi)};
}

// Enclosure::add; a lane whose sums come out unordered (where the scalar
// rule gives the whole line) becomes NaN, which fails the result check and
// sends the block to the scalar rule.
DSP_PACKED_AVX2 inline PackedBlock packed_add(PackedBlock x, PackedBlock y) {
    const __m256d lo = _mm256_add_pd(x.lo, y.lo);
    const __m256d hi = _mm256_add_pd(x.hi, y.hi);
    const __m256d unordered = _mm256_cmp_pd(hi, lo, _CMP_NGE_UQ);
    return {_mm256_blendv_pd(packed_step_down(lo), _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN()), unordered),
            packed_step_up(hi)};
}

DSP_PACKED_AVX2 inline PackedBlock packed_select(PackedBlock if_clear, PackedBlock if_set, __m256d mask) {
    return {_mm256_blendv_pd(if_clear.lo, if_set.lo, mask), _mm256_blendv_pd(if_clear.hi, if_set.hi, mask)};
}

// x (+) y where y is [+0, +0] in the lanes of y_zero.
DSP_PACKED_AVX2 inline PackedBlock packed_add_exact_zero(PackedBlock x, PackedBlock y, __m256d y_zero) {
    const PackedBlock sum = packed_select(packed_add(x, y), x, y_zero);
    return packed_select(sum, y, packed_zero_mask(x));
}

// m (x) v with v zero in the lanes of v_zero (m has no zero lane here).
DSP_PACKED_AVX2 inline PackedBlock packed_mul_exact_zero(PackedBlock m, PackedBlock v, __m256d v_zero) {
    return packed_select(packed_mul(m, v), PackedBlock{_mm256_setzero_pd(), _mm256_setzero_pd()}, v_zero);
}

DSP_PACKED_AVX2 inline bool packed_result_ok(PackedBlock r) {
    return packed_all(_mm256_and_pd(packed_block_finite(r), _mm256_cmp_pd(r.lo, r.hi, _CMP_LE_OQ)));
}

DSP_PACKED_AVX2 inline bool packed_ordered(PackedBlock v) { return packed_all(_mm256_cmp_pd(v.lo, v.hi, _CMP_LE_OQ)); }

}  // namespace

DSP_PACKED_AVX2 void packed_horner_step_avx2(const Enclosure* c, Enclosure* acc, std::size_t n, Enclosure s) {
    const PackedBlock m = packed_broadcast(s);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const PackedBlock cv = packed_load4(c + i);
        const PackedBlock av = packed_load4(acc + i);
        if (packed_all(_mm256_and_pd(packed_block_finite(cv), packed_block_finite(av)))) {
            const __m256d a_zero = packed_zero_mask(av);
            const PackedBlock r = packed_add_exact_zero(cv, packed_mul_exact_zero(m, av, a_zero), a_zero);
            if (packed_result_ok(r)) {
                packed_store4(acc + i, r);
                continue;
            }
        }
        for (std::size_t j = i; j < i + 4; ++j) {
            acc[j] = packed_horner_element(c[j], s, acc[j]);
        }
    }
    for (; i < n; ++i) {
        acc[i] = packed_horner_element(c[i], s, acc[i]);
    }
}

DSP_PACKED_AVX2 void packed_scale_accumulate_avx2(const Enclosure* x, Enclosure* acc, std::size_t n, Enclosure s) {
    const PackedBlock m = packed_broadcast(s);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const PackedBlock xv = packed_load4(x + i);
        const PackedBlock av = packed_load4(acc + i);
        if (packed_all(_mm256_and_pd(packed_block_finite(xv), packed_block_finite(av)))) {
            const __m256d x_zero = packed_zero_mask(xv);
            const PackedBlock r = packed_add_exact_zero(av, packed_mul_exact_zero(m, xv, x_zero), x_zero);
            if (packed_result_ok(r)) {
                packed_store4(acc + i, r);
                continue;
            }
        }
        for (std::size_t j = i; j < i + 4; ++j) {
            acc[j] = packed_scale_element(acc[j], s, x[j]);
        }
    }
    for (; i < n; ++i) {
        acc[i] = packed_scale_element(acc[i], s, x[i]);
    }
}

DSP_PACKED_AVX2 void packed_symmetric_accumulate_avx2(const Enclosure* a, const Enclosure* b, Enclosure* acc,
                                                      std::size_t n, double w) {
    const __m256d wv = _mm256_set1_pd(w);
    const PackedBlock zero{_mm256_setzero_pd(), _mm256_setzero_pd()};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const PackedBlock av = packed_load4(a + i);
        const PackedBlock bv = packed_load4(b + i);
        const PackedBlock cv = packed_load4(acc + i);
        const __m256d finite =
            _mm256_and_pd(_mm256_and_pd(packed_block_finite(av), packed_block_finite(bv)), packed_block_finite(cv));
        if (packed_all(finite) && packed_ordered(av) && packed_ordered(bv) && packed_ordered(cv)) {
            // a (+) b, then both ends times w, stepped outward.
            const PackedBlock sum = packed_add_exact_zero(av, bv, packed_zero_mask(bv));
            const __m256d sum_zero = packed_zero_mask(sum);
            const __m256d p = _mm256_mul_pd(sum.lo, wv);
            const __m256d q = _mm256_mul_pd(sum.hi, wv);
            const PackedBlock scaled =
                packed_select(PackedBlock{packed_step_down(_mm256_min_pd(q, p)), packed_step_up(_mm256_max_pd(q, p))},
                              zero, sum_zero);
            const PackedBlock r = packed_add_exact_zero(cv, scaled, sum_zero);
            if (packed_result_ok(r)) {
                packed_store4(acc + i, r);
                continue;
            }
        }
        for (std::size_t j = i; j < i + 4; ++j) {
            acc[j] = packed_symmetric_element(acc[j], a[j], b[j], w);
        }
    }
    for (; i < n; ++i) {
        acc[i] = packed_symmetric_element(acc[i], a[i], b[i], w);
    }
}

DSP_PACKED_AVX2 void packed_horner_step_lanes_avx2(const Enclosure* s, const Enclosure* c, Enclosure* acc,
                                                   std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const PackedBlock sv = packed_load4(s + i);
        const PackedBlock cv = packed_load4(c + i);
        const PackedBlock av = packed_load4(acc + i);
        const __m256d finite =
            _mm256_and_pd(_mm256_and_pd(packed_block_finite(sv), packed_block_finite(cv)), packed_block_finite(av));
        if (packed_all(finite)) {
            const __m256d a_zero = packed_zero_mask(av);
            // Lanes with a zero multiplier take c; mul by a zero s lane is
            // computed but never selected.
            const PackedBlock product = packed_mul_exact_zero(sv, av, a_zero);
            const PackedBlock r = packed_select(packed_add_exact_zero(cv, product, a_zero), cv, packed_zero_mask(sv));
            if (packed_result_ok(r)) {
                packed_store4(acc + i, r);
                continue;
            }
        }
        for (std::size_t j = i; j < i + 4; ++j) {
            acc[j] = packed_horner_element(c[j], s[j], acc[j]);
        }
    }
    for (; i < n; ++i) {
        acc[i] = packed_horner_element(c[i], s[i], acc[i]);
    }
}

namespace {

DSP_PACKED_AVX2 inline bool packed_block_ok(PackedBlock v) {
    return packed_all(_mm256_and_pd(packed_block_finite(v), _mm256_cmp_pd(v.lo, v.hi, _CMP_LE_OQ)));
}

// x (x) y with the exact-zero rule on both operands.
DSP_PACKED_AVX2 inline PackedBlock packed_mul_both_zero(PackedBlock x, PackedBlock y) {
    const __m256d zero = _mm256_or_pd(packed_zero_mask(x), packed_zero_mask(y));
    return packed_select(packed_mul(x, y), PackedBlock{_mm256_setzero_pd(), _mm256_setzero_pd()}, zero);
}

}  // namespace

DSP_PACKED_AVX2 void accumulate_bernstein_rows_x86(const Enclosure* a, const Enclosure* b, const double* binomial,
                                                    Enclosure* acc, Enclosure v) {
    const PackedBlock vv = packed_broadcast(v);
    for (std::size_t start = 0; start < 8; start += 4) {
        std::array<Enclosure, 4> reversed{};
        std::array<Enclosure, 4> weights{};
        for (std::size_t k = 0; k < 4; ++k) {
            reversed[k] = b[7 - (start + k)];
            weights[k] = Enclosure{binomial[start + k], binomial[start + k]};
        }
        const PackedBlock av = packed_load4(a + start);
        const PackedBlock bv = packed_load4(reversed.data());
        const PackedBlock cv = packed_load4(weights.data());
        const PackedBlock sv = packed_load4(acc + start);
        if (packed_block_ok(av) && packed_block_ok(bv) && packed_block_ok(cv) && packed_block_ok(sv) &&
            packed_block_ok(vv)) {
            const PackedBlock pair = packed_mul_both_zero(av, bv);
            const PackedBlock weighted = packed_mul_both_zero(cv, pair);
            const PackedBlock product = packed_mul_both_zero(vv, weighted);
            if (packed_block_ok(pair) && packed_block_ok(weighted) && packed_block_ok(product)) {
                const PackedBlock sum = packed_add_exact_zero(sv, product, packed_zero_mask(product));
                if (packed_block_ok(sum)) {
                    packed_store4(acc + start, sum);
                    continue;
                }
            }
        }
        accumulate_reversed_products(std::span<const Enclosure, 8>(a, 8), std::span<const Enclosure, 8>(b, 8),
                                     std::span<const double, 8>(binomial, 8), std::span<Enclosure, 8>(acc, 8), start,
                                     v);
    }
}

namespace {

// Lane j of four enclosures taken from p[j * stride] (zero for lanes past n).
DSP_PACKED_AVX2 inline PackedBlock packed_gather(const Enclosure* p, std::size_t stride, std::size_t n) {
    alignas(32) double lo[4] = {0, 0, 0, 0};
    alignas(32) double hi[4] = {0, 0, 0, 0};
    for (std::size_t j = 0; j < n; ++j) {
        lo[j] = p[j * stride].lower;
        hi[j] = p[j * stride].upper;
    }
    return {_mm256_load_pd(lo), _mm256_load_pd(hi)};
}

}  // namespace

DSP_PACKED_AVX2 bool taylor_recurrence_avx2(const Enclosure* even, const Enclosure* odd, const Enclosure* e,
                                            Enclosure* acc, unsigned lanes_in_use) {
    constexpr std::size_t kTerms = 25;
    std::size_t lanes = 0;
    for (std::size_t j = 0; j < 4; ++j) {
        lanes = ((lanes_in_use >> j) & 1u) != 0 ? j + 1 : lanes;
    }
    alignas(32) double use_bits[4];
    for (std::size_t j = 0; j < 4; ++j) {
        use_bits[j] = ((lanes_in_use >> j) & 1u) != 0 ? -0.0 : 0.0;  // sign bit set where in use
    }
    const __m256d use = _mm256_load_pd(use_bits);
    const PackedBlock zero{_mm256_setzero_pd(), _mm256_setzero_pd()};
    // Lanes not in use hold [0, 0] terms and accumulators; their results are
    // never stored.
    PackedBlock terms[2] = {packed_select(zero, packed_gather(even, 1, lanes), use),
                            packed_select(zero, packed_gather(odd, 1, lanes), use)};
    if (!packed_block_ok(terms[0]) || !packed_block_ok(terms[1])) {
        return false;
    }
    PackedBlock sums[kTerms];
    for (std::size_t n = 2; n < kTerms; ++n) {
        const Enclosure factor = e[n - 1];
        if (!factor.is_finite_ordered()) {
            return false;
        }
        const PackedBlock t = packed_select(zero, packed_gather(acc + n, kTerms, lanes), use);
        if (!packed_block_ok(t)) {
            return false;
        }
        PackedBlock& term = terms[n % 2];
        const PackedBlock product = packed_mul_both_zero(term, packed_broadcast(factor));
        if (!packed_block_ok(product)) {
            return false;
        }
        // The exact negation of a finite ordered enclosure: [-upper, -lower].
        const __m256d sign = _mm256_set1_pd(-0.0);
        term = PackedBlock{_mm256_xor_pd(product.hi, sign), _mm256_xor_pd(product.lo, sign)};
        sums[n] = packed_add_exact_zero(t, term, packed_zero_mask(term));
        if (!packed_block_ok(sums[n])) {
            return false;
        }
    }
    for (std::size_t n = 2; n < kTerms; ++n) {
        alignas(32) double lo[4];
        alignas(32) double hi[4];
        _mm256_store_pd(lo, sums[n].lo);
        _mm256_store_pd(hi, sums[n].hi);
        for (std::size_t j = 0; j < lanes; ++j) {
            if (((lanes_in_use >> j) & 1u) != 0) {
                acc[j * kTerms + n] = Enclosure{lo[j], hi[j]};
            }
        }
    }
    return true;
}

#undef DSP_PACKED_AVX2

#else

// Processors without the wide form: the scalar rule (never selected, since
// simd_has_avx2() is false there).
void packed_horner_step_avx2(const Enclosure* c, Enclosure* acc, std::size_t n, Enclosure s) {
    for (std::size_t i = 0; i < n; ++i) {
        acc[i] = packed_horner_element(c[i], s, acc[i]);
    }
}
void packed_scale_accumulate_avx2(const Enclosure* x, Enclosure* acc, std::size_t n, Enclosure s) {
    for (std::size_t i = 0; i < n; ++i) {
        acc[i] = packed_scale_element(acc[i], s, x[i]);
    }
}
void packed_symmetric_accumulate_avx2(const Enclosure* a, const Enclosure* b, Enclosure* acc, std::size_t n, double w) {
    for (std::size_t i = 0; i < n; ++i) {
        acc[i] = packed_symmetric_element(acc[i], a[i], b[i], w);
    }
}
void packed_horner_step_lanes_avx2(const Enclosure* s, const Enclosure* c, Enclosure* acc, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        acc[i] = packed_horner_element(c[i], s[i], acc[i]);
    }
}

void accumulate_bernstein_rows_x86(const Enclosure* a, const Enclosure* b, const double* binomial, Enclosure* acc,
                                    Enclosure v) {
    for (std::size_t start = 0; start < 8; start += 4) {
        accumulate_reversed_products(std::span<const Enclosure, 8>(a, 8), std::span<const Enclosure, 8>(b, 8),
                                     std::span<const double, 8>(binomial, 8), std::span<Enclosure, 8>(acc, 8), start,
                                     v);
    }
}

bool taylor_recurrence_avx2(const Enclosure*, const Enclosure*, const Enclosure*, Enclosure*, unsigned) {
    return false;
}

#endif

}  // namespace dsp_core::detail
