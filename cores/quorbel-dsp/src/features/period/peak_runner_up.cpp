#include "features/period/peak_runner_up.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorbel::detail {

float runner_up_outside_peak(std::span<const TempoHypothesis> hypotheses, float bpm, float same_tempo) {
    std::vector<TempoHypothesis> by_bpm(hypotheses.begin(), hypotheses.end());
    std::stable_sort(by_bpm.begin(), by_bpm.end(),
                     [](const TempoHypothesis& a, const TempoHypothesis& b) { return a.bpm < b.bpm; });
    const std::size_t n = by_bpm.size();
    std::size_t chosen = n;
    float nearest = same_tempo;
    for (std::size_t i = 0; i < n; ++i) {
        const float distance = std::fabs(by_bpm[i].bpm - bpm);
        if (distance < nearest) {
            nearest = distance;
            chosen = i;
        }
    }
    // The peak is [low, high], empty without a chosen entry.
    std::size_t low = n;
    std::size_t high = n;
    if (chosen < n) {
        low = chosen;
        high = chosen;
        while (high + 1 < n && by_bpm[high + 1].score <= by_bpm[high].score) {
            ++high;
        }
        while (low > 0 && by_bpm[low - 1].score <= by_bpm[low].score) {
            --low;
        }
    }
    float runner_up = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        if (chosen == n || i < low || i > high) {
            runner_up = std::fmax(runner_up, by_bpm[i].score);
        }
    }
    return runner_up;
}

}  // namespace quorbel::detail
