/*
 * Builds a symmetric Hann window that reaches zero at both ends.
 */
#include "spectrum_core/hann_window.hpp"

#include <cmath>

#include "float_ops.hpp"

namespace spectrum_core {

using detail::kTwoPi;

std::vector<float> hann_window(std::size_t n) {
    if (n == 0) {
        return {};
    }
    // The formula below would divide by zero here.
    if (n == 1) {
        return {1.0f};
    }
    std::vector<float> window(n);
    const float denominator = static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        // For n = 5 this gives about 0, 0.5, 1, 0.5, 0.
        window[i] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(i) / denominator));
    }
    return window;
}

}  // namespace spectrum_core
