// One modular patch (oscillator, filter, envelope and output, the envelope
// driving a VCA) on the binary32 path and on the wide (binary64) path, per
// voice-second at 48 kHz (goal: the wide path within 3 times binary32).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "synth/modular/host/modular_instrument.hpp"

namespace {

namespace modular = synth_core::modular;

std::unique_ptr<modular::ModularInstrument> filtered_instrument(bool wide) {
    using modular::NodeId;
    modular::ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, modular::kind::Oscillator{modular::OscillatorShape::Saw})
        .value("Level", 0.25)
        .fallback(0, modular::InputFallback::Frequency);
    builder.add_node(NodeId{2}, modular::kind::Filter{}).connect(0, NodeId{1});
    builder.add_node(NodeId{3}, modular::kind::Envelope{}).fallback(0, modular::InputFallback::Gate);
    builder.add_node(NodeId{4}, modular::kind::Vca{}).connect(0, NodeId{2}).connect(1, NodeId{3});
    builder.add_node(NodeId{5}, modular::kind::Output{}).connect(0, NodeId{4}).connect(1, NodeId{4});
    builder.return_node(NodeId{5}).wide_carrier(wide);
    auto graph = builder.build();
    return std::move(*modular::ModularInstrument::build(*graph, 1, 48000.0f, nullptr));
}

// Arg 0: binary32, 1: wide. One voice; 48000 frames make a voice-second.
void BM_ModularWidePath(benchmark::State& state) {
    auto instrument = filtered_instrument(state.range(0) != 0);
    instrument->note_on(48, 0.0f, 0.8f);
    std::vector<float> left(256), right(256);
    for (auto _ : state) {
        instrument->render(left, right);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * 256);
    state.counters["voice_seconds"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 256.0 / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModularWidePath)->Arg(0)->Arg(1);

}  // namespace
