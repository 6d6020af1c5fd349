// The modular instrument's staged render (a checkpoint of every sounding
// voice per frame) beside its plain render, 16 voices: the ratio of the two
// is the price of staging.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "synth/modular/host/modular_instrument.hpp"
#include "modular_bench_support.hpp"

namespace {

namespace modular = synth_core::modular;

std::unique_ptr<modular::ModularInstrument> staged_bench_instrument(bool staged) {
    modular::ModularGraphBuilder builder;
    builder.add_node(modular::NodeId{1}, modular::kind::Oscillator{modular::OscillatorShape::Saw})
        .value("Level", 0.3)
        .fallback(0, modular::InputFallback::Frequency)
        .modulate("Level", modular::NodeId{3}, 0, 0.2);
    builder.add_node(modular::NodeId{3}, modular::kind::Lfo{}).value("Rate", 3.0);
    builder.add_node(modular::NodeId{2}, modular::kind::Output{}).connect(0, modular::NodeId{1}).connect(1, modular::NodeId{1});
    builder.return_node(modular::NodeId{2});
    auto graph = builder.build();
    auto instrument = std::move(*modular::ModularInstrument::build(*graph, 16, 48000.0f, nullptr));
    if (staged) {
        instrument->prepare_staged_storage();
    }
    return instrument;
}

// Arg 0: plain render; 1: staged.
void BM_ModularStagedAgainstPlain(benchmark::State& state) {
    auto instrument = staged_bench_instrument(state.range(0) != 0);
    lorvane_bench::render_sixteen_held_voices(state, *instrument, 40);
}
BENCHMARK(BM_ModularStagedAgainstPlain)->Arg(0)->Arg(1);

}  // namespace
