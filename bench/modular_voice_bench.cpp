// The modular instrument's render: 16 voices of a saw Oscillator into Output
// at 48 kHz at oversampling codes 0, 1 and 2 (goal: each voice at least 100
// times faster than real time at code 0, that is 16 voices x 256 frames in
// under 53 us), and note starts and performance updates per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "synth/modular/host/modular_instrument.hpp"
#include "modular_bench_support.hpp"

namespace {

namespace modular = synth_core::modular;

std::unique_ptr<modular::ModularInstrument> saw_instrument(std::uint8_t code) {
    modular::ModularGraphBuilder builder;
    builder.add_node(modular::NodeId{1}, modular::kind::Oscillator{modular::OscillatorShape::Saw})
        .value("Level", 0.25)
        .fallback(0, modular::InputFallback::Frequency);
    builder.add_node(modular::NodeId{2}, modular::kind::Output{}).connect(0, modular::NodeId{1}).connect(1, modular::NodeId{1});
    builder.return_node(modular::NodeId{2}).oversampling(code);
    auto graph = builder.build();
    return std::move(*modular::ModularInstrument::build(*graph, 16, 48000.0f, nullptr));
}

void BM_ModularSixteenVoices(benchmark::State& state) {
    auto instrument = saw_instrument(static_cast<std::uint8_t>(state.range(0)));
    lorvane_bench::render_sixteen_held_voices(state, *instrument, 40);
}
BENCHMARK(BM_ModularSixteenVoices)->Arg(0)->Arg(1)->Arg(2);

void BM_ModularNotesAndUpdates(benchmark::State& state) {
    auto instrument = saw_instrument(0);
    std::uint8_t key = 40;
    float bend = 0.0f;
    for (auto _ : state) {
        instrument->note_on(key, 0.0f, 0.8f);
        instrument->set_performance_controls({bend, 0.5f, 0.0f, 0.0f});
        instrument->note_off(key);
        key = key == 90 ? 40 : key + 1;
        bend = bend > 1.0f ? 0.0f : bend + 0.01f;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModularNotesAndUpdates);

}  // namespace
