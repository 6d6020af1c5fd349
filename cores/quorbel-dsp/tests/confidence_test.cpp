/*
 * Checks how confidence_scores turns the raw measures of a finished analysis into BPM, key, grid
 * and overall scores plus flags. Each test fills a TrackAnalysis through one helper, adds warnings
 * or flags where the case needs them, and compares the scores with values worked out by hand.
 * Warnings act through their text, so the strings set here are part of what is tested.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "quorbel_dsp/analysis/confidence.hpp"

namespace quorbel {
namespace {

TrackAnalysis analysis(float bpm, float bpm_confidence, float key_confidence, float clarity, float stability) {
    TrackAnalysis a;
    a.bpm = bpm;
    a.bpm_confidence = bpm_confidence;
    a.key_confidence = key_confidence;
    a.key_clarity = clarity;
    a.grid_stability = stability;
    return a;
}

TEST(ConfidenceScores, CombinesBpmKeyAndGrid) {
    const ConfidenceScores s = confidence_scores(analysis(120.0f, 0.8f, 0.5f, 0.6f, 0.9f));
    EXPECT_FLOAT_EQ(s.bpm_confidence, 0.8f);
    EXPECT_FLOAT_EQ(s.key_confidence, 0.5f);
    EXPECT_FLOAT_EQ(s.grid_confidence, 0.9f);
    // With both BPM and key found, the weights are 0.4, 0.3 and 0.3: 0.32 + 0.15 + 0.27 = 0.74.
    EXPECT_NEAR(s.overall_confidence, 0.74f, 1e-6f);
    EXPECT_TRUE(s.flags.empty());
}

TEST(ConfidenceScores, BpmWarningScalesTheBpmScore) {
    TrackAnalysis a = analysis(120.0f, 0.8f, 0.5f, 0.6f, 0.9f);
    a.warnings = {"BPM detection failed: insufficient onsets or estimation error"};
    const ConfidenceScores s = confidence_scores(a);
    // The warning multiplies the BPM score by 0.7: 0.8 x 0.7 = 0.56. The overall score uses the
    // reduced value: 0.224 + 0.15 + 0.27 = 0.644.
    EXPECT_NEAR(s.bpm_confidence, 0.56f, 1e-6f);
    EXPECT_NEAR(s.overall_confidence, 0.644f, 1e-6f);
}

TEST(ConfidenceScores, KeyWarningsAndLowClarityScaleTheKeyScore) {
    TrackAnalysis a = analysis(120.0f, 0.8f, 0.25f, 0.1f, 0.9f);
    a.warnings = {"Low key detection confidence: 0.25 (may indicate ambiguous or atonal music)",
                  "Low key clarity: 0.10 (track may be atonal or have weak tonality)"};
    a.flags = {AnalysisFlag::WeakTonality};
    const ConfidenceScores s = confidence_scores(a);
    // The warnings and the low clarity together leave 0.42 of the raw confidence: 0.25 x 0.42 =
    // 0.105.
    EXPECT_NEAR(s.key_confidence, 0.105f, 1e-6f);
    // Flags already on the analysis come first and new ones are appended without removing
    // duplicates, so the same flag appears twice.
    EXPECT_EQ(s.flags, (std::vector<AnalysisFlag>{AnalysisFlag::WeakTonality, AnalysisFlag::WeakTonality}));
}

TEST(ConfidenceScores, ClarityFactorsAndOneSidedOverall) {
    struct Row {
        const char* name;
        float bpm, bpm_conf, key_conf, clarity, stability;
        float b, k, overall;
    };
    // When only one of BPM and key has a score, the overall score is 0.6 times that score and the
    // grid is left out: key 0.5 gives 0.3. With neither it is 0, even at stability 1. A BPM of 0
    // voids its confidence of 0.9, and NaN counts as 0.
    const Row rows[] = {
        {"clarity 0.3 gives 0.85", 120, 0.5f, 0.4f, 0.3f, 1.0f, 0.5f, 0.34f, 0.3f * 1.0f + 0.3f * 0.34f + 0.2f},
        {"bpm confidence 1.7 counts as 1", 120, 1.7f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.6f},
        {"negative bpm confidence counts as 0", 120, -0.5f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f},
        {"only key", 0, 0.9f, 0.5f, 0.6f, 1.0f, 0.0f, 0.5f, 0.3f},
        {"nan bpm confidence", 120, std::nanf(""), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ConfidenceScores s =
            confidence_scores(analysis(row.bpm, row.bpm_conf, row.key_conf, row.clarity, row.stability));
        EXPECT_NEAR(s.bpm_confidence, row.b, 1e-6f);
        EXPECT_NEAR(s.key_confidence, row.k, 1e-6f);
        EXPECT_NEAR(s.overall_confidence, row.overall, 1e-6f);
    }
}

TEST(ConfidenceScores, NothingFoundAppendsAllLowFlags) {
    // Clarity is high here, so WeakTonality comes from the zero key confidence.
    const ConfidenceScores s = confidence_scores(analysis(0.0f, 0.9f, 0.0f, 0.9f, 0.1f));
    EXPECT_EQ(s.overall_confidence, 0.0f);
    EXPECT_EQ(s.flags, (std::vector<AnalysisFlag>{AnalysisFlag::LowBpmConfidence, AnalysisFlag::WeakTonality,
                                                  AnalysisFlag::LowGridStability}));
    // Stability 0.5 is enough to avoid the grid flag, which leaves the other two.
    EXPECT_EQ(confidence_scores(analysis(0.0f, 0.9f, 0.0f, 0.9f, 0.5f)).flags.size(), 2u);
}

}  // namespace
}  // namespace quorbel
