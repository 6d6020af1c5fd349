// The modular source nodes beside the models doing the same work: one
// second at 48 kHz of 16 voices, each a 40-grain Granular node or a
// GrainCloud, each a 32-partial Additive node or the additive model's voice,
// and each a 16-section ColoredNoise node or a noise source with a 16-band
// filter. "per_voice_second_us" is the cost of one voice-second (goal: each
// node within 1.5 times its model).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "synth/modular/nodes/noise/noise_nodes.hpp"
#include "synth/modular/nodes/sample/sample_nodes.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"
#include "synth_core/additive.hpp"
#include "synth_core/grain_cloud.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/noise.hpp"
#include "synth_core/prepared_sample.hpp"

namespace {

namespace modular = synth_core::modular;

// Both rendering and report_voice_seconds use this count, so the reported cost stays per voice if
// it changes.
constexpr int kSourceVoices = 16;
// One second at the 48000 Hz rate passed to the nodes and models; the counter is a cost per
// voice-second only while the two agree.
constexpr int kSourceFrames = 48000;

// Two seconds of a 220 Hz sine, the same in both channels. That is 440 whole cycles, so the end
// meets the start without a jump.
std::shared_ptr<const synth_core::PreparedSample> bench_source_sample() {
    auto frames = std::make_shared<synth_core::SampleFrames>();
    frames->sample_rate = 48000;
    for (int i = 0; i < 96000; ++i) {
        const auto v = static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / 48000.0));
        frames->left.push_back(v);
        frames->right.push_back(v);
    }
    return synth_core::PreparedSample::make(frames, {}, false);
}

// Node 2 of a graph of one node under test beside a noise source.
struct BenchNodes {
    modular::ValidatedModularGraph graph;
    std::vector<modular::NodeStorage> voices;
};

// Builds a graph with the node as its return node, then makes sixteen separate voice states from
// it. Labels must be ones the node kind knows, and a null sample means that the node needs none.
BenchNodes bench_nodes(const modular::NodeKind& node_kind, std::vector<std::pair<const char*, double>> values,
                       std::shared_ptr<const synth_core::PreparedSample> sample) {
    modular::ModularGraphBuilder builder;
    auto& draft = builder.add_node(modular::NodeId{1}, node_kind);
    for (const auto& [label, value] : values) draft.value(label, value);
    // 220.0 repeats the frequency of the sine written by bench_source_sample; change both
    // together.
    if (sample) builder.sample({modular::SampleId{1}, std::move(sample), 220.0});
    builder.return_node(modular::NodeId{1});
    BenchNodes nodes{*builder.build_graph(), {}};
    // The recipe is compiled once and serves all the voices, since it depends on the node and the
    // rate but not on the voice.
    const auto recipe = modular::compile_node_storage(nodes.graph.nodes[0], false, 48000.0f);
    for (int v = 0; v < kSourceVoices; ++v) {
        // The second argument differs per voice, 1, 3, 5 up to 31, and the grain cloud and noise
        // source benches number their voices the same way.
        nodes.voices.push_back(
            modular::persist_node_storage(nodes.graph.nodes[0], 2 * static_cast<std::uint32_t>(v) + 1, *recipe, 48000.0f));
    }
    return nodes;
}

// The rate flag gives 16e-6 times iterations over seconds, and the invert flag turns that into
// time per voice. An iteration of 8 ms gives 0.002, inverted 500 microseconds. This holds only if
// each iteration renders one second of all sixteen voices.
void report_voice_seconds(benchmark::State& state) {
    state.counters["per_voice_second_us"] = benchmark::Counter(
        kSourceVoices * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One second of every voice of a node with these inputs, its smoothers
// advanced each frame as the voice does.
template <std::size_t Inputs, std::size_t Outputs>
void render_node_voices(benchmark::State& state, BenchNodes& nodes, const float (&in)[Inputs]) {
    float out[Outputs] = {};
    for (auto _ : state) {
        float sum = 0.0f;
        // Each voice runs its whole second before the next one starts, the same order as in the
        // model benches. State carries over from one iteration to the next.
        for (auto& voice : nodes.voices) {
            for (int i = 0; i < kSourceFrames; ++i) {
                modular::advance_smoothers(voice.controls);
                modular::binary32_node_dispatch(voice, in, {}, out);
                sum += out[0];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    report_voice_seconds(state);
}

void BM_GranularNodeVoices(benchmark::State& state) {
    BenchNodes nodes = bench_nodes(modular::kind::Granular{modular::SampleId{1}, 40},
                                   {{"Grain density", 400.0}, {"Birth-position spread", 0.5},
                                    {"Birth-pitch spread", 100.0}, {"Birth-pan spread", 1.0}},
                                   bench_source_sample());
    // The length must equal the first template argument below, or the call does not compile. The
    // output count cannot be deduced, so both are spelled out.
    const float in[12] = {220.0f, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    render_node_voices<12, 5>(state, nodes, in);
}
BENCHMARK(BM_GranularNodeVoices)->Unit(benchmark::kMillisecond);

void BM_GrainCloudVoices(benchmark::State& state) {
    const auto sample = bench_source_sample();
    // These four values repeat the ones BM_GranularNodeVoices sets by label; the comparison holds
    // only while they match.
    synth_core::GrainControls controls{};
    controls.density = 400.0f;
    controls.position_spread = 0.5f;
    controls.pitch_spread = 100.0f;
    controls.pan_spread = 1.0f;
    std::vector<synth_core::GrainCloud> clouds;
    for (int v = 0; v < kSourceVoices; ++v) {
        // The layout and the slots are both made for 40 grains, the count given to the Granular
        // node.
        clouds.emplace_back(sample, modular::granular_storage_layout(40), synth_core::build_grain_slots(40),
                            2 * static_cast<std::uint32_t>(v) + 1, synth_core::GrainWindowBinding{}, 48000.0);
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (auto& cloud : clouds) {
            for (int i = 0; i < kSourceFrames; ++i) sum += synth_core::grain_cloud_render(cloud, controls, true, false, 1.0).left;
        }
        benchmark::DoNotOptimize(sum);
    }
    report_voice_seconds(state);
}
BENCHMARK(BM_GrainCloudVoices)->Unit(benchmark::kMillisecond);

// 32 harmonic partials at levels 1 / k, their envelopes stepping each
// sample, at 110 Hz with the gate held.
void BM_AdditiveNodeVoices(benchmark::State& state) {
    // Owns the label text that values points into, so it must outlive the bench_nodes call.
    std::vector<std::pair<std::string, double>> labels;
    for (int k = 1; k <= 32; ++k) {
        // The first partial's label has no suffix and later ones are numbered: k = 4 sets "Partial
        // signed level #4" to 0.25.
        const std::string mark = k == 1 ? std::string() : " #" + std::to_string(k);
        labels.emplace_back("Partial signed level" + mark, 1.0 / k);
    }
    std::vector<std::pair<const char*, double>> values;
    // Pointers are taken only once labels has stopped growing, because a reallocation can move
    // short strings and leave earlier pointers dangling. Binding by reference matters too: a
    // copied string would die with its pass.
    for (const auto& [label, value] : labels) values.emplace_back(label.c_str(), value);
    BenchNodes nodes = bench_nodes(modular::kind::Additive{32}, values, nullptr);
    const float in[5] = {110.0f, 0, 0, 0, 1};
    render_node_voices<5, 1>(state, nodes, in);
}
BENCHMARK(BM_AdditiveNodeVoices)->Unit(benchmark::kMillisecond);

void BM_AdditiveModelVoices(benchmark::State& state) {
    synth_core::AdditiveControls controls;
    controls.partial_count = 32;
    controls.inharmonicity = 0.0f;
    std::vector<synth_core::AdditiveVoice> voices;
    for (int v = 0; v < kSourceVoices; ++v) {
        voices.emplace_back(controls, 48000.0f);
        // Key 45 is 110 Hz in equal temperament at A 440, the pitch fed to the Additive node. The
        // note starts once, outside the timed loop, and is not released.
        voices.back().start(45, 0.0f, 0.8f);
    }
    std::vector<float> left(256), right(256);
    for (auto _ : state) {
        float sum = 0.0f;
        for (auto& voice : voices) {
            for (int i = 0; i < kSourceFrames; i += 256) {
                voice.render_add(left.data(), right.data(), 256);
                sum += left[0];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    report_voice_seconds(state);
}
BENCHMARK(BM_AdditiveModelVoices)->Unit(benchmark::kMillisecond);

void BM_ColoredNoiseNodeVoices(benchmark::State& state) {
    BenchNodes nodes = bench_nodes(modular::kind::ColoredNoise{16}, {}, nullptr);
    const float in[6] = {0, 0, 0, 0, 0, 1};
    render_node_voices<6, 3>(state, nodes, in);
}
BENCHMARK(BM_ColoredNoiseNodeVoices)->Unit(benchmark::kMillisecond);

void BM_NoiseSourceVoices(benchmark::State& state) {
    std::vector<synth_core::NoiseSource> sources(kSourceVoices);
    for (int v = 0; v < kSourceVoices; ++v) {
        sources[v].shaping = synth_core::NoiseSpectrum::design(16, {}, 48000.0f);
        sources[v].reseed(2 * static_cast<std::uint64_t>(v) + 1);
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (auto& source : sources) {
            // std::get throws if shaping holds another alternative. Taking a reference once per
            // voice keeps that check out of the sample loop and lets the filter's state persist in
            // the source.
            auto& filter = std::get<synth_core::PhysicalNoiseFilter>(source.shaping);
            for (int i = 0; i < kSourceFrames; ++i) sum += filter.process(modular::white_noise_sample(source.generator));
        }
        benchmark::DoNotOptimize(sum);
    }
    report_voice_seconds(state);
}
BENCHMARK(BM_NoiseSourceVoices)->Unit(benchmark::kMillisecond);

}  // namespace
