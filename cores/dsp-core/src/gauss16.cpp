// The Gauss-16 node and weight queries and the Bernstein basis row.
#include "dsp_core/gauss16.hpp"

#include "pcm_core/precondition.hpp"

namespace dsp_core {

namespace {

#include "gauss16_table.inc"

constexpr double gauss16_binomials[8] = {1, 7, 21, 35, 35, 21, 7, 1};

// Outward rounding can push the lower end of a non-negative product just below zero. The true
// value cannot be there, so the end is raised back to 0.
Enclosure gauss16_raise_to_zero(Enclosure x) { return {x.lower < 0.0 ? 0.0 : x.lower, x.upper < 0.0 ? 0.0 : x.upper}; }

}  // namespace

// Maps table entry i onto [a, b], which must be a non-empty part of [0, 1]. With a = 0.25 and b =
// 0.75 a node x becomes 0.25 + 0.5x and its weight is halved, each as an enclosure.
std::optional<Gauss16Node> gauss16_node(std::size_t i, double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b) || i > 15 || !(a < b) || !(b <= 1.0) || a < 0.0) {
        return std::nullopt;
    }
    const Enclosure node = gauss16_node_table[i];
    const Enclosure weight = gauss16_weight_table[i];
    pcm_core::require(node.is_finite_ordered() && weight.is_finite_ordered(),
                      "Gauss-16 table entries must be finite and ordered");
    const double w = b - a;
    // The difference b - a may round, so it is stepped both ways. For a = 0 and b = 1 that passes
    // 1, which the clamp undoes.
    const Enclosure width = Enclosure::clamp_into({step_down(w), step_up(w)}, 0.0, 1.0);
    const Enclosure mapped =
        Enclosure::clamp_into(Enclosure::add(Enclosure::mul(width, node), Enclosure::point(a)), a, b);
    const Enclosure scaled = Enclosure::clamp_into(Enclosure::mul(weight, width), 0.0, 1.0);
    if (!std::isfinite(mapped.lower) || !std::isfinite(mapped.upper) || !std::isfinite(scaled.lower) ||
        !std::isfinite(scaled.upper)) {
        return std::nullopt;
    }
    return Gauss16Node{mapped, scaled};
}

Enclosure bernstein7_basis_term(std::span<const double, 8> binomials, std::span<const Enclosure, 8> t_powers,
                                std::span<const Enclosure, 8> s_powers, std::size_t k) {
    pcm_core::require(k <= 7, "Bernstein basis index must be at most 7");
    // A zero factor returns an exact zero, since mul would step the result out to a tiny non-zero
    // width.
    if (t_powers[k].upper == 0.0 || s_powers[7 - k].upper == 0.0) {
        return {0.0, 0.0};
    }
    const Enclosure p = gauss16_raise_to_zero(Enclosure::mul(t_powers[k], s_powers[7 - k]));
    if (p.upper == 0.0) {
        return {0.0, 0.0};
    }
    return Enclosure::clamp_into(Enclosure::mul(p, Enclosure::point(binomials[k])), 0.0, 1.0);
}

// Encloses all eight basis values over t = [a, b]. Unlike gauss16_node it accepts a == b, which
// evaluates the row at a point.
std::optional<BernsteinBasisRow> bernstein7_basis_row(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b) || !(b <= 1.0) || a < 0.0) {
        return std::nullopt;
    }
    // 1 - t falls as t grows, so the ends swap: t = [0.25, 0.5] gives s close to [0.5, 0.75].
    Enclosure s{step_down(1.0 - b), step_up(1.0 - a)};
    if (1.0 - a < 1.0 - b) {
        s = Enclosure::whole();
    }
    s = Enclosure::clamp_into(s, 0.0, 1.0);
    const Enclosure t{a, b};
    std::array<Enclosure, 8> t_powers;
    std::array<Enclosure, 8> s_powers;
    t_powers[0] = s_powers[0] = {1.0, 1.0};
    for (std::size_t k = 1; k < 8; ++k) {
        // Each power builds on the previous one, and a zero is carried on exactly. At a = b = 0
        // every t power from 1 up is [0, 0], so row[1] to row[7] are exactly zero.
        t_powers[k] = (b == 0.0 || t_powers[k - 1].upper == 0.0)
                          ? Enclosure{0.0, 0.0}
                          : gauss16_raise_to_zero(Enclosure::mul(t, t_powers[k - 1]));
        s_powers[k] = (s.upper == 0.0 || s_powers[k - 1].upper == 0.0)
                          ? Enclosure{0.0, 0.0}
                          : gauss16_raise_to_zero(Enclosure::mul(s, s_powers[k - 1]));
    }
    BernsteinBasisRow row;
    for (std::size_t k = 0; k < 8; ++k) {
        row[k] = bernstein7_basis_term(gauss16_binomials, t_powers, s_powers, k);
        // One non-finite term discards the whole row, so callers never get a partial one.
        if (!std::isfinite(row[k].lower) || !std::isfinite(row[k].upper)) {
            return std::nullopt;
        }
    }
    return row;
}

}  // namespace dsp_core
