// The delay and modulation kernels of fx-core at 48 kHz on the shared ten
// seconds of music-like stereo, each with its default settings (the echo
// at the graph's 2000 ms capacity), beside libsox's effects in the same run:
//   echo, stereo delay, pattern delay        libsox "echo" (one 350 ms tap)
//   chorus, stereo chorus, stereo detune     libsox "chorus" (three voices)
//   flanger, rotary speaker                  libsox "flanger" (defaults)
//   phaser, stereo phaser                    libsox "phaser" (triangle LFO)
// Each reports x_realtime. The detune's slowest frame (the frame that starts
// a splice and runs its correlation search) is timed frame by frame.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "fx_bench_support.hpp"
#include "fx_core/delay/echo_kernel.hpp"
#include "fx_core/delay/stereo_delay_kernel.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/graph/modulation_processors.hpp"
#include "fx_core/spatial/flanger_kernel.hpp"
#include "fx_core/spatial/pattern_delay_kernel.hpp"
#include "fx_core/spatial/rotary_speaker_kernel.hpp"
#include "fx_core/spatial/stereo_chorus_kernel.hpp"
#include "fx_core/spatial/stereo_detune_kernel.hpp"
#include "fx_core/spatial/stereo_phaser_kernel.hpp"

namespace {

using namespace fx_bench;

constexpr double kTempo = 120.0;

void BM_Echo(benchmark::State& state) {
    fx_core::EchoKernel echo(fx_core::echo_line_length(48000.0f, 2000.0f), 48000.0f, {});
    run_stereo(state, [&](StereoFrame f) {
        echo.process(std::span(&f.left, 1), std::span(&f.right, 1));
        return f;
    });
}
BENCHMARK(BM_Echo)->Unit(benchmark::kMillisecond);

void BM_StereoDelay(benchmark::State& state) {
    fx_core::StereoDelayKernel k(fx_core::StereoDelayKernel::line_plan(kRate)->length, kRate, {});
    run_stereo(state, [&](StereoFrame f) { return k.process_frame(f.left, f.right, kTempo); });
}
BENCHMARK(BM_StereoDelay)->Unit(benchmark::kMillisecond);

void BM_PatternDelay(benchmark::State& state) {
    fx_core::PatternDelayKernel k(fx_core::PatternDelayKernel::line_plan(kRate)->length, kRate, {});
    run_stereo(state, [&](StereoFrame f) { return k.process_frame(f.left, f.right, kTempo); });
}
BENCHMARK(BM_PatternDelay)->Unit(benchmark::kMillisecond);

void BM_Chorus(benchmark::State& state) {
    const double values[] = {3.0, 0.8, 0.5, 0.7, 0.35, 14.0, 6.0};
    fx_core::ChorusProcessor p = fx_core::build_chorus_processor(fx_core::chorus_line_length(48000.0f), 48000.0f, values);
    run_stereo(state, [&](StereoFrame f) { return p.process_frame(f); });
}
BENCHMARK(BM_Chorus)->Unit(benchmark::kMillisecond);

void BM_StereoChorus(benchmark::State& state) {
    fx_core::StereoChorusKernel k(fx_core::StereoChorusKernel::line_plan(kRate)->length, kRate, {});
    run_stereo(state, [&](StereoFrame f) {
        k.set_tempo(kTempo);
        return k.process_frame(f.left, f.right);
    });
}
BENCHMARK(BM_StereoChorus)->Unit(benchmark::kMillisecond);

void BM_Flanger(benchmark::State& state) {
    fx_core::FlangerKernel k(fx_core::FlangerKernel::line_plan(kRate)->length, kRate, {});
    run_stereo(state, [&](StereoFrame f) { return k.process_frame(f.left, f.right); });
}
BENCHMARK(BM_Flanger)->Unit(benchmark::kMillisecond);

void BM_Phaser(benchmark::State& state) {
    const double values[] = {0.3, 0.8, 0.5, 0.6};
    fx_core::PhaserProcessor p = fx_core::build_phaser_processor(state.range(0), 48000.0f, values);
    run_stereo(state, [&](StereoFrame f) { return p.process_frame(f); });
}
BENCHMARK(BM_Phaser)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_StereoPhaser(benchmark::State& state) {
    fx_core::StereoPhaserKernel k({}, 48000.0f);
    run_stereo(state, [&](StereoFrame f) { return k.process_frame(f.left, f.right, kTempo); });
}
BENCHMARK(BM_StereoPhaser)->Unit(benchmark::kMillisecond);

void BM_StereoDetune(benchmark::State& state) {
    fx_core::StereoDetuneKernel k(fx_core::StereoDetuneKernel::line_plan(kRate)->length, 48000.0f, {});
    run_stereo(state, [&](StereoFrame f) { return k.process_frame(f.left, f.right); });
}
BENCHMARK(BM_StereoDetune)->Unit(benchmark::kMillisecond);

// Every frame of the clip timed on its own, in each of several identical
// passes; a frame's time is its fastest pass (a pass preempted in that frame
// does not count), and the slowest frame is the largest of those (a splice
// start, whose search is the same in every pass).
void BM_StereoDetuneSlowestFrame(benchmark::State& state) {
    const std::vector<float>& x = music();
    std::vector<double> fastest_us(kFrames, 1e300);
    double splices = 0.0;
    for (auto _ : state) {
        fx_core::StereoDetuneKernel k(fx_core::StereoDetuneKernel::line_plan(kRate)->length, 48000.0f, {});
        float sink = 0.0f;
        for (std::size_t i = 0; i < kFrames; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const StereoFrame y = k.process_frame(x[2 * i], x[2 * i + 1]);
            const auto stop = std::chrono::steady_clock::now();
            sink += y.left + y.right;
            fastest_us[i] = std::min(fastest_us[i], std::chrono::duration<double, std::micro>(stop - start).count());
        }
        benchmark::DoNotOptimize(sink);
        splices = static_cast<double>(k.splice_count());
    }
    state.counters["slowest_frame_us"] = *std::max_element(fastest_us.begin(), fastest_us.end());
    state.counters["splices"] = splices;
}
BENCHMARK(BM_StereoDetuneSlowestFrame)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_RotarySpeaker(benchmark::State& state) {
    fx_core::RotarySettings s;
    s.rotor_speed = 1.0;
    fx_core::RotarySpeakerKernel k(*fx_core::RotarySpeakerKernel::line_plan(kRate), 48000.0f, s);
    run_stereo(state, [&](StereoFrame f) { return k.process_frame(f.left, f.right); });
}
BENCHMARK(BM_RotarySpeaker)->Unit(benchmark::kMillisecond);

void BM_SoxEcho(benchmark::State& state) { run_sox(state, {{"echo", "1", "1", "350", "0.35"}}); }
BENCHMARK(BM_SoxEcho)->Unit(benchmark::kMillisecond);

void BM_SoxChorus(benchmark::State& state) {
    run_sox(state, {{"chorus", "0.5", "0.9", "25", "0.4", "0.8", "2", "-s", "32", "0.32", "0.8", "2", "-s", "39", "0.3",
                     "0.8", "2", "-s"}});
}
BENCHMARK(BM_SoxChorus)->Unit(benchmark::kMillisecond);

void BM_SoxFlanger(benchmark::State& state) { run_sox(state, {{"flanger"}}); }
BENCHMARK(BM_SoxFlanger)->Unit(benchmark::kMillisecond);

void BM_SoxPhaser(benchmark::State& state) { run_sox(state, {{"phaser", "0.8", "0.74", "3", "0.4", "0.5", "-t"}}); }
BENCHMARK(BM_SoxPhaser)->Unit(benchmark::kMillisecond);

}  // namespace
