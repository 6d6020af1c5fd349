// The caches of the Cauchy bounds: the phase plan of one trajectory, keyed
// by power-of-two radii, and the anchor's ratio powers.
#include <algorithm>

#include "cauchy/cauchy_math.hpp"
#include "dyadic_exponent.hpp"

namespace dsp_core {

// Copies at most what the array holds but records the full length, so that
// cauchy_bounds_with_state can detect and refuse a phase that did not fit.
PhasePlanCache PhasePlanCache::create(std::span<const Enclosure> phase) {
    PhasePlanCache cache;
    cache.length = phase.size();
    std::copy_n(phase.begin(), std::min<std::size_t>(phase.size(), cache.coefficients.size()),
                cache.coefficients.begin());
    return cache;
}

const CauchyPlan& PhasePlanCache::phase_plan() {
    return plan.get_or_fill([this] {
        return phase_magnitude_plan(std::span<const Enclosure>(coefficients.data(), std::min<std::size_t>(length, 20)));
    });
}

// Stored slopes are looked up by the exponent of h alone, so plan_values must be this cache's own
// phase_plan(). The mask has 32 bits, which requires exponents below 32.
double PhasePlanCache::log_slope(const CauchyPlan& plan_values, double h) {
    const std::optional<std::size_t> e = detail::dyadic_exponent(h);
    if (!e) {
        return detail::cauchy_log_slope(plan_values, h);
    }
    const std::uint32_t bit = std::uint32_t{1} << *e;
    if ((slope_mask & bit) == 0) {
        slopes[*e] = detail::cauchy_log_slope(plan_values, h);
        slope_mask |= bit;
    }
    return slopes[*e];
}

namespace {

// Compares bit patterns and skips vacant slots, whose radius carries no meaning.
CauchyRadiusSlot* phase_plan_slot(std::array<CauchyRadiusSlot, 5>& radii, double rho) {
    for (CauchyRadiusSlot& slot : radii) {
        if (slot.state != CauchyRadiusState::vacant &&
            std::bit_cast<std::uint64_t>(slot.radius) == std::bit_cast<std::uint64_t>(rho)) {
            return &slot;
        }
    }
    return nullptr;
}

}  // namespace

// Like the slopes, a stored majorant is found by radius only and ignores plan_values. The five
// slots are replaced in turn, enough for the five candidate radii of one bound; a replaced slot
// loses its exponential too.
Enclosure PhasePlanCache::phase_majorant(const CauchyPlan& plan_values, double rho) {
    if (!detail::dyadic_exponent(rho)) {
        return detail::cauchy_phase_majorant(plan_values, rho);
    }
    if (const CauchyRadiusSlot* slot = phase_plan_slot(radii, rho)) {
        return slot->majorant;
    }
    const Enclosure majorant = detail::cauchy_phase_majorant(plan_values, rho);
    radii[ring] = CauchyRadiusSlot{CauchyRadiusState::majorant_only, 0.0, 0, rho, majorant};
    ring = (ring + 1) % radii.size();
    return majorant;
}

// The key stands for two_pi_b, so equal keys must come with equal enclosures. A slot remembers one
// key at a time, and another harmonic overwrites it. Failures are stored as well, which spares
// repeating a hopeless exponential.
std::optional<double> PhasePlanCache::exp_bound(std::uint64_t key, Enclosure two_pi_b, Enclosure majorant,
                                                double rho) {
    CauchyRadiusSlot* slot = detail::dyadic_exponent(rho) ? phase_plan_slot(radii, rho) : nullptr;
    if (slot == nullptr) {
        return detail::cauchy_exponential(two_pi_b, majorant);
    }
    if ((slot->state == CauchyRadiusState::exponential_failed ||
         slot->state == CauchyRadiusState::exponential_known) &&
        slot->key == key) {
        if (slot->state == CauchyRadiusState::exponential_failed) {
            return std::nullopt;
        }
        return slot->exp_bound;
    }
    const std::optional<double> bound = detail::cauchy_exponential(two_pi_b, majorant);
    slot->state = bound ? CauchyRadiusState::exponential_known : CauchyRadiusState::exponential_failed;
    slot->exp_bound = bound.value_or(0.0);
    slot->key = key;
    return bound;
}

// Once the entry is filled, r is ignored. The caller must therefore pass the same r for an entry
// each time, which cauchy_bound_at_radius ensures by fixing the half width and indexing by the
// exponent of rho.
const Enclosure& CauchyAnchor::ratio_power(OnceCell<Enclosure>& entry, Enclosure r) {
    return entry.get_or_fill([r] {
        if (r.is_exact_zero()) {
            return Enclosure{0.0, 0.0};
        }
        Enclosure acc{1.0, 1.0};
        for (int i = 0; i < 24; ++i) {
            acc = Enclosure::mul(acc, r);
        }
        return acc;
    });
}

}  // namespace dsp_core
