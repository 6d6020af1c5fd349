// Confidence scores of a finished track analysis: BPM, key, grid and
// overall scores in 0..1 and the analysis's quality flags extended by the
// low-score flags. Pure function of the record; any thread.
#pragma once

#include <vector>

#include "quorbel_dsp/track_analysis.hpp"

namespace quorbel {

struct ConfidenceScores {
    std::vector<AnalysisFlag> flags;  // the analysis's flags, then the appended ones
    float bpm_confidence = 0.0f;
    float key_confidence = 0.0f;
    float grid_confidence = 0.0f;
    float overall_confidence = 0.0f;
};

ConfidenceScores confidence_scores(const TrackAnalysis& analysis);

}  // namespace quorbel
