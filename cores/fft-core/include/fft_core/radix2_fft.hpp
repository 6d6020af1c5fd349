// radix2_fft: a recursive radix-2 complex FFT in place on split real and
// imaginary float arrays, unnormalised. It allocates four half-size buffers
// at every level of the recursion, so it belongs off the real-time path.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <span>

namespace fft_core {

// Transforms the first `n` values of `re` and `im`; n must be 0, 1 or a power
// of two and both arrays must hold at least n values. sign -1.0 gives the
// forward transform X[k] = sum x[j] e^(-2 pi i k j / n), +1.0 the
// unnormalised inverse. n <= 1 leaves the data untouched.
void radix2_fft(std::span<float> re, std::span<float> im, std::size_t n, float sign);

}  // namespace fft_core
