#include "synth/phase_reconstruction/integration/affine/carrier.hpp"

namespace synth_core::phase_reconstruction {

// Until the pass is written every interval takes the general path.
StepOutcome<IntervalMoments> integrate_affine_interval(const AffineContext&, const CardinalPolynomial&, std::uint64_t,
                                                       std::uint64_t, PhaseMixtureWork&) {
    return StepOutcome<IntervalMoments>::declined();
}

}  // namespace synth_core::phase_reconstruction
