// Lane weights and bounds of a panel: the integrals of the eight degree-7
// Bernstein basis polynomials of a slot over a panel [a, b] of it, lane
// tolerances and error bounds from them, the read error of a panel, lane
// moments widened by their errors, and midpoints and radii of moments.
#pragma once

#include <array>
#include <optional>

#include "dsp_core/enclosure.hpp"

namespace synth_core::phase_reconstruction {

using dsp_core::Enclosure;

using LaneEnclosures = std::array<Enclosure, 8>;
using LaneValues = std::array<double, 8>;

// Each W_k within [0, 1/8]; exact for a = b (zeros) and for [0, 1]
// (1/8 each). Precondition of the callers: 0 <= a <= b <= 1.
LaneEnclosures bernstein_panel_integrals(double a, double b);
LaneEnclosures clamp_scaled_integrals(const LaneEnclosures& sums, Enclosure scale);
// The lower end of 8 [x, y] f, rounded down: a lane's share of a tolerance.
double scaled_interval_lower_bound(Enclosure weight, double factor);

struct PanelErrorBound {
    double beta = 0.0;
    bool valid = false;  // beta finite and not negative
};
// V (M + h) + |E| h with a relative rounding allowance: V the amplitude
// radius, E the amplitude over the panel, M the bank's magnitude bound, h
// the read error bound.
PanelErrorBound panel_error_bound(Enclosure v, Enclosure e, double m, double h);
// The upper end of W_k x s, one ulp up (+inf for a NaN product).
LaneValues lane_upper_bounds(const LaneEnclosures& weights, double s);
// T_k + [-u_k, u_k]; none for a u_k that is negative or not finite, or a
// result that is not finite.
std::optional<LaneEnclosures> widen_lane_moments(const LaneEnclosures& moments, const LaneValues& errors);
// Upper bounds of each enclosure's half-width about its binary64 midpoint.
LaneValues panel_midpoint_forms(const LaneEnclosures& moments);
LaneValues panel_midpoints(const LaneEnclosures& moments);

// Eight finite numbers stored as four pairs.
struct FiniteCell4 {
    std::array<std::array<double, 2>, 4> pairs{};
    static std::optional<FiniteCell4> from_enclosures(const LaneValues& values);
};

}  // namespace synth_core::phase_reconstruction
