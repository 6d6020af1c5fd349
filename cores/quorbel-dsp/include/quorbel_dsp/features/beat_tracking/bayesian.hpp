// BayesianTempoTracker: a tempo in force with its confidence, refined from
// a list of onset times (seconds) by the best-fitting tempo on a 0.5 BPM
// grid within 5 BPM of the current one (and inside 60..180 BPM); the first
// onset anchors the phase. No allocation; one tracker per caller.
#pragma once

#include <expected>
#include <span>
#include <utility>

#include "quorbel_dsp/analysis_error.hpp"

namespace quorbel {

struct BayesianTempoTracker {
    float bpm = 120.0f;
    float confidence = 0.0f;  // 0..1

    // The input confidence is clamped to 0..1.
    static BayesianTempoTracker create(float bpm, float confidence);

    // New (BPM, confidence); fails with InvalidInput on no onsets or a
    // current BPM outside (1e-10, 300].
    [[nodiscard]] std::expected<std::pair<float, float>, AnalysisError> update(std::span<const float> onset_times);
};

}  // namespace quorbel
