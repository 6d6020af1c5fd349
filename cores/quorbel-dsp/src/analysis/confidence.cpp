/*
 * Turns a finished analysis into separate scores for tempo, key and beat grid, one combined score
 * and a list of quality flags. Warning texts feed back into the numbers: they are searched for
 * substrings, and a hit lowers the tempo or key score. The flags are set from the lowered scores,
 * so a warning alone can push a result under a flag's limit.
 */
#include "quorbel_dsp/analysis/confidence.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "../lib/log.hpp"
#include "../lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kConfidenceTarget = "quorbel_dsp::analysis::confidence";

using detail::clamp01;

bool any_warning_contains(const TrackAnalysis& analysis, std::string_view needle) {
    return std::ranges::any_of(analysis.warnings,
                               [&](const std::string& w) { return w.find(needle) != std::string::npos; });
}

}  // namespace

ConfidenceScores confidence_scores(const TrackAnalysis& analysis) {
    using detail::F32;
    detail::log(LogLevel::Debug, kConfidenceTarget, "Computing confidence scores for analysis result");

    float bpm_score = 0.0f;
    if (analysis.bpm > 0.0f) {
        bpm_score = clamp01(analysis.bpm_confidence);
        if (any_warning_contains(analysis, "BPM")) {
            bpm_score *= 0.7f;
        }
    }

    float key_score = 0.0f;
    if (analysis.key_confidence > 0.0f) {
        const float clarity = analysis.key_clarity;
        const float clarity_factor = clarity < 0.2f ? 0.6f : (clarity < 0.5f ? 0.85f : 1.0f);
        // The search is case-sensitive, hence both spellings.
        const bool key_warning = any_warning_contains(analysis, "key") || any_warning_contains(analysis, "Key") ||
                                 any_warning_contains(analysis, "tonality");
        // Confidence 0.8 with clarity 0.3 and a key warning gives 0.8 x 0.85 x 0.7 = 0.476. A
        // clarity of exactly 0.2 or 0.5 takes the higher factor.
        key_score = clamp01(analysis.key_confidence) * clarity_factor * (key_warning ? 0.7f : 1.0f);
    }

    const float grid_score = clamp01(analysis.grid_stability);

    // The grid counts only when tempo and key both scored: 0.8, 0.5 and a grid of 0.6 give 0.32 +
    // 0.15 + 0.18 = 0.65. With one of the two at 0 the other is cut to 0.6 of itself; with both at
    // 0 the result stays 0 however steady the grid is.
    float overall = 0.0f;
    if (bpm_score > 0.0f && key_score > 0.0f) {
        overall = clamp01(0.3f * grid_score + (0.3f * key_score + 0.4f * bpm_score));
    } else if (bpm_score > 0.0f) {
        overall = 0.6f * bpm_score;
    } else if (key_score > 0.0f) {
        overall = 0.6f * key_score;
    }

    ConfidenceScores scores;
    scores.flags = analysis.flags;
    if (bpm_score < 0.3f) {
        scores.flags.push_back(AnalysisFlag::LowBpmConfidence);
    }
    if (key_score < 0.2f) {
        scores.flags.push_back(AnalysisFlag::WeakTonality);
    }
    if (grid_score < 0.3f) {
        scores.flags.push_back(AnalysisFlag::LowGridStability);
    }
    scores.bpm_confidence = bpm_score;
    scores.key_confidence = key_score;
    scores.grid_confidence = grid_score;
    scores.overall_confidence = overall;
    detail::log(LogLevel::Debug, kConfidenceTarget, "Confidence scores: BPM={:.3}, Key={:.3}, Grid={:.3}, Overall={:.3}",
                F32{bpm_score}, F32{key_score}, F32{grid_score}, F32{overall});
    return scores;
}

}  // namespace quorbel
