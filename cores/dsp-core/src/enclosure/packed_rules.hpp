// The element rules of the packed kernels, shared by the scalar loops and by
// the four-wide form for the blocks it hands back.
#pragma once

#include <cmath>

#include "dsp_core/enclosure.hpp"

namespace dsp_core::detail {

// c (+) (s (x) acc), and c itself where s = [0, 0].
inline Enclosure packed_horner_element(Enclosure c, Enclosure s, Enclosure acc) {
    if (s.is_exact_zero()) {
        return c;
    }
    return Enclosure::add_exact_zero(c, Enclosure::mul_exact_zero(s, acc));
}

inline Enclosure packed_scale_element(Enclosure acc, Enclosure s, Enclosure x) {
    return Enclosure::add_exact_zero(acc, Enclosure::mul_exact_zero(s, x));
}

// Both ends times w, stepped outward; [0, 0] stays exactly [0, 0] for a
// finite w, and a NaN product gives the whole line.
inline Enclosure packed_scale_by(Enclosure x, double w) {
    if (std::isfinite(w) && x.is_exact_zero()) {
        return {0.0, 0.0};
    }
    const double p = x.lower * w;
    const double q = x.upper * w;
    if (std::isnan(p) || std::isnan(q)) {
        return Enclosure::whole();
    }
    return {step_down(p < q ? p : q), step_up(p > q ? p : q)};
}

inline Enclosure packed_symmetric_element(Enclosure acc, Enclosure a, Enclosure b, double w) {
    return Enclosure::add_exact_zero(acc, packed_scale_by(Enclosure::add_exact_zero(a, b), w));
}

// The four-wide forms (AVX2 translation unit). The list-wide shortcuts (a
// zero multiplier, a non-finite s or w) are taken by the caller.
void packed_horner_step_avx2(const Enclosure* c, Enclosure* acc, std::size_t n, Enclosure s);
void packed_scale_accumulate_avx2(const Enclosure* x, Enclosure* acc, std::size_t n, Enclosure s);
void packed_symmetric_accumulate_avx2(const Enclosure* a, const Enclosure* b, Enclosure* acc, std::size_t n, double w);
void packed_horner_step_lanes_avx2(const Enclosure* s, const Enclosure* c, Enclosure* acc, std::size_t n);
// The eight Bernstein rows of one Gauss node (affine moment cells), as two
// groups of four lanes: acc[k] = acc[k] (+) (v (x) (point(binomial[k]) (x)
// (a[k] (x) b[7 - k]))), a group whose inputs or intermediate values are not
// all finite and ordered done by accumulate_reversed_products.
// The Taylor recurrence of one harmonic for up to four lanes of a periodic
// Taylor batch (bit j of `lanes_in_use` set for the lanes taking part):
// for n = 2..24, term = neg(term (x) e[n - 1]) with the even term for even n
// and the odd one for odd n, and acc[j * 25 + n] = acc[j * 25 + n] (+) term.
// Returns false, writing nothing, unless every input and every value along
// the way is finite and ordered; the caller then runs the scalar rule.
bool taylor_recurrence_avx2(const Enclosure* even, const Enclosure* odd, const Enclosure* e, Enclosure* acc,
                            unsigned lanes_in_use);
void accumulate_bernstein_rows_x86(const Enclosure* a, const Enclosure* b, const double* binomial, Enclosure* acc,
                                    Enclosure v);

}  // namespace dsp_core::detail
