/*
 * Finds the strongest tempo hypothesis that does not belong to the peak around a chosen tempo. A
 * copy of the entries is sorted by BPM, the entry nearest to the tempo is located, an index range
 * grows downhill from it on both sides, and the best positive score outside that range is the
 * result. The second function reduces that result to its score.
 */
#include "features/period/peak_runner_up.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quorbel::detail {

std::optional<TempoHypothesis> rival_outside_peak(std::span<const TempoHypothesis> hypotheses, float bpm,
                                                  float same_tempo) {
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
    // The peak is [low, high], empty without a chosen entry. Entries a
    // factor of sqrt(2) or more away are another tempo (half, double, ...)
    // however the scores fall towards them.
    std::size_t low = n;
    std::size_t high = n;
    if (chosen < n) {
        const double centre = by_bpm[chosen].bpm;
        // Measured against the chosen entry, not the previous one: around 120 BPM, entries between
        // about 84.9 and 169.7 may join, so 60 and 240 stay rivals.
        const auto same_lobe = [&](std::size_t i) {
            const double ratio = by_bpm[i].bpm / centre;
            return ratio < std::numbers::sqrt2 && ratio > 1.0 / std::numbers::sqrt2;
        };
        low = chosen;
        high = chosen;
        while (high + 1 < n && by_bpm[high + 1].score <= by_bpm[high].score && same_lobe(high + 1)) {
            ++high;
        }
        while (low > 0 && by_bpm[low - 1].score <= by_bpm[low].score && same_lobe(low - 1)) {
            --low;
        }
    }
    std::optional<TempoHypothesis> rival;
    for (std::size_t i = 0; i < n; ++i) {
        // Starting from 0 with a strict comparison leaves out zero, negative and NaN scores.
        if ((chosen == n || i < low || i > high) && by_bpm[i].score > (rival ? rival->score : 0.0f)) {
            rival = by_bpm[i];
        }
    }
    return rival;
}

float runner_up_outside_peak(std::span<const TempoHypothesis> hypotheses, float bpm, float same_tempo) {
    const std::optional<TempoHypothesis> rival = rival_outside_peak(hypotheses, bpm, same_tempo);
    return rival ? rival->score : 0.0f;
}

}  // namespace quorbel::detail
