// The modular function generator per sample: the wide engine (double-double
// curve rounded once per sample) against the binary32 engine on the same
// curved, looping segments (goal: the wide engine within 3 times the
// binary32 one), a band-limited oscillator into a low-pass filter node
// per voice-second (the node pair of the modular voice), and 16 modular
// voices of that pair into Output under the host envelope against the
// subtractive instrument playing the same notes (goal: within 3 times its
// cost per voice-second).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/nodes/filters/filter_nodes.hpp"
#include "synth/modular/nodes/function/function_nodes.hpp"
#include "synth_core/modular_parameters.hpp"
#include "synth_core/subtractive.hpp"

namespace {

namespace modular = synth_core::modular;

// Four curved segments looping while the gate is held.
std::vector<double> bench_function_parameters() {
    const modular::kind::FunctionGenerator k{4, modular::FunctionGeneratorMode::Gated};
    std::vector<double> p;
    for (const auto& d : modular::node_parameter_names(k)) p.push_back(d.default_value);
    p[2] = 2;  // loop always
    p[4] = 3;
    const double rows[4][3] = {{3, 1, 2.5}, {5, -0.5, -1}, {2, 0.25, 0.002}, {7, 0, 6}};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) p[10 + 3 * i + j] = rows[i][j];
    }
    return p;
}

void BM_FunctionGeneratorBinary32(benchmark::State& state) {
    const std::vector<double> wide = bench_function_parameters();
    const std::vector<float> p(wide.begin(), wide.end());
    modular::FunctionNodeRuntime node = modular::make_function_node(1, 4, p, 48000.0f);
    const std::array<float, 5> in = {1, 0, 0, 0, 0};
    std::array<float, 9> out{};
    for (auto _ : state) {
        modular::function_node_tick(node, in, p, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FunctionGeneratorBinary32);

void BM_FunctionGeneratorWide(benchmark::State& state) {
    const std::vector<double> p = bench_function_parameters();
    modular::WideFunctionNodeRuntime node = modular::make_wide_function_node(1, 4, p, 48000.0f);
    const std::array<double, 5> in = {1, 0, 0, 0, 0};
    std::array<double, 9> out{};
    for (auto _ : state) {
        modular::wide_function_node_tick(node, in, p, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FunctionGeneratorWide);

// One voice-second (48000 samples) of a saw through the low-pass node.
void BM_ModularSawIntoLowpassVoiceSecond(benchmark::State& state) {
    synth_core::BlepOscillator saw;
    saw.waveform = synth_core::Waveform::Saw;
    saw.set_frequency(110.0f);
    modular::SvfNodeRuntime filter = modular::make_svf_node(0, 48000.0f);
    const std::array<float, 3> controls = {800.0f, 0.2f, 0.0f};
    for (auto _ : state) {
        float sum = 0.0f;
        for (int n = 0; n < 48000; ++n) {
            const std::array<float, 3> in = {saw.next_sample(), 0.0f, 0.0f};
            float out = 0.0f;
            modular::svf_node_tick(filter, 60.0f, in, controls, std::span(&out, 1));
            sum += out;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ModularSawIntoLowpassVoiceSecond)->Unit(benchmark::kMillisecond);

constexpr int kSoundVoices = 16;

// One second at 48 kHz of 16 held notes, in blocks of 256 frames;
// "per_voice_second_us" is the cost of one voice-second.
void render_sound_voices(benchmark::State& state, synth_core::SynthInstrument& instrument) {
    for (std::uint8_t k = 0; k < kSoundVoices; ++k) instrument.note_on(static_cast<std::uint8_t>(40 + k), 0.0f, 0.8f);
    std::vector<float> left(256), right(256);
    for (auto _ : state) {
        for (int frames = 0; frames < 48000; frames += 256) {
            instrument.render(left, right);
            benchmark::DoNotOptimize(left.data());
        }
    }
    state.counters["per_voice_second_us"] = benchmark::Counter(
        kSoundVoices * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ModularFilteredVoices(benchmark::State& state) {
    modular::ModularGraphBuilder builder;
    builder.add_node(modular::NodeId{1}, modular::kind::Oscillator{modular::OscillatorShape::Saw})
        .value("Level", 0.25)
        .fallback(0, modular::InputFallback::Frequency);
    builder.add_node(modular::NodeId{2}, modular::kind::Filter{modular::FilterMode::Lowpass})
        .value("Cutoff", 800.0)
        .connect(0, modular::NodeId{1});
    builder.add_node(modular::NodeId{3}, modular::kind::Output{}).connect(0, modular::NodeId{2}).connect(1, modular::NodeId{2});
    builder.return_node(modular::NodeId{3});
    auto graph = builder.build();
    auto instrument = std::move(*modular::ModularInstrument::build(*graph, kSoundVoices, 48000.0f, nullptr));
    render_sound_voices(state, *instrument);
}
BENCHMARK(BM_ModularFilteredVoices)->Unit(benchmark::kMillisecond);

void BM_SubtractiveVoices(benchmark::State& state) {
    synth_core::SubtractiveInstrument instrument(kSoundVoices, synth_core::SubtractiveControls{}, 48000.0f);
    render_sound_voices(state, instrument);
}
BENCHMARK(BM_SubtractiveVoices)->Unit(benchmark::kMillisecond);

}  // namespace
