// One Moment20 wavetable source against the LegacyPoint read of the same
// bank, per voice-second: a held 110 Hz note and a glide up to 10800 Hz on
// a bank of three levels of four frames of 2048 samples holding harmonics
// 1 to 32, 16 and 8 at amplitude 1 / h. The Moment20 runs report their work
// totals per sample. Beside them, per sample: the moment prefilter, the
// bounds target and the state copy a checkpoint makes. Goals (an offline
// law): the held note within 10,000 times LegacyPoint, the glide within
// 200,000; the three parts under 20 us a sample.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "support/wavetable_bank_builder.hpp"
#include "synth/modular/nodes/sources/source_nodes.hpp"
#include "synth/phase_reconstruction/source_moments/source_moments.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
namespace wt = synth_core::wavetable;
namespace sm = synth_core::modular;

constexpr float moment_bench_rate = 48000.0f;

struct MomentSourceBench {
    std::shared_ptr<const wt::WavetableBank> bank;
    dsp_core::SharedBacking phase_plan = pr::make_reconstructed_phase_plan();
    dsp_core::SharedBacking prefilter{std::make_shared<const pr::PrefilterKernels>(pr::PrefilterKernels::build())};
    pr::MomentBank moment_bank{wt::PhasePreparationFailure::InvalidRate};

    MomentSourceBench() {
        wt::testing::BankRecipe recipe;
        for (int f = 0; f < 4; ++f) {
            wt::testing::HarmonicList list;
            for (int h = 1; h <= 32; ++h) {
                // Each frame a little rotated, so that the morph moves something.
                list.push_back({f % 2 == 0 ? 0.5 / h : 0.0, f % 2 == 0 ? 0.0 : -0.5 / h});
            }
            recipe.frames.push_back(list);
        }
        recipe.harmonics = {32, 16, 8};
        recipe.lengths = {2048, 2048, 2048};
        bank = wt::testing::build_test_bank(recipe);
        auto plan = wt::WavetableMixturePlan::prepare(
            {bank, static_cast<double>(moment_bench_rate) * 32.0, recipe.harmonics.size(), 0}, std::nullopt);
        if (plan) {
            moment_bank = pr::MomentBank(
                dsp_core::SharedBacking(std::make_shared<const wt::WavetableMixturePlan>(std::move(*plan))));
        }
    }

    sm::WavetableSourceRuntime moment_source() const {
        return sm::bind_moment_law(bank, 2, sm::MomentSourceResources{&phase_plan, &prefilter, &moment_bank}, 0.0f,
                                   moment_bench_rate);
    }
    sm::WavetableSourceRuntime legacy_source() const {
        return sm::bind_moment_law(bank, 0, 0.0f, moment_bench_rate);
    }
};

const MomentSourceBench& moment_bench() {
    static const MomentSourceBench bench;
    return bench;
}

// Inputs: base frequency, pitch, offset, phase modulation, morph. The
// glide climbs from 110 Hz to 10800 Hz over each 256 samples.
std::array<float, 5> moment_bench_inputs(bool glide, std::size_t i) {
    const float f = glide ? 110.0f * std::pow(2.0f, static_cast<float>(i % 256) / 256.0f * 6.63f) : 110.0f;
    return {f, 0.0f, 0.0f, 0.0f, 0.0f};
}

constexpr std::array<float, 8> moment_bench_parameters = {1.0f, 0.0f, 0.0f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f};

void report_voice_seconds(benchmark::State& state, std::size_t samples) {
    // Voice-seconds rendered per second of wall time.
    state.counters["voice_seconds"] = benchmark::Counter(static_cast<double>(samples) / moment_bench_rate,
                                                         benchmark::Counter::kIsRate);
}

void BM_MomentSourceVoice(benchmark::State& state) {
    const bool glide = state.range(0) != 0;
    auto source = moment_bench().moment_source();
    sm::RenderWorkTotals totals;
    std::size_t i = 0;
    std::size_t failures = 0;
    for (auto _ : state) {
        const auto inputs = moment_bench_inputs(glide, i++);
        const auto y = sm::render_checked_wavetable_source(source, inputs, moment_bench_parameters,
                                                           moment_bench_rate, totals);
        failures += y.has_value() ? 0 : 1;
        benchmark::DoNotOptimize(y);
    }
    report_voice_seconds(state, i);
    state.counters["failures"] = static_cast<double>(failures);
    const double frames = static_cast<double>(totals.counters[0] == 0 ? 1 : totals.counters[0]);
    state.counters["candidate_panels_per_sample"] = static_cast<double>(totals.counters[1]) / frames;
    state.counters["affine_attempts_per_sample"] = static_cast<double>(totals.counters[12]) / frames;
    state.SetLabel(glide ? "glide to 10800 Hz" : "held 110 Hz");
}
BENCHMARK(BM_MomentSourceVoice)->Arg(0)->Arg(1);

void BM_LegacyPointVoice(benchmark::State& state) {
    const bool glide = state.range(0) != 0;
    auto source = moment_bench().legacy_source();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto inputs = moment_bench_inputs(glide, i++);
        benchmark::DoNotOptimize(
            sm::render_wavetable_source(source, inputs, moment_bench_parameters, moment_bench_rate));
    }
    report_voice_seconds(state, i);
    state.SetLabel(glide ? "glide to 10800 Hz" : "held 110 Hz");
}
BENCHMARK(BM_LegacyPointVoice)->Arg(0)->Arg(1);

// The three per-sample parts outside the integrator.
void BM_MomentSourceParts(benchmark::State& state) {
    const MomentSourceBench& bench = moment_bench();
    auto live = bench.moment_source();
    auto twin = bench.moment_source();
    const auto& kernels = *static_cast<const pr::PrefilterKernels*>(bench.prefilter.data());
    const auto& decimator = static_cast<const pr::ReconstructedPhasePlan*>(bench.phase_plan.data())->decimator;
    pr::IntervalMoments block{};
    for (std::size_t n = 0; n < block.slots.size(); ++n) {
        for (std::size_t j = 0; j < 8; ++j) {
            const double v = 0.01 * static_cast<double>((n * 8 + j) % 17);
            block.slots[n].midpoints[j] = v;
            block.slots[n].moments[j] = dsp_core::Enclosure{v - 1e-9, v + 1e-9};
        }
    }
    std::array<dsp_core::Enclosure, 32> enclosures{};
    for (std::size_t k = 0; k < enclosures.size(); ++k) {
        enclosures[k] = dsp_core::Enclosure{0.001 * static_cast<double>(k), 0.001 * static_cast<double>(k) + 1e-9};
    }
    const int part = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (part == 0) {
            auto out = pr::MomentPrefilter::filter_block(kernels, live.moment->prefilter, block,
                                                         live.moment->enclosure_history);
            benchmark::DoNotOptimize(out);
        } else if (part == 1) {
            pr::DecimatorBoundsState copy = *live.moment->bounds;
            auto out = pr::DecimatorBounds::target(copy, decimator, enclosures);
            benchmark::DoNotOptimize(out);
        } else {
            pr::MomentSourceNode::checkpoint_copy(*twin.moment, *live.moment);
            benchmark::ClobberMemory();
        }
    }
    constexpr const char* names[] = {"prefilter", "bounds target", "state copy"};
    state.SetLabel(names[part]);
}
BENCHMARK(BM_MomentSourceParts)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
