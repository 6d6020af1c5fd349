// GeneratorReturnPlan: the taps of the oversampled graph return, widened to
// binary64: the 24 odd-offset halfband taps, then the 79-tap low-pass, in
// the order the two FIR designs deliver them. Built once when a program's
// node resources are prepared (it allocates while designing); read-only
// afterwards, so any thread may read it.
#pragma once

#include <array>

namespace synth_core {

struct GeneratorReturnPlan {
    std::array<double, 24> halfband{};
    std::array<double, 79> lowpass{};

    // Stops the program ("complete stored host return") when the low-pass
    // design does not deliver exactly 79 taps.
    static GeneratorReturnPlan create();
};

}  // namespace synth_core
