// The modal piano voice alone: one voice struck at range(0) (key 60 sounds
// all twenty modes at 44100 Hz, key 96 nine) rendered in blocks of 512
// frames with each wide mode step (range(1): 1 AVX2's four lanes, 2
// AVX-512's held step), struck again whenever it ends. "frames" counts the
// voice's frames per second; run it pinned to one core.
#include <benchmark/benchmark.h>

#include <array>

#include "synth_core/piano.hpp"

namespace {

void BM_ModalPianoVoice(benchmark::State& state) {
    const auto step = static_cast<synth_core::PianoModeStep>(state.range(1));
    const synth_core::PianoModeStep widest = synth_core::widest_piano_mode_step();
    if (widest == synth_core::PianoModeStep::one_by_one ||
        (step == synth_core::PianoModeStep::avx512 && widest != step)) {
        state.SkipWithError("the processor lacks this step");
        return;
    }
    synth_core::PianoControls controls;
    controls.sanitize();
    synth_core::ModalPianoVoice voice(44100.0f);
    voice.controls = controls;
    voice.mode_step = step;
    const auto key = static_cast<std::uint8_t>(state.range(0));
    std::array<float, 512> left{};
    std::array<float, 512> right{};
    std::size_t frames = 0;
    for (auto _ : state) {
        if (!voice.active) {
            voice.strike(key, 0.0f, 0.8f);
        }
        voice.render_add_wide(left.data(), right.data(), left.size());
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        frames += left.size();
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModalPianoVoice)->ArgNames({"key", "step"})->ArgsProduct({{60, 96}, {1, 2}});

}  // namespace
