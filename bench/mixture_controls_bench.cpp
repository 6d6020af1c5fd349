// The mixture integrator's ground per output interval: the trajectory
// checks and control channels (cardinal_bounds and mixture_step) of a held
// note (linear phase, constant controls) and of a glide with vibrato; the
// four channels' slot expansions, packed against scalar; the mixture
// classification of a panel and the enclosure read of its mixture. Goals:
// the held note's channels under 1 us, the glide's under 30 us, packed
// expansions at least 1.5 times as fast as scalar ones.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "dsp_core/cpu_features.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/integration/controls/validated/steps.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"
#include "synth/wavetable/reconstruction/mixture/classify.hpp"
#include "synth/wavetable/reconstruction/reads/enclosure.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
using dsp_core::Enclosure;

pr::CardinalPolynomial mixture_bench_held_note() {
    pr::CardinalPolynomial p;
    p.linear = true;
    p.increment = 440.0 / 48000.0;
    for (std::size_t j = 0; j < 20; ++j) {
        const double x = static_cast<double>(j) - 9.0;
        p.samples[j * 5 + 0] = 12.25 + x * p.increment;
        p.samples[j * 5 + 1] = 0.0;
        p.samples[j * 5 + 2] = 0.7;
        p.samples[j * 5 + 3] = 0.3;
        p.samples[j * 5 + 4] = 440.0;
    }
    return p;
}

// A glide from 440 Hz upwards with vibrato, moving amplitude and position.
pr::CardinalPolynomial mixture_bench_glide() {
    pr::CardinalPolynomial p;
    double phase = 3.0;
    for (std::size_t j = 0; j < 20; ++j) {
        const double x = static_cast<double>(j) - 9.0;
        const double frequency = 440.0 + 2.0 * x + 6.0 * std::sin(0.03 * x);
        phase += frequency / 48000.0;
        p.samples[j * 5 + 0] = phase;
        p.samples[j * 5 + 1] = 0.2 * std::sin(0.05 * x);
        p.samples[j * 5 + 2] = 0.6 + 0.001 * x;
        p.samples[j * 5 + 3] = 0.4 + 0.002 * x;
        p.samples[j * 5 + 4] = frequency;
    }
    return p;
}

void run_channels(benchmark::State& state, const pr::CardinalPolynomial& p) {
    for (auto _ : state) {
        const auto bounds = pr::cardinal_bounds(p);
        if (!bounds) {
            state.SkipWithError("trajectory refused");
            return;
        }
        auto controls = pr::mixture_step(*bounds);
        benchmark::DoNotOptimize(controls);
    }
}

void BM_MixtureChannelsHeldNote(benchmark::State& state) { run_channels(state, mixture_bench_held_note()); }
BENCHMARK(BM_MixtureChannelsHeldNote);

void BM_MixtureChannelsGlide(benchmark::State& state) { run_channels(state, mixture_bench_glide()); }
BENCHMARK(BM_MixtureChannelsGlide);

// The four channels expanded about the centres of the 32 slots, the caches
// cleared for each interval as the integrator does (arg 1: packed).
void BM_MixtureSlotExpansions(benchmark::State& state) {
    const bool packed = state.range(0) != 0;
    if (packed && !dsp_core::simd_has_avx2()) {
        state.SkipWithError("no AVX2: the packed path is not taken");
        return;
    }
    const auto p = mixture_bench_glide();
    const auto controls = pr::mixture_step(*pr::cardinal_bounds(p));
    pr::IntervalControlCaches caches;
    for (auto _ : state) {
        const pr::ControlViews views = caches.bind(*controls);
        for (std::uint64_t slot = 0; slot < 32; ++slot) {
            auto e = pr::slot_expansions(views, slot, packed, 0.5, 0.5, 0.5);
            benchmark::DoNotOptimize(e);
        }
    }
    state.SetItemsProcessed(32 * state.iterations());
}
BENCHMARK(BM_MixtureSlotExpansions)->Arg(0)->Arg(1);

std::shared_ptr<const wt::WavetableBank> mixture_bench_bank() {
    wt::testing::BankRecipe recipe;
    for (std::size_t f = 0; f < 4; ++f) {
        wt::testing::HarmonicList list;
        for (std::size_t h = 1; h <= 8; ++h) {
            list.push_back({0.3 / static_cast<double>(h + f), 0.05 * static_cast<double>(f)});
        }
        recipe.frames.push_back(list);
    }
    recipe.harmonics = {8, 4, 2};
    recipe.lengths = {64, 32, 16};
    return wt::testing::build_test_bank(recipe);
}

void BM_ClassifyMixture(benchmark::State& state) {
    const auto bank = mixture_bench_bank();
    const auto plan = wt::WavetableMixturePlan::prepare({bank, 48000.0, 3, 0}, std::nullopt);
    double shift = 0.0;
    for (auto _ : state) {
        shift = shift > 100.0 ? 0.0 : shift + 0.5;
        const Enclosure frequency{1400.0 + shift, 1410.0 + shift};
        auto c = wt::classify_mixture(*plan, false, false, {0.41, 0.42}, frequency, frequency, 0.0, 0.0);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ClassifyMixture);

void BM_MixtureReadEnclosure(benchmark::State& state) {
    const auto bank = mixture_bench_bank();
    const auto context = wt::MixtureReaderContext::of(*bank);
    double shift = 0.0;
    for (auto _ : state) {
        shift = shift > 0.5 ? 0.0 : shift + 0.001;
        auto r = wt::mixture_read_enclosure(context, {0.1 + shift, 0.102 + shift}, {0.41, 0.42},
                                            {1400.0, 1410.0}, 48000.0);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MixtureReadEnclosure);

}  // namespace
