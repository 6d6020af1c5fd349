// Whole-clip resampling: ten minutes of stereo at 48 kHz converted to
// 44.1 kHz, by resample_finite and by libsoxr at its very-high-quality
// setting (and, for scale, its high-quality one), in the same run and on one
// thread each, so that the figures compare directly.
//
// Beside the timings, the Spurious benches measure what each converter adds
// to a pure tone at 48 kHz -> 44.1 kHz, in dB relative to the tone:
//   passband_spurious_dB  worst residual after removing the fitted tone, for
//                         tones of 100 Hz .. 19.5 kHz (filter images, rounding)
//   passband_ripple_dB    worst gain error over the same tones
//   alias_dB              worst output for tones of 22.1 .. 23.9 kHz, above the
//                         output's Nyquist frequency (all of it is aliasing)
//   alias_from_22k5_dB    the same for tones of 22.5 .. 23.9 kHz
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include "pcm_core/audio_buffer.hpp"
#include "resample_core/whole_clip_resample.hpp"

namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;

constexpr std::uint32_t source_rate = 48000;
constexpr std::uint32_t target_rate = 44100;
constexpr double clip_seconds = 600.0;

// Ten minutes of music-like stereo: a handful of partials per channel and
// quiet noise, interleaved.
const AudioBuffer& ten_minutes() {
    static const AudioBuffer clip = [] {
        const auto frames = static_cast<std::size_t>(clip_seconds * source_rate);
        AudioBuffer buffer{PcmLayout::stereo(), std::vector<float>(2 * frames), source_rate, false};
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
        const double partials[] = {110.0, 220.5, 331.0, 440.0, 1250.0, 3520.0, 7040.0, 15000.0};
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / source_rate;
            double left = 0.0;
            double right = 0.0;
            for (std::size_t k = 0; k < std::size(partials); ++k) {
                const double s = std::sin(2.0 * std::numbers::pi * partials[k] * t);
                (k % 2 == 0 ? left : right) += 0.2 * s;
                (k % 2 == 0 ? right : left) += 0.05 * s;
            }
            buffer.samples[2 * i] = static_cast<float>(left) + noise(generator);
            buffer.samples[2 * i + 1] = static_cast<float>(right) + noise(generator);
        }
        return buffer;
    }();
    return clip;
}

// libsoxr in one call on interleaved float samples, one thread.
std::vector<float> soxr_convert(const std::vector<float>& input, unsigned channels, double in_rate, double out_rate,
                                unsigned long recipe) {
    const std::size_t frames = input.size() / channels;
    const auto out_frames = static_cast<std::size_t>(std::llround(static_cast<double>(frames) * out_rate / in_rate));
    std::vector<float> output(out_frames * channels);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::size_t done = 0;
    const soxr_error_t error = soxr_oneshot(in_rate, out_rate, channels, input.data(), frames, nullptr,
                                            output.data(), out_frames, &done, &io, &quality, &runtime);
    if (error != nullptr) {
        std::fprintf(stderr, "soxr failed: %s\n", error);
        std::abort();
    }
    output.resize(done * channels);
    return output;
}

std::vector<float> lorvane_convert(const std::vector<float>& mono, double in_rate, double out_rate) {
    const AudioBuffer buffer{PcmLayout::mono(), mono, static_cast<std::uint32_t>(in_rate), false};
    auto result = resample_core::resample_finite(buffer, static_cast<std::uint32_t>(out_rate));
    if (!result) {
        std::fprintf(stderr, "%s\n", resample_core::to_string(result.error()).c_str());
        std::abort();
    }
    return std::move(result->samples);
}

void BM_WholeClip_Lorvane(benchmark::State& state) {
    const AudioBuffer& clip = ten_minutes();
    for (auto _ : state) {
        auto result = resample_core::resample_finite(clip, target_rate);
        benchmark::DoNotOptimize(result);
    }
    state.counters["x_realtime"] = benchmark::Counter(clip_seconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_WholeClip_Soxr(benchmark::State& state) {
    const AudioBuffer& clip = ten_minutes();
    for (auto _ : state) {
        auto result =
            soxr_convert(clip.samples, 2, source_rate, target_rate, static_cast<unsigned long>(state.range(0)));
        benchmark::DoNotOptimize(result);
    }
    state.counters["x_realtime"] = benchmark::Counter(clip_seconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

struct Spurious {
    double passband_spurious_db = -400.0;
    double passband_ripple_db = 0.0;
    double alias_db = -400.0;
    double alias_from_22k5_db = -400.0;
};

// One second of each tone through `convert`, judged on output frames
// 4410 .. 4410 + 80 x 441, a whole number of periods of every multiple of
// 100 Hz at 44.1 kHz, clear of the clip's edges.
template <typename Convert>
Spurious measure_spurious(Convert convert) {
    constexpr double amplitude = 0.5;
    constexpr std::size_t begin = 4410;
    constexpr std::size_t end = begin + 80 * 441;
    const double tone_rms = amplitude / std::sqrt(2.0);
    const auto db = [](double ratio) { return 20.0 * std::log10(ratio); };
    Spurious levels;
    std::vector<double> tones = {100.0};
    for (double f = 500.0; f <= 19500.0; f += 500.0) {
        tones.push_back(f);
    }
    for (double f = 22100.0; f <= 23900.0; f += 100.0) {
        tones.push_back(f);
    }
    for (const double f : tones) {
        std::vector<float> x(source_rate);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double w = 2.0 * std::numbers::pi * f * static_cast<double>(i) / source_rate;
            x[i] = static_cast<float>(amplitude * std::sin(w));
        }
        const std::vector<float> y = convert(x);
        if (y.size() < end) {
            std::abort();
        }
        // Least-squares fit of the tone at its own frequency.
        const double cycles = f / target_rate;
        double a = 0.0;
        double b = 0.0;
        double total = 0.0;
        for (std::size_t j = begin; j < end; ++j) {
            const double w = 2.0 * std::numbers::pi * cycles * static_cast<double>(j);
            a += y[j] * std::sin(w);
            b += y[j] * std::cos(w);
            total += static_cast<double>(y[j]) * y[j];
        }
        const double n = static_cast<double>(end - begin);
        const double total_rms = std::sqrt(total / n);
        if (f < target_rate / 2.0) {
            a *= 2.0 / n;
            b *= 2.0 / n;
            double residual = 0.0;
            for (std::size_t j = begin; j < end; ++j) {
                const double w = 2.0 * std::numbers::pi * cycles * static_cast<double>(j);
                const double r = y[j] - a * std::sin(w) - b * std::cos(w);
                residual += r * r;
            }
            levels.passband_spurious_db = std::max(levels.passband_spurious_db, db(std::sqrt(residual / n) / tone_rms));
            const double gain_db = db(std::hypot(a, b) / amplitude);
            levels.passband_ripple_db = std::max(levels.passband_ripple_db, std::abs(gain_db));
        } else {
            levels.alias_db = std::max(levels.alias_db, db(total_rms / tone_rms));
            if (f >= 22500.0) {
                levels.alias_from_22k5_db = std::max(levels.alias_from_22k5_db, db(total_rms / tone_rms));
            }
        }
    }
    return levels;
}

void report(benchmark::State& state, const Spurious& levels) {
    state.counters["passband_spurious_dB"] = levels.passband_spurious_db;
    state.counters["passband_ripple_dB"] = levels.passband_ripple_db;
    state.counters["alias_dB"] = levels.alias_db;
    state.counters["alias_from_22k5_dB"] = levels.alias_from_22k5_db;
}

void BM_Spurious_Lorvane(benchmark::State& state) {
    Spurious levels;
    for (auto _ : state) {
        levels = measure_spurious(
            [](const std::vector<float>& x) { return lorvane_convert(x, source_rate, target_rate); });
    }
    report(state, levels);
}

void BM_Spurious_Soxr(benchmark::State& state) {
    Spurious levels;
    const auto recipe = static_cast<unsigned long>(state.range(0));
    for (auto _ : state) {
        levels = measure_spurious(
            [recipe](const std::vector<float>& x) { return soxr_convert(x, 1, source_rate, target_rate, recipe); });
    }
    report(state, levels);
}

}  // namespace

BENCHMARK(BM_WholeClip_Lorvane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeClip_Soxr)->ArgName("SOXR_VHQ")->Arg(SOXR_VHQ)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeClip_Soxr)->ArgName("SOXR_HQ")->Arg(SOXR_HQ)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Spurious_Lorvane)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spurious_Soxr)->ArgName("SOXR_VHQ")->Arg(SOXR_VHQ)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spurious_Soxr)->ArgName("SOXR_HQ")->Arg(SOXR_HQ)->Iterations(1)->Unit(benchmark::kMillisecond);
