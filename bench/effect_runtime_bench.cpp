// The running effect graph on one core.
//   electric   the engine's Electric patch chain (three bands, chorus, plate,
//              bus imager, tanh drive) at 44.1 kHz over ten minutes of stereo
//              (the shared clip looped, in blocks of 512 frames), timed
//              beside the nearest libsox chain (highpass, bass, treble,
//              chorus, reverb) on the shared clip in the same run:
//              x_realtime of the graph (goal: at least 50) and
//              graph_over_sox, the graph's time per second of audio over
//              libsox's.
//   levels     64 nodes (the input and 63 levels in series) over the same
//              ten minutes: ns_per_node_frame, the graph's own cost per node
//              and frame (goal: at most 10 ns).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "fx_bench_support.hpp"
#include "fx_core/graph/runtime.hpp"

namespace {

using fx_core::EffectGraphDocument;
using fx_core::EffectKindTag;
using fx_core::EffectNode;
using fx_core::EffectNodeKind;

constexpr double kGraphRate = 44100.0;
constexpr double kSeconds = 600.0;
constexpr std::size_t kBlock = 512;

EffectGraphDocument series(std::vector<EffectNode> nodes) {
    EffectGraphDocument document{{EffectNode{}}, 18, 0};
    for (EffectNode& node : nodes) {
        const auto id = static_cast<std::uint32_t>(document.nodes.size());
        node.identity = id;
        node.connections = {{id - 1, 1.0}};
        document.nodes.push_back(std::move(node));
        document.output = id;
    }
    return document;
}

EffectNode with(EffectNodeKind kind, std::initializer_list<std::pair<std::uint8_t, double>> parameters) {
    EffectNode node{0, kind, {}, {}};
    for (const auto& [key, value] : parameters) {
        node.parameters[key] = value;
    }
    return node;
}

EffectGraphDocument electric() {
    return series({with(EffectNodeKind::filter_band(4), {{2, 32}, {4, 0.707}}),
                   with(EffectNodeKind::filter_band(1), {{2, 210}, {3, 2.4}, {4, 0.72}}),
                   with(EffectNodeKind::filter_band(2), {{2, 5200}, {3, -1.8}, {4, 0.7}}),
                   with(EffectNodeKind::plain(EffectKindTag::Chorus),
                        {{28, 3}, {25, 0.36}, {26, 0.33}, {27, 0.78}, {7, 0.26}, {29, 11}, {30, 3.3}}),
                   with(EffectNodeKind::plain(EffectKindTag::PlateReverb), {{11, 0.6}, {12, 0.52}, {13, 22}, {7, 0.24}}),
                   with(EffectNodeKind::plain(EffectKindTag::StereoBusImager), {{14, 1.22}}),
                   with(EffectNodeKind::drive(1), {{24, 0}, {0, 0.96}})});
}

EffectGraphDocument levels() {
    std::vector<EffectNode> nodes;
    for (int i = 0; i < 63; ++i) {
        nodes.push_back(with(EffectNodeKind::plain(EffectKindTag::Level), {{0, 1.0}}));
    }
    return series(std::move(nodes));
}

std::optional<fx_core::EffectGraphRuntime> runtime_of(const EffectGraphDocument& document) {
    auto bus = fx_core::compile_effect_bus(std::make_shared<const EffectGraphDocument>(document),
                                           static_cast<float>(kGraphRate));
    if (!bus) {
        return std::nullopt;
    }
    return fx_core::EffectGraphRuntime::instantiate(std::move(*bus));
}

// Ten minutes through the runtime in blocks, the shared clip looped; the
// seconds it took.
double ten_minutes(fx_core::EffectGraphRuntime& runtime) {
    const std::vector<float>& clip = fx_bench::music();
    const std::size_t clip_frames = clip.size() / 2;
    const auto total = static_cast<std::size_t>(kSeconds * kGraphRate);
    std::vector<float> left(kBlock), right(kBlock);
    float sink = 0.0f;
    std::size_t at = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < total; done += kBlock) {
        const std::size_t n = std::min(kBlock, total - done);
        for (std::size_t i = 0; i < n; ++i, at = at + 1 == clip_frames ? 0 : at + 1) {
            left[i] = clip[2 * at];
            right[i] = clip[2 * at + 1];
        }
        if (!runtime.process_block(std::span(left).first(n), std::span(right).first(n))) {
            return -1.0;
        }
        sink += left[0] + right[n - 1];
    }
    benchmark::DoNotOptimize(sink);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ElectricChainBesideSox(benchmark::State& state) {
    auto runtime = runtime_of(electric());
    if (!runtime) {
        state.SkipWithError("the Electric chain did not compile");
        return;
    }
    const std::vector<std::vector<const char*>> sox_chain = {
        {"highpass", "32"},
        {"bass", "+2.4", "210"},
        {"treble", "-1.8", "5200"},
        // Three voices as the graph's chorus has them; libsox needs delays
        // above 20 ms.
        {"chorus", "0.7", "0.9", "25", "0.33", "0.36", "3.3", "-s", "30", "0.3", "0.36", "3.3", "-t", "35", "0.3",
         "0.36", "3.3", "-s"},
        {"reverb", "60"}};
    const double clip_seconds = static_cast<double>(fx_bench::music().size() / 2) / fx_bench::kRate;
    double graph_total = 0.0;
    double sox_total = 0.0;
    for (auto _ : state) {
        const double graph = ten_minutes(*runtime);
        const double sox = fx_bench::sox_seconds(sox_chain, fx_bench::music());
        if (graph < 0.0 || sox <= 0.0) {
            state.SkipWithError(graph < 0.0 ? "the graph refused a block" : "libsox refused its chain");
            return;
        }
        state.SetIterationTime(graph);
        graph_total += graph / kSeconds;
        sox_total += sox / clip_seconds;
    }
    fx_bench::report_realtime(state, kSeconds);
    state.counters["graph_over_sox"] = graph_total / sox_total;
}
BENCHMARK(BM_ElectricChainBesideSox)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LevelChain(benchmark::State& state) {
    auto runtime = runtime_of(levels());
    if (!runtime) {
        state.SkipWithError("the level chain did not compile");
        return;
    }
    double total = 0.0;
    for (auto _ : state) {
        const double seconds = ten_minutes(*runtime);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double node_frames = 64.0 * kSeconds * kGraphRate * static_cast<double>(state.iterations());
    fx_bench::report_realtime(state, kSeconds);
    state.counters["ns_per_node_frame"] = total * 1e9 / node_frames;
}
BENCHMARK(BM_LevelChain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
