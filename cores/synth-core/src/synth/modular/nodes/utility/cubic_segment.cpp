// The cubic re-expansion about a point, used by the oscillator sync laws.
#include "synth_core/compensated_phase.hpp"

namespace synth_core {

SyncLaw::Cubics SyncLaw::cubic_segment(const Cubics& cubics, double m, double h) {
    Cubics out{};
    for (std::size_t j = 0; j < 4; ++j) {
        const double k0 = cubics[4 * j];
        const double k1 = cubics[4 * j + 1];
        const double k2 = cubics[4 * j + 2];
        const double k3 = cubics[4 * j + 3];
        out[4 * j] = ((k3 * m + k2) * m + k1) * m + k0;
        out[4 * j + 1] = (k1 + 2.0 * k2 * m + 3.0 * k3 * m * m) * h;
        out[4 * j + 2] = (k2 + 3.0 * k3 * m) * h * h;
        out[4 * j + 3] = k3 * h * h * h;
    }
    return out;
}

}  // namespace synth_core
