// FFT figures: the prepared radix-2 transform, the recursive radix-2
// transform and one frame of the STFT path, each beside FFTW doing the same
// work in the same run (single precision, FFTW_ESTIMATE plans, the plan made
// once outside the timed loop), so every figure reads as a ratio.
//
//   complex FFT of N:  PreparedFft / Radix2Fft  vs  FftwComplex
//   one STFT frame:    StftFrame (window, real FFT, hypot magnitudes,
//                      buffers allocated per call)  vs  FftwStftFrame
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include "fft_core/prepared_fft.hpp"
#include "fft_core/radix2_fft.hpp"
#include "spectrum_core/hann_window.hpp"
#include "spectrum_core/stft_plan.hpp"

namespace {

// The seed alone decides the samples. The complex transforms all use seeds 1 and 2 for the real
// and imaginary parts, and both STFT benchmarks use seed 3, so each ratio compares equal input.
std::vector<float> random_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// One iteration is one transform, so the item rate is transforms per second, not points; the
// points counter carries N for anyone who wants to convert.
void set_fft_counters(benchmark::State& state, std::size_t n) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["points"] = static_cast<double>(n);
}

// The object is built before the loop, so its preparation is left out of the figure just as FFTW's
// planning is.
void PreparedFft(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const fft_core::PreparedFft fft(n);
    const std::vector<float> re0 = random_signal(n, 1);
    const std::vector<float> im0 = random_signal(n, 2);
    std::vector<float> re(n);
    std::vector<float> im(n);
    for (auto _ : state) {
        // The transform is given re and im as its working arrays, so they are refilled each time;
        // otherwise one result would become the next input. The copy is timed, and FftwComplex has
        // a matching fill in its loop.
        std::memcpy(re.data(), re0.data(), n * sizeof(float));
        std::memcpy(im.data(), im0.data(), n * sizeof(float));
        // A new cursor per iteration makes each transform start from the beginning instead of from
        // the state the last one left.
        fft_core::FftCursor cursor;
        benchmark::DoNotOptimize(fft.process(re, im, cursor, std::numeric_limits<std::size_t>::max()));
        benchmark::ClobberMemory();
    }
    set_fft_counters(state, n);
}

void Radix2Fft(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> re0 = random_signal(n, 1);
    const std::vector<float> im0 = random_signal(n, 2);
    std::vector<float> re(n);
    std::vector<float> im(n);
    for (auto _ : state) {
        std::memcpy(re.data(), re0.data(), n * sizeof(float));
        std::memcpy(im.data(), im0.data(), n * sizeof(float));
        // The -1 matches the exponent sign that FFTW_FORWARD stands for, so both sides compute the
        // same direction.
        fft_core::radix2_fft(re, im, n, -1.0f);
        benchmark::ClobberMemory();
    }
    set_fft_counters(state, n);
}

void FftwComplex(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> re0 = random_signal(n, 1);
    const std::vector<float> im0 = random_signal(n, 2);
    fftwf_complex* in = fftwf_alloc_complex(n);
    fftwf_complex* out = fftwf_alloc_complex(n);
    // The plan is bound to these two buffers, so the loop must fill in and read out, not other
    // arrays. FFTW_ESTIMATE picks a plan without running trial transforms.
    const fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    for (auto _ : state) {
        // Interleaves the separate parts into FFTW's layout. An out-of-place forward transform
        // leaves its input intact, so the refill is there to match the copying in the other two
        // benchmarks, not for correctness.
        for (std::size_t i = 0; i < n; ++i) {
            in[i][0] = re0[i];
            in[i][1] = im0[i];
        }
        fftwf_execute(plan);
        benchmark::ClobberMemory();
    }
    // Memory from the fftwf_alloc functions has to go back through fftwf_free, not free or delete.
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    set_fft_counters(state, n);
}

void StftFrame(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto plan = spectrum_core::StftPlan::create(n);
    const std::vector<float> frame = random_signal(n, 3);
    for (auto _ : state) {
        auto magnitudes = spectrum_core::stft_magnitudes(*plan, frame, n);
        benchmark::DoNotOptimize(magnitudes);
    }
    set_fft_counters(state, n);
}

// Repeats the steps of StftFrame by hand, with the window from the same hann_window function, but
// reuses one magnitudes buffer across iterations.
void FftwStftFrame(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> window = spectrum_core::hann_window(n);
    const std::vector<float> frame = random_signal(n, 3);
    float* in = fftwf_alloc_real(n);
    // A real signal has a symmetric spectrum, so FFTW stores only n / 2 + 1 bins: 513 for n =
    // 1024.
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
    std::vector<float> magnitudes(n / 2 + 1);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            in[i] = frame[i] * window[i];
        }
        fftwf_execute(plan);
        // The bound is inclusive because bin n / 2, the Nyquist bin, belongs to the output.
        for (std::size_t k = 0; k <= n / 2; ++k) {
            magnitudes[k] = std::hypot(out[k][0], out[k][1]);
        }
        benchmark::DoNotOptimize(magnitudes.data());
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    set_fft_counters(state, n);
}

}  // namespace

// All five take the same sizes so that the rows pair up, and each is a power of two (2^10, 2^12,
// 2^14), as a radix-2 transform requires.
BENCHMARK(PreparedFft)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(Radix2Fft)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(FftwComplex)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(StftFrame)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(FftwStftFrame)->Arg(1024)->Arg(4096)->Arg(16384);
