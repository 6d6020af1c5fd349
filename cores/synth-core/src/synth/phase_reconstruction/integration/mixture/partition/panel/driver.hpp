// The mixture integration driver: one slot of an output interval is cut
// into panels by depth-first bisection on a fixed stack of 53 panels; each
// panel is completed as a stable panel (Taylor routes) or bounded by a hull
// of the whole mixture paid from the slot's boundary tolerance, and
// bisected when neither works. The slot's eight moments come back with
// midpoints, radii within `tolerance` and the panels the slot took.
// Everything lives in the call's storage; no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "synth/phase_reconstruction/integration/mixture/panel/expansion.hpp"
#include "synth/phase_reconstruction/integration/mixture/partition/panel/slot_state.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::phase_reconstruction {

// A part [begin, end] of a slot (fractions of it) after `depth` bisections.
struct CandidatePanel {
    double begin = 0.0;
    double end = 1.0;
    std::uint8_t depth = 0;
    friend bool operator==(const CandidatePanel&, const CandidatePanel&) = default;
};

inline constexpr std::size_t panel_stack_capacity = std::size_t{mixture_max_depth_limit} + 1;

// Starts with the whole slot at depth 0; the top is the last entry. A push
// onto a full stack stops the program (in every build).
class PanelStack {
public:
    PanelStack() { entries_[0] = CandidatePanel{}; }

    bool empty() const { return length_ == 0; }
    std::size_t size() const { return length_; }
    CandidatePanel& top() { return entries_[length_ - 1]; }
    void pop() { --length_; }
    void push(const CandidatePanel& panel);

private:
    std::array<CandidatePanel, panel_stack_capacity> entries_{};
    std::size_t length_ = 1;
};

// Replaces the top panel [b, e] at depth d by [m, e] and pushes [b, m]
// (both at depth d + 1), m = e x 0.5 + b x 0.5; false, changing nothing,
// when m is not strictly inside the panel.
bool bisect_top(PanelStack& stack);

// What one slot reads: nothing here is written but `work` and the state.
struct SlotDriverInputs {
    const MixtureIntegrator* settings = nullptr;
    const wavetable::WavetableMixturePlan* plan = nullptr;
    const MixtureControlRecord* record = nullptr;
    const CardinalPolynomial* trajectory = nullptr;
};

[[nodiscard]] std::expected<SlotMoments, PhaseMixtureIntegrationError> integrate_slot(
    const SlotDriverInputs& inputs, std::uint64_t slot, PhaseMixtureWork& work, DriverSlotState& state);

}  // namespace synth_core::phase_reconstruction
