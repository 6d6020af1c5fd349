/*
 * Derives FFT size, hop and mask band from the sample rate, so that frame spacing stays near 0.1 s
 * at usual rates.
 */
#include "frame_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "chord_math.hpp"

namespace tonality_core::detail {

FrameGeometry frame_geometry(std::uint32_t sample_rate) {
    FrameGeometry g;
    g.rate = std::max<std::uint32_t>(sample_rate, 1);
    const auto rate = static_cast<float>(g.rate);
    g.fft_size = g.rate >= 32000 ? 16384 : 8192;
    const auto fft = static_cast<float>(g.fft_size);
    g.hop = std::clamp<std::size_t>(to_count(std::round(rate / 10.0F)), 256, g.fft_size);
    g.bin_width = rate / fft;
    g.band_lo = to_count(std::floor(40.0F * fft / rate));
    // Below 11 kHz this passes the middle of the FFT; harmonic_persistence_frame caps it at the
    // spectrum's last bin.
    g.band_hi = to_count(std::ceil(5500.0F * fft / rate));
    return g;
}

}  // namespace tonality_core::detail
