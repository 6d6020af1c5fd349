// The plate reverb and the stereo bus imager at 48 kHz.
//   plate      ten minutes of stereo noise at its defaults (decay 0.8), timed
//              pass by pass beside libsox's "reverb" (its defaults) on the
//              same noise in the same run: x_realtime of the plate and
//              plate_over_sox, the plate's time over libsox's.
//   imager     ns per frame on the shared clip: the neutral single-precision
//              path and the bass-mono path (120 Hz, 24 dB/octave).
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "fx_bench_support.hpp"
#include "fx_core/graph/stereobus.hpp"
#include "fx_core/reverb/dattorro.hpp"

namespace {

using fx_bench::kRate;
using fx_bench::StereoFrame;

constexpr double kPlateSeconds = 600.0;

const std::vector<float>& ten_minutes_of_noise() {
    static const std::vector<float> clip = fx_bench::noise_clip(kPlateSeconds);
    return clip;
}

void BM_PlateReverbBesideSox(benchmark::State& state) {
    const std::vector<float>& x = ten_minutes_of_noise();
    fx_core::PlateReverbKernel plate(*fx_core::PlateReverbLayout::for_sample_rate(static_cast<float>(kRate)));
    double plate_total = 0.0;
    double sox_total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        float sink = 0.0f;
        for (std::size_t i = 0; i < x.size(); i += 2) {
            const StereoFrame y = plate.process_frame(x[i], x[i + 1]);
            sink += y.left + y.right;
        }
        benchmark::DoNotOptimize(sink);
        const double plate_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(plate_seconds);
        const double sox = fx_bench::sox_seconds({{"reverb"}}, x);
        if (sox <= 0.0) {
            state.SkipWithError("libsox refused its reverb");
            return;
        }
        plate_total += plate_seconds;
        sox_total += sox;
    }
    fx_bench::report_realtime(state, kPlateSeconds);
    state.counters["plate_over_sox"] = plate_total / sox_total;
}
BENCHMARK(BM_PlateReverbBesideSox)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void imager_bench(benchmark::State& state, const std::vector<double>& values) {
    fx_core::StereoBusImagerKernel imager(values, static_cast<float>(kRate));
    fx_bench::run_stereo(state, [&](StereoFrame f) {
        imager.apply_settings(values);
        return imager.process_frame(f.left, f.right);
    });
    // Frames per second inverted: seconds per 1e-9 frame, ns per frame.
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(fx_bench::kFrames) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ImagerFastPath(benchmark::State& state) { imager_bench(state, {1.3, 0, 0, 0, 3500, 0, 0, 0}); }
BENCHMARK(BM_ImagerFastPath)->Unit(benchmark::kMillisecond);

void BM_ImagerBassMono(benchmark::State& state) { imager_bench(state, {1.3, 120, 1, 0, 3500, 0, 0, 0}); }
BENCHMARK(BM_ImagerBassMono)->Unit(benchmark::kMillisecond);

}  // namespace
