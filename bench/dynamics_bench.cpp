// The dynamics kernels at 48 kHz stereo on the effect benches' ten-second
// clip, each handed its parameter values before every frame as the effect
// graph does, beside libsox in the same run:
//   compand (compressor)  "compand 0.01,0.12 6:-18,-18,-4.5": 4:1 above -18 dB
//   compand (expander)    "compand 0.0008,0.09 6:-100,-160,-40,-40": 3:1 below -40 dB
//   gain -l               "gain -l 6": 6 dB of gain into libsox's limiter
// and the four-times oversampling road on one channel. Each bench reports
// x_realtime, seconds of audio processed per second of CPU on one thread.
#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "fx_bench_support.hpp"
#include "fx_core/dynamics/de_esser.hpp"
#include "fx_core/dynamics/dynamic_eq.hpp"
#include "fx_core/dynamics/transient_shaper.hpp"
#include "fx_core/gate/expander.hpp"
#include "fx_core/graph/compressor_kernel.hpp"
#include "fx_core/loudness/limiter.hpp"
#include "fx_core/multiband/multiband_kernel.hpp"
#include "fx_core/oversample/oversampler.hpp"

namespace {

using namespace fx_bench;

template <class Kernel>
void run_kernel(benchmark::State& state, Kernel& kernel, const std::vector<double>& values) {
    run_stereo(state, [&](StereoFrame f) {
        kernel.apply_settings(values);
        return kernel.process_frame(f);
    });
}

void BM_GraphCompressor(benchmark::State& state) {
    const std::vector<double> v{-18, 4, 10, 120, 6, 2, 1, 0, 0, 12, 0, 0, 0, 0, 1, 0};
    fx_core::CompressorKernel kernel(v, 48000.0f);
    run_kernel(state, kernel, v);
}
BENCHMARK(BM_GraphCompressor)->Unit(benchmark::kMillisecond);

// Half linked (three gain steps a frame), RMS detection, both sidechain cuts.
void BM_GraphCompressorPartLinked(benchmark::State& state) {
    const std::vector<double> v{-18, 4, 10, 120, 6, 2, 0.8, 60, 12000, 12, 0.7, 12, 20, 0.5, 0.5, 0};
    fx_core::CompressorKernel kernel(v, 48000.0f);
    run_kernel(state, kernel, v);
}
BENCHMARK(BM_GraphCompressorPartLinked)->Unit(benchmark::kMillisecond);

void BM_MultibandCompressor(benchmark::State& state) {
    const std::vector<double> v{180, 2800, 1, 1, 0, -24, 2.5, 24, 160, 6, 12, 0, 0.8, 18,
                                -22, 2,   12, 110, 6, 12, 0, 0.8, 12, -26, 2.5, 4, 75, 6, 12, 0, 0.65, 6};
    fx_core::MultibandKernel kernel(v, 48000.0f);
    run_kernel(state, kernel, v);
}
BENCHMARK(BM_MultibandCompressor)->Unit(benchmark::kMillisecond);

void BM_Expander(benchmark::State& state) {
    const std::vector<double> v{-40, 3, 6, 30, 4, 0.8, 25, 90, 12, 0.25, 10, 80, 0, 1, 0, 1};
    fx_core::ExpanderKernel kernel(v, 2, 48000.0f);
    run_kernel(state, kernel, v);
}
BENCHMARK(BM_Expander)->Unit(benchmark::kMillisecond);

void BM_DynamicEq(benchmark::State& state) {
    const std::vector<double> v{2800, 2, 0, -6, -24, 2.5, 6, 8, 110, 1, 12, 1, 0};
    fx_core::DynamicEqKernel kernel(v, 48000.0f);
    run_kernel(state, kernel, v);
}
BENCHMARK(BM_DynamicEq)->Unit(benchmark::kMillisecond);

void BM_DeEsser(benchmark::State& state) {
    const std::vector<double> v{7000, 1.8, -25, 5, 10, 1.5, 60, 6, 3, 1, 1, 1, 0};
    fx_core::DeEsserKernel kernel(v, 48000.0f);
    run_kernel(state, kernel, v);
}
BENCHMARK(BM_DeEsser)->Unit(benchmark::kMillisecond);

void BM_TransientShaper(benchmark::State& state) {
    const std::vector<double> v{4, -2, 1.8, 45, 1, 80, 0, 1};
    fx_core::TransientShaperKernel kernel(v, 48000.0f);
    run_kernel(state, kernel, v);
}
BENCHMARK(BM_TransientShaper)->Unit(benchmark::kMillisecond);

// 6 dB of trim into a -1 dBTP ceiling: the clip is limited throughout.
void BM_TruePeakLimiter(benchmark::State& state) {
    const std::vector<double> v{6, -1, 75, 0, 0.35, 0.65, 1, 1};
    fx_core::LimiterKernel kernel(v, 48000.0f);
    run_kernel(state, kernel, v);
}
BENCHMARK(BM_TruePeakLimiter)->Unit(benchmark::kMillisecond);

void BM_OversamplingChannel(benchmark::State& state) {
    fx_core::OversamplingChannel channel;
    run_mono(state, [&](float x) { return channel.downsample4(channel.upsample4(x)); });
}
BENCHMARK(BM_OversamplingChannel)->Unit(benchmark::kMillisecond);

void BM_SoxCompandCompressor(benchmark::State& state) {
    run_sox(state, {{"compand", "0.01,0.12", "6:-18,-18,-4.5", "2", "-90", "0"}});
}
BENCHMARK(BM_SoxCompandCompressor)->Unit(benchmark::kMillisecond);

void BM_SoxCompandExpander(benchmark::State& state) {
    run_sox(state, {{"compand", "0.0008,0.09", "6:-100,-160,-40,-40", "0", "-90", "0"}});
}
BENCHMARK(BM_SoxCompandExpander)->Unit(benchmark::kMillisecond);

void BM_SoxGainLimiter(benchmark::State& state) { run_sox(state, {{"gain", "-l", "6"}}); }
BENCHMARK(BM_SoxGainLimiter)->Unit(benchmark::kMillisecond);

}  // namespace
