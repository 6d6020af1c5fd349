/*
 * Makes gains from transport records usable and builds the per-track ramps that the mixing loop
 * steps once per sounding frame.
 */
#include <algorithm>
#include <cmath>

#include "playback_core/studio_renderer.hpp"

namespace playback_core {

float safe_gain(float gain) {
    // Tested before the clamp because std::clamp would let NaN through; an infinite gain therefore
    // gives 1, not 4.
    if (!std::isfinite(gain)) {
        return 1.0f;
    }
    return std::clamp(gain, 0.0f, 4.0f);
}

float gain_coefficient(std::uint32_t sample_rate) {
    // The floor of 1 avoids a division by zero. At 48000 Hz the exponent is -1/720, giving about
    // 0.00139.
    const double rate = std::max<double>(sample_rate, 1.0);
    return static_cast<float>(1.0 - std::exp(-1.0 / (0.015 * rate)));
}

std::vector<GainRamp> build_gain_ramps(const TransportSettings& record, std::uint32_t sample_rate,
                                       std::size_t track_count) {
    const float coefficient = gain_coefficient(sample_rate);
    std::vector<GainRamp> gains;
    gains.reserve(track_count);
    for (std::size_t t = 0; t < track_count; ++t) {
        const float g = safe_gain(t < record.channel_gains.size() ? record.channel_gains[t] : 1.0f);
        gains.push_back({g, g, coefficient});
    }
    return gains;
}

}  // namespace playback_core
