// The reconstructed sine source: one output sample (phase modulation
// moving, so the modulation channel takes the full weighted sum) at each
// kernel level, its interpolation, sine and decimator parts apart, against
// one plain sample sin(pm + 2 pi phase) x level. Goal: at most 16 times the
// plain sample at the best level, AVX-512F at least 1.5 times as fast as the
// baseline.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>

#include "dsp_core/cpu_features.hpp"
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
using synth_core::KernelSimdLevel;

// Returns false after marking the run as skipped when the processor lacks the level, so a caller
// must return at once, before it builds or runs kernels. A level other than Wide256 or Wide512
// passes without a check.
bool phase_bench_level_runs(benchmark::State& state, KernelSimdLevel level) {
    const dsp_core::CpuFeatures& features = dsp_core::cpu_features();
    // Wide512 asks for AVX2 besides AVX-512F; either one missing skips the run.
    if ((level == KernelSimdLevel::Wide256 && !features.avx) ||
        (level == KernelSimdLevel::Wide512 && !(features.avx512f && features.avx2))) {
        state.SkipWithError("the processor lacks this level");
        return false;
    }
    return true;
}

// Builds all three parts at the same level, so a figure never mixes levels. The sine table is
// filled in place, while the other two are returned and assigned.
std::shared_ptr<pr::ReconstructedPhasePlan> phase_bench_plan(KernelSimdLevel level) {
    auto plan = std::make_shared<pr::ReconstructedPhasePlan>();
    plan->interpolation = pr::InterpolationKernels::build_at_level(level);
    pr::SineKernelTable::build_at_level(plan->sine, level);
    plan->decimator = pr::DecimatorKernels::build_at_level(level);
    return plan;
}

void BM_ReconstructedSineSample(benchmark::State& state) {
    const auto level = static_cast<KernelSimdLevel>(state.range(0));
    if (!phase_bench_level_runs(state, level)) {
        return;
    }
    // The plan is built and handed over before the loop, which keeps its cost out of the timing.
    pr::SharedSourceState source = pr::SharedSourceState::allocate(
        dsp_core::SharedBacking(std::shared_ptr<const void>(phase_bench_plan(level))), 48000.0f, 0.0);
    double pm = 0.0;
    for (auto _ : state) {
        // The modulation climbs by 0.01 until it passes 3, then restarts at -3, so it differs on
        // every sample. The plain benchmark repeats this sweep to stay comparable.
        pm = pm > 3.0 ? -3.0 : pm + 0.01;
        benchmark::DoNotOptimize(pr::SineKernelSource::render_frame(source, {pm, 440.0f, 0.8f, 0.0f}));
    }
    state.SetItemsProcessed(state.iterations());
}
// These numbers are cast straight to KernelSimdLevel, so they must follow its enumerator values.
BENCHMARK(BM_ReconstructedSineSample)->Arg(0)->Arg(1)->Arg(2);

void BM_PlainSineSample(benchmark::State& state) {
    double phase = 0.0;
    double pm = 0.0;
    const float level = 0.8f;
    for (auto _ : state) {
        pm = pm > 3.0 ? -3.0 : pm + 0.01;
        const double old = phase;
        phase = phase + 440.0 / 48000.0;
        // One subtraction is enough because the step is below 1: 440 / 48000 is about 0.00917, so
        // the 110th step reaches about 1.0083 and wraps to 0.0083.
        phase = phase >= 1.0 ? phase - 1.0 : phase;
        benchmark::DoNotOptimize(static_cast<float>(std::sin(pm + old * 2.0 * std::numbers::pi)) * level);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSineSample);

void BM_ReconstructedParts(benchmark::State& state) {
    const auto level = static_cast<KernelSimdLevel>(state.range(0));
    const int part = static_cast<int>(state.range(1));  // 0 interpolation, 1 sine, 2 decimator
    if (!phase_bench_level_runs(state, level)) {
        return;
    }
    const auto plan = phase_bench_plan(level);
    pr::InterpolationNodes nodes;
    // Each node takes three consecutive slots; j = 5 fills 15 to 17 with 0.05, sin(1.5) and 0.8.
    for (std::size_t j = 0; j < 20; ++j) {
        nodes[3 * j] = 0.01 * j;
        nodes[3 * j + 1] = std::sin(0.3 * j);
        nodes[3 * j + 2] = 0.8;
    }
    pr::SubsampleBlock block{};
    std::array<double, 32> phases;
    std::array<double, 32> sines;
    // Runs from 0.2 to 0.603, and feeds both the sine part and the decimator part.
    for (std::size_t k = 0; k < 32; ++k) {
        phases[k] = 0.013 * k + 0.2;
    }
    auto decimator = std::make_unique<pr::DecimatorState>();
    for (auto _ : state) {
        switch (part) {
        case 0:
            plan->interpolation.interpolate(nodes, true, block, 0.01);
            benchmark::DoNotOptimize(block.data());
            break;
        case 1:
            pr::packed_sine_at_level(phases.data(), plan->sine, sines.data());
            benchmark::DoNotOptimize(sines.data());
            break;
        default:
            benchmark::DoNotOptimize(pr::decimate_unchecked(*decimator, plan->decimator, phases));
            break;
        }
        // Makes the compiler treat memory as read and changed here, so it cannot drop the array
        // writes or carry results over between iterations.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
// The product gives nine runs, level first and part second: {2, 1} times the sine part at level 2.
BENCHMARK(BM_ReconstructedParts)->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

}  // namespace
