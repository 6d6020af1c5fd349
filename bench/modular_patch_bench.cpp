// The modular patch's planning and modulation: plan and build of a 128-node
// graph (goal: under 5 ms); the dense modulation kernels per parameter on
// runs of 8 and 32 at each level (goals on runs of 32: the 256-bit kernel
// twice the scalar one, the 512-bit kernel 1.3 times the 256-bit one); and
// the smoother advance with 1 and 64 of 64 smoothers active.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp_core/cpu_features.hpp"
#include "synth/modular/nodes/modulation/modulation.hpp"
#include "synth/modular/nodes/resources/node_resources.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"
#include "synth/modular/storage/voice_storage.hpp"

namespace {

namespace modular = synth_core::modular;

// 32 groups of oscillator, noise, sample-and-hold and unit delay; every
// oscillator's level and width follow the group's noise.
modular::SharedModularGraph patch_bench_graph() {
    modular::ModularGraphBuilder builder;
    const auto list = modular::node_parameter_names(modular::kind::Oscillator{});
    for (std::uint32_t group = 0; group < 32; ++group) {
        const std::uint32_t id = 4 * group + 1;
        builder.add_node(modular::NodeId{id}, modular::kind::Noise{});
        builder.add_node(modular::NodeId{id + 1}, modular::kind::Oscillator{modular::OscillatorShape::Pulse})
            .fallback(0, modular::InputFallback::Frequency)
            .connect(1, modular::NodeId{id + 3})
            .modulate(list[3].label, modular::NodeId{id}, 0, 0.25)
            .modulate(list[4].label, modular::NodeId{id}, 0, 0.125);
        builder.add_node(modular::NodeId{id + 2}, modular::kind::SampleHold{})
            .connect(0, modular::NodeId{id})
            .connect(1, modular::NodeId{id + 1});
        builder.add_node(modular::NodeId{id + 3}, modular::kind::UnitDelay{}).connect(0, modular::NodeId{id + 2});
    }
    builder.return_node(modular::NodeId{2});
    auto graph = builder.build();
    if (!graph) std::abort();
    return std::move(*graph);
}

void BM_ModularPlanAndBuild128Nodes(benchmark::State& state) {
    const modular::SharedModularGraph graph = patch_bench_graph();
    for (auto _ : state) {
        auto plan = modular::plan_modular_storage(*graph, 1, false, 48000.0f);
        const modular::NodeResources resources = modular::reserve_node_resources(*plan, plan->resources, std::nullopt);
        modular::ModularVoiceStorage voice = modular::build_voice_storage(
            graph, plan->voices, modular::prepare_node_resources(resources, plan->resources), 0);
        benchmark::DoNotOptimize(voice.nodes.data());
    }
}
BENCHMARK(BM_ModularPlanAndBuild128Nodes)->Unit(benchmark::kMicrosecond);

// Items are parameters.
void BM_ModularDenseKernel(benchmark::State& state) {
    const auto level = static_cast<synth_core::KernelSimdLevel>(state.range(0));
    const auto length = static_cast<std::size_t>(state.range(1));
    const auto& cpu = dsp_core::cpu_features();
    if ((level == synth_core::KernelSimdLevel::Wide256 && !cpu.avx2) ||
        (level == synth_core::KernelSimdLevel::Wide512 && !(cpu.avx2 && cpu.avx512f))) {
        state.SkipWithError("this processor lacks the level");
        return;
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> parameters(length);
    std::vector<modular::ParameterDomain> domains(length, {-2.0f, 2.0f});
    std::vector<double> values(length);
    std::vector<std::uint64_t> indices(length);
    for (std::size_t k = 0; k < length; ++k) {
        parameters[k] = uniform(random);
        values[k] = uniform(random) * 1e-9;  // small, so the parameters stay in range
        indices[k] = length - 1 - k;
    }
    const modular::DenseRunView run{parameters.data(), domains.data(), values.data(), indices.data(), length};
    for (auto _ : state) {
        switch (level) {
            case synth_core::KernelSimdLevel::Portable: modular::apply_dense_scalar(run); break;
            case synth_core::KernelSimdLevel::Wide256: modular::apply_dense_avx2(run); break;
            case synth_core::KernelSimdLevel::Wide512: modular::apply_dense_avx512(run); break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_ModularDenseKernel)->ArgsProduct({{0, 1, 2}, {8, 32}})->ArgNames({"level", "run"});

// 64 binary32 smoothers moving toward far targets; `active` of them marked.
void BM_ModularSmootherAdvance(benchmark::State& state) {
    const auto active = static_cast<std::size_t>(state.range(0));
    modular::NodeControlStorage controls;
    controls.rows32.assign(64, modular::Binary32SmootherRow{0.0f, 1e30f, 1e-6f});
    controls.values.assign(64, 0.0f);
    const std::uint64_t mask = active >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << active) - 1;
    for (auto _ : state) {
        controls.active_low = mask;
        modular::advance_smoothers(controls);
        benchmark::DoNotOptimize(controls.values.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ModularSmootherAdvance)->Arg(1)->Arg(64)->ArgName("active");

}  // namespace
