// Test support: turning a unit phasor in MPFR.
#pragma once

#include <mpfr.h>

namespace synth_core::mpfr_test {

// (c + i s) times (c1 + i s1), in place, each product and sum rounded to
// nearest at the precision of the operands; t and u are scratch.
inline void mpfr_turn(mpfr_ptr c, mpfr_ptr s, mpfr_srcptr c1, mpfr_srcptr s1, mpfr_ptr t, mpfr_ptr u) {
    mpfr_mul(t, c, c1, MPFR_RNDN);
    mpfr_mul(u, s, s1, MPFR_RNDN);
    mpfr_sub(t, t, u, MPFR_RNDN);
    mpfr_mul(u, s, c1, MPFR_RNDN);
    mpfr_mul(s, c, s1, MPFR_RNDN);
    mpfr_add(s, s, u, MPFR_RNDN);
    mpfr_set(c, t, MPFR_RNDN);
}

}  // namespace synth_core::mpfr_test
