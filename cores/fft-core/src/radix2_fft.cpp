/*
 * Splits the input into even and odd samples, transforms each half by recursion and joins the two
 * results with one twiddle per bin pair. The public function checks the length once, and the
 * recursion then relies on it, since halving a power of two stays exact down to 1.
 */
#include "fft_core/radix2_fft.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "pcm_core/precondition.hpp"

namespace fft_core {
namespace {

// pi rounded to the nearest 32-bit float.
constexpr float kPi = 3.1415927f;

void radix2_transform(std::span<float> re, std::span<float> im, std::size_t n, float sign) {
    if (n <= 1) {
        return;
    }
    const std::size_t half = n / 2;
    // The halves are copied out because the joined results overwrite `re` and `im`.
    std::vector<float> even_re(half);
    std::vector<float> even_im(half);
    std::vector<float> odd_re(half);
    std::vector<float> odd_im(half);
    for (std::size_t k = 0; k < half; ++k) {
        even_re[k] = re[2 * k];
        even_im[k] = im[2 * k];
        odd_re[k] = re[2 * k + 1];
        odd_im[k] = im[2 * k + 1];
    }
    radix2_transform(even_re, even_im, half, sign);
    radix2_transform(odd_re, odd_im, half, sign);

    const float d = sign * 2.0f * kPi;
    for (std::size_t k = 0; k < half; ++k) {
        const float angle = static_cast<float>(k) * d / static_cast<float>(n);
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        const float tr = c * odd_re[k] - s * odd_im[k];
        const float ti = s * odd_re[k] + c * odd_im[k];
        re[k] = even_re[k] + tr;
        im[k] = even_im[k] + ti;
        // Half a turn further on the twiddle only changes sign, so one product serves both bins.
        re[k + half] = even_re[k] - tr;
        im[k + half] = even_im[k] - ti;
    }
}

}  // namespace

void radix2_fft(std::span<float> re, std::span<float> im, std::size_t n, float sign) {
    // n <= 1 is tested first because has_single_bit(0) is false and would reject an empty
    // transform.
    pcm_core::require(n <= 1 || (std::has_single_bit(n) && re.size() >= n && im.size() >= n),
                      "radix-2 FFT length must be a power of two within both arrays");
    radix2_transform(re, im, n, sign);
}

}  // namespace fft_core
