// Boundary panel admission.
#include "synth/phase_reconstruction/integration/mixture/partition/panel/admission.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

// Takes the upper end of the sum, so rounding cannot make a lane's spending look smaller than it
// is.
double PartitionPanel::lane_end(const LaneValues& radii, std::size_t k) const {
    pcm_core::require(k < spent.size(), "a ledger lane is below 8");
    return Enclosure::add(Enclosure::point(spent[k]), Enclosure::point(radii[k])).upper;
}

bool admit_mixture_component(PartitionPanel& ledger, const LaneEnclosures& contributions) {
    if (ledger.admitted >= ledger.limit) {
        return false;
    }
    // One infinite or NaN end in any lane refuses the whole contribution before midpoints and
    // radii are formed.
    const bool finite = std::all_of(contributions.begin(), contributions.end(), [](Enclosure x) {
        return std::isfinite(x.lower) && std::isfinite(x.upper);
    });
    if (!finite) {
        return false;
    }
    const LaneValues radii = panel_midpoint_forms(contributions);
    LaneValues ends{};
    // The new totals are gathered aside, so a refusal below leaves the ledger untouched.
    for (std::size_t k = 0; k < ends.size(); ++k) {
        ends[k] = ledger.lane_end(radii, k);
    }
    // With per_panel 0.125, a radius of 0.125 passes and 0.25 does not, however much of the
    // boundary tolerance is left.
    if (std::any_of(radii.begin(), radii.end(), [&](double r) { return r > ledger.per_panel; })) {
        return false;
    }
    for (const double e : ends) {
        if (!std::isfinite(e) || e > ledger.boundary) {
            return false;
        }
    }
    ledger.spent = ends;
    ledger.admitted += 1;
    return true;
}

}  // namespace synth_core::phase_reconstruction
