// Key detection over a sequence of 12-value chroma vectors: template
// correlation summed over frames (optionally weighted, only weights > 0
// count), per-mode normalisation, a circle-of-fifths bonus around each
// mode's best key, and a margin confidence; a refined form with leading-
// tone and mode heuristics on the mean chroma; an ensemble of both profile
// pairs; and a multi-scale vote over sliding windows weighted by their key
// clarity. Errors are InvalidInput. Allocate small lists; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/key/key_score.hpp"
#include "quorbel_dsp/features/key/templates.hpp"

namespace quorbel {

using ChromaSequence = std::vector<std::vector<float>>;
using FrameWeights = std::optional<std::span<const float>>;

struct KeyDetectionResult {
    std::vector<KeyScore> scores;    // 24 entries, best first
    std::vector<KeyScore> top_keys;  // at most 3
    Key key;
    float confidence = 0.0f;  // 0..1
};

// When the best major and the best minor key tie at the top (as the per-
// mode normalisation makes them whenever both modes are scored), the
// weighted vote keeps the first entry of the sorted list: the major key.
[[nodiscard]] std::expected<KeyDetectionResult, AnalysisError> detect_key(std::span<const std::vector<float>> chroma,
                                                                          const KeyTemplates& templates,
                                                                          FrameWeights weights);

[[nodiscard]] std::expected<KeyDetectionResult, AnalysisError> detect_key_refined(
    std::span<const std::vector<float>> chroma, const KeyTemplates& templates, FrameWeights weights,
    float mode_margin, float mode_switch_ratio, float leading_tone_boost, bool leading_tone);

[[nodiscard]] std::expected<KeyDetectionResult, AnalysisError> detect_key_ensemble(
    std::span<const std::vector<float>> chroma, FrameWeights weights, float kk_weight, float alt_weight);

struct MultiScaleKeyParams {
    float min_clarity = 0.2f;
    float mode_margin = 0.0f;
    float mode_switch_ratio = 0.6f;
    float leading_tone_boost = 0.2f;
    std::vector<std::size_t> segment_lengths;  // frames
    std::size_t segment_hop = 60;              // frames; 0 counts as 1
    std::optional<std::vector<float>> segment_weights;
    bool mode_heuristics = false;
    bool leading_tone = false;
};

[[nodiscard]] std::expected<KeyDetectionResult, AnalysisError> detect_key_multi_scale(
    std::span<const std::vector<float>> chroma, const KeyTemplates& templates, FrameWeights weights,
    const MultiScaleKeyParams& params);

}  // namespace quorbel
