// Spectrum figures on 10 minutes of mono 44.1 kHz audio (26,460,000
// samples), framed as the chord service's short set: 4,096-sample frames,
// hop 512, 51,680 frames.
//
//   Spectrogram            StftPlan::spectrogram (all magnitudes kept)
//   FftwSpectrogram        the same frames by FFTW alone: one r2c plan, a
//                          loop that windows, transforms and takes hypot
//                          magnitudes into one preallocated array
//                          (arg: 0 FFTW_ESTIMATE, 1 FFTW_MEASURE)
//   FeatureExtraction      extract_feature_frames over the same signal
//
// Spectrogram / FftwSpectrogram(0) is the STFT overhead; FeatureExtraction /
// FftwSpectrogram(0) is what the feature work costs on top of the bare STFT.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include "spectrum_core/feature_extractor.hpp"
#include "spectrum_core/hann_window.hpp"
#include "spectrum_core/stft_plan.hpp"

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kFrame = 4096;
constexpr std::size_t kHop = 512;

// Three tones with slow vibrato over light noise: a stand-in for music that
// keeps every bin busy.
const std::vector<float>& ten_minutes() {
    static const std::vector<float> signal = [] {
        std::vector<float> v(static_cast<std::size_t>(kRate) * 600);
        std::mt19937 rng(17);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        const double step = 2.0 * std::numbers::pi / kRate;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double t = static_cast<double>(i);
            const double vibrato = 1.0 + 0.003 * std::sin(step * 5.0 * t);
            v[i] = static_cast<float>(0.3 * std::sin(step * 220.0 * vibrato * t) +
                                      0.2 * std::sin(step * 329.6 * t) + 0.1 * std::sin(step * 554.4 * t)) +
                   noise(rng);
        }
        return v;
    }();
    return signal;
}

std::size_t frame_count(std::size_t length) { return (length - 1) / kHop + 1; }

void set_counters(benchmark::State& state, std::size_t frames) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
    state.counters["frames"] = static_cast<double>(frames);
}

void Spectrogram(benchmark::State& state) {
    const auto& signal = ten_minutes();
    const auto plan = spectrum_core::StftPlan::create(kFrame);
    for (auto _ : state) {
        auto spectra = plan->spectrogram(signal, {kFrame, kHop, kRate});
        benchmark::DoNotOptimize(spectra);
    }
    set_counters(state, frame_count(signal.size()));
}

void FftwSpectrogram(benchmark::State& state) {
    const auto& signal = ten_minutes();
    const std::vector<float> window = spectrum_core::hann_window(kFrame);
    const std::size_t frames = frame_count(signal.size());
    const std::size_t bins = kFrame / 2 + 1;
    float* in = fftwf_alloc_real(kFrame);
    fftwf_complex* out = fftwf_alloc_complex(bins);
    const unsigned flags = state.range(0) == 0 ? FFTW_ESTIMATE : FFTW_MEASURE;
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFrame), in, out, flags);
    for (auto _ : state) {
        std::vector<float> magnitudes(frames * bins);
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t start = f * kHop;
            const std::size_t present = std::min(kFrame, signal.size() - start);
            for (std::size_t i = 0; i < present; ++i) {
                in[i] = signal[start + i] * window[i];
            }
            for (std::size_t i = present; i < kFrame; ++i) {
                in[i] = 0.0f;
            }
            fftwf_execute(plan);
            float* row = magnitudes.data() + f * bins;
            for (std::size_t k = 0; k < bins; ++k) {
                row[k] = std::hypot(out[k][0], out[k][1]);
            }
        }
        benchmark::DoNotOptimize(magnitudes.data());
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    set_counters(state, frames);
}

void FeatureExtraction(benchmark::State& state) {
    const auto& signal = ten_minutes();
    const spectrum_core::FeatureExtractor extractor({kFrame, kHop, kRate});
    for (auto _ : state) {
        auto frames = spectrum_core::extract_feature_frames(extractor, signal);
        benchmark::DoNotOptimize(frames);
    }
    set_counters(state, frame_count(signal.size()));
}

}  // namespace

BENCHMARK(Spectrogram)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FftwSpectrogram)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FeatureExtraction)->Unit(benchmark::kMillisecond)->Iterations(3);
