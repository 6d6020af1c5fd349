// STFT geometry of the chord front end, from the sample rate r:
// r' = max(r, 1); FFT size (= frame length) 16384 from 32 kHz up, else
// 8192; hop round(r' / 10) (0.1 s) kept within 256..FFT size; the harmonic
// mask's band of bins floor(40 FFT / r') .. ceil(5500 FFT / r').
// At 44.1 kHz: FFT 16384, hop 4410, band 14..2044.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tonality_core::detail {

struct FrameGeometry {
    std::uint32_t rate = 1;  // r' = max(sample rate, 1), Hz
    std::size_t fft_size = 0;
    std::size_t hop = 0;
    float bin_width = 0.0F;  // r' / FFT size, Hz
    std::size_t band_lo = 0;
    std::size_t band_hi = 0;
};

FrameGeometry frame_geometry(std::uint32_t sample_rate);

}  // namespace tonality_core::detail
