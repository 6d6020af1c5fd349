/*
 * Reduces samples or magnitude spectra to single numbers: a level, the rise since the previous
 * spectrum, and three measures of where the content lies in frequency. Those three turn a bin
 * index into Hz, so fft_size must be the transform length and not the number of bins. They return
 * 0 for missing input or a near-silent total, which also keeps the divisions meaningful.
 */
#include "spectrum_core/spectral_measures.hpp"

#include <algorithm>
#include <cmath>

#include "float_ops.hpp"

namespace spectrum_core {

using detail::bin_frequency;

float rms(std::span<const float> samples) {
    if (samples.empty()) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (float x : samples) {
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

float spectral_flux(std::span<const float> previous, std::span<const float> current) {
    const std::size_t m = std::min(previous.size(), current.size());
    if (m == 0) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        // Only rising bins count. Going from 1, 5 to 4, 2 adds 3 and 0, and the mean over two bins
        // is 1.5.
        sum += detail::max_of(current[i] - previous[i], 0.0f);
    }
    return sum / static_cast<float>(m);
}

float spectral_rolloff(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                       float fraction) {
    if (sample_rate == 0 || magnitudes.empty() || fft_size == 0) {
        return 0.0f;
    }
    float total = 0.0f;
    for (float m : magnitudes) {
        total += m * m;
    }
    if (total <= kSilenceFloor) {
        return 0.0f;
    }
    // The clamp keeps the target within the total, so the running sum can reach it.
    const float target = detail::clamp_to(fraction, 0.0f, 1.0f) * total;
    float running = 0.0f;
    for (std::size_t j = 0; j < magnitudes.size(); ++j) {
        running += magnitudes[j] * magnitudes[j];
        // Magnitudes 1, 2, 1 have energies 1, 4, 1; at a fraction of 0.85 the target is 5.1, and
        // the running sums 1, 5, 6 reach it at bin 2.
        if (running >= target) {
            return bin_frequency(j, sample_rate, fft_size);
        }
    }
    // A NaN magnitude makes the comparisons above fail, and the result is then half the sample
    // rate.
    return static_cast<float>(sample_rate) * 0.5f;
}

float spectral_centroid(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size) {
    if (sample_rate == 0 || magnitudes.empty() || fft_size == 0) {
        return 0.0f;
    }
    float weighted = 0.0f;
    float total = 0.0f;
    for (std::size_t i = 0; i < magnitudes.size(); ++i) {
        // Weights by magnitude, not by energy as the other two do: magnitudes 1 and 3 at 100 and
        // 200 Hz give 175 Hz.
        weighted += bin_frequency(i, sample_rate, fft_size) * magnitudes[i];
        total += magnitudes[i];
    }
    if (total <= kSilenceFloor) {
        return 0.0f;
    }
    return weighted / total;
}

float low_band_share(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                     float upper_hz) {
    if (sample_rate == 0 || magnitudes.empty() || fft_size == 0) {
        return 0.0f;
    }
    float total = 0.0f;
    float part = 0.0f;
    for (std::size_t i = 0; i < magnitudes.size(); ++i) {
        const float energy = magnitudes[i] * magnitudes[i];
        total += energy;
        const float f = bin_frequency(i, sample_rate, fft_size);
        // Bins below 20 Hz count in the total but not in the part, so a constant offset lowers the
        // share.
        if (f >= 20.0f && f <= upper_hz) {
            part += energy;
        }
    }
    if (total <= kSilenceFloor) {
        return 0.0f;
    }
    return detail::clamp_to(part / total, 0.0f, 1.0f);
}

}  // namespace spectrum_core
