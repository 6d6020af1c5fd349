// The moment prefilter's weights. A Moment20 source integrates its signal
// against the degree-7 Bernstein basis of each of the 32 sub-intervals of an
// output interval; weighting the moments of the current and the seven
// preceding sub-intervals by the Bernstein coefficients of the matching
// pieces of the cardinal B-spline of degree 7 gives the signal's integral
// against that B-spline. The coefficients are integers over 7! = 5040.
// Built once per instrument, read-only afterwards; no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp_core/enclosure.hpp"

namespace synth_core::phase_reconstruction {

inline constexpr std::size_t prefilter_ages = 8;     // sub-intervals a sample reaches back over
inline constexpr std::size_t prefilter_moments = 8;  // Bernstein moments of a sub-interval
inline constexpr std::int64_t prefilter_denominator = 5040;

// Row i is the age of a sub-interval (0 the current one), column j the
// moment: row i over 5040 holds the Bernstein coefficients of tau -> M(i + 1
// - tau) on [0, 1], M the cardinal B-spline of degree 7 on [0, 8].
using PrefilterNumerators = std::array<std::array<std::int64_t, prefilter_moments>, prefilter_ages>;

// The table in integer arithmetic, with its invariants checked (every entry
// non-negative and centro-symmetric, every column summing to 5040); a broken
// invariant stops the program.
PrefilterNumerators prefilter_numerators();

struct PrefilterKernels {
    // numerator / 5040, row-major (age outer, moment inner).
    std::array<double, prefilter_ages * prefilter_moments> weights;
    // [n, n] / [5040, 5040] rounded outward; exactly [0, 0] for n = 0.
    std::array<dsp_core::Enclosure, prefilter_ages * prefilter_moments> enclosure_weights;
    // Selects the four-wide form of the enclosure path.
    bool avx2;

    static PrefilterKernels build();
    // The same, filled in place (a block the instrument's reservation paid for).
    static void build(PrefilterKernels& destination);
};

}  // namespace synth_core::phase_reconstruction
