// Derivative anchors: the prepared Taylor coefficients of up to four
// components of one Taylor preparation, each valid at one position, and
// their exact re-centring at a nearby position with the truncation bounded
// by the component's 24th derivative bound. Keys are the components'
// addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/services/interval.hpp"

namespace synth_core::phase_reconstruction {

using AnchorCoefficients = std::array<Enclosure, 25>;

struct DerivativeAnchor {
    const PeriodicSeries* key = nullptr;  // nullptr: empty
    double anchor = 0.0;
    AnchorCoefficients coefficients{};
};

struct DerivativeAnchors {
    std::array<DerivativeAnchor, 4> entries{};
    std::uint64_t next = 0;

    // Every key unset and next = 0.
    void clear();
    // Stores (or replaces) the component's anchor at the lower end of the
    // position; false, storing nothing, for a non-finite end or coefficient
    // or a derivative bound that is not finite or negative.
    bool store(const PeriodicSeries& component, const AnchorCoefficients& coefficients, Enclosure position);
    // The component's coefficients at the position; none when it has no
    // entry, the position is not finite or the shift cannot be bounded.
    std::optional<AnchorCoefficients> shifted(const PeriodicSeries& component, Enclosure position) const;
};

}  // namespace synth_core::phase_reconstruction
