// The offline bounce of the electric piano beside FluidSynth: one 60 s
// two-hand passage (sixteenths in the right hand, four-note chords twice a
// second in the left, about 20 voices sounding), bounced at 44100 Hz with
// the application's values, and the same notes rendered by libfluidsynth
// with the General MIDI sound font (program 4, electric piano 1). Each
// figure reports how many times faster than real time it ran
// ("x_realtime"); the mean voice count shows the load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fluid_render.hpp"
#include "synth_core/bounce.hpp"

namespace {

constexpr double kRate = 44100.0;
constexpr double kSeconds = 60.0;

std::vector<synth_core::BounceNote> passage() {
    std::vector<synth_core::BounceNote> notes;
    const auto frame = [](double seconds) { return static_cast<std::uint64_t>(seconds * kRate); };
    constexpr std::uint8_t melody[] = {72, 74, 76, 79, 77, 76, 74, 72, 71, 72, 74, 76, 74, 72, 71, 67};
    for (int i = 0; i < static_cast<int>(kSeconds * 8); ++i) {
        notes.push_back({frame(i / 8.0), frame(0.6), 0.0f, 0.55f + 0.05f * static_cast<float>(i % 4),
                         static_cast<std::uint8_t>(melody[i % 16] + (i / 64) % 3 * 2)});
    }
    constexpr std::uint8_t roots[] = {48, 41, 53, 43, 55, 45, 50, 47};
    for (int i = 0; i < static_cast<int>(kSeconds * 2); ++i) {
        const std::uint8_t root = roots[i % 8];
        for (const std::uint8_t step : {0, 4, 7, 12}) {
            notes.push_back({frame(i / 2.0), frame(1.2), 0.0f, 0.6f, static_cast<std::uint8_t>(root + step)});
        }
    }
    return notes;
}

synth_core::EngineSpec electric_piano_spec() {
    synth_core::EngineSpec engine_spec;
    engine_spec.voice_limit = 48;
    engine_spec.master_gain = 0.88f;
    synth_core::EngineTrackSpec track{
        synth_core::InstrumentSpec{synth_core::FmSpec{synth_core::electric_piano_controls(), 44}}, std::nullopt, 1.0f};
    track.notes = synth_core::prepare_bounce_notes(passage());
    engine_spec.tracks.push_back(std::move(track));
    return engine_spec;
}

void BM_BounceElectricPiano(benchmark::State& state) {
    std::size_t frames = 0;
    for (auto _ : state) {
        auto out = synth_core::bounce_render(electric_piano_spec(), {512, 1.35f, 62.0f}, 44100.0f);
        frames = out ? out->frames() : 0;
        benchmark::DoNotOptimize(out);
    }
    // The load: the mean of the voices sounding after each block.
    auto engine = synth_core::build_engine(electric_piano_spec(), nullptr, 44100.0f);
    synth_core::apply_command(*engine, synth_core::TransportCommand{synth_core::Play{}});
    std::vector<float> left(512), right(512);
    double voices = 0.0;
    const int blocks = static_cast<int>(kSeconds * kRate / 512);
    for (int b = 0; b < blocks; ++b) {
        synth_core::render_block(*engine, left, right);
        voices += static_cast<double>(engine->status->active_voices.load());
    }
    state.counters["mean_voices"] = voices / blocks;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / kRate * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BounceElectricPiano)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FluidSynthElectricPiano(benchmark::State& state) {
    lorvane_bench::fluidsynth_render(state, synth_core::prepare_bounce_notes(passage()).notes, 4, kSeconds + 1.35);
}
BENCHMARK(BM_FluidSynthElectricPiano)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
