// Packed enclosure kernels: the loops over lists of enclosures that carry
// most of the phase integrator's arithmetic (a Horner step, a scaled and a
// symmetric accumulation), in a scalar form and a four-wide AVX2 form that
// leaves exactly the same bits; and two small series routines on the same
// element rules.
//
// (x) is Enclosure::mul_exact_zero and (+) is Enclosure::add_exact_zero.
// `wide` selects the four-wide form; callers read simd_has_avx2() once and
// pass it down (passing true on a processor without AVX2 is a fault). The
// lists of one call must have equal lengths (a failed precondition
// otherwise). No allocation; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"

namespace dsp_core {

// acc[i] = c[i] (+) (s (x) acc[i]); with s = [0, 0] acc becomes a copy of c.
void packed_horner_step(bool wide, std::span<const Enclosure> c, std::span<Enclosure> acc, Enclosure s);

// acc[i] = acc[i] (+) (s (x) x[i]); with s = [0, 0] nothing changes.
void packed_scale_accumulate(bool wide, std::span<const Enclosure> x, std::span<Enclosure> acc, Enclosure s);

// acc[i] = acc[i] (+) scale(a[i] (+) b[i], w), where scale multiplies both
// ends by w and steps them outward ([0, 0] stays exactly [0, 0] for a finite
// w); with w = 0 nothing changes.
void packed_symmetric_accumulate(bool wide, std::span<const Enclosure> a, std::span<const Enclosure> b,
                                 std::span<Enclosure> acc, double w);

// acc[i] = c[i] (+) (s[i] (x) acc[i]), a copy of c[i] where s[i] = [0, 0].
// Four-wide where simd_has_avx2(), else scalar (the same bits).
void packed_horner_step_lanes(std::span<const Enclosure> s, std::span<const Enclosure> c, std::span<Enclosure> acc);

// The coefficients of powers 0..8.
using EnclosureSeries = std::array<Enclosure, 9>;

// P[k] = sum over j = 0..k of A[j] (x) B[k - j], summed with (+) in
// ascending j from [0, 0].
EnclosureSeries truncated_series_product(const EnclosureSeries& a, const EnclosureSeries& b);

// The Taylor coefficients in u of B_i(t + u), B_i(s) = C(7, i) s^i
// (1 - s)^(7 - i), for every t in [a, b]; coefficient 8 is [0, 0]. Absent
// unless i <= 7, both ends are finite, a >= 0 and b <= 1.
std::optional<EnclosureSeries> bernstein7_basis_enclosure(std::size_t i, Enclosure t);

}  // namespace dsp_core
