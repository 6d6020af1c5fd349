// One output interval through MixtureIntegrator::integrate_interval on the
// general path: a held note by the reader-polynomial route (16 harmonics),
// a held note by the series route (1 and 16 harmonics; the bank's cell
// error makes the reader decline) and a glide through a crossfade of a
// bank of three levels of four frames. Each reports its work counters per
// interval, to show where the panels go. Goals: reader route under 100 us,
// the 16-harmonic series under 200 us, the glide under 5 ms per interval.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>

#include "dsp_core/cpu_features.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/integration/mixture/integrator/integrator.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;

constexpr double integrator_bench_output_rate = 48000.0;
// Crossfades at 450..900 Hz and 900..1800 Hz for limits 16, 8, 4.
constexpr double integrator_bench_plan_rate = 32000.0;

wt::testing::HarmonicList integrator_bench_frame(std::size_t harmonics, int f) {
    wt::testing::HarmonicList list;
    for (std::size_t h = 0; h < harmonics; ++h) {
        const double d = static_cast<double>(h);
        list.push_back({0.125 / (1.0 + d + f) / (1.0 + d), 0.0625 / (2.0 + d) / (1.0 + d)});
    }
    return list;
}

struct IntegratorBench {
    std::shared_ptr<const wt::WavetableBank> bank;
    std::optional<wt::WavetableMixturePlan> plan;
    pr::CardinalPolynomial trajectory{};
    pr::MixtureIntegrator settings =
        *pr::MixtureIntegrator::make(3.75e-7, 0.25, 16384, 81920, 64, 32, dsp_core::simd_has_avx2());

    IntegratorBench(std::size_t frames, std::vector<std::uint64_t> levels, std::size_t harmonics,
                    bool coarse_cells) {
        wt::testing::BankRecipe recipe;
        for (std::size_t f = 0; f < frames; ++f) {
            recipe.frames.push_back(integrator_bench_frame(harmonics, static_cast<int>(f)));
        }
        recipe.harmonics = levels;
        recipe.lengths.assign(levels.size(), 1024);
        auto parts = wt::testing::build_test_bank_parts(recipe);
        if (coarse_cells) {
            parts.reconstruction.errors.cell = 1e-3;
        }
        bank = *wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains),
                                          std::move(parts.reconstruction));
        plan = *wt::WavetableMixturePlan::prepare({bank, integrator_bench_plan_rate, levels.size(), 0}, std::nullopt);
    }

    // Phase, modulation, amplitude, position, frequency at offset x.
    template <class Law>
    void sample(Law law, bool linear, double increment) {
        trajectory.linear = linear;
        trajectory.increment = increment;
        for (std::size_t j = 0; j < pr::trajectory_node_count; ++j) {
            const auto v = law(static_cast<double>(j) - 9.0);
            for (std::size_t k = 0; k < pr::trajectory_component_count; ++k) {
                trajectory.samples[j * pr::trajectory_component_count + k] = v[k];
            }
        }
    }

    void held(double frequency, double position) {
        const double increment = frequency / integrator_bench_output_rate;
        sample([=](double x) { return std::array<double, 5>{0.3 + increment * x, 0.0, 0.5, position, frequency}; },
               true, increment);
        // One ulp on one position node keeps the interval off the affine pass.
        trajectory.samples[3] = std::nextafter(trajectory.samples[3], 2.0);
    }

    void glide(double f9, double rate) {
        sample(
            [=](double x) {
                const double phase = 0.1 + (f9 * x + 0.5 * rate * x * x) / integrator_bench_output_rate;
                return std::array<double, 5>{phase, 0.0, 0.5, 0.4, f9 + rate * x};
            },
            false, 0.0);
    }

    void run(benchmark::State& state) {
        pr::PhaseMixtureWork work;
        pr::PhaseMixtureWork last;
        std::int64_t failures = 0;
        for (auto _ : state) {
            auto result = pr::MixtureIntegrator::integrate_interval(settings, trajectory, *plan, work);
            failures += result.has_value() ? 0 : 1;
            benchmark::DoNotOptimize(result);
            last = work;
        }
        state.counters["failures"] = static_cast<double>(failures);
        state.counters["panels"] = last.candidate_panels;
        state.counters["stable"] = last.stable_panels;
        state.counters["boundary"] = last.boundary_panels;
        state.counters["admitted_hulls"] = last.boundary_admitted_panels;
        state.counters["reader_admitted"] = last.reader_polynomial_admitted_panels;
        state.counters["anchor_completions"] = last.derivative_anchor_completion_attempts;
        state.counters["anchor_fallbacks"] = last.derivative_anchor_fallbacks;
        state.counters["taylor_completions"] = last.taylor_completion_attempts;
        state.counters["components"] = last.component_attempts;
    }
};

void BM_IntegrateHeldReader(benchmark::State& state) {
    IntegratorBench bench(1, {16}, 16, false);
    bench.held(300.0, 0.0);
    bench.run(state);
}

void BM_IntegrateHeldSeries(benchmark::State& state) {
    const auto harmonics = static_cast<std::size_t>(state.range(0));
    IntegratorBench bench(1, {harmonics}, harmonics, true);
    bench.held(300.0, 0.0);
    bench.run(state);
}

void BM_IntegrateGlide(benchmark::State& state) {
    IntegratorBench bench(4, {16, 8, 4}, 16, false);
    bench.glide(520.0, 250.0);
    bench.run(state);
}

}  // namespace

BENCHMARK(BM_IntegrateHeldReader)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntegrateHeldSeries)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntegrateGlide)->Unit(benchmark::kMicrosecond);
