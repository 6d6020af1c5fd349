// The validated interval numerics: the packed enclosure kernels in their
// scalar and AVX2 forms on lists of 8 and 1024 enclosures, Enclosure::add and
// Enclosure::mul beside boost::numeric::interval<double> (which switches the
// processor's rounding mode around each operation) on the same data, the turn
// sine and cosine, and a moment tree node mapped onto a span. Figures are
// elements (or operations) per second.
#include <benchmark/benchmark.h>

#include <boost/numeric/interval.hpp>

#include <random>
#include <vector>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/enclosure.hpp"
#include "dsp_core/enclosure/packed.hpp"
#include "dsp_core/periodic/moment_tree.hpp"
#include "dsp_core/turn_proof/trig.hpp"

namespace {

using dsp_core::Enclosure;

// Finite ordered enclosures of moderate magnitude and small width.
std::vector<Enclosure> enclosure_bench_list(std::size_t n, std::uint32_t seed) {
    // A fixed seed makes the list a pure function of n and seed, so two benchmarks that pass the
    // same pair time the same data.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::uniform_real_distribution<double> width(0.0, 1e-6);
    std::vector<Enclosure> list(n);
    for (Enclosure& x : list) {
        const double a = value(rng);
        // The width is drawn from zero upwards, so lower never exceeds upper. A draw of 1.5 with
        // width 4e-7 gives {1.5, 1.5000004}. The value must be drawn before the width, since both
        // come from one generator and swapping them would change the whole list.
        x = {a, a + width(rng)};
    }
    return list;
}

enum class PackedKernel { horner, scale, symmetric, lanes };

// Times one kernel in one form. Three kernels take the form through the wide argument;
// packed_horner_step_lanes has no such argument, so its two registrations differ only in the
// process-wide force_scalar_simd setting.
void BM_PackedKernel(benchmark::State& state, PackedKernel kernel, bool wide) {
    // SkipWithError only marks the run, so the return is needed to keep the wide kernels from
    // executing on a processor without AVX2. It also comes before force_scalar_simd, so a skipped
    // run leaves that setting untouched.
    if (wide && !dsp_core::simd_has_avx2()) {
        state.SkipWithError("the wide form needs a processor with AVX2");
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<Enclosure> a = enclosure_bench_list(n, 1), b = enclosure_bench_list(n, 2);
    std::vector<Enclosure> s_list = enclosure_bench_list(n, 3);
    for (Enclosure& s : s_list) {
        // Maps the multipliers from about -2 to 2 into about 0.05 to 0.45: a lower bound of -2
        // becomes 0.25 - 0.2 = 0.05. The positive factor 0.1 keeps the bounds in order, and a
        // Horner recurrence whose multiplier stays below one does not grow from step to step.
        s = {0.25 + 0.1 * s.lower, 0.25 + 0.1 * s.upper};
    }
    // The accumulator is filled once and passed to the kernel again in every iteration, so what a
    // kernel leaves in it is the next iteration's input. The multipliers of 0.5 and around 1e-9 in
    // the calls below are small for that reason: repeated millions of times, they keep the values
    // in a moderate range.
    std::vector<Enclosure> acc = enclosure_bench_list(n, 4);
    dsp_core::force_scalar_simd(!wide);
    for (auto _ : state) {
        // The kernel is the same throughout a run, so this branch is perfectly predictable and
        // adds little even to the lists of 8.
        switch (kernel) {
            case PackedKernel::horner: dsp_core::packed_horner_step(wide, a, acc, {0.5, 0.5000001}); break;
            case PackedKernel::scale: dsp_core::packed_scale_accumulate(wide, a, acc, {1e-9, 2e-9}); break;
            case PackedKernel::symmetric: dsp_core::packed_symmetric_accumulate(wide, a, b, acc, 1e-9); break;
            case PackedKernel::lanes: dsp_core::packed_horner_step_lanes(s_list, a, acc); break;
        }
        // Passing the pointer makes the buffer visible to the outside as far as the compiler
        // knows, and ClobberMemory then forces the pending writes to it. Without the pair the
        // compiler could drop the work.
        benchmark::DoNotOptimize(acc.data());
        benchmark::ClobberMemory();
    }
    // The setting outlives this function, so it is put back here; otherwise a scalar run would
    // leave the later benchmarks in scalar form.
    dsp_core::force_scalar_simd(false);
    // Each iteration handles n elements, so the rate is comparable between the lists of 8 and
    // 1024.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Registers four runs per use, two forms by two lengths: horner_step yields horner_step_scalar and
// horner_step_avx2, each at 8 and 1024. The second argument must be an enumerator of PackedKernel,
// and the last line has no semicolon because the use supplies it.
#define ENCLOSURE_PACKED_BENCH(name, kernel)                                                           \
    BENCHMARK_CAPTURE(BM_PackedKernel, name##_scalar, PackedKernel::kernel, false)->Arg(8)->Arg(1024); \
    BENCHMARK_CAPTURE(BM_PackedKernel, name##_avx2, PackedKernel::kernel, true)->Arg(8)->Arg(1024)
ENCLOSURE_PACKED_BENCH(horner_step, horner);
ENCLOSURE_PACKED_BENCH(scale_accumulate, scale);
ENCLOSURE_PACKED_BENCH(symmetric_accumulate, symmetric);
ENCLOSURE_PACKED_BENCH(horner_step_lanes, lanes);

using BoostInterval = boost::numeric::interval<double>;

constexpr std::size_t kEnclosurePairs = 1024;

// Seeds 5 and 6 recur in BM_EnclosureMul and in both Boost benchmarks, so the four work on
// identical operands. Changing a seed or the count in one of them would break the comparison.
void BM_EnclosureAdd(benchmark::State& state) {
    const std::vector<Enclosure> x = enclosure_bench_list(kEnclosurePairs, 5);
    const std::vector<Enclosure> y = enclosure_bench_list(kEnclosurePairs, 6);
    std::vector<Enclosure> out(kEnclosurePairs);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kEnclosurePairs; ++i) {
            out[i] = Enclosure::add(x[i], y[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEnclosurePairs));
}
BENCHMARK(BM_EnclosureAdd);

// The operands are drawn from both sides of zero, so the products run through the different sign
// combinations of interval multiplication rather than one favourable case.
void BM_EnclosureMul(benchmark::State& state) {
    const std::vector<Enclosure> x = enclosure_bench_list(kEnclosurePairs, 5);
    const std::vector<Enclosure> y = enclosure_bench_list(kEnclosurePairs, 6);
    std::vector<Enclosure> out(kEnclosurePairs);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kEnclosurePairs; ++i) {
            out[i] = Enclosure::mul(x[i], y[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEnclosurePairs));
}
BENCHMARK(BM_EnclosureMul);

// Copies the bounds of the Enclosure list unchanged, so both interval types start from the same
// doubles. The conversion happens before the timed loops of the callers.
std::vector<BoostInterval> boost_bench_list(std::uint32_t seed) {
    std::vector<BoostInterval> list;
    for (const Enclosure& e : enclosure_bench_list(kEnclosurePairs, seed)) {
        list.emplace_back(e.lower, e.upper);
    }
    return list;
}

void BM_BoostIntervalAdd(benchmark::State& state) {
    const std::vector<BoostInterval> x = boost_bench_list(5), y = boost_bench_list(6);
    std::vector<BoostInterval> out(kEnclosurePairs);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kEnclosurePairs; ++i) {
            out[i] = x[i] + y[i];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEnclosurePairs));
}
BENCHMARK(BM_BoostIntervalAdd);

void BM_BoostIntervalMul(benchmark::State& state) {
    const std::vector<BoostInterval> x = boost_bench_list(5), y = boost_bench_list(6);
    std::vector<BoostInterval> out(kEnclosurePairs);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kEnclosurePairs; ++i) {
            out[i] = x[i] * y[i];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEnclosurePairs));
}
BENCHMARK(BM_BoostIntervalMul);

void BM_SincosTurnsEnclosure(benchmark::State& state) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(-1000.0, 1000.0);
    std::vector<Enclosure> phases(1024);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const double a = phase(rng);
        // Even positions get a width of 1e-5 and odd ones a single point, so the two kinds
        // alternate within one pass. The phases reach 1000 on either side of zero, far outside one
        // turn.
        phases[i] = i % 2 ? Enclosure{a, a} : Enclosure{a, a + 1e-5};
    }
    for (auto _ : state) {
        for (const Enclosure& p : phases) {
            benchmark::DoNotOptimize(dsp_core::sincos_turns_enclosure(p));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * phases.size()));
}
BENCHMARK(BM_SincosTurnsEnclosure);

void BM_NodeMomentsOnSpan(benchmark::State& state) {
    dsp_core::BernsteinMoments node;
    for (std::size_t k = 0; k < 8; ++k) {
        const double v = 0.125 - 0.01 * static_cast<double>(k);
        node.entries[k] = {v, v + 1e-12};
    }
    // Path A and path B spans, forwards and backwards.
    const Enclosure spans[4][2] = {{{0.25, 0.25}, {0.75, 0.75}},
                                   {{0.5, 0.5000001}, {0.875, 0.875}},
                                   {{0.1, 0.1}, {0.3, 0.3}},
                                   {{0.6, 0.6}, {0.99, 0.99}}};
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& span = spans[i % 4];
        // The index picks both the span and the flag. As 4 is even, each span always meets the
        // same flag: spans 0 and 2 run with false, 1 and 3 with true. For i = 5 that is span 1
        // with true.
        benchmark::DoNotOptimize(dsp_core::node_moments_on_span(node, i % 2 == 1, span[0], span[1]));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_NodeMomentsOnSpan);

}  // namespace
