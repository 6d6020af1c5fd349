// The noise spectra and the grain cloud: designing a 32-band physical-noise
// filter (with the kernel variant this processor selects), retuning its
// tilt, filtering one second of white noise, and one second of a 40-grain
// cloud at 48 kHz. The per-second figures report how many times faster
// than real time they ran ("x_realtime").
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "synth_core/grain_cloud.hpp"
#include "synth_core/noise.hpp"

namespace {

constexpr double kNoiseRate = 48000.0;

void BM_NoiseDesign32(benchmark::State& state) {
    const synth_core::NoiseSpectrumControls controls{-3.0103f, 20.0f, 20000.0f, 1000.0f};
    for (auto _ : state) {
        benchmark::DoNotOptimize(synth_core::NoiseSpectrum::design(32, controls, 48000.0f));
    }
    // Designs once more outside the timed loop, only to read which kernel variant was selected and
    // report it as a number.
    state.counters["kernel_level"] =
        static_cast<double>(synth_core::NoiseSpectrum::design(32, controls, 48000.0f).kernel);
}
BENCHMARK(BM_NoiseDesign32);

void BM_NoiseRetuneTilt32(benchmark::State& state) {
    synth_core::PhysicalNoiseFilter filter = synth_core::NoiseSpectrum::design(32, {}, 48000.0f);
    float tilt = -3.0f;
    for (auto _ : state) {
        // Climbs from -3 in steps of 0.01 and returns to -3 once past 3, about 600 steps a cycle,
        // so no call gets the tilt of the call before it. The filter is changed in place, and
        // reading one coefficient afterwards keeps the work from being optimised away.
        tilt = tilt > 3.0f ? -3.0f : tilt + 0.01f;
        synth_core::NoiseRetuner::retune(filter, {tilt, 20.0f, 20000.0f, 1000.0f});
        benchmark::DoNotOptimize(filter.sections[0].b0);
    }
}
BENCHMARK(BM_NoiseRetuneTilt32);

void BM_NoiseProcessSecond(benchmark::State& state) {
    synth_core::PhysicalNoiseFilter filter =
        synth_core::NoiseSpectrum::design(static_cast<std::uint8_t>(state.range(0)), {}, 48000.0f);
    // The noise is generated before the loop, so only the filtering is timed.
    std::vector<float> white(static_cast<std::size_t>(kNoiseRate));
    // The xorshift state must start nonzero, since zero would map to itself for ever.
    std::uint32_t x = 1;
    for (float& v : white) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Scales the 32-bit state to between -1 and 1: 2^31 becomes 1 - 1 = 0.
        v = static_cast<float>(x) * 0x1p-31f - 1.0f;
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (const float v : white) {
            sum += filter.process(v);
        }
        benchmark::DoNotOptimize(sum);
    }
    // Each iteration handles one second of audio, so the counter is iterations over measured time:
    // 100 iterations in 0.5 s report 200.
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NoiseProcessSecond)->Arg(8)->Arg(32);

void BM_GrainCloud40Second(benchmark::State& state) {
    auto frames = std::make_shared<synth_core::SampleFrames>();
    frames->sample_rate = 48000;
    // Two seconds of a 220 Hz sine at 48 kHz, the same in both channels.
    for (int i = 0; i < 96000; ++i) {
        const auto v = static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / 48000.0));
        frames->left.push_back(v);
        frames->right.push_back(v);
    }
    const auto sample = synth_core::PreparedSample::make(frames, {}, false);
    const synth_core::GrainStorageLayout layout{40, 8, 4096, 4095};
    synth_core::GrainControls controls{};
    controls.density = 400.0f;  // 100 ms grains: about 40 sounding
    controls.position_spread = 0.5f;
    controls.pitch_spread = 100.0f;
    controls.pan_spread = 1.0f;
    double active = 0.0;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        // Every iteration starts from a new cloud, built and run for 4800 frames (100 ms, one
        // grain length) with the clock stopped. Without this run-in the timed second would begin
        // with few grains sounding and look cheaper than the steady state.
        state.PauseTiming();
        synth_core::GrainCloud cloud(sample, layout, synth_core::build_grain_slots(40), 1, {}, 48000.0);
        for (int i = 0; i < 4800; ++i) {
            synth_core::grain_cloud_render(cloud, controls, true, false, 1.0);
        }
        state.ResumeTiming();
        float sum = 0.0f;
        for (int i = 0; i < 48000; ++i) {
            const synth_core::CloudFrame f = synth_core::grain_cloud_render(cloud, controls, true, false, 1.0);
            sum += f.left;
            // Counts the timed frames only, matching calls below, so the run-in does not lower the
            // mean.
            active += static_cast<double>(f.active);
        }
        calls += 48000;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    // The mean of sounding grains per timed frame shows whether the load really was near the
    // intended 40. The test for zero avoids a division by zero when no iteration ran.
    state.counters["mean_grains"] = calls == 0 ? 0.0 : active / static_cast<double>(calls);
}
BENCHMARK(BM_GrainCloud40Second)->Unit(benchmark::kMillisecond);

}  // namespace
