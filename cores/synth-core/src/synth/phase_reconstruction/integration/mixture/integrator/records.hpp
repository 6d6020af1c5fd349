// The mixture integrator's shared records: its settings, the 32 work
// counters of one output interval, the failure record and the moments it
// returns. Every step of the integrator counts into one PhaseMixtureWork;
// a counter never wraps: a checked step refuses at the top (the caller then
// fails the interval), a saturating step stays at the top.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "dsp_core/enclosure.hpp"
#include "synth_core/phase_failures.hpp"

namespace synth_core::wavetable {
class WavetableMixturePlan;
}

namespace synth_core::phase_reconstruction {

using dsp_core::Enclosure;

struct CardinalPolynomial;
struct PhaseMixtureWork;
struct PhaseMixtureIntegrationError;
struct IntervalMoments;

// The deepest bisection level a panel may reach (the panel stack holds one
// panel per level, 53 in all).
inline constexpr std::uint8_t mixture_max_depth_limit = 52;

// The three tolerances derived from the settings (lower ends of outward
// enclosure operations); all must be above 0 for an integration to succeed.
struct MixtureTolerances {
    double panel = 0.0;
    double boundary = 0.0;
    double per_boundary_panel = 0.0;
};

// The settings of a Moment20 source; read-only while rendering.
class MixtureIntegrator {
public:
    // None when max_depth is above 52.
    static std::optional<MixtureIntegrator> make(double tolerance, double boundary_share, std::uint32_t panel_budget,
                                                 std::uint32_t component_budget, std::uint32_t boundary_budget,
                                                 std::uint8_t max_depth, bool packed_kernels);

    double tolerance() const { return tolerance_; }
    double boundary_share() const { return boundary_share_; }
    std::uint32_t panel_budget() const { return panel_budget_; }
    std::uint32_t component_budget() const { return component_budget_; }
    std::uint32_t boundary_budget() const { return boundary_budget_; }
    std::uint8_t max_depth() const { return max_depth_; }
    bool packed_kernels() const { return packed_kernels_; }

    // tolerance x (1 - boundary_share), tolerance x boundary_share and that
    // over boundary_budget, each the lower end of its enclosure.
    MixtureTolerances tolerances() const;

    // The 32 slots' moments of one output interval (between trajectory
    // nodes 9 and 10), or the failure with the slot and panel it arose in.
    // `work` is cleared first and holds this call's counts afterwards. The
    // bank must have a level with a frame (the program stops otherwise).
    // Runs on the caller's thread in its own storage (tens of KiB of stack);
    // allocates nothing. Defined with the integrator's stages.
    [[nodiscard]] static std::expected<IntervalMoments, PhaseMixtureIntegrationError> integrate_interval(
        const MixtureIntegrator& settings, const CardinalPolynomial& trajectory,
        const wavetable::WavetableMixturePlan& plan, PhaseMixtureWork& work);

private:
    MixtureIntegrator() = default;
    double tolerance_ = 0.0;
    double boundary_share_ = 0.0;
    std::uint32_t panel_budget_ = 0;
    std::uint32_t component_budget_ = 0;
    std::uint32_t boundary_budget_ = 0;
    std::uint8_t max_depth_ = 0;
    bool packed_kernels_ = false;
};

inline constexpr std::size_t phase_mixture_work_counter_count = 32;

// The counters in field order, each widened to 64 bits.
std::array<std::uint64_t, phase_mixture_work_counter_count> work_counters(const PhaseMixtureWork& work);

// Counter steps. The checked forms add and answer true, or leave the counter
// unchanged and answer false when the sum would pass the type's maximum;
// the saturating forms stop at the maximum.
[[nodiscard]] bool checked_count(std::uint32_t& counter, std::uint32_t amount = 1);
[[nodiscard]] bool checked_count(std::uint64_t& counter, std::uint64_t amount = 1);
void saturating_count(std::uint32_t& counter, std::uint32_t amount = 1);
void saturating_count(std::uint64_t& counter, std::uint64_t amount = 1);

inline constexpr std::size_t mixture_lane_count = 8;
inline constexpr std::size_t mixture_slot_count = 32;

// The eight Bernstein-lane moments of one slot.
struct SlotMoments {
    std::array<Enclosure, mixture_lane_count> moments{};
    std::array<double, mixture_lane_count> midpoints{};
    std::array<double, mixture_lane_count> radii{};
    std::uint32_t panels = 0;  // candidate panels spent on the slot

    friend bool operator==(const SlotMoments&, const SlotMoments&) = default;
};

struct IntervalMoments {
    std::array<SlotMoments, mixture_slot_count> slots{};
    std::uint32_t candidate_panels = 0;

    friend bool operator==(const IntervalMoments&, const IntervalMoments&) = default;
};

// Debug forms: the record name, then its fields in order.
std::string debug_string(const MixtureIntegrator& settings);
std::string debug_string(const PhaseMixtureWork& work);
std::string debug_string(PhaseMixtureFailure failure);
std::string debug_string(const PhaseMixtureIntegrationError& error);
std::string debug_string(const SlotMoments& slot);
std::string debug_string(const IntervalMoments& moments);

}  // namespace synth_core::phase_reconstruction
