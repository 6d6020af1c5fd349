// One mapping install into a playing modular instrument of 64 sounding
// voices: the overlays of two nodes swapped in every voice, the macro
// routing and every effective value evaluated again. Programs are prepared
// outside the timed part; the two graphs take turns. Goal: under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/mapping/mapping_install.hpp"

namespace {

namespace modular = synth_core::modular;

// A saw through a filter with an Lfo; the second graph modulates the
// filter's cutoff and the saw's pulse width too.
modular::SharedModularGraph mapping_bench_graph(bool next) {
    modular::ModularGraphBuilder builder;
    auto& saw = builder.add_node(modular::NodeId{1}, modular::kind::Oscillator{modular::OscillatorShape::Saw})
                    .value("Level", 0.3)
                    .fallback(0, modular::InputFallback::Frequency)
                    .modulate("Level", modular::NodeId{3}, 0, 0.2);
    auto& filter = builder.add_node(modular::NodeId{2}, modular::kind::Filter{}).connect(0, modular::NodeId{1});
    if (next) {
        saw.modulate("Pulse width", modular::NodeId{3}, 0, 0.2);
        filter.modulate("Cutoff", modular::NodeId{3}, 0, 300.0);
    }
    builder.add_node(modular::NodeId{3}, modular::kind::Lfo{}).value("Rate", 3.0);
    builder.add_node(modular::NodeId{4}, modular::kind::Output{})
        .connect(0, modular::NodeId{2})
        .connect(1, modular::NodeId{2});
    builder.return_node(modular::NodeId{4});
    return std::move(*builder.build());
}

void BM_ModularMappingInstall64Voices(benchmark::State& state) {
    const modular::SharedModularGraph graphs[] = {mapping_bench_graph(false), mapping_bench_graph(true)};
    auto instrument = std::move(*modular::ModularInstrument::build(graphs[0], 64, 48000.0f, nullptr));
    for (std::uint8_t key = 30; key < 94; ++key) {
        instrument->note_on(key, 0.0f, 0.8f);
    }
    std::vector<float> left(64), right(64);
    instrument->render(left, right);
    std::size_t next = 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto program = std::move(*modular::prepare_mapping_program(*instrument, graphs[next], {}));
        state.ResumeTiming();
        const bool installed = instrument->install_mapping(program).has_value();
        benchmark::DoNotOptimize(installed);
        state.PauseTiming();
        next = 1 - next;
        // The consumed program, and what it retired, drop here, untimed.
        {
            auto retired = std::move(program);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ModularMappingInstall64Voices)->Unit(benchmark::kMicrosecond);

}  // namespace
