// Reference DFT in double precision, straight from the definition, for
// checking the fast transforms against an independent route, and the random
// inputs the tests feed both.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace fft_core {

// n values uniform in [-1, 1), the same for the same seed.
inline std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

}  // namespace fft_core

namespace fft_core::reference {

inline std::vector<std::complex<double>> naive_dft(const std::vector<float>& re, const std::vector<float>& im,
                                                   double sign = -1.0) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            sum += std::complex<double>(re[j], im[j]) * std::polar(1.0, angle);
        }
        out[k] = sum;
    }
    return out;
}

}  // namespace fft_core::reference
