// One panel of a four-component wavetable mixture: the panel expansion, four
// amplitude solves and the Taylor accumulation with freshly prepared
// waveform lanes, the same with lanes shifted from derivative anchors, and
// the reader-polynomial route; each packed (argument 1) and scalar (0).
// Goals: anchors at least 2 times as fast as fresh preparations, the reader
// route at least 3 times as fast as the anchor route, packed at least 1.5
// times as fast as scalar. The frames hold 64 harmonics each.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>

#include "support/wavetable_bank_builder.hpp"
#include "synth/phase_reconstruction/integration/mixture/anchors/derivatives.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel/expansion.hpp"
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial/completion.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"
#include "synth/phase_reconstruction/integration/taylor/accumulation/convolution.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
using dsp_core::Enclosure;

// Holds everything the panel calls read, built once outside the timed loops. The record points at
// the shared cell and the classification at the plan inside this same object, so a copied or moved
// bench would still refer to the old one; it has to stay where it was constructed.
struct MixturePanelBench {
    pr::MixtureControls controls{};
    pr::IntervalControlCaches caches{};
    pr::IntervalMomentCell shared{};
    pr::MixtureControlRecord record{};
    std::shared_ptr<const wt::WavetableBank> bank;
    std::optional<wt::WavetableMixturePlan> plan;
    std::array<dsp_core::PeriodicSeries, 4> series{};
    wt::MixtureClassification classification{};
    std::array<pr::AmplitudeFactor, 2> factors = {pr::AmplitudeFactor{{0.5, 0.5}, {0.25, 0.25}, 1},
                                                  pr::AmplitudeFactor{{0.0, 0.0}, {1.0, 1.0}, 2}};
    std::array<Enclosure, 8> weights{};

    explicit MixturePanelBench(bool packed) {
        // One row for each control channel, holding the constant, linear and quadratic
        // coefficients of its polynomial.
        const std::array<std::array<double, 3>, 4> c = {{{0.3, 0.01, 0.001}, {0.5, 0.25, 0.0}, {0.125, 0.0, 0.0},
                                                          {0.375, 0.125, 0.0}}};
        for (std::size_t k = 0; k < 4; ++k) {
            for (std::size_t n = 0; n < 3; ++n) {
                controls.channels[k].coefficients[n] = Enclosure::point(c[k][n]);
                if (n > 0) {
                    // The slopes are the derivative's coefficients, n * c[n] stored one place
                    // lower. The first row, 0.3 + 0.01x + 0.001x^2, gives 0.01 and 0.002. They
                    // must be kept in step with the coefficients by hand.
                    controls.channels[k].slopes[n - 1] = Enclosure::point(static_cast<double>(n) * c[k][n]);
                }
            }
            controls.channels[k].degree = pr::polynomial_degree(controls.channels[k].coefficients);
        }
        // Bound only once every coefficient, slope and degree is in place, because the record
        // works from what is bound here.
        record.controls = caches.bind(controls);
        record.shared_cell = &shared;
        // The only setting that differs between the packed and scalar runs; the controls, bank and
        // weights are the same.
        record.packed_kernels = packed;
        wt::testing::BankRecipe recipe;
        for (int f = 0; f < 4; ++f) {
            wt::testing::HarmonicList list;
            for (int h = 0; h < 64; ++h) {
                // The frame number enters only the first value, so the frames differ there and
                // share the second. At h = 0 the first value runs 0.125, 0.0625, 0.0417, 0.03125
                // over the four frames.
                list.push_back({0.125 / (1.0 + h + f), 0.0625 / (2.0 + h)});
            }
            recipe.frames.push_back(list);
        }
        recipe.harmonics = {64};
        recipe.lengths = {256};
        bank = wt::testing::build_test_bank(recipe);
        plan = *wt::WavetableMixturePlan::prepare({bank, 1536000.0, 1, 0}, std::nullopt);
        // Points into the optional, so the plan must not be reset or replaced after this.
        classification.plan = &*plan;
        classification.count = 4;
        // The four components are the four frames of the bank's single level, with equal weights.
        // Entry j of the series and of the components must name the same frame.
        for (std::size_t j = 0; j < 4; ++j) {
            series[j] = bank->periodic_series(0, j);
            classification.components[j].frame = j;
            classification.components[j].frame_weight = {{0.0, 0.0}, {0.25, 0.25}, 0};
            classification.components[j].level_weight = {{0.0, 0.0}, {1.0, 1.0}, 1};
        }
        weights.fill({0.0625, 0.0625});
    }
};

// All three benchmarks expand the panel at this same slot and these same two values, so their
// times can be compared with each other.
constexpr std::uint64_t mixture_bench_slot = 20;
constexpr double mixture_bench_b = 0.25;
constexpr double mixture_bench_c = 0.5;

// The expansion, the reader context and four solves; then the lanes.
template <bool Anchored>
void mixture_panel_taylor(benchmark::State& state) {
    MixturePanelBench bench(state.range(0) == 1);
    pr::DerivativeAnchors anchors;
    {
        // Fills the anchors once, before timing starts: the four lanes are prepared at the panel's
        // phase enclosure and stored under their series. The anchored run therefore pays only for
        // the shifts and not for this preparation.
        pr::PanelCell cell;
        const auto* panel = pr::panel_expansion(cell, bench.record, mixture_bench_slot, mixture_bench_b,
                                                mixture_bench_c, bench.weights);
        const auto lanes = pr::prepare_taylor_batch_x4(bench.series, panel->channels[0][0]);
        for (std::size_t j = 0; j < 4; ++j) {
            anchors.store(bench.series[j], lanes[j].coefficients, panel->channels[0][0]);
        }
    }
    for (auto _ : state) {
        // A new cell on each pass, so the expansion cannot be reused from the pass before. The
        // control caches and the shared cell belong to the bench, so whatever they retain does
        // carry over.
        pr::PanelCell cell;
        const auto* panel = pr::panel_expansion(cell, bench.record, mixture_bench_slot, mixture_bench_b,
                                                mixture_bench_c, bench.weights);
        auto reader = pr::AffineReaderContext::create(panel->channels[0]);
        pr::TaylorScratch scratch;
        const auto accumulation = pr::TaylorAccumulation::prepare(*panel, scratch);
        std::array<dsp_core::TaylorLane, 4> lanes{};
        // The two variants differ only in how they obtain the lanes. The expansion, solves and
        // accumulation are timed in both, so the ratio between them is for whole panels and is
        // smaller than the gain on the lanes alone.
        if constexpr (Anchored) {
            for (std::size_t j = 0; j < 4; ++j) {
                // Each shift goes from the stored phase enclosure to the point at its upper end,
                // so it covers a very short distance.
                const auto shifted = anchors.shifted(bench.series[j], Enclosure::point(panel->channels[0][0].upper));
                // A shift can fail. The lane is then marked as not available and given default
                // coefficients, so its first field must be heeded before the coefficients are
                // used.
                lanes[j] = {shifted.has_value(), shifted.value_or(pr::AnchorCoefficients{})};
            }
        } else {
            lanes = pr::prepare_taylor_batch_x4(bench.series, panel->channels[0][0]);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            // The reader context is made once for the panel and handed to all four solves; the 2
            // is the number of entries in factors.
            const auto solution =
                pr::solve_amplitude(bench.record, *panel, bench.series[j], bench.factors, 2, nullptr, reader);
            auto moments = pr::TaylorAccumulation::component_moments(bench.record, *solution, bench.series[j],
                                                                    *accumulation, &lanes[j]);
            benchmark::DoNotOptimize(moments);
        }
    }
}

void BM_MixturePanelFresh(benchmark::State& state) { mixture_panel_taylor<false>(state); }
void BM_MixturePanelAnchors(benchmark::State& state) { mixture_panel_taylor<true>(state); }

// Times the route that completes all four components in a single call, with no separate amplitude
// solves or waveform lanes. Only the panel expansion is shared with the Taylor runs.
void BM_MixturePanelReader(benchmark::State& state) {
    MixturePanelBench bench(state.range(0) == 1);
    for (auto _ : state) {
        pr::PanelCell cell;
        const auto* panel = pr::panel_expansion(cell, bench.record, mixture_bench_slot, mixture_bench_b,
                                                mixture_bench_c, bench.weights);
        pr::ReaderPolynomialRequest request;
        request.plan = &*bench.plan;
        // The weights are taken from the panel expanded in this pass, so the request can only be
        // filled in after the expansion.
        request.weights = panel->lane_weights;
        request.tolerances.fill(1e-3);
        pr::PhaseMixtureWork work;
        auto out = pr::complete_reader_polynomial_panel(request, *panel, bench.classification, work, nullptr);
        benchmark::DoNotOptimize(out);
        // A panel that stops early does different work, and its time would pass for a result of
        // this route. SkipWithError does not leave a range-based loop by itself, hence the break.
        if (out.status != pr::ReaderPolynomialStatus::Completed) {
            state.SkipWithError("the reader route did not complete");
            break;
        }
    }
}

}  // namespace

// Argument 0 is scalar and 1 is packed. Compare the two arguments of one benchmark for the gain
// from packing, and the same argument across benchmarks for the gain from the route.
BENCHMARK(BM_MixturePanelFresh)->Arg(0)->Arg(1);
BENCHMARK(BM_MixturePanelAnchors)->Arg(0)->Arg(1);
BENCHMARK(BM_MixturePanelReader)->Arg(0)->Arg(1);
