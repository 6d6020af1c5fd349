// Magnitude spectrum of one frame on the radix-2 path: the frame's mean is
// removed, a symmetric Hann window spans the samples present, and the result
// is zero-padded to a power of two. Magnitudes are the plain moduli of the
// unnormalised DFT. Allocates its work buffers. Pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace spectrum_core {

// N = the smallest power of two >= max(fft_size, 2); returns N/2 + 1 values.
// Samples beyond N are ignored; an empty frame gives zeros. fft_size must
// leave room for such a power of two in a machine word.
std::vector<float> frame_magnitude_spectrum(std::span<const float> frame, std::size_t fft_size);

}  // namespace spectrum_core
