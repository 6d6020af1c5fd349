// Taylor bounds of a wavetable cell read along a modulated path: the cell
// polynomial re-expanded about an enclosed position, and a proved bound of
// the tail beyond degree 23 of
//     f(t) = p(u0 + o(t)) * g_1(t) * ... * g_n(t)
// for every |t| <= x (a Cauchy estimate on majorants at power-of-two radii).
// No bound is an absent value, never an error. No allocation; pure apart
// from the caller's RatioPowerCache, which belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"
#include "dsp_core/once_cell.hpp"

namespace dsp_core {

// q^24 per trial radius 2^k (k = 0..30) for q = x / 2^k, under the radius x
// of the first call that consulted it (the key). Slots fill once.
struct RatioPowerCache {
    std::optional<double> key;
    std::array<OnceCell<Enclosure>, 31> slots{};

    // Back to the new state: no key, every slot empty.
    void clear();
};

struct CellRemainder {
    std::optional<double> bound;    // finite, zero or positive
    std::uint32_t evaluations = 0;  // trial radii evaluated (0 to 5)
};

// The coefficients of p(u0 + s) in powers of s for every u0 in [lower,
// upper] (c[k] multiplies u^k). Absent for non-finite inputs, lower < 0,
// upper > 1 or an overflowing result. Position [0, 0] gives the
// coefficients as points, bit for bit.
std::optional<std::array<Enclosure, 8>> cell_taylor_bounds(std::span<const double, 8> c, double lower, double upper);

// The tail bound; `factors` holds the n factor series of 20 coefficients
// one after the other (n = 1..3), `offset` has o[0] = [0, 0].
CellRemainder periodic_cell_remainder(std::span<const Enclosure, 8> shifted, std::span<const Enclosure, 20> offset,
                                      std::span<const Enclosure> factors, std::size_t n, double x);
// The same bits, with q^24 taken from the cache where it applies.
CellRemainder periodic_cell_remainder_anchored(std::span<const Enclosure, 8> shifted,
                                               std::span<const Enclosure, 20> offset,
                                               std::span<const Enclosure> factors, std::size_t n, double x,
                                               RatioPowerCache& cache);

// The bound at one trial radius r from the magnitudes of T, o and the three
// factor series (series beyond n zero).
std::optional<double> remainder_bound_at_radius(double x, double r, std::span<const double, 8> m,
                                                std::span<const double, 20> a,
                                                const std::array<std::array<double, 20>, 3>& h, std::size_t n,
                                                RatioPowerCache* cache);

// q^24 by 24 outward products from [1, 1]; [0, 0] for q = [0, 0].
Enclosure ratio_power_24(Enclosure q);

// The larger absolute end (u for l >= 0, -l for u <= 0; u when -l is NaN).
double enclosure_magnitude(Enclosure x);

}  // namespace dsp_core
