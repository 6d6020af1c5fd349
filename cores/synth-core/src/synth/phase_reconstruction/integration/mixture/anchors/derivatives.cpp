/*
 * Keeps the 25 Taylor coefficients of up to four components and moves them to a nearby position
 * without preparing them again. store files them under the component's address, and shifted finds
 * that entry, re-centres the first 24 as a polynomial and widens the result by a remainder taken
 * from the order-24 bound. The four entries are the shared state: new components fill them in
 * turn, and clear empties them. Because the keys are addresses, a component must stay where it is
 * while its entry is in use.
 */
#include "synth/phase_reconstruction/integration/mixture/anchors/derivatives.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

namespace {

// The binomials C(24, j), for example C(24, 2) = 24 * 23 / 2 = 276. Each converts to double
// exactly.
constexpr std::array<std::uint32_t, 25> anchor_binomials_24 = {
    1,       24,      276,     2024,    10626,  42504, 134596, 346104, 735471, 1307504, 1961256, 2496144, 2704156,
    2496144, 1961256, 1307504, 735471,  346104, 134596, 42504,  10626,  2024,   276,     24,      1};

bool anchor_finite(Enclosure e) { return std::isfinite(e.lower) && std::isfinite(e.upper); }

bool anchor_bounds_valid(const PeriodicSeries& component) {
    return std::all_of(component.coefficient_bounds.begin(), component.coefficient_bounds.end(),
                       [](double b) { return std::isfinite(b) && b >= 0.0; });
}

}  // namespace

void DerivativeAnchors::clear() {
    // Only the key marks an entry as live, so the old coefficients can stay.
    for (DerivativeAnchor& entry : entries) {
        entry.key = nullptr;
    }
    next = 0;
}

bool DerivativeAnchors::store(const PeriodicSeries& component, const AnchorCoefficients& coefficients,
                              Enclosure position) {
    // Checked before any write, so a refused store leaves an older entry for the component as it
    // was.
    if (!std::isfinite(position.lower) || !std::isfinite(position.upper) ||
        !std::all_of(coefficients.begin(), coefficients.end(), anchor_finite) || !anchor_bounds_valid(component)) {
        return false;
    }
    for (DerivativeAnchor& entry : entries) {
        if (entry.key == &component) {
            // Replacing in place keeps one entry per component and does not advance next.
            entry = {&component, position.lower, coefficients};
            return true;
        }
    }
    pcm_core::require(next < entries.size(), "derivative anchor index past the cache");
    entries[next] = {&component, position.lower, coefficients};
    // Wraps from 3 to 0, so a fifth component overwrites the first entry.
    next = (next + 1) % entries.size();
    return true;
}

std::optional<AnchorCoefficients> DerivativeAnchors::shifted(const PeriodicSeries& component,
                                                             Enclosure position) const {
    const DerivativeAnchor* found = nullptr;
    for (const DerivativeAnchor& entry : entries) {
        if (entry.key == &component) {
            found = &entry;
            break;
        }
    }
    if (found == nullptr || !std::isfinite(position.lower) || !std::isfinite(position.upper)) {
        return std::nullopt;
    }
    const auto& bounds = component.coefficient_bounds;
    // A zero bound on order 0 means the component vanishes, so exact zeros are returned without a
    // remainder.
    if (bounds[0] == 0.0) {
        return AnchorCoefficients{};
    }
    const Enclosure h = Enclosure::sub(position, Enclosure::point(found->anchor));
    const double b24 = bounds[24];
    if (!std::all_of(found->coefficients.begin(), found->coefficients.end(), anchor_finite) || !anchor_finite(h) ||
        !std::isfinite(b24) || b24 < 0.0) {
        return std::nullopt;
    }
    const AnchorCoefficients& c = found->coefficients;
    AnchorCoefficients r{};
    // Repeated Horner steps multiply the polynomial by (x + h) and add c[k]; c0 + c1 x becomes (c0
    // + c1 h) + c1 x. Coefficient 24 is left to the remainder.
    r[0] = c[23];
    for (int k = 22; k >= 0; --k) {
        // Runs downward so that r[m - 1] still holds the previous step's value when r[m] reads it.
        for (int m = 23 - k; m >= 1; --m) {
            r[m] = Enclosure::add_exact_zero(r[m - 1], Enclosure::mul_exact_zero(r[m], h));
        }
        r[0] = Enclosure::add_exact_zero(Enclosure::mul_exact_zero(r[0], h), c[k]);
    }
    const double a = std::fabs(h.lower);
    const double b = std::fabs(h.upper);
    // The largest distance from the anchor in either direction: h = [-0.1, 0.02] gives 0.1.
    const double m = std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b));
    std::array<Enclosure, 25> powers{};
    powers[0] = {1.0, 1.0};
    for (std::size_t k = 1; k < powers.size(); ++k) {
        powers[k] = Enclosure::mul_exact_zero(powers[k - 1], Enclosure::point(m));
    }
    const Enclosure top = Enclosure::point(b24);
    // The remainder for order j is b24 * C(24, j) * m^(24 - j), so order 23 gets 24 * b24 * m and
    // order 0 gets b24 * m^24.
    for (std::size_t j = 0; j < 24; ++j) {
        const Enclosure t = Enclosure::mul_exact_zero(
            Enclosure::mul_exact_zero(top, powers[24 - j]),
            Enclosure::point(static_cast<double>(anchor_binomials_24[j])));
        if (!std::isfinite(t.lower)) {
            return std::nullopt;
        }
        const double radius = t.upper;
        if (!std::isfinite(radius) || radius < 0.0) {
            return std::nullopt;
        }
        r[j] = Enclosure::add_exact_zero(r[j], {-radius, radius});
    }
    // The shift gives no order-24 coefficient, so the bound itself, with either sign, encloses it.
    r[24] = {-b24, b24};
    if (!std::all_of(r.begin(), r.end(), anchor_finite)) {
        return std::nullopt;
    }
    return r;
}

}  // namespace synth_core::phase_reconstruction
