/*
 * Measures how strongly a chroma concentrates in its three largest pitch classes, from 0 (silent
 * or flat) to 1 (nothing outside them).
 */
#include <algorithm>
#include <cmath>

#include "chord_math.hpp"
#include "tonality_core/spectral_frame.hpp"

namespace tonality_core {

float chroma_clarity(float level, const std::array<float, 12>& chroma) {
    float sum = 0.0F;
    for (const float value : chroma) {
        sum += value;
    }
    if (level <= detail::kTiny || sum <= detail::kTiny) {
        return 0.0F;
    }
    std::array<float, 12> sorted = chroma;
    std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return detail::total_less(b, a); });
    float top = 0.0F;
    for (std::size_t i = 0; i < 3; ++i) {
        top += sorted[i];
    }
    float rest = 0.0F;
    for (std::size_t i = 3; i < sorted.size(); ++i) {
        rest += sorted[i];
    }
    // Three values of 1 and nine of 0.2 give (3 - 0.45 x 1.8) / 3 = 0.73; twelve equal values give
    // 0, since 0.45 x 9 exceeds 3.
    return detail::clampf(std::fmax(top - 0.45F * rest, 0.0F) / std::fmax(top, detail::kTiny), 0.0F, 1.0F);
}

}  // namespace tonality_core
