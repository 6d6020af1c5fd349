// One held-note output interval through the affine pass: by the reader route
// (a 256-cell frame swept cell by cell and by moment-tree blocks) and by the
// series route (a bank whose cell error makes the reader decline) with 1 and
// 16 harmonics, with the work counters of one interval. Goals: the reader
// route under 100 us, the 16-harmonic series under 200 us per interval.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <optional>

#include "dsp_core/cpu_features.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;

struct AffineBench {
    std::shared_ptr<const wt::WavetableBank> bank;
    std::optional<wt::WavetableMixturePlan> plan;
    pr::MixtureIntegrator settings =
        *pr::MixtureIntegrator::make(3.75e-7, 0.25, 16384, 81920, 64, 32, dsp_core::simd_has_avx2());
    pr::CardinalPolynomial trajectory{};
    std::optional<pr::MixtureControls> controls;

    AffineBench(int harmonics, bool series, double increment) {
        wt::testing::BankRecipe recipe;
        wt::testing::HarmonicList list;
        for (int h = 0; h < harmonics; ++h) {
            list.push_back({0.25 / (1.0 + h), 0.125 / (2.0 + h)});
        }
        recipe.frames = {list};
        recipe.harmonics = {static_cast<std::uint64_t>(harmonics)};
        recipe.lengths = {256};
        recipe.moment_trees = true;
        auto parts = wt::testing::build_test_bank_parts(recipe);
        if (series) {
            parts.reconstruction.errors.cell = 1.0;
        }
        bank = *wt::WavetableBank::create(std::move(parts.levels), std::move(parts.gains),
                                          std::move(parts.reconstruction));
        plan = *wt::WavetableMixturePlan::prepare({bank, 1536000.0, 1, 0}, std::nullopt);
        trajectory.linear = true;
        trajectory.increment = increment;
        for (std::size_t j = 0; j < pr::trajectory_node_count; ++j) {
            const double row[5] = {0.3 + (static_cast<double>(j) - 9.0) * increment, 0.0, 0.5, 0.0, 440.0};
            for (std::size_t k = 0; k < 5; ++k) {
                trajectory.samples[j * 5 + k] = row[k];
            }
        }
        controls = pr::mixture_step(*pr::cardinal_bounds(trajectory));
    }
};

void affine_interval(benchmark::State& state, int harmonics, bool series, double increment) {
    AffineBench bench(harmonics, series, increment);
    pr::PhaseMixtureWork work;
    for (auto _ : state) {
        pr::ChannelValueCells cells{};
        work = {};
        const pr::AffineContext context{&*bench.plan, &*bench.controls, &cells, &bench.settings};
        auto out = pr::integrate_affine_interval(context, bench.trajectory, 0, 32, work);
        benchmark::DoNotOptimize(out);
        if (!out.is_done()) {
            state.SkipWithError("the affine pass did not complete the interval");
            break;
        }
    }
    state.counters["cell_pieces"] = work.reader_cell_pieces;
    state.counters["moment_blocks"] = work.reader_moment_blocks;
    state.counters["moment_cells"] = work.reader_moment_cells;
    state.counters["harmonics"] = work.affine_harmonics;
    state.counters["series_terms"] = work.affine_series_terms;
    state.counters["panels"] = work.candidate_panels;
}

// 0.15 turns per sample: 1.2 cells of 256 per slot.
void BM_AffineReaderHeldNote(benchmark::State& state) { affine_interval(state, 16, false, 0.15); }
// 2.5 turns per sample: 20 cells per slot, mostly by tree blocks.
void BM_AffineReaderFastSweep(benchmark::State& state) { affine_interval(state, 16, false, 2.5); }
void BM_AffineSeries1(benchmark::State& state) { affine_interval(state, 1, true, 0.15); }
void BM_AffineSeries16(benchmark::State& state) { affine_interval(state, 16, true, 0.15); }

}  // namespace

BENCHMARK(BM_AffineReaderHeldNote)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AffineReaderFastSweep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AffineSeries1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AffineSeries16)->Unit(benchmark::kMicrosecond);
