// Validated Gauss-16 quadrature on sub-intervals of [0, 1] and the degree-7
// Bernstein basis at an enclosed point. Every result contains the exact
// value; queries outside their domain give no result. Pure functions of
// their arguments and constant tables; no allocation; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"

namespace dsp_core {

// Node i of the 16-point Gauss-Legendre rule mapped onto [a, b] (within
// [a, b]) and its weight times b - a (within [0, 1]).
struct Gauss16Node {
    Enclosure node;
    Enclosure weight;
};

// Absent unless both ends are finite, i <= 15, 0 <= a < b <= 1.
std::optional<Gauss16Node> gauss16_node(std::size_t i, double a, double b);

using BernsteinBasisRow = std::array<Enclosure, 8>;

// B_k(t) = C(7, k) t^k (1 - t)^(7 - k), k = 0..7, for every t in [a, b],
// each within [0, 1]. Absent unless both ends are finite, a >= 0 and b <= 1.
std::optional<BernsteinBasisRow> bernstein7_basis_row(double a, double b);

// Basis k from the binomial row and the powers t^0..t^7 and s^0..s^7
// (s = 1 - t). Precondition: k <= 7.
Enclosure bernstein7_basis_term(std::span<const double, 8> binomials, std::span<const Enclosure, 8> t_powers,
                                std::span<const Enclosure, 8> s_powers, std::size_t k);

}  // namespace dsp_core
