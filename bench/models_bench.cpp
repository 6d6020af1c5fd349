// The pluck, guitar, guitar string, additive (32 partials) and sampler
// models at 16 sounding voices, beside libsox's plucked string ("synth
// pluck", one tone on each of two channels) in the same program. Each model
// renders 10 s at 48 kHz in blocks of 256 frames, its 16 notes struck again
// every half second so that they keep sounding; the guitar string model
// plays one string, so 16 of them play. Figures: seconds of audio per second
// of one thread ("x_realtime") and the mean of the voices sounding after each
// block ("mean_voices").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "fx_bench_support.hpp"
#include "synth_core/instrument.hpp"

namespace {

constexpr float kModelRate = 48000.0f;
constexpr double kModelSeconds = 10.0;
constexpr std::size_t kModelBlock = 256;
constexpr int kModelVoices = 16;

std::shared_ptr<const synth_core::SampleFrames> model_bench_recording() {
    auto frames = std::make_shared<synth_core::SampleFrames>();
    frames->sample_rate = 44100;
    for (int i = 0; i < 44100 * 2; ++i) {
        const double t = i / 44100.0;
        const auto v = static_cast<float>(std::exp(-2.0 * t) * std::sin(2.0 * M_PI * 261.63 * t));
        frames->left.push_back(v);
        frames->right.push_back(v);
    }
    return frames;
}

synth_core::InstrumentSpec model_bench_description(int kind) {
    using namespace synth_core;
    switch (kind) {
        case 2: {
            AdditiveControls controls;
            controls.partial_count = 32;
            return {AdditiveSpec{controls, kModelVoices}};
        }
        case 4:
            return {PluckSpec{PluckControls{}, kModelVoices}};
        case 5:
            return {GuitarSpec{GuitarControls{}, kModelVoices}};
        case 6:
            return {SamplerSpec{model_bench_recording(), SamplerControls{}, kModelVoices}};
        default:
            return {GuitarStringSpec{}};
    }
}

void BM_ModelAt16Voices(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    // One instrument of 16 voices, or 16 single strings.
    const int instruments = kind == 8 ? kModelVoices : 1;
    const int keys_each = kind == 8 ? 1 : kModelVoices;
    std::vector<std::unique_ptr<synth_core::SynthInstrument>> players;
    for (int i = 0; i < instruments; ++i) {
        auto made = synth_core::make_instrument(model_bench_description(kind), nullptr, false, kModelRate);
        if (!made) {
            state.SkipWithError("the factory refused the model");
            return;
        }
        players.push_back(std::move(*made));
    }
    const auto blocks = static_cast<std::size_t>(kModelSeconds * kModelRate / kModelBlock);
    const std::size_t restrike = static_cast<std::size_t>(0.5 * kModelRate) / kModelBlock;
    std::vector<float> left(kModelBlock);
    std::vector<float> right(kModelBlock);
    double voices = 0.0;
    for (auto _ : state) {
        voices = 0.0;
        for (auto& p : players) {
            p->reset();
        }
        for (std::size_t b = 0; b < blocks; ++b) {
            if (b % restrike == 0) {
                for (int i = 0; i < instruments; ++i) {
                    for (int k = 0; k < keys_each; ++k) {
                        // Keys 45..60 (the strings: 16 of them, all on 45 + i).
                        const auto key = static_cast<std::uint8_t>(45 + i + k);
                        players[static_cast<std::size_t>(i)]->note_on(key, 0.0f, 0.8f);
                    }
                }
            }
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            std::uint64_t sounding = 0;
            for (auto& p : players) {
                p->render(left, right);
                sounding += p->active_voice_count();
            }
            voices += static_cast<double>(sounding);
            benchmark::DoNotOptimize(left.data());
        }
    }
    state.counters["mean_voices"] = voices / static_cast<double>(blocks);
    fx_bench::report_realtime(state, kModelSeconds);
}
BENCHMARK(BM_ModelAt16Voices)
    ->ArgName("kind")
    ->Arg(2)
    ->Arg(4)
    ->Arg(5)
    ->Arg(6)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond);

// libsox's plucked string over 10 s of silent stereo at 48 kHz.
void BM_SoxSynthPluck(benchmark::State& state) {
    static const std::vector<float> silence(2 * static_cast<std::size_t>(kModelSeconds * 48000.0), 0.0f);
    fx_bench::run_sox(state, {{"synth", "pluck", "130.81"}}, silence);
}
BENCHMARK(BM_SoxSynthPluck)->Unit(benchmark::kMillisecond);

}  // namespace
