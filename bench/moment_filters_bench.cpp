// The Moment20 road's filters per output sample: the moment prefilter (both
// paths over one block of 32 sub-interval moment vectors) and the
// decimator's bounds target (one block of 32 sub-sample enclosures), each in
// its wide and its scalar enclosure form, beside the plain checked decimator
// on the same samples. Goal: each under 20 us a sample.
#include <benchmark/benchmark.h>

#include <array>
#include <random>

#include "dsp_core/cpu_features.hpp"
#include "synth/phase_reconstruction/decimator/bounds/target.hpp"
#include "synth/phase_reconstruction/prefilter/filters/filter.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
using dsp_core::Enclosure;

// Marks the run as skipped and returns false when the wide form is asked for on a processor
// without AVX2. The caller must then return before its timed loop. The scalar form passes on every
// processor.
bool moment_filters_wide_runs(benchmark::State& state, bool wide) {
    if (wide && !dsp_core::simd_has_avx2()) {
        state.SkipWithError("the processor lacks AVX2");
        return false;
    }
    return true;
}

// Draws a centre in [-1, 1) and two separate margins below 1e-9, so the result holds the centre
// without being symmetric about it, and lower never exceeds upper. Braces evaluate left to right,
// so a fixed seed gives the same sequence in both forms.
Enclosure moment_filters_enclosure(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_real_distribution<double> width(0.0, 1e-9);
    const double v = value(rng);
    return {v - width(rng), v + width(rng)};
}

void BM_MomentPrefilterBlock(benchmark::State& state) {
    const bool wide = state.range(0) != 0;
    if (!moment_filters_wide_runs(state, wide)) {
        return;
    }
    pr::PrefilterKernels kernels = pr::PrefilterKernels::build();
    // Replaces the choice made by build(), so that one machine can time both forms. The AVX2 check
    // above has to come first.
    kernels.avx2 = wide;
    std::mt19937_64 rng(1);
    pr::IntervalMoments block{};
    for (pr::SlotMoments& slot : block.slots) {
        for (std::size_t j = 0; j < 8; ++j) {
            slot.moments[j] = moment_filters_enclosure(rng);
            // The midpoint is taken from the rounded bounds, not from the drawn centre, so it
            // agrees with the enclosure stored beside it.
            slot.midpoints[j] = 0.5 * slot.moments[j].lower + 0.5 * slot.moments[j].upper;
        }
    }
    pr::PrefilterHistory history{};
    pr::PrefilterEnclosureHistory enclosure_history{};
    for (auto _ : state) {
        auto out = pr::MomentPrefilter::filter_block(kernels, history, block, enclosure_history);
        benchmark::DoNotOptimize(out);
        // Each block continues from the histories the last one returned. If a call fails, both
        // histories stay as they were, and the next iteration runs the same block from the same
        // state.
        if (out) {
            history = out->history;
            enclosure_history = out->enclosure_history;
        }
    }
    // One item is one block of 32 sub-intervals, that is one output sample, so the time per
    // iteration compares directly with the goal.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MomentPrefilterBlock)->Arg(0)->Arg(1);

void BM_DecimatorBoundsTarget(benchmark::State& state) {
    const bool wide = state.range(0) != 0;
    if (!moment_filters_wide_runs(state, wide)) {
        return;
    }
    pr::DecimatorKernels kernels = pr::DecimatorKernels::build();
    kernels.avx2 = wide;
    std::mt19937_64 rng(2);
    std::array<Enclosure, 32> input;
    for (Enclosure& e : input) {
        e = moment_filters_enclosure(rng);
    }
    pr::DecimatorBoundsState bounds{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pr::DecimatorBounds::target(bounds, kernels, input));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecimatorBoundsTarget)->Arg(0)->Arg(1);

// Takes plain doubles in place of enclosures and keeps the kernels as build() returns them, so
// there is no wide or scalar argument and no processor check.
void BM_DecimateCheckedPlain(benchmark::State& state) {
    const pr::DecimatorKernels kernels = pr::DecimatorKernels::build();
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::array<double, 32> input;
    for (double& v : input) {
        v = value(rng);
    }
    pr::DecimatorState plain{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pr::decimate_checked(plain, kernels, input));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecimateCheckedPlain);

}  // namespace
