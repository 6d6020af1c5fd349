// Cauchy bounds of the Taylor remainder of modulated phase series:
//     F(t) = c * A_1(t) * ... * A_m(t) * exp(2 pi i b phi(t)),
// bounded from order q on for |t| <= d by the majorant at a few power-of-two
// radii. Absent when the inputs lie outside the domain or no radius gives a
// finite bound; the caller then expands explicitly.
//
// A PhasePlanCache (per phase trajectory) and a CauchyAnchor (per half-width
// d) only grow; each belongs to one thread at a time. No allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"
#include "dsp_core/once_cell.hpp"

namespace dsp_core {

using CauchyPlan = std::array<double, 20>;

enum class CauchyRadiusState : std::uint8_t { vacant, majorant_only, exponential_failed, exponential_known };

struct CauchyRadiusSlot {
    CauchyRadiusState state = CauchyRadiusState::vacant;
    double exp_bound = 0.0;
    std::uint64_t key = 0;
    double radius = 0.0;
    Enclosure majorant{};
};

// The caches of one phase trajectory. It keeps its own copy of at most 20
// coefficients (`length` is the length it was given).
struct PhasePlanCache {
    std::array<Enclosure, 20> coefficients{};
    std::size_t length = 0;
    OnceCell<CauchyPlan> plan;
    std::array<double, 31> slopes{};  // S'(2^e)
    std::uint32_t slope_mask = 0;     // bit e: slope e filled
    std::array<CauchyRadiusSlot, 5> radii{};
    std::size_t ring = 0;  // the radius slot replaced next

    static PhasePlanCache create(std::span<const Enclosure> phase);

    const CauchyPlan& phase_plan();
    // sum over k = 1..19 of k s_k h^k.
    double log_slope(const CauchyPlan& plan, double h);
    // sum over k = 1..19 of s_k rho^k.
    Enclosure phase_majorant(const CauchyPlan& plan, double rho);
    std::optional<double> exp_bound(std::uint64_t key, Enclosure two_pi_b, Enclosure majorant, double rho);
};

// (d / 2^e)^24 per exponent e = 0..30, bound to the first half-width met.
struct CauchyAnchor {
    bool set = false;
    double half_width = 0.0;
    std::array<OnceCell<Enclosure>, 31> entries{};

    // r^24 in `entry`, computed on first use.
    static const Enclosure& ratio_power(OnceCell<Enclosure>& entry, Enclosure r);
};

std::optional<double> cauchy_bounds_plain(std::span<const Enclosure> phase,
                                          std::span<const std::span<const Enclosure>> channels,
                                          std::size_t channel_count, std::uint64_t b, std::uint32_t q, double c,
                                          double d);
std::optional<double> cauchy_bounds_with_state(PhasePlanCache& cache,
                                               std::span<const std::span<const Enclosure>> channels,
                                               std::size_t channel_count, std::uint64_t b, std::uint32_t q,
                                               CauchyAnchor* anchor, double c, double d);
std::optional<double> cauchy_bounds_with_anchor(std::span<const Enclosure> phase,
                                                std::span<const std::span<const Enclosure>> channels,
                                                std::size_t channel_count, std::uint64_t b, std::uint32_t q,
                                                double c, double d, CauchyAnchor& anchor);

// An upper bound of e^x for 0 <= x <= 1024 (at least 1); absent otherwise
// and when the result overflows.
std::optional<double> exp_upper_bound(double x);

CauchyPlan phase_magnitude_plan(std::span<const Enclosure> phase);
std::array<CauchyPlan, 3> channel_magnitude_plans(std::span<const std::span<const Enclosure>> channels,
                                                  std::size_t count);

}  // namespace dsp_core
