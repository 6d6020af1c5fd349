#include "sinc_table.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace resample_core {
namespace {

// Four-term Blackman-Harris window, centred on 0 and spanning the 256 taps
// (x in -128..128).
double blackman_harris(double x) {
    constexpr double a0 = 0.35875;
    constexpr double a1 = 0.48829;
    constexpr double a2 = 0.14128;
    constexpr double a3 = 0.01168;
    const double w = 2.0 * std::numbers::pi * x / static_cast<double>(sinc_taps);
    return a0 + a1 * std::cos(w) + a2 * std::cos(2.0 * w) + a3 * std::cos(3.0 * w);
}

// The low-pass impulse response at distance x (in input samples): an ideal
// low-pass with the given cut-off (unit gain at DC) under the squared window.
double windowed_sinc(double x, double cutoff) {
    const double window = blackman_harris(x);
    const double u = std::numbers::pi * cutoff * x;
    const double sinc = u == 0.0 ? 1.0 : std::sin(u) / u;
    return cutoff * sinc * window * window;
}

}  // namespace

double sinc_cutoff(double ratio) { return 0.95 * std::min(1.0, ratio); }

SincTable::SincTable(double cutoff) : coefficients_((sinc_positions + 1) * sinc_taps) {
    for (std::size_t p = 0; p <= sinc_positions; ++p) {
        const double f = static_cast<double>(p) / static_cast<double>(sinc_positions);
        float* out = coefficients_.data() + p * sinc_taps;
        for (std::size_t m = 0; m < sinc_taps; ++m) {
            const double x = f + static_cast<double>(taps_before) - static_cast<double>(m);
            out[m] = static_cast<float>(windowed_sinc(x, cutoff));
        }
    }
}

}  // namespace resample_core
