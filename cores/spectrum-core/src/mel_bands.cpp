/*
 * Folds a magnitude spectrum into 16 bands of equal width on the mel scale, then compresses them
 * logarithmically relative to the strongest band. Magnitudes are summed, not averaged, so a band
 * that covers more bins can collect more.
 */
#include "spectrum_core/mel_bands.hpp"

#include <cmath>

#include "float_ops.hpp"
#include "spectrum_core/spectral_measures.hpp"

namespace spectrum_core {
namespace {

constexpr float kLowerHz = 30.0f;
// mel(30 Hz) in 32-bit float.
constexpr float kLowerMel = 47.293438f;

float mel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }

}  // namespace

std::array<float, kMelBandCount> mel_bands(std::span<const float> magnitudes, std::uint32_t sample_rate,
                                           std::size_t fft_size) {
    std::array<float, kMelBandCount> bands{};
    if (sample_rate == 0 || magnitudes.size() < 2 || fft_size == 0) {
        return bands;
    }
    float upper = static_cast<float>(sample_rate) / 2.0f;
    upper = detail::min_of(upper, 16000.0f);
    // At 44100 Hz the upper edge is 16000 Hz, at 8000 Hz it is 4000 Hz. The floor of 31 keeps it
    // above the lower edge at tiny rates, so the span stays positive.
    upper = detail::max_of(upper, 31.0f);
    const float span = detail::max_of(mel(upper) - kLowerMel, kSilenceFloor);
    const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(fft_size);

    for (std::size_t i = 1; i < magnitudes.size(); ++i) {
        const float f = static_cast<float>(i) * bin_width;
        if (f > upper) {
            break;  // frequencies only grow from here
        }
        if (f < kLowerHz) {
            continue;
        }
        const float position = std::floor(16.0f * (mel(f) - kLowerMel) / span);
        // A bin exactly at the upper edge lands on position 16 and is clamped into band 15.
        const auto band = static_cast<std::size_t>(detail::clamp_to(position, 0.0f, 15.0f));
        bands[band] += detail::max_of(magnitudes[i], 0.0f);
    }

    float peak = 0.0f;
    for (float b : bands) {
        peak = detail::max_of(peak, b);
    }
    if (peak > kSilenceFloor) {
        for (float& b : bands) {
            // The strongest band becomes ln 2, about 0.69, and an empty one about 0.000001,
            // whatever the input level.
            b = std::log(1.0f + b / peak + 0.000001f);
        }
    }
    return bands;
}

}  // namespace spectrum_core
