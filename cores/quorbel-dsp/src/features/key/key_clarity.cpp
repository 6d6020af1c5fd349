/*
 * Rates how far the first key score stands above the mean of all scores, as a fraction of their
 * spread, giving 0 to 1.
 */
#include "quorbel_dsp/features/key/key_clarity.hpp"

#include <algorithm>
#include <cmath>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {

float key_clarity(std::span<const KeyScore> scores) {
    detail::log(LogLevel::Debug, "quorbel_dsp::features::key::key_clarity", "Computing key clarity from {} scores",
                scores.size());
    if (scores.size() < 2) {
        return 0.0f;
    }
    // The first entry is taken as the winner without a search, so the order of the input matters.
    // Scores 0.9, 0.5, 0.1 give (0.9 - 0.5) / 0.8 = 0.5.
    const float top = scores.front().score;
    float sum = 0.0f;
    float lo = scores.front().score;
    float hi = scores.front().score;
    for (const KeyScore& s : scores) {
        sum += s.score;
        lo = std::min(lo, s.score);
        hi = std::max(hi, s.score);
    }
    const float mean = sum / static_cast<float>(scores.size());
    // The negated test also catches a NaN spread, which arises when the first score is NaN.
    if (!(hi - lo > 1e-10f)) {
        return 0.0f;
    }
    const float clarity = detail::clamp_to((top - mean) / (hi - lo), 0.0f, 1.0f);
    return std::isnan(clarity) ? 0.0f : clarity;  // NaN scores carry no clarity
}

}  // namespace quorbel
