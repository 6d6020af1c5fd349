/*
 * Builds the taps of a windowed sinc whose peak lies a fraction of a sample past index 31. The
 * work is done in double and narrowed to float after normalisation.
 */
#include "dsp_core/fractional_delay.hpp"

#include <algorithm>
#include <cmath>

#include "kaiser_series.hpp"
#include "pcm_core/precondition.hpp"

namespace dsp_core {

std::array<float, fractional_delay_taps> fractional_delay_kernel(float fraction) {
    pcm_core::require(fraction > 0.0f && fraction < 1.0f, "assertion failed: fraction > 0.0 && fraction < 1.0");
    const double denominator = detail::kaiser_bessel_series(4.3);
    const double centre = static_cast<double>(fraction) + 31.0;
    std::array<double, fractional_delay_taps> h{};
    for (int j = 0; j < fractional_delay_taps; ++j) {
        const double s = j - centre;
        double sinc = 1.0;
        // A tiny fraction such as 1e-20 is lost when added to 31.0, so s can be exactly 0 at j =
        // 31.
        if (s != 0.0) {
            const double a = s * 3.141592653589793;
            sinc = std::sin(a) / a;
        }
        // The window depends on j alone, so a new fraction moves only the sinc.
        const double u = (j + (-31.5)) / 31.5;
        const double y = std::sqrt(std::max(1.0 - u * u, 0.0)) * 8.6 * 0.5;
        h[static_cast<std::size_t>(j)] = sinc * (detail::kaiser_bessel_series(y) / denominator);
    }
    // Dividing by the sum gives a constant input unit gain, up to float rounding.
    double total = 0.0;
    for (const double tap : h) {
        total += tap;
    }
    std::array<float, fractional_delay_taps> taps{};
    for (std::size_t j = 0; j < taps.size(); ++j) {
        taps[j] = static_cast<float>(h[j] / total);
    }
    return taps;
}

}  // namespace dsp_core
