// The source laws in a voice: 16 voices of the FM pair (a sine at ratio 2
// into the phase input of a sine at ratio 3) at 48 kHz, the carrier under
// LegacyPoint against Reconstructed20 (goal: the reconstructed voice within
// 5 times the plain one, each voice at least 30 times faster than real
// time: 16 voices x 256 frames in under 178 us); the wavetable bank's plain
// read; the graph return at codes 1 and 2.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/runtime/output/graph_return.hpp"
#include "synth/wavetable/bank.hpp"
#include "modular_bench_support.hpp"

namespace {

namespace modular = synth_core::modular;
namespace wavetable = synth_core::wavetable;

std::unique_ptr<modular::ModularInstrument> fm_pair_instrument(modular::SourceLaw carrier) {
    modular::ModularGraphBuilder builder;
    builder.add_node(modular::NodeId{1}, modular::kind::FmOperator{})
        .value("Frequency ratio", 2.0)
        .fallback(0, modular::InputFallback::Frequency);
    builder.add_node(modular::NodeId{2}, modular::kind::FmOperator{})
        .laws({.source = carrier})
        .value("Frequency ratio", 3.0)
        .value("Phase modulation index", 4.0)
        .value("Level", 0.25)
        .fallback(0, modular::InputFallback::Frequency)
        .connect(3, modular::NodeId{1});
    builder.add_node(modular::NodeId{3}, modular::kind::Output{})
        .connect(0, modular::NodeId{2})
        .connect(1, modular::NodeId{2});
    builder.return_node(modular::NodeId{3});
    auto graph = builder.build();
    return std::move(*modular::ModularInstrument::build(*graph, 16, 48000.0f, nullptr));
}

void BM_FmPairSixteenVoices(benchmark::State& state) {
    auto instrument = fm_pair_instrument(static_cast<modular::SourceLaw>(state.range(0)));
    lorvane_bench::render_sixteen_held_voices(state, *instrument, 60);
    state.counters["voice_seconds"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 256.0 * 16.0 / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FmPairSixteenVoices)->Arg(0)->Arg(1);

// A bank of four levels of 2048-sample saw frames (8 frames each); its
// reconstruction data only has the shape create checks.
std::shared_ptr<const wavetable::WavetableBank> saw_bank() {
    std::vector<wavetable::WavetableLevel> levels;
    wavetable::WavetableReconstruction data;
    for (std::uint64_t harmonics : {512u, 128u, 32u, 8u}) {
        wavetable::WavetableLevel level;
        level.harmonics = harmonics;
        wavetable::LevelReconstruction rows;
        rows.grid_harmonics = harmonics;
        for (int f = 0; f < 8; ++f) {
            std::vector<float> frame(2048);
            for (std::size_t i = 0; i < frame.size(); ++i) {
                double y = 0.0;
                for (std::uint64_t h = 1; h <= harmonics; h += (f + 1)) {
                    y += std::sin(2.0 * std::numbers::pi * static_cast<double>(h * i) / 2048.0) / static_cast<double>(h);
                }
                frame[i] = static_cast<float>(0.5 * y);
            }
            level.frames.push_back(std::move(frame));
            rows.series.emplace_back();
            rows.cells.emplace_back(2048);
            rows.grid.frames.emplace_back(2048);
            rows.fallbacks.push_back({-2.0, 2.0});
        }
        levels.push_back(std::move(level));
        data.levels.push_back(std::move(rows));
    }
    data.factors.resize(512);
    return *wavetable::WavetableBank::create(std::move(levels), std::vector<double>(4, 1.0), std::move(data));
}

void BM_WavetableBankRead(benchmark::State& state) {
    const auto bank = saw_bank();
    double phase = 0.0;
    float morph = 0.0f;
    float sum = 0.0f;
    for (auto _ : state) {
        // Crossfading between levels 1 and 2.
        sum += bank->render_sample(300.0f, 48000.0f, phase, morph);
        phase += 0.00625;
        morph = morph > 1.0f ? 0.0f : morph + 0.0001f;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WavetableBankRead);

void BM_GraphReturn(benchmark::State& state) {
    const auto mode = static_cast<std::uint8_t>(state.range(0));
    dsp_core::SharedBacking kernels(std::make_shared<const synth_core::GeneratorReturnPlan>(
        synth_core::GeneratorReturnPlan::create()));
    modular::GraphReturn graph_return = modular::GraphReturn::prepare_law(mode, kernels, 0);
    std::array<float, 4> left{0.1f, 0.2f, 0.3f, 0.4f};
    std::array<float, 4> right{0.1f, 0.2f, 0.3f, -0.4f};
    float sum = 0.0f;
    for (auto _ : state) {
        const auto out = graph_return.render_frame(left, right, 0.8f, 1.0f);
        sum += out.first + out.second;
        left[0] = -left[0];
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphReturn)->Arg(1)->Arg(2);

}  // namespace
