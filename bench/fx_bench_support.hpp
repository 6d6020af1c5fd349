// What the effect benches share: ten seconds of music-like stereo at 48 kHz,
// the x_realtime counter (seconds of audio processed per second of CPU on one
// thread), loops that run a kernel over the clip, and the clip run through a
// libsox effects chain in memory, the reference the benches compare with.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "filter_core/stereo_frame.hpp"

namespace fx_bench {

using filter_core::StereoFrame;

inline constexpr double kRate = 48000.0;
inline constexpr double kSeconds = 10.0;
inline constexpr std::size_t kFrames = static_cast<std::size_t>(kRate * kSeconds);

// The clip, interleaved.
const std::vector<float>& music();
// `seconds` of uniform stereo noise within +-0.5 (a fixed seed), interleaved.
std::vector<float> noise_clip(double seconds);

// x_realtime for `seconds` of audio per iteration (the clip by default).
void report_realtime(benchmark::State& state, double seconds = kSeconds);

// `process` over every frame of `clip` (interleaved stereo).
template <class Process>
void run_stereo(benchmark::State& state, const std::vector<float>& clip, Process&& process) {
    const std::size_t frames = clip.size() / 2;
    for (auto _ : state) {
        float sink = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            const StereoFrame y = process(StereoFrame{clip[2 * i], clip[2 * i + 1]});
            sink += y.left + y.right;
        }
        benchmark::DoNotOptimize(sink);
    }
    report_realtime(state, static_cast<double>(frames) / kRate);
}

template <class Process>
void run_stereo(benchmark::State& state, Process&& process) {
    run_stereo(state, music(), std::forward<Process>(process));
}

template <class Process>
void run_mono(benchmark::State& state, Process&& process) {
    const std::vector<float>& x = music();
    for (auto _ : state) {
        double sink = 0.0;
        for (std::size_t i = 0; i < kFrames; ++i) {
            sink += process(x[2 * i]);
        }
        benchmark::DoNotOptimize(sink);
    }
    report_realtime(state);
}


// The clip (or `clip`) through `effects` (each a libsox effect name and its
// arguments), once per iteration.
void run_sox(benchmark::State& state, const std::vector<std::vector<const char*>>& effects);
void run_sox(benchmark::State& state, const std::vector<std::vector<const char*>>& effects,
             const std::vector<float>& clip);
// Seconds of one pass of `clip` through `effects` (the conversion to libsox
// samples untimed), or -1 when libsox refuses the chain.
double sox_seconds(const std::vector<std::vector<const char*>>& effects, const std::vector<float>& clip);

}  // namespace fx_bench
