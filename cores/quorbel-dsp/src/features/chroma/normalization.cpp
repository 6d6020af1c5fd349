/*
 * Raises each chroma value to a power and rescales the result to unit Euclidean length, so that a
 * power above 1 favours the strong classes.
 */
#include "quorbel_dsp/features/chroma/normalization.hpp"

#include <cmath>

#include "lib/log.hpp"

namespace quorbel {

std::vector<float> sharpen_chroma(std::span<const float> chroma, float power) {
    if (chroma.empty()) {
        return {};
    }
    detail::log(LogLevel::Debug, "quorbel_dsp::features::chroma::normalization", "Sharpening chroma with power {}",
                detail::F32{power});
    std::vector<float> y(chroma.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < chroma.size(); ++i) {
        y[i] = std::pow(chroma[i], power);
        sum += y[i] * y[i];
    }
    const float length = std::sqrt(sum);
    if (length > 1e-10f) {
        for (float& v : y) {
            v /= length;
        }
    } else {
        // Each of n equal values is 1 / sqrt(n), about 0.2887 for n = 12, which keeps unit length.
        // A NaN length also ends here.
        const float uniform = 1.0f / std::sqrt(static_cast<float>(y.size()));
        for (float& v : y) {
            v = uniform;
        }
    }
    return y;
}

}  // namespace quorbel
