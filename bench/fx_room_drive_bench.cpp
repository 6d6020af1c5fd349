// Rooms, drives and the effects that listen to their input, at 48 kHz on the
// shared ten seconds of music-like stereo, each kernel at its graph defaults,
// beside libsox in the same run:
//   room, acoustic room    libsox "reverb" (its defaults)
//   saturation, drive      libsox "overdrive" (its defaults; not oversampled)
// Each bench reports x_realtime. The resonance suppressor spreads its FFT
// over frames; BM_ResonanceSlowestFrame times every frame of one pass and
// reports the slowest (slowest_frame_us) beside the mean (mean_frame_us).
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "fx_bench_support.hpp"
#include "fx_core/distortion/saturation.hpp"
#include "fx_core/dynamics/envelope_filter.hpp"
#include "fx_core/modulation/harmonic_tremolo.hpp"
#include "fx_core/multiband/harmonic_drive.hpp"
#include "fx_core/octave/octave_kernel.hpp"
#include "fx_core/resonance/suppressor.hpp"
#include "fx_core/spatial/room.hpp"

namespace {

using fx_bench::kFrames;
using fx_bench::kRate;
using fx_bench::run_sox;
using fx_bench::run_stereo;
using fx_bench::StereoFrame;

// Times each kernel over the shared clip, one stereo frame per call, with libsox chains run over
// the same clip for scale. Most benches build their kernel once, outside the timed loop, and hand
// run_stereo a lambda over it, so construction is not measured and the kernel's state runs on from
// one iteration into the next. The libsox benches pass only an effect chain to run_sox.
// BM_ResonanceSlowestFrame keeps its own loop instead, because it needs clock readings around
// every single frame.
constexpr float kRateF = static_cast<float>(kRate);

void BM_Room(benchmark::State& state) {
    fx_core::RoomKernel room(*fx_core::room_line_lengths(kRateF), fx_core::RoomSettings{});
    run_stereo(state, [&](StereoFrame f) { return room.process_frame(f); });
}
BENCHMARK(BM_Room)->Unit(benchmark::kMillisecond);

void BM_AcousticRoom(benchmark::State& state) {
    // The result is held as a RoomKernel, so the loop calls the same process_frame as BM_Room; a
    // gap between the two figures comes from the setup, not from another per-frame method.
    fx_core::RoomKernel room =
        fx_core::AcousticRoomKernel::create(*fx_core::room_line_lengths(kRateF), fx_core::AcousticRoomSettings{});
    run_stereo(state, [&](StereoFrame f) { return room.process_frame(f); });
}
BENCHMARK(BM_AcousticRoom)->Unit(benchmark::kMillisecond);

// The outer list is the chain, the inner one a single effect with its arguments, here none.
void BM_SoxReverb(benchmark::State& state) { run_sox(state, {{"reverb"}}); }
BENCHMARK(BM_SoxReverb)->Unit(benchmark::kMillisecond);

void BM_Saturation(benchmark::State& state) {
    fx_core::SaturationKernel kernel(fx_core::SaturationSettings{}, kRateF);
    run_stereo(state, [&](StereoFrame f) { return kernel.process_frame(f); });
}
BENCHMARK(BM_Saturation)->Unit(benchmark::kMillisecond);

void BM_HarmonicDrive(benchmark::State& state) {
    fx_core::HarmonicDriveKernel kernel(fx_core::HarmonicDriveSettings{}, kRateF);
    run_stereo(state, [&](StereoFrame f) { return kernel.process_frame(f); });
}
BENCHMARK(BM_HarmonicDrive)->Unit(benchmark::kMillisecond);

void BM_SoxOverdrive(benchmark::State& state) { run_sox(state, {{"overdrive"}}); }
BENCHMARK(BM_SoxOverdrive)->Unit(benchmark::kMillisecond);

void BM_Resonance(benchmark::State& state) {
    fx_core::ResonanceKernel kernel(fx_core::resonance_analysis_config(kRate), fx_core::ResonanceSettings{});
    run_stereo(state, [&](StereoFrame f) { return kernel.process_frame(f); });
}
BENCHMARK(BM_Resonance)->Unit(benchmark::kMillisecond);

void BM_ResonanceSlowestFrame(benchmark::State& state) {
    const std::vector<float>& x = fx_bench::music();
    double slowest = 0.0;
    double total = 0.0;
    for (auto _ : state) {
        // A fresh kernel per pass makes the passes start alike. Building it counts toward the
        // iteration time but not toward the per-frame figures, and both totals restart with it.
        fx_core::ResonanceKernel kernel(fx_core::resonance_analysis_config(kRate), fx_core::ResonanceSettings{});
        float sink = 0.0f;
        slowest = 0.0;
        total = 0.0;
        for (std::size_t i = 0; i < kFrames; ++i) {
            // Two clock reads per frame, 960,000 per pass, weigh on the iteration time, so compare
            // that with BM_Resonance only loosely.
            const auto start = std::chrono::steady_clock::now();
            const StereoFrame y = kernel.process_frame({x[2 * i], x[2 * i + 1]});
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            slowest = std::max(slowest, us);
            total += us;
            sink += y.left + y.right;
        }
        benchmark::DoNotOptimize(sink);
    }
    // Both counters describe the last pass alone, since each pass resets them. For scale, one
    // frame at 48 kHz lasts 1/48000 s, about 20.8 us.
    state.counters["slowest_frame_us"] = slowest;
    state.counters["mean_frame_us"] = total / static_cast<double>(kFrames);
}
BENCHMARK(BM_ResonanceSlowestFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Octave(benchmark::State& state) {
    fx_core::OctaveKernel kernel(fx_core::OctaveSettings{}, kRateF);
    run_stereo(state, [&](StereoFrame f) { return kernel.process_frame(f); });
}
BENCHMARK(BM_Octave)->Unit(benchmark::kMillisecond);

void BM_HarmonicTremolo(benchmark::State& state) {
    fx_core::HarmonicTremoloKernel kernel(fx_core::HarmonicTremoloSettings{}, kRateF);
    // The second argument stays at 120.0 for the whole clip, so no frame sees it change.
    run_stereo(state, [&](StereoFrame f) { return kernel.process_frame(f, 120.0); });
}
BENCHMARK(BM_HarmonicTremolo)->Unit(benchmark::kMillisecond);

void BM_EnvelopeFilter(benchmark::State& state) {
    fx_core::EnvelopeFilterKernel kernel(fx_core::EnvelopeFilterSettings{}, kRateF);
    run_stereo(state, [&](StereoFrame f) { return kernel.process_frame(f); });
}
BENCHMARK(BM_EnvelopeFilter)->Unit(benchmark::kMillisecond);

}  // namespace
