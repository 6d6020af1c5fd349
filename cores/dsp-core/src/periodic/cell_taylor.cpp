// Cell re-expansion and the tail bound of the modulated cell series.
#include "dsp_core/periodic/cell_taylor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "dyadic_exponent.hpp"
#include "pcm_core/precondition.hpp"

namespace dsp_core {

namespace detail {
// Fails on each call; the abort makes sure that control does not go back to the caller.
void once_cell_reentered() {
    pcm_core::require(false, "reentrant init");
    std::abort();
}
}  // namespace detail

namespace {

// Upper end of the radius search. Radii are doubled from 1, so they remain powers of two up to
// this cap.
constexpr double kCellRadiusLimit = 1073741824.0;  // 2^30
// The series keeps the powers x^0 to x^23; the bound covers everything from x^24 on.
constexpr std::size_t kCellTruncation = 24;

// Comparisons with NaN are false, so a NaN bound counts as not finite.
bool cell_finite(Enclosure e) {
    return std::fabs(e.lower) <= std::numeric_limits<double>::max() &&
           std::fabs(e.upper) <= std::numeric_limits<double>::max();
}

template <std::size_t N>
bool cell_all_finite(std::span<const Enclosure, N> list) {
    for (const Enclosure& e : list) {
        if (!cell_finite(e)) {
            return false;
        }
    }
    return true;
}

// A zero series and a constant both report degree 0, so callers that need to tell them apart test
// for zero separately.
std::size_t cell_degree(std::span<const Enclosure> list) {
    for (std::size_t k = list.size(); k-- > 1;) {
        if (!list[k].is_exact_zero()) {
            return k;
        }
    }
    return 0;
}

Enclosure cell_mul(Enclosure x, Enclosure y) { return Enclosure::mul_exact_zero(x, y); }
Enclosure cell_add(Enclosure x, Enclosure y) { return Enclosure::add_exact_zero(x, y); }

// The index of the highest non-zero entry (0 when there is none). Horner's
// steps above it only carry exact zeros, so starting there leaves the same
// bits.
template <std::size_t N>
std::size_t cell_top(std::span<const double, N> c) {
    std::size_t top = N - 1;
    while (top > 0 && c[top] == 0.0) {
        --top;
    }
    return top;
}

// Horner of the magnitudes at the point r, in enclosure arithmetic.
Enclosure cell_majorant_at(std::span<const double, 20> coefficients, double r) {
    const std::size_t top = cell_top<20>(coefficients);
    Enclosure acc = Enclosure::point(coefficients[top]);
    const Enclosure point_r = Enclosure::point(r);
    for (std::size_t k = top; k-- > 0;) {
        acc = cell_add(cell_mul(acc, point_r), Enclosure::point(coefficients[k]));
    }
    return acc;
}

// Plain Horner: value and r times the derivative of sum c[k] r^k.
struct CellPlainSeries {
    double value = 0.0;
    double slope = 0.0;  // sum k c[k] r^(k-1)
};
template <std::size_t N>
CellPlainSeries cell_plain_series(std::span<const double, N> c, double r) {
    const std::size_t top = cell_top<N>(c);
    double value = 0.0;
    double slope = 0.0;
    for (std::size_t k = top + 1; k-- > 0;) {
        value = value * r + c[k];
    }
    // The result is the derivative itself, and callers multiply by r. For c = {1, 2, 3} and r = 2
    // the value is 17 and the slope 2 + 2 * 3 * 2 = 14.
    for (std::size_t k = top + 1; k-- > 1;) {
        slope = slope * r + static_cast<double>(k) * c[k];
    }
    return {value, slope};
}

// r F'(r) / F(r) of the majorant, in plain binary64; nullopt when W or V is
// not finite.
std::optional<double> cell_log_derivative(double r, std::span<const double, 8> m, std::span<const double, 20> a,
                                          const std::array<std::array<double, 20>, 3>& h, std::size_t n) {
    const CellPlainSeries offset = cell_plain_series<20>(a, r);
    const double w = offset.value;
    const CellPlainSeries outer = cell_plain_series<8>(m, w);
    const double v = outer.value;
    if (!std::isfinite(w) || !std::isfinite(v)) {
        return std::nullopt;
    }
    double l = 0.0;
    // Chain rule for the composed part: w M'(w) / M(w) times r A'(r) / w, with w = A(r). When
    // either value is zero the term is left out, which avoids dividing by zero.
    if (v > 0.0 && w > 0.0) {
        l = ((outer.slope * w) / v) * ((r * offset.slope) / w);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const CellPlainSeries g = cell_plain_series<20>(h[i], r);
        if (g.value > 0.0) {
            // The logarithm of a product is a sum, so each factor series simply adds its own term.
            l = l + (r * g.slope) / g.value;
        }
    }
    return l;
}

// An unset bound means that none could be established, while a bound of 0 means that the tail is
// known to vanish. The search for a good radius uses plain arithmetic, but the bound at a chosen
// radius is computed with enclosures.
CellRemainder cell_remainder(std::span<const Enclosure, 8> t, std::span<const Enclosure, 20> o,
                             std::span<const Enclosure> factors, std::size_t n, double x, RatioPowerCache* cache) {
    CellRemainder result;
    if (!cell_all_finite(t) || !cell_all_finite(o) || n < 1 || n > 3 || !o[0].is_exact_zero()) {
        return result;
    }
    pcm_core::require(factors.size() >= 20 * n, "the factor list must hold 20 coefficients per series");
    for (std::size_t i = 0; i < 20 * n; ++i) {
        if (!cell_finite(factors[i])) {
            return result;
        }
    }
    if (!(x > 0.0) || !std::isfinite(x)) {
        return result;
    }
    bool all_zero = true;
    for (const Enclosure& e : t) {
        all_zero = all_zero && e.is_exact_zero();
    }
    std::size_t factor_degrees = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto series = factors.subspan(20 * i, 20);
        bool zero_series = true;
        for (const Enclosure& e : series) {
            zero_series = zero_series && e.is_exact_zero();
        }
        // The factors are multiplied together, so a single zero series makes the whole product
        // zero.
        all_zero = all_zero || zero_series;
        factor_degrees += cell_degree(series);
    }
    // Composition multiplies degrees and multiplication adds them. Degrees 3 and 7 with a factor
    // of degree 2 give 21 + 2 = 23, so no power from 24 on exists; a factor of degree 3 reaches 24
    // and needs a bound.
    if (all_zero || factor_degrees + cell_degree(t) * cell_degree(o) < kCellTruncation) {
        result.bound = 0.0;
        return result;
    }

    std::array<double, 8> m{};
    std::array<double, 20> a{};
    std::array<std::array<double, 20>, 3> h{};
    for (std::size_t j = 0; j < 8; ++j) {
        // Magnitudes replace the signed coefficients, so the value at r bounds the sum of the
        // absolute terms.
        m[j] = enclosure_magnitude(t[j]);
    }
    for (std::size_t k = 0; k < 20; ++k) {
        a[k] = enclosure_magnitude(o[k]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < 20; ++k) {
            h[i][k] = enclosure_magnitude(factors[20 * i + k]);
        }
    }

    // Finds the first power of two strictly above x: 0.3 gives 1, 1 gives 2, and 5 gives 8. It
    // must be strict because the bound needs x / r below 1.
    double r0 = 1.0;
    if (x >= 1.0) {
        while (!(x < r0 || r0 >= kCellRadiusLimit)) {
            r0 = 2.0 * r0;
        }
    }
    // Happens when x is at or above the radius cap, where no usable radius is left.
    if (x >= r0) {
        return result;
    }
    // F(r) / r^24 falls while r F'(r) / F(r) is below 24, so doubling the radius goes on as long
    // as it improves the main part of the bound.
    double q = r0;
    while (q < kCellRadiusLimit) {
        const double r = 2.0 * q;
        const std::optional<double> l = cell_log_derivative(r, m, a, h, n);
        if (!l || !std::isfinite(*l) || *l > static_cast<double>(kCellTruncation)) {
            break;
        }
        q = r;
    }
    // The search ignores the factor 1 / (1 - x / r) and uses rounded values, so neighbours of q
    // are tried too. For r0 = 8 and q = 64 the radii are 8, 32, 64, 128 and 256.
    const std::array<double, 5> candidates{r0, std::max(r0, q / 2.0), q, std::min(2.0 * q, kCellRadiusLimit),
                                           std::min(4.0 * q, kCellRadiusLimit)};
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        // Small searches repeat radii: r0 = q = 1 gives 1, 1, 1, 2, 4, and only three of them are
        // evaluated.
        bool repeated = false;
        for (std::size_t earlier = 0; earlier < c; ++earlier) {
            repeated = repeated || candidates[earlier] == candidates[c];
        }
        if (repeated) {
            continue;
        }
        ++result.evaluations;
        const std::optional<double> bound = remainder_bound_at_radius(x, candidates[c], m, a, h, n, cache);
        // Each candidate's bound holds by itself, so the smallest one can be kept.
        if (bound && (!result.bound || *bound < *result.bound)) {
            result.bound = bound;
        }
    }
    return result;
}

}  // namespace

// The slots hold powers computed for the key's x, so key and slots have to be emptied together.
void RatioPowerCache::clear() {
    key.reset();
    for (OnceCell<Enclosure>& slot : slots) {
        slot.reset();
    }
}

double enclosure_magnitude(Enclosure x) {
    if (x.lower >= 0.0) {
        return x.upper;
    }
    if (x.upper <= 0.0) {
        return -x.lower;
    }
    // Here zero lies inside the interval, so the farther end decides: [-3, 2] gives 3.
    const double negated = -x.lower;
    return (std::isnan(negated) || x.upper > negated) ? x.upper : negated;
}

// Expands the polynomial about the position, so t[f] encloses its f-th Taylor coefficient there.
// For x^2 at 0.5 the result is t[0] = 0.25, t[1] = 1 and t[2] = 1. Input that is not finite, or a
// position outside [0, 1], gives nullopt.
std::optional<std::array<Enclosure, 8>> cell_taylor_bounds(std::span<const double, 8> c, double lower, double upper) {
    for (const double v : c) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower >= 0.0) || !(upper <= 1.0)) {
        return std::nullopt;
    }
    std::array<Enclosure, 8> t{};
    t[0] = Enclosure::point(c[7]);
    const Enclosure position{lower, upper};
    const bool at_zero = lower == 0.0 && upper == 0.0;
    for (std::size_t i = 0; i < 7; ++i) {
        const std::size_t k = 6 - i;
        // At position zero the expansion is the polynomial itself, so the coefficients are only
        // shifted into place and pick up no rounding.
        if (at_zero) {
            for (std::size_t f = i + 1; f > 0; --f) {
                t[f] = t[f - 1];
            }
            t[0] = Enclosure::point(c[k]);
        } else {
            // Runs downward so that t[f - 1] still holds its value from the previous pass when it
            // is read.
            for (std::size_t f = i + 1; f > 0; --f) {
                t[f] = cell_add(cell_mul(t[f], position), t[f - 1]);
            }
            t[0] = cell_add(cell_mul(t[0], position), Enclosure::point(c[k]));
        }
    }
    for (const Enclosure& e : t) {
        if (!std::isfinite(e.lower) || !std::isfinite(e.upper)) {
            return std::nullopt;
        }
    }
    return t;
}

Enclosure ratio_power_24(Enclosure q) {
    if (q.is_exact_zero()) {
        return {0.0, 0.0};
    }
    Enclosure acc{1.0, 1.0};
    for (std::size_t i = 0; i < kCellTruncation; ++i) {
        acc = cell_mul(acc, q);
    }
    return acc;
}

// Bounds the tail by F(r) q^24 / (1 - q) with q = x / r. With no negative coefficients,
// coefficient k is at most F(r) / r^k, and the terms from 24 on form a geometric series. For x = 1
// and r = 2 the factor is 2^-24 / 0.5 = 2^-23.
std::optional<double> remainder_bound_at_radius(double x, double r, std::span<const double, 8> m,
                                                std::span<const double, 20> a,
                                                const std::array<std::array<double, 20>, 3>& h, std::size_t n,
                                                RatioPowerCache* cache) {
    const Enclosure q = Enclosure::div(Enclosure::point(x), Enclosure::point(r));
    if (!std::isfinite(q.lower) || !std::isfinite(q.upper) || q.upper >= 1.0) {
        return std::nullopt;
    }
    // The upper end of q gives the lower end of 1 - q; it must remain above zero after the outward
    // step because it is the divisor below.
    const double s_low = 1.0 - q.upper;
    const double s_high = 1.0 - q.lower;
    if (s_high < s_low) {
        return std::nullopt;
    }
    const Enclosure s{step_down(s_low), step_up(s_high)};
    if (!(s.lower > 0.0)) {
        return std::nullopt;
    }
    Enclosure t;
    const std::optional<std::size_t> exponent = detail::dyadic_exponent(r);
    // The cached power depends only on x and r. The key fixes x and the slot index fixes r, which
    // works only for radii that have a dyadic exponent.
    if (cache != nullptr && x > 0.0 && std::isfinite(x) && exponent && x < r) {
        if (!cache->key) {
            // The first x claims the cache until clear() is called. Any other x computes its power
            // directly and leaves the slots alone, so mixing values costs time but not
            // correctness.
            cache->key = x;
        }
        if (std::bit_cast<std::uint64_t>(*cache->key) == std::bit_cast<std::uint64_t>(x)) {
            t = cache->slots[*exponent].get_or_fill([&] { return ratio_power_24(q); });
        } else {
            t = ratio_power_24(q);
        }
    } else {
        t = ratio_power_24(q);
    }
    const Enclosure big_a = cell_majorant_at(a, r);
    Enclosure big_b;
    // With a zero offset the outer series is taken at 0, where only its constant term remains.
    if (big_a.is_exact_zero()) {
        big_b = Enclosure::point(m[0]);
    } else {
        big_b = Enclosure::point(m[7]);
        for (std::size_t j = 7; j-- > 0;) {
            big_b = cell_add(cell_mul(big_b, big_a), Enclosure::point(m[j]));
        }
    }
    // Reads h[0] without a test, so n must be at least 1; cell_remainder refuses other counts
    // before it gets here.
    Enclosure g = cell_majorant_at(h[0], r);
    for (std::size_t i = 1; i < n; ++i) {
        g = cell_mul(g, cell_majorant_at(h[i], r));
    }
    const Enclosure ratio = Enclosure::div(t, s);
    const Enclosure z = cell_mul(g, cell_mul(big_b, ratio));
    if (cell_finite(big_a) && cell_finite(big_b) && cell_finite(g) && std::isfinite(z.lower) &&
        std::isfinite(z.upper) && z.upper >= 0.0) {
        // The upper end of the enclosure is the value that remains a true bound after rounding.
        return z.upper;
    }
    return std::nullopt;
}

CellRemainder periodic_cell_remainder(std::span<const Enclosure, 8> shifted, std::span<const Enclosure, 20> offset,
                                      std::span<const Enclosure> factors, std::size_t n, double x) {
    return cell_remainder(shifted, offset, factors, n, x, nullptr);
}

// Gives the same bound as the version without a cache, but reuses the 24th powers across calls
// that share x. Call clear() on the cache before moving to a new x, or the reuse is lost.
CellRemainder periodic_cell_remainder_anchored(std::span<const Enclosure, 8> shifted,
                                               std::span<const Enclosure, 20> offset,
                                               std::span<const Enclosure> factors, std::size_t n, double x,
                                               RatioPowerCache& cache) {
    return cell_remainder(shifted, offset, factors, n, x, &cache);
}

}  // namespace dsp_core
