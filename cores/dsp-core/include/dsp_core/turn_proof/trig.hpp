// Validated trigonometry: sine and cosine of a phase interval given in
// turns, and the Fourier moments of the degree-7 Bernstein basis with a
// certified tail bound. Every result contains the exact values; a result that
// cannot be bounded is absent. Pure functions, no allocation, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "dsp_core/enclosure.hpp"

namespace dsp_core {

struct SineCosine {
    Enclosure sine;
    Enclosure cosine;
};

// sin(2 pi t) and cos(2 pi t) for every t in x (turns). Absent for a
// non-finite end or an inverted interval; both [-1, 1] for a quarter turn or
// wider. Exact points at multiples of a quarter turn.
std::optional<SineCosine> sincos_turns_enclosure(Enclosure x);

struct ComplexEnclosure {
    Enclosure real;
    Enclosure imag;
};

// M_i = integral over t in [0, 1] of B_i(t) e^(j Theta t), B_i the degree-7
// Bernstein basis polynomials, for every Theta in the frequency enclosure;
// each moment's enclosure has a radius of at most the tolerance.
struct BernsteinFourierMoments {
    bool present = false;
    std::array<ComplexEnclosure, 8> moments{};
    std::uint32_t terms = 0;  // series terms summed
};

// Absent for non-finite frequency ends, a tolerance that is not positive and
// finite, non-finite intermediate values, or when 128 terms do not reach the
// tolerance.
BernsteinFourierMoments bernstein7_fourier_moments(Enclosure theta, double tolerance);

}  // namespace dsp_core
