// Test signals and measurements shared by the resampler tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "pcm_core/audio_buffer.hpp"

namespace resample_core::testing {

// A buffer of the given layout, samples and rate.
inline pcm_core::AudioBuffer make(pcm_core::PcmLayout layout, std::vector<float> samples, std::uint32_t rate,
                                  bool planar = false) {
    return pcm_core::AudioBuffer{layout, std::move(samples), rate, planar};
}

// amplitude x sin(2 pi f i / rate) for i = 0 .. frames - 1.
inline std::vector<float> sine(double frequency, std::uint32_t rate, std::size_t frames, double amplitude = 0.5) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(amplitude *
                                    std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    }
    return out;
}

// Uniform noise in -1..1 from a fixed seed.
inline std::vector<float> noise(std::size_t frames, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> out(frames);
    for (float& s : out) {
        s = uniform(generator);
    }
    return out;
}

// Root mean square of samples [begin, end) taken every `stride` from `offset`.
inline double rms(const std::vector<float>& samples, std::size_t begin, std::size_t end, std::size_t stride = 1,
                  std::size_t offset = 0) {
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const double v = samples[i * stride + offset];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(end - begin));
}

struct ToneFit {
    double amplitude;     // of the best-fitting sine at the given frequency
    double phase;         // radians, relative to sin(2 pi f j)
    double residual_rms;  // what remains after removing that sine
};

// Least-squares fit of a sin(2 pi f j) + b cos(2 pi f j) over frames
// [begin, end), which must hold a whole number of periods.
inline ToneFit fit_tone(const std::vector<float>& y, double cycles_per_frame, std::size_t begin, std::size_t end) {
    const double n = static_cast<double>(end - begin);
    double a = 0.0;
    double b = 0.0;
    for (std::size_t j = begin; j < end; ++j) {
        const double w = 2.0 * std::numbers::pi * cycles_per_frame * static_cast<double>(j);
        a += y[j] * std::sin(w);
        b += y[j] * std::cos(w);
    }
    a *= 2.0 / n;
    b *= 2.0 / n;
    double sum = 0.0;
    for (std::size_t j = begin; j < end; ++j) {
        const double w = 2.0 * std::numbers::pi * cycles_per_frame * static_cast<double>(j);
        const double r = y[j] - a * std::sin(w) - b * std::cos(w);
        sum += r * r;
    }
    return {std::hypot(a, b), std::atan2(b, a), std::sqrt(sum / n)};
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace resample_core::testing
