// The phase reconstruction's per-slot proofs: the cell remainder plain and
// with a warm ratio-power cache, the Cauchy bound with a cold and a warm
// phase plan cache, a four-lane periodic Taylor batch beside four single
// ones, and the affine moment cell by its scalar, packed and fast routes.
// Figures are calls per second.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "dsp_core/cauchy/bounds.hpp"
#include "dsp_core/cpu_features.hpp"
#include "dsp_core/periodic/affine_moments.hpp"
#include "dsp_core/periodic/cell_taylor.hpp"
#include "dsp_core/periodic/taylor.hpp"

namespace {

using dsp_core::Enclosure;

// Both factor series lie in one flat array, 20 slots apart: coefficient k of series i sits at 20 *
// i + k, so a series can have degree 19 at most.
struct CellBenchInput {
    std::array<Enclosure, 8> t{};
    std::array<Enclosure, 20> o{};
    std::array<Enclosure, 40> factors{};
};

// A cell of degree 7 under an offset of degree 3 and two factor series of
// the given degree.
CellBenchInput cell_bench_input(std::size_t factor_degree) {
    CellBenchInput in;
    const std::array<double, 8> c{0.5, -1.25, 2.0, 0.75, -3.5, 1.0, 0.125, -0.625};
    in.t = dsp_core::cell_taylor_bounds(c, 0.3, 0.30001).value();
    // The loop starts at 1, so o[0] keeps its value-initialised state; the next three entries get
    // the lower ends 0.1, 0.05 and 0.0333 and a width of 1e-9.
    for (std::size_t k = 1; k <= 3; ++k) {
        in.o[k] = {0.1 / static_cast<double>(k), 0.1 / static_cast<double>(k) + 1e-9};
    }
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t k = 0; k <= factor_degree; ++k) {
            const double v = 1.0 / static_cast<double>(k + 1 + i);
            // For i = 1 and k = 2 the value is 1 / 4 and lands in slot 22. Above degree 19 the
            // first series would run into the second, and the second past the end of the array;
            // the registered degrees 2 and 12 stay below that.
            in.factors[20 * i + k] = {v, v + 1e-12};
        }
    }
    return in;
}

void BM_CellRemainderPlain(benchmark::State& state) {
    const CellBenchInput in = cell_bench_input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping a call whose result nobody reads. The 2
        // matches the two factor series filled in above.
        benchmark::DoNotOptimize(dsp_core::periodic_cell_remainder(in.t, in.o, in.factors, 2, 0.3));
    }
}
BENCHMARK(BM_CellRemainderPlain)->Arg(2)->Arg(12);

void BM_CellRemainderAnchoredWarm(benchmark::State& state) {
    const CellBenchInput in = cell_bench_input(static_cast<std::size_t>(state.range(0)));
    // The cache outlives the loop and first gets one untimed call with the very arguments the loop
    // repeats, so the cost of the first fill stays out of the figure.
    dsp_core::RatioPowerCache cache;
    (void)dsp_core::periodic_cell_remainder_anchored(in.t, in.o, in.factors, 2, 0.3, cache);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dsp_core::periodic_cell_remainder_anchored(in.t, in.o, in.factors, 2, 0.3, cache));
    }
}
BENCHMARK(BM_CellRemainderAnchoredWarm)->Arg(2)->Arg(12);

struct CauchyBenchInput {
    std::array<Enclosure, 20> phase{};
    std::array<std::array<Enclosure, 20>, 2> channels{};
    std::array<std::span<const Enclosure>, 2> views{};
};

CauchyBenchInput cauchy_bench_input() {
    CauchyBenchInput in;
    for (std::size_t k = 0; k < 20; ++k) {
        // v is 2^-k, exact in binary. For k = 3 it is 0.125: the phase entry starts there with a
        // relative width of 1e-12, channel 0 holds the single point 0.0625, and channel 1 holds
        // [-0.125, 0.03125], which straddles zero.
        const double v = std::ldexp(1.0, -static_cast<int>(k));
        in.phase[k] = {v, v * (1 + 1e-12)};
        in.channels[0][k] = {0.5 * v, 0.5 * v};
        in.channels[1][k] = {-v, 0.25 * v};
    }
    in.views = {std::span<const Enclosure>(in.channels[0]), std::span<const Enclosure>(in.channels[1])};
    return in;
}

// Both variants time the same call. The cold one replaces the cache and the anchor at the start of
// each pass, inside the timed region, so its figure includes building the plan cache; the warm one
// goes on with the state left by the untimed call before the loop.
void BM_CauchyBoundsWithState(benchmark::State& state, bool warm) {
    const CauchyBenchInput in = cauchy_bench_input();
    dsp_core::PhasePlanCache cache = dsp_core::PhasePlanCache::create(in.phase);
    dsp_core::CauchyAnchor anchor;
    (void)dsp_core::cauchy_bounds_with_state(cache, in.views, 2, 3, 24, &anchor, 1.0, 0.1);
    for (auto _ : state) {
        if (!warm) {
            cache = dsp_core::PhasePlanCache::create(in.phase);
            anchor = dsp_core::CauchyAnchor{};
        }
        benchmark::DoNotOptimize(dsp_core::cauchy_bounds_with_state(cache, in.views, 2, 3, 24, &anchor, 1.0, 0.1));
    }
}
BENCHMARK_CAPTURE(BM_CauchyBoundsWithState, cold, false);
BENCHMARK_CAPTURE(BM_CauchyBoundsWithState, warm, true);

struct TaylorBenchInput {
    std::vector<dsp_core::PeriodicFactorEntry> table;
    std::array<std::vector<dsp_core::HarmonicCoefficient>, 4> coefficients;
    std::array<dsp_core::PeriodicSeries, 4> series;
};

TaylorBenchInput taylor_bench_input(std::size_t harmonics) {
    TaylorBenchInput in;
    in.table.resize(harmonics);
    for (std::size_t k = 1; k <= harmonics; ++k) {
        // w is 2 pi k. e[0] encloses w itself, and e[n] encloses w^2 / (n (n + 1)), the factor
        // that leads from w^(n-1) / (n-1)! to w^(n+1) / (n+1)!, two orders up. For k = 1, w is
        // about 6.283, e[1] about 19.74 and e[2] about 6.58. Each enclosure reaches one double to
        // either side of the computed value.
        const double w = 2 * 3.141592653589793 * static_cast<double>(k);
        in.table[k - 1].e[0] = {std::nextafter(w, 0.0), std::nextafter(w, 1e9)};
        for (std::size_t n = 1; n < 24; ++n) {
            const double e = w * w / static_cast<double>(n * (n + 1));
            in.table[k - 1].e[n] = {std::nextafter(e, 0.0), std::nextafter(e, 1e300)};
        }
    }
    // The fixed seed gives each call the same coefficients, so the batch, the four singles and the
    // lone single work on equal data.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (std::size_t j = 0; j < 4; ++j) {
        for (std::size_t k = 0; k < harmonics; ++k) {
            // Braces fix the order of the two draws, left to right. Dividing by k + 1 makes the
            // amplitudes fall with the harmonic: at k = 3 both values lie within 0.25 of zero.
            in.coefficients[j].push_back({value(rng) / static_cast<double>(k + 1), value(rng) / static_cast<double>(k + 1)});
        }
        in.series[j].coefficients = in.coefficients[j];
        in.series[j].factors = in.table;
        in.series[j].coefficient_bounds.fill(1e300);
        // The two literals are neighbouring doubles with 2 pi between them.
        in.series[j].rotor_rate = {6.283185307179586, 6.283185307179587};
    }
    return in;
}

// One pass handles four series, as one pass of BM_TaylorBatchFourSingles does, so these two
// figures compare directly; BM_TaylorBatchX1 handles one series per pass.
void BM_TaylorBatchX4(benchmark::State& state) {
    const TaylorBenchInput in = taylor_bench_input(16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dsp_core::prepare_taylor_batch_x4(in.series, 0.3, 0.30001));
    }
}
BENCHMARK(BM_TaylorBatchX4);

void BM_TaylorBatchFourSingles(benchmark::State& state) {
    const TaylorBenchInput in = taylor_bench_input(16);
    for (auto _ : state) {
        for (std::size_t j = 0; j < 4; ++j) {
            // The span has a fixed extent of 1, so the count passed with the pointer must be 1 as
            // well; the pointer moves on to series j.
            benchmark::DoNotOptimize(dsp_core::prepare_taylor_batch_x1(
                std::span<const dsp_core::PeriodicSeries, 1>(in.series.data() + j, 1), 0.3, 0.30001));
        }
    }
}
BENCHMARK(BM_TaylorBatchFourSingles);

void BM_TaylorBatchX1(benchmark::State& state) {
    const TaylorBenchInput in = taylor_bench_input(16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dsp_core::prepare_taylor_batch_x1(
            std::span<const dsp_core::PeriodicSeries, 1>(in.series.data(), 1), 0.3, 0.30001));
    }
}
BENCHMARK(BM_TaylorBatchX1);

enum class AffineRoute { scalar, packed, fast };

void BM_AffineMomentCell(benchmark::State& state, AffineRoute route) {
    // The check comes before the timed loop, since a run marked by SkipWithError must not go on to
    // measure. Only the packed route is guarded here.
    if (route == AffineRoute::packed && !dsp_core::simd_has_avx2()) {
        state.SkipWithError("the packed route needs a processor with AVX2");
        return;
    }
    const dsp_core::AffineMomentTables& tables = dsp_core::AffineMomentTables::shared();
    const std::array<double, 8> c{0.5, -1.25, 2.0, 0.75, -3.5, 1.0, 0.125, -0.625};
    const dsp_core::AffineSpan span{{0.2, 0.2000001}, {0.7, 0.7000001}, {0.125, 0.125}, {0.625, 0.6250001}};
    for (auto _ : state) {
        // The route is chosen inside the loop, so each variant pays for the same switch. Scalar
        // and packed differ only in the flag passed to evaluate, while evaluate_fast takes no
        // tables.
        switch (route) {
            case AffineRoute::scalar:
                benchmark::DoNotOptimize(dsp_core::AffineMomentCell::evaluate(tables, c, false, span));
                break;
            case AffineRoute::packed:
                benchmark::DoNotOptimize(dsp_core::AffineMomentCell::evaluate(tables, c, true, span));
                break;
            case AffineRoute::fast:
                benchmark::DoNotOptimize(dsp_core::AffineMomentCell::evaluate_fast(c, 10.0, 40.0, span));
                break;
        }
    }
}
BENCHMARK_CAPTURE(BM_AffineMomentCell, scalar, AffineRoute::scalar);
BENCHMARK_CAPTURE(BM_AffineMomentCell, packed, AffineRoute::packed);
BENCHMARK_CAPTURE(BM_AffineMomentCell, fast, AffineRoute::fast);

}  // namespace
