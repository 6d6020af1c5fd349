// Effect graph preparation as the synthesizer's engine construction runs it:
//   compile_effect_bus   a 64-node chain at 48 kHz holding every node kind
//                        (goal: under 1 ms)
//   plan_effect_buses    257 buses with 1024 nodes in all, limiters and
//                        saturations on every bus (goal: under 10 ms)
// No other library prepares such graphs; the goals are the figures.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "fx_core/graph/effect_compile.hpp"
#include "fx_core/graph/effect_latency.hpp"

namespace {

using fx_core::EffectGraphDocument;
using fx_core::EffectKindTag;
using fx_core::EffectNode;
using fx_core::EffectNodeKind;

EffectNodeKind kind_number(std::uint8_t k) {
    switch (static_cast<EffectKindTag>(k)) {
    case EffectKindTag::FilterBand:
        return EffectNodeKind::filter_band(1);
    case EffectKindTag::Echo:
        return EffectNodeKind::echo(500.0f);
    case EffectKindTag::Phaser:
        return EffectNodeKind::phaser(6);
    case EffectKindTag::Drive:
        return EffectNodeKind::drive(1);
    case EffectKindTag::Expander:
        return EffectNodeKind::expander(2);
    default:
        return EffectNodeKind::plain(static_cast<EffectKindTag>(k));
    }
}

// Input 0, then `count - 1` nodes in series, cycling through kinds 1 .. 34.
EffectGraphDocument series(std::size_t count, std::uint8_t first_kind = 1) {
    EffectGraphDocument document{{EffectNode{}}, 18, 0};
    for (std::uint32_t id = 1; id < count; ++id) {
        const auto k = static_cast<std::uint8_t>(1 + (first_kind - 1 + id - 1) % 34);
        document.nodes.push_back(EffectNode{id, kind_number(k), {}, {}}.with_connection(id - 1, 1.0));
        document.output = id;
    }
    return document;
}

void BM_CompileEveryKind(benchmark::State& state) {
    const auto document = std::make_shared<const EffectGraphDocument>(series(64));
    for (auto _ : state) {
        auto bus = fx_core::compile_effect_bus(document, 48000.0f);
        if (!bus) {
            state.SkipWithError("the document did not compile");
            return;
        }
        benchmark::DoNotOptimize(bus->state_bytes);
    }
}
BENCHMARK(BM_CompileEveryKind)->Unit(benchmark::kMicrosecond);

void BM_PlanBuses(benchmark::State& state) {
    std::vector<fx_core::EffectBus> buses;
    for (std::size_t i = 0; i < 257; ++i) {
        // 253 buses of four nodes and four of three: 1024 nodes.
        EffectGraphDocument d = series(i < 253 ? 4 : 3, 19);  // saturation, stereo chorus, limiter
        buses.push_back({std::move(d), i != 256, static_cast<std::uint8_t>(i % 256)});
    }
    for (auto _ : state) {
        auto latencies = fx_core::plan_effect_buses(buses, 256);
        if (!latencies) {
            state.SkipWithError("the buses were refused");
            return;
        }
        benchmark::DoNotOptimize(latencies->max_track_latency);
    }
}
BENCHMARK(BM_PlanBuses)->Unit(benchmark::kMillisecond);

}  // namespace
