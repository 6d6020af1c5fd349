/*
 * Smooths chroma over time by replacing each value with the median of the same class in a window
 * of neighbouring vectors, cut at both ends.
 */
#include "quorbel_dsp/features/chroma/smoothing.hpp"

#include <algorithm>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {

std::vector<std::vector<float>> smooth_chroma(const std::vector<std::vector<float>>& vectors, std::size_t window) {
    detail::log(LogLevel::Debug, "quorbel_dsp::features::chroma::smoothing",
                "Smoothing {} chroma vectors with window size {}", vectors.size(), window);
    if (vectors.empty() || window <= 1) {
        return vectors;
    }
    const std::size_t count = vectors.size();
    const std::size_t d = vectors.front().size();
    std::vector<std::vector<float>> out(count);
    if (d == 0) {
        return out;
    }
    // An even window is widened to the next odd one so that it lies evenly around b: window 4
    // gives span 5 and half 2, so b = 10 reads vectors 8 to 12.
    const std::size_t span = window | 1u;
    const std::size_t half = window / 2;
    std::vector<float> values;
    for (std::size_t b = 0; b < count; ++b) {
        out[b].resize(d);
        const std::size_t first = b > half ? b - half : 0;
        // j runs over b - half .. b - half + span - 1, clipped to 0..count-1.
        const std::size_t end = std::min(count, b + (span - half));
        for (std::size_t k = 0; k < d; ++k) {
            values.clear();
            for (std::size_t j = first; j < end; ++j) {
                // A vector shorter than the first one simply has no say in the classes it lacks.
                if (k < vectors[j].size()) {
                    values.push_back(vectors[j][k]);
                }
            }
            if (values.empty()) {
                out[b][k] = k < vectors[b].size() ? vectors[b][k] : 0.0f;
                continue;
            }
            // Ascending in IEEE total order (NaN last), then the element at m / 2.
            detail::insertion_sort_by(values, [](float x, float y) { return detail::total_less(x, y); });
            // Near the ends the number of values can be even, and the upper of the two middle ones
            // is taken.
            out[b][k] = values[values.size() / 2];
        }
    }
    return out;
}

}  // namespace quorbel
