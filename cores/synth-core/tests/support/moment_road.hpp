// Test support: a Moment20 wavetable source played frame by frame, checked
// against the exact road. Each frame keeps what the source left behind (its
// history, enclosure and error bound, its output); the check rebuilds every
// frame's trajectory from the history before it and holds the enclosure
// against the MPFR moments, the exact prefilter and the exact cascade.
// Linked by the tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/exact_road.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/decimator/laws/decimator.hpp"
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"
#include "synth/phase_reconstruction/source_moments/source_moments.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::phase_reconstruction::testing {

// What one frame left behind: the source's history, its enclosure and error
// bound, its output, and the staged report of the frame where one was read.
struct MomentFrame {
    SourceHistoryState history;
    double lower = 0.0;
    double upper = 0.0;
    double error = 0.0;
    float output = 0.0f;
    std::uint64_t frames = 0;
    std::uint64_t work_frames = 0;
};

SourceHistoryState history_of(const MomentSourceState& m);

// The decimator kernels of the reconstructed phase plan.
DecimatorKernels road_kernels();

// The exact-road recipe of a bank built by the library: its level 0 series
// (every frame's harmonics) and every level's harmonic limit.
wavetable::testing::BankRecipe recipe_of(const wavetable::WavetableBank& bank);

// Every frame's enclosure holds the exact value of the whole road at `rate`:
// the trajectory the source built for the frame (rebuilt from the history
// it left and the controls it stored, which must give the history it left),
// its exact moments, the exact prefilter and alignment, the cascade with the
// stored taps; every output finite and e at most 5e-5. `before` is the
// history before the first frame; `kinked` counts the frames whose interval
// holds a kink of the mixture weights. Returns the largest e.
double expect_exact_road(const std::vector<MomentFrame>& frames, SourceHistoryState before,
                         const wavetable::WavetableMixturePlan& plan, const DecimatorKernels& kernels,
                         const wavetable::testing::BankRecipe& recipe, float rate, std::size_t& kinked);

}  // namespace synth_core::phase_reconstruction::testing
