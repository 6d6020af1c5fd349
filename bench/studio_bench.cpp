// The studio processors and the playback studio stage on one core, at
// 48 kHz over the shared ten-second clip.
//   BM_StudioKind/N  node kind N (12 .. 34) at its defaults, built by the
//                    running graph: per frame the parameter hand-over
//                    (apply_parameters) and process_frame, as the graph runs
//                    them. ns_per_frame, x_realtime (goal: at least 20) and,
//                    where libsox has a near effect, over_sox: the kind's time
//                    over that effect's on the same clip in the same run.
//   BM_StudioStage   one studio channel (low cut, balance, a reverb send of
//                    0.3) and the stage with every section on (reverb, tone,
//                    mono bass, drive, compressor, limiter): x_realtime (goal:
//                    at least 50) and over_sox beside libsox's reverb and
//                    compand.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fx_bench_support.hpp"
#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/studio_processor.hpp"
#include "fx_core/graph/studio_stage.hpp"

namespace {

using fx_core::EffectGraphDocument;
using fx_core::EffectKindTag;
using fx_core::EffectNode;
using fx_core::EffectNodeKind;
using SoxChain = std::vector<std::vector<const char*>>;

// libsox's nearest effect for a studio node kind; empty when it has none.
SoxChain sox_near(EffectKindTag tag) {
    switch (tag) {
    case EffectKindTag::Room:
    case EffectKindTag::AcousticRoom:
        return {{"reverb"}};
    case EffectKindTag::StereoChorus:
    case EffectKindTag::StereoDetune:
        return {{"chorus", "0.5", "0.9", "25", "0.4", "0.8", "2", "-s"}};
    case EffectKindTag::Flanger:
        return {{"flanger"}};
    case EffectKindTag::StereoPhaser:
        return {{"phaser", "0.8", "0.74", "3", "0.4", "0.5", "-t"}};
    case EffectKindTag::Tremolo:
    case EffectKindTag::AutoPan:
    case EffectKindTag::HarmonicTremolo:
    case EffectKindTag::RotarySpeaker:
        return {{"tremolo", "4", "60"}};
    case EffectKindTag::Saturation:
    case EffectKindTag::HarmonicDrive:
        return {{"overdrive"}};
    case EffectKindTag::StereoDelay:
    case EffectKindTag::PatternDelay:
        return {{"echo", "1", "1", "350", "0.35"}};
    case EffectKindTag::DeEsser:
    case EffectKindTag::TransientShaper:
    case EffectKindTag::Limiter:
    case EffectKindTag::DynamicEq:
    case EffectKindTag::Multiband:
    case EffectKindTag::Expander:
    case EffectKindTag::EnvelopeFilter:
        return {{"compand", "0.01,0.12", "6:-18,-18,-4.5", "2", "-90", "0"}};
    default:
        return {};
    }
}

std::optional<fx_core::EffectGraphRuntime> studio_runtime(std::uint8_t node_kind) {
    const auto tag = static_cast<EffectKindTag>(node_kind);
    const EffectNodeKind kind =
        tag == EffectKindTag::Expander ? EffectNodeKind::expander(3) : EffectNodeKind::plain(tag);
    EffectGraphDocument document{{EffectNode{0, EffectNodeKind::plain(EffectKindTag::GraphInput), {}, {}},
                                  EffectNode{1, kind, {}, {{0, 1.0}}}},
                                 18, 1};
    auto bus = fx_core::compile_effect_bus(std::make_shared<const EffectGraphDocument>(std::move(document)),
                                           static_cast<float>(fx_bench::kRate));
    if (!bus) {
        return std::nullopt;
    }
    return fx_core::EffectGraphRuntime::instantiate(std::move(*bus));
}

// Seconds of one pass of the clip through `process`.
template <class Process>
double clip_seconds(Process&& process) {
    const std::vector<float>& clip = fx_bench::music();
    const std::size_t frames = clip.size() / 2;
    float sink = 0.0f;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
        const filter_core::StereoFrame y = process(clip[2 * i], clip[2 * i + 1]);
        sink += y.left + y.right;
    }
    benchmark::DoNotOptimize(sink);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `process` per iteration (manual time) and, when `sox` is not empty,
// libsox on the same clip beside it.
template <class Process>
void run_beside_sox(benchmark::State& state, const SoxChain& sox, Process&& process) {
    const double audio_seconds = static_cast<double>(fx_bench::music().size() / 2) / fx_bench::kRate;
    double ours = 0.0;
    double theirs = 0.0;
    for (auto _ : state) {
        const double seconds = clip_seconds(process);
        state.SetIterationTime(seconds);
        ours += seconds;
        if (!sox.empty()) {
            const double reference = fx_bench::sox_seconds(sox, fx_bench::music());
            if (reference <= 0.0) {
                state.SkipWithError("libsox refused its chain");
                return;
            }
            theirs += reference;
        }
    }
    fx_bench::report_realtime(state, audio_seconds);
    const double frames = audio_seconds * fx_bench::kRate * static_cast<double>(state.iterations());
    state.counters["ns_per_frame"] = ours * 1e9 / frames;
    if (theirs > 0.0) {
        state.counters["over_sox"] = ours / theirs;
    }
}

void BM_StudioKind(benchmark::State& state) {
    const auto node_kind = static_cast<std::uint8_t>(state.range(0));
    auto runtime = studio_runtime(node_kind);
    if (!runtime) {
        state.SkipWithError("the kind did not compile");
        return;
    }
    fx_core::EffectRuntimeNode& node = runtime->nodes()[1];
    fx_core::StudioProcessor& studio = *std::get<12>(node.processor);
    const double tempo = runtime->tempo;
    const SoxChain sox = sox_near(static_cast<EffectKindTag>(node_kind));
    if (!sox.empty()) {
        state.SetLabel(std::string("beside sox ") + sox[0][0]);
    }
    run_beside_sox(state, sox, [&](float left, float right) {
        studio.apply_parameters(node.slots);
        return studio.process_frame(left, right, tempo);
    });
}
BENCHMARK(BM_StudioKind)->DenseRange(12, 34)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StudioStage(benchmark::State& state) {
    const auto rate = static_cast<float>(fx_bench::kRate);
    fx_core::StudioChannel channel(rate);
    fx_core::StudioStage stage(rate);
    channel.apply_settings({0.2f, 40.0f, 0.3f});
    fx_core::StudioSettings settings;
    settings.low_shelf_db = 1.5f;
    settings.mid_bell_db = -1.0f;
    settings.high_shelf_db = 2.0f;
    settings.drive_amount = 0.3f;
    settings.width = 1.2f;
    settings.bass_mono_hz = 120.0f;
    settings.enabled = 1;
    settings.compressor_enabled = 1;
    stage.apply_settings(settings);
    const float send = channel.settings.reverb_send;
    run_beside_sox(state, {{"reverb"}, {"compand", "0.01,0.12", "6:-18,-18,-4.5", "2", "-90", "0"}},
                   [&](float left, float right) {
                       const filter_core::StereoFrame track = channel.process_frame(left, right);
                       return stage.process_frame(track, {send * track.left, send * track.right});
                   });
}
BENCHMARK(BM_StudioStage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
