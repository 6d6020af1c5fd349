/*
 * Computes the magnitude spectrum of a single frame without a prepared plan, by removing the mean,
 * applying a Hann window, padding with zeros and running a radix-2 transform.
 */
#include "spectrum_core/frame_magnitude_spectrum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "fft_core/radix2_fft.hpp"
#include "pcm_core/precondition.hpp"
#include "float_ops.hpp"

namespace spectrum_core {

using detail::kTwoPi;

namespace {
// std::bit_ceil is undefined when its result does not fit the type, so this is the largest size
// accepted.
constexpr std::size_t kLargestPowerOfTwo = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
}  // namespace

std::vector<float> frame_magnitude_spectrum(std::span<const float> frame, std::size_t fft_size) {
    pcm_core::require(fft_size <= kLargestPowerOfTwo, "FFT size must fit a power of two");
    // A size of 1000 becomes 1024 and yields 513 bins; 0 and 1 become 2. Samples beyond n are
    // ignored.
    const std::size_t n = std::bit_ceil(std::max<std::size_t>(fft_size, 2));
    const std::size_t m = std::min(n, frame.size());
    if (m == 0) {
        return std::vector<float>(n / 2 + 1, 0.0f);
    }

    float sum = 0.0f;
    for (std::size_t j = 0; j < m; ++j) {
        sum += frame[j];
    }
    const float mean = sum / static_cast<float>(m);

    // Hann window over the m samples present, 0.5 - 0.5 cos(2 pi j / (m - 1));
    // a single sample gets the window value 0.
    const float denominator = m == 1 ? 1.0f : static_cast<float>(m - 1);
    std::vector<float> re(n, 0.0f);
    std::vector<float> im(n, 0.0f);
    for (std::size_t j = 0; j < m; ++j) {
        // Taking the mean out before windowing keeps a constant offset from spreading into the
        // lowest bins.
        re[j] = (frame[j] - mean) * (0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(j) / denominator));
    }
    fft_core::radix2_fft(re, im, n, -1.0f);

    std::vector<float> magnitudes(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        magnitudes[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    }
    return magnitudes;
}

}  // namespace spectrum_core
