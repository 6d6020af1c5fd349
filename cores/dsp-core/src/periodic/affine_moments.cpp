// The enclosed affine moment cells: the moment tables, the Gauss-8 route
// (scalar and packed) and the closed form for the whole output interval.
#include "dsp_core/periodic/affine_moments.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/enclosure/packed.hpp"
#include "enclosure/packed_rules.hpp"
#include "pcm_core/precondition.hpp"

namespace dsp_core {

namespace {

// The binomials C(7, k) that turn t^k (1 - t)^(7-k) into the degree 7 Bernstein basis.
constexpr std::array<double, 8> kAffineBinomials{1.0, 7.0, 21.0, 35.0, 35.0, 21.0, 7.0, 1.0};

// The enclosures of the 8-point Gauss-Legendre nodes on [0, 1] and of the
// halved weights, as bit patterns (lower, upper).
constexpr std::array<std::array<std::uint64_t, 4>, 8> kAffineGauss8Bits{{
    {0x3F9454E34F533990, 0x3F9454E34F5339A0, 0x3FA9EA1D04CA0334, 0x3FA9EA1D04CA03B4},
    {0x3FBA06D536D82F84, 0x3FBA06D536D82F88, 0x3FBC76FB531D2B3A, 0x3FBC76FB531D2BEE},
    {0x3FCE5DAD4F9AF698, 0x3FCE5DAD4F9AF69A, 0x3FC413C50A2555F7, 0x3FC413C50A255635},
    {0x3FDA214DAC30E32E, 0x3FDA214DAC30E32F, 0x3FC736360B199340, 0x3FC736360B199346},
    {0x3FE2EF5929E78E68, 0x3FE2EF5929E78E69, 0x3FC736360B199340, 0x3FC736360B199346},
    {0x3FE86894AC194259, 0x3FE86894AC19425A, 0x3FC413C50A2555F7, 0x3FC413C50A255635},
    {0x3FECBF255924FA0F, 0x3FECBF255924FA10, 0x3FBC76FB531D2B3A, 0x3FBC76FB531D2BEE},
    {0x3FEF5D58E5856633, 0x3FEF5D58E5856634, 0x3FA9EA1D04CA0334, 0x3FA9EA1D04CA03B4},
}};

Enclosure affine_mul(Enclosure x, Enclosure y) { return Enclosure::mul_exact_zero(x, y); }
Enclosure affine_add(Enclosure x, Enclosure y) { return Enclosure::add_exact_zero(x, y); }
Enclosure affine_clamp01(Enclosure x) { return Enclosure::clamp_into(x, 0.0, 1.0); }

bool affine_finite(Enclosure e) { return std::isfinite(e.lower) && std::isfinite(e.upper); }
bool affine_in_unit(Enclosure e) { return affine_finite(e) && e.lower >= 0.0 && e.upper <= 1.0; }

bool affine_coefficients_finite(std::span<const double, 8> c) {
    for (const double v : c) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// Hands the row back unchanged once each entry has passed, so a bad table constant is caught when
// the tables are built and not in a later result.
std::array<Enclosure, 8> checked_enclosure_row(const std::array<Enclosure, 8>& row) {
    for (const Enclosure& e : row) {
        pcm_core::require(e.is_finite_ordered(), "a stored table entry must be a finite, ordered enclosure");
    }
    return row;
}

// The i-th node's position in the cell and in time ([0, 1] when the sum
// comes out unordered).
Enclosure gauss8_cell_position(Enclosure x_start, Enclosure dx, Enclosure node) {
    // The exact position lies in [0, 1], so clamping removes only what outward rounding added and
    // loses no possible value.
    return affine_clamp01(affine_add(x_start, affine_mul(dx, node)));
}
Enclosure gauss8_time_position(Enclosure t_start, Enclosure width, Enclosure node) {
    return affine_clamp01(affine_add(t_start, affine_mul(width, node)));
}

// Row k of the closed form: sum over j of monomial_moments[k][j] (x) d[j].
Enclosure monomial_moment_row_dot(const AffineMomentTables& tables, const std::array<Enclosure, 8>& d, std::size_t k) {
    // Starts from an exact zero. The matrix is stored by rows, with entry (k, j) at 8 * k + j.
    Enclosure acc{0.0, 0.0};
    for (std::size_t j = 0; j < 8; ++j) {
        acc = affine_add(acc, affine_mul(tables.monomial_moments[8 * k + j], d[j]));
    }
    return acc;
}

// The whole output interval: compose p with x_s + dx tau, then multiply by
// the moment matrix (row by row, or column by column when packed).
std::optional<BernsteinMoments> affine_closed_form(const AffineMomentTables& tables, std::span<const double, 8> c,
                                                   bool packed, Enclosure x_start, Enclosure x_end) {
    if (!affine_coefficients_finite(c) || !affine_in_unit(x_start) || !affine_in_unit(x_end)) {
        return std::nullopt;
    }
    // Both ends lie in [0, 1], so their difference cannot leave [-1, 1]; the clamp trims only the
    // rounding.
    const Enclosure dx = Enclosure::clamp_into(Enclosure::sub(x_end, x_start), -1.0, 1.0);
    std::array<Enclosure, 8> d{};
    d[0] = Enclosure::point(c[7]);
    // Horner on whole polynomials: each pass multiplies d by (x_start + dx tau) and adds c[j].
    // With only c[0] and c[1] non-zero, the result is d[0] = c[0] + c[1] x_start and d[1] = c[1]
    // dx.
    for (std::size_t j = 7; j-- > 0;) {
        // The number of live coefficients grows from 1 at j = 6 to 7 at j = 0, so the write to e[i
        // + 1] stays within index 7.
        const std::size_t used = 7 - j;
        // Each d[i] feeds two entries of the product, so the new coefficients are collected apart
        // from the old ones.
        std::array<Enclosure, 8> e{};
        for (std::size_t i = 0; i < used; ++i) {
            e[i] = affine_add(e[i], affine_mul(x_start, d[i]));
            e[i + 1] = affine_add(e[i + 1], affine_mul(dx, d[i]));
        }
        d = e;
        d[0] = affine_add(d[0], Enclosure::point(c[j]));
    }
    BernsteinMoments m;
    if (packed) {
        for (std::size_t j = 0; j < 8; ++j) {
            // A zero coefficient adds nothing to any moment, so its column is not even loaded.
            if (d[j].is_exact_zero()) {
                continue;
            }
            std::array<Enclosure, 8> column{};
            for (std::size_t k = 0; k < 8; ++k) {
                column[k] = tables.monomial_moments[8 * k + j];
            }
            // Adds one column to all eight moments at once. Each moment still receives its terms
            // in rising j, the same order as in the row route.
            packed_scale_accumulate(true, column, m.entries, d[j]);
        }
    } else {
        for (std::size_t k = 0; k < 8; ++k) {
            m.entries[k] = monomial_moment_row_dot(tables, d, k);
        }
    }
    return finite_moments(m);
}

// Fills a[k] with t^k and b[k] with s^k for k from 0 to 7. Callers pass an enclosure of 1 - t as
// s, so the pairs a[k], b[7 - k] form the Bernstein terms.
void affine_powers(Enclosure t, Enclosure s, std::array<Enclosure, 8>& a, std::array<Enclosure, 8>& b) {
    a[0] = Enclosure{1.0, 1.0};
    b[0] = Enclosure{1.0, 1.0};
    for (std::size_t k = 1; k < 8; ++k) {
        a[k] = affine_mul(a[k - 1], t);
        b[k] = affine_mul(b[k - 1], s);
    }
}

// Eight Gauss nodes integrate polynomials up to degree 15 exactly. The cell polynomial and the
// basis both have degree 7, so their product has degree 14, and the enclosures need to cover only
// rounding and the uncertainty of the inputs, not a quadrature error.
std::optional<BernsteinMoments> affine_gauss8_scalar(const AffineMomentTables& tables, std::span<const double, 8> c,
                                                     Enclosure x_start, Enclosure dx, Enclosure t_start,
                                                     Enclosure width) {
    BernsteinMoments acc;
    for (std::size_t i = 0; i < 8; ++i) {
        const Enclosure node = tables.gauss8_nodes[i];
        const Enclosure x = gauss8_cell_position(x_start, dx, node);
        const Enclosure t = gauss8_time_position(t_start, width, node);
        Enclosure p = Enclosure::point(c[7]);
        for (std::size_t j = 7; j-- > 0;) {
            p = affine_add(affine_mul(p, x), Enclosure::point(c[j]));
        }
        // Stops before an overflowed value can spread into all eight sums.
        if (!affine_finite(p)) {
            return std::nullopt;
        }
        const Enclosure s = affine_clamp01(affine_add(Enclosure{1.0, 1.0}, Enclosure::neg_finite(t)));
        std::array<Enclosure, 8> a{};
        std::array<Enclosure, 8> b{};
        affine_powers(t, s, a, b);
        // The weight and the polynomial value are common to the eight rows, so they are multiplied
        // once and passed as a single factor.
        accumulate_bernstein_rows(false, a, b, acc.entries, affine_mul(tables.gauss8_weights[i], p));
    }
    // The nodes and halved weights refer to [0, 1], so the real width enters here as one final
    // scale.
    return finite_moments(scale_moments(acc, width));
}

}  // namespace

// Entry j is the integral over [0, 1] of t^j times the r-th degree 7 Bernstein polynomial:
// (r+1)...(r+j) divided by 8 * 9 * ... * (8+j). For r = 2 and j = 2 this is 3 * 4 / 720 = 1/60.
std::array<Enclosure, 8> monomial_moment_row(std::size_t r) {
    pcm_core::require(r <= 7, "a monomial moment row index must be at most 7");
    constexpr std::array<double, 8> denominators{8.0, 72.0, 720.0, 7920.0, 95040.0, 1235520.0, 17297280.0, 259459200.0};
    std::array<Enclosure, 8> row{};
    // One eighth is exact in binary, but it gets the same outward step as the rounded quotients.
    row[0] = Enclosure{step_down(0.125), step_up(0.125)};
    double numerator = 1.0;
    for (std::size_t j = 1; j < 8; ++j) {
        // The largest product, for r = 7 and j = 7, is 17297280. All products are therefore exact
        // in a double, and the division is the one rounding that the steps must cover.
        numerator *= static_cast<double>(r + j);
        const double q = numerator / denominators[j];
        row[j] = Enclosure{step_down(q), step_up(q)};
    }
    return row;
}

AffineMomentTables AffineMomentTables::build() {
    AffineMomentTables tables;
    for (std::size_t r = 0; r < 8; ++r) {
        const std::array<Enclosure, 8> row = monomial_moment_row(r);
        std::copy(row.begin(), row.end(), tables.monomial_moments.begin() + static_cast<std::ptrdiff_t>(8 * r));
    }
    std::array<Enclosure, 8> nodes{};
    std::array<Enclosure, 8> weights{};
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& bits = kAffineGauss8Bits[i];
        nodes[i] = Enclosure{std::bit_cast<double>(bits[0]), std::bit_cast<double>(bits[1])};
        weights[i] = Enclosure{std::bit_cast<double>(bits[2]), std::bit_cast<double>(bits[3])};
    }
    tables.gauss8_nodes = checked_enclosure_row(nodes);
    tables.gauss8_weights = checked_enclosure_row(weights);
    return tables;
}

// A function-local static is built on the first call, and the language makes concurrent first
// calls wait for it. Later calls return the same tables.
const AffineMomentTables& AffineMomentTables::shared() {
    static const AffineMomentTables tables = build();
    return tables;
}

void accumulate_bernstein_rows(bool packed, std::span<const Enclosure, 8> a, std::span<const Enclosure, 8> b,
                               std::span<Enclosure, 8> acc, Enclosure v) {
    if (packed) {
        detail::accumulate_bernstein_rows_x86(a.data(), b.data(), kAffineBinomials.data(), acc.data(), v);
        return;
    }
    // The scalar route covers the eight rows in two calls, starting at rows 0 and 4.
    accumulate_reversed_products(a, b, kAffineBinomials, acc, 0, v);
    accumulate_reversed_products(a, b, kAffineBinomials, acc, 4, v);
}

// Computes the same quadrature as the scalar route but prepares all eight nodes first, so that one
// Horner step can advance the eight polynomial values together, one per lane.
std::optional<BernsteinMoments> AffineMomentCell::gauss8_packed(const AffineMomentTables& tables,
                                                                std::span<const double, 8> c, Enclosure x_start,
                                                                Enclosure dx, Enclosure t_start, Enclosure width) {
    std::array<Enclosure, 8> x{};
    std::array<Enclosure, 8> t{};
    std::array<Enclosure, 8> s{};
    for (std::size_t i = 0; i < 8; ++i) {
        x[i] = gauss8_cell_position(x_start, dx, tables.gauss8_nodes[i]);
        t[i] = gauss8_time_position(t_start, width, tables.gauss8_nodes[i]);
        // The next statement builds 1 - t straight from the two bounds, which is an enclosure only
        // if they are finite and in order.
        pcm_core::require(t[i].is_finite_ordered(), "a node time must be a finite, ordered enclosure");
        // Subtraction swaps the bounds: t in [0.25, 0.5] gives roughly [0.5, 0.75], moved outward.
        // An exact zero keeps an exact one, so no width is added there.
        s[i] = t[i].is_exact_zero() ? Enclosure{1.0, 1.0}
                                    : Enclosure{step_down(1.0 - t[i].upper), step_up(1.0 - t[i].lower)};
    }
    std::array<Enclosure, 8> p{};
    p.fill(Enclosure::point(c[7]));
    // After the pass for j, lane i holds the Horner value at node i down to coefficient c[j]; the
    // order of passes is the same for all lanes.
    for (std::size_t j = 7; j-- > 0;) {
        std::array<Enclosure, 8> coefficient{};
        coefficient.fill(Enclosure::point(c[j]));
        packed_horner_step_lanes(x, coefficient, p);
    }
    BernsteinMoments acc;
    for (std::size_t i = 0; i < 8; ++i) {
        // One lane that is not finite discards the whole result, including the lanes already
        // added.
        if (!affine_finite(p[i])) {
            return std::nullopt;
        }
        std::array<Enclosure, 8> a{};
        std::array<Enclosure, 8> b{};
        affine_powers(t[i], s[i], a, b);
        accumulate_bernstein_rows(true, a, b, acc.entries, affine_mul(tables.gauss8_weights[i], p[i]));
    }
    return finite_moments(scale_moments(acc, width));
}

// Chooses the route. A span that is exactly [0, 1] in time uses the closed form, which does its
// own input checks; other spans are checked here and go to the quadrature. Both routes take a
// scalar or a packed form.
std::optional<BernsteinMoments> AffineMomentCell::evaluate(const AffineMomentTables& tables,
                                                           std::span<const double, 8> c, bool packed,
                                                           const AffineSpan& span) {
    if (span.t_start.is_exact_zero() && span.t_end.is_exactly(1.0)) {
        return affine_closed_form(tables, c, packed, span.x_start, span.x_end);
    }
    if (!affine_coefficients_finite(c) || !affine_in_unit(span.x_start) || !affine_in_unit(span.x_end) ||
        !affine_in_unit(span.t_start) || !affine_in_unit(span.t_end) ||
        !(span.t_start.lower <= span.t_end.upper)) {
        return std::nullopt;
    }
    // Overlapping ends can give a difference that reaches below zero, and the clamp cuts that part
    // off.
    const Enclosure width = affine_clamp01(Enclosure::sub(span.t_end, span.t_start));
    const Enclosure dx = Enclosure::clamp_into(Enclosure::sub(span.x_end, span.x_start), -1.0, 1.0);
    if (packed) {
        return gauss8_packed(tables, c, span.x_start, dx, span.t_start, width);
    }
    return affine_gauss8_scalar(tables, c, span.x_start, dx, span.t_start, width);
}

}  // namespace dsp_core
