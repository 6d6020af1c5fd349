/*
 * Checks key detection from 12-element chroma vectors against literal keys, scores and error
 * texts. Chroma and a set of templates go into the plain, refined and multi-scale detectors, while
 * the ensemble detector is called without templates; the results are read as a ranked score list,
 * a chosen key, a confidence and a short list of top keys. One fixed major profile serves as the
 * input with a known answer. The fallback tests compare a variant with plain detection instead of
 * repeating its numbers.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/features/key/detector.hpp"
#include "quorbel_dsp/features/key/key_clarity.hpp"
#include "quorbel_dsp/features/key/templates.hpp"

namespace quorbel {
namespace {

// Index 0 holds the largest weight, 6.35, so used as a chroma vector this points at the major key
// on tonic 0.
const std::vector<float> kKkMajorProfile = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f,
                                            2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};

// Puts bare numbers under one default key and keeps their order, since the clarity cases differ in
// their scores only.
std::vector<KeyScore> scores_of(const std::vector<float>& values) {
    std::vector<KeyScore> out;
    for (const float v : values) {
        out.push_back({Key{}, v});
    }
    return out;
}

// A key missing from the list yields -1, far from the positive score expected below, so the
// comparison fails instead of passing by accident.
float score_of(const KeyDetectionResult& r, Key key) {
    for (const KeyScore& s : r.scores) {
        if (s.key == key) {
            return s.score;
        }
    }
    return -1.0f;
}

// The scores are meant to arrive best first. Three rows follow by hand as the first score minus
// the mean: 1 - 1/24 for one hit in 24, 1 - 0.5 for the three steps, 0 for equal scores. For {0,
// 1} that difference would be -0.5, yet 0 is expected.
TEST(KeyClarity, Cases) {
    struct Row {
        const char* name;
        std::vector<float> scores;
        float expected;
    };
    std::vector<float> one_hot(24, 0.0f);
    one_hot[0] = 1.0f;
    const Row rows[] = {
        {"empty", {}, 0.0f},
        {"single", {1.0f}, 0.0f},
        {"one of 24", one_hot, 1.0f - 1.0f / 24.0f},
        {"1, 0.5, 0", {1.0f, 0.5f, 0.0f}, 0.5f},
        {"all equal", {0.3f, 0.3f, 0.3f}, 0.0f},
        {"first is not the best", {0.0f, 1.0f}, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(key_clarity(scores_of(row.scores)), row.expected, 1e-4f);
    }
}

TEST(KeyTemplates, RotatedUnitProfiles) {
    const KeyTemplates t = build_key_templates(false);
    float length = 0.0f;
    // Unit length means that the squares sum to 1, so a dot product with chroma does not favour a
    // template for its overall size.
    for (const float v : t.major[0]) {
        length += v * v;
    }
    EXPECT_NEAR(length, 1.0f, 1e-6f);
    // Tonic 2: index 2 carries the profile's tonic value.
    EXPECT_FLOAT_EQ(t.major[2][2], t.major[0][0]);
    // Index 0 lies three semitones above tonic 9, (0 - 9 + 12) % 12 = 3, so it must carry offset 3
    // of the unrotated minor profile.
    EXPECT_FLOAT_EQ(t.minor[9][0], t.minor[0][3]);
    EXPECT_NE(build_key_templates(true).major[0][0], t.major[0][0]);
}

TEST(DetectKey, MajorProfileTiesWithItsRelativeMinor) {
    const std::vector<std::vector<float>> chroma = {kKkMajorProfile};
    const auto r = detect_key(chroma, build_key_templates(false), std::nullopt);
    ASSERT_TRUE(r.has_value());
    // Twelve tonics in two modes give 24 entries; the indexed checks below rely on this size.
    ASSERT_EQ(r->scores.size(), 24u);
    EXPECT_EQ(r->scores[0].key, Key::major(0));
    // Scores can exceed 1: C major divided by its own match is 1, and a further 0.2 comes on top.
    EXPECT_NEAR(r->scores[0].score, 1.2f, 1e-6f);
    EXPECT_EQ(r->scores[1].key, Key::minor(9));
    EXPECT_NEAR(r->scores[1].score, 1.2f, 1e-6f);
    EXPECT_EQ(r->scores[2].key, Key::minor(4));
    EXPECT_NEAR(r->scores[2].score, 1.088f, 2e-3f);
    // The vote ties between C major and A minor: the first entry of the
    // stable order (the major key) is chosen, with confidence 0.
    EXPECT_EQ(r->key, Key::major(0));
    EXPECT_EQ(r->confidence, 0.0f);
    ASSERT_EQ(r->top_keys.size(), 3u);

    // G and F major: their normalised score plus 0.1 (fifth neighbours).
    const KeyTemplates t = build_key_templates(false);
    float dot_c = 0.0f;
    float dot_g = 0.0f;
    // Both products use the raw profile; its scale cancels in the ratio, so the chroma needs no
    // normalising here.
    for (std::size_t i = 0; i < 12; ++i) {
        dot_c += kKkMajorProfile[i] * t.major[0][i];
        dot_g += kKkMajorProfile[i] * t.major[7][i];
    }
    EXPECT_NEAR(score_of(*r, Key::major(7)), dot_g / dot_c + 0.1f, 1e-5f);
    // Clarity looks at the whole list, so a tie at the top gives confidence 0 but not clarity 0.
    EXPECT_GT(key_clarity(r->scores), 0.0f);
}

TEST(DetectKey, ValidationErrors) {
    const std::vector<float> ok(12, 0.1f);
    struct Row {
        std::vector<std::vector<float>> chroma;
        std::vector<float> weights;
        // Separates "no weights given" from a weight list that is present, which an empty vector
        // alone could not show.
        bool weighted;
        std::string message;
    };
    // A wrong first vector has its own wording, while a later one is reported with its index.
    const Row rows[] = {
        {{}, {}, false, "Empty chroma vectors"},
        {{std::vector<float>(11, 0.1f)}, {}, false, "Chroma vectors must have 12 elements, got 11"},
        {{ok, std::vector<float>(13, 0.1f)}, {}, false, "Chroma vector at index 1 has 13 elements, expected 12"},
        {std::vector<std::vector<float>>(6, ok), std::vector<float>(5, 1.0f), true,
         "frame_weights length mismatch: got 5, expected 6"},
    };
    const KeyTemplates t = build_key_templates(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const FrameWeights w = row.weighted ? FrameWeights(row.weights) : std::nullopt;
        const auto r = detect_key(row.chroma, t, w);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, AnalysisError::Kind::InvalidInput);
        EXPECT_EQ(r.error().message, row.message);
        // The refined detector must pass on the same text, even with its heuristics switched on.
        EXPECT_EQ(detect_key_refined(row.chroma, t, w, 0.0f, 0.6f, 0.2f, true).error().message, row.message);
    }
    // Default parameters hold no segment lengths, so valid chroma still ends in this error.
    MultiScaleKeyParams p;
    EXPECT_EQ(detect_key_multi_scale(std::vector<std::vector<float>>{ok}, t, std::nullopt, p).error().message,
              "No segment lengths provided for multi-scale detection");
}

TEST(DetectKey, SilentChromaScoresZero) {
    const std::vector<std::vector<float>> chroma(4, std::vector<float>(12, 0.0f));
    const auto r = detect_key(chroma, build_key_templates(false), std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->confidence, 0.0f);
    for (const KeyScore& s : r->scores) {
        // Silence is valid input. Dividing by a best match of 0 would give NaN, which this exact
        // comparison would catch.
        EXPECT_EQ(s.score, 0.0f);
    }
}

TEST(DetectKeyRefined, HeuristicsOffIsThePlainResultAndModeFlips) {
    const KeyTemplates t = build_key_templates(false);
    const std::vector<std::vector<float>> chroma = {kKkMajorProfile};
    const auto plain = detect_key(chroma, t, std::nullopt);
    // Both zero amounts and the false flag together must leave the plain decision untouched.
    const auto same = detect_key_refined(chroma, t, std::nullopt, 0.0f, 0.0f, 0.2f, false);
    ASSERT_TRUE(plain && same);
    EXPECT_EQ(same->key, plain->key);
    EXPECT_EQ(same->confidence, plain->confidence);
    ASSERT_EQ(same->scores.size(), plain->scores.size());

    // With the mode heuristics on, the tonic of the ranked winner is kept
    // and the chosen key is always listed among top_keys.
    const auto refined = detect_key_refined(chroma, t, std::nullopt, 0.0f, 1.0f, 0.2f, true);
    ASSERT_TRUE(refined.has_value());
    // The refined key may differ from the top score in mode, but not in tonic.
    EXPECT_EQ(refined->key.tonic, refined->scores.front().key.tonic);
    bool listed = false;
    for (const KeyScore& k : refined->top_keys) {
        listed = listed || k.key == refined->key;
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(refined->top_keys.size(), 3u);
}

TEST(DetectKeyEnsembleAndMultiScale, Combinations) {
    const std::vector<std::vector<float>> chroma(200, kKkMajorProfile);
    // Two zero weights must act like equal halves rather than wipe out the scores.
    const auto even = detect_key_ensemble(chroma, std::nullopt, 0.0f, 0.0f);
    const auto half = detect_key_ensemble(chroma, std::nullopt, 0.5f, 0.5f);
    ASSERT_TRUE(even && half);
    EXPECT_EQ(even->key, half->key);
    EXPECT_EQ(even->scores.front().score, half->scores.front().score);

    const KeyTemplates t = build_key_templates(false);
    MultiScaleKeyParams p;
    p.segment_lengths = {500, 600};  // all longer than the 200 vectors
    const auto fallback = detect_key_multi_scale(chroma, t, std::nullopt, p);
    const auto whole = detect_key(chroma, t, std::nullopt);
    ASSERT_TRUE(fallback && whole);
    EXPECT_EQ(fallback->key, whole->key);
    EXPECT_EQ(fallback->scores.front().score, whole->scores.front().score);
    // Windows of 100 at a hop of 50 fit at 0, 50 and 100 within the 200 vectors.
    p.segment_lengths = {100};
    p.segment_hop = 50;
    // An empty weight list is accepted beside one segment length.
    p.segment_weights = std::vector<float>{};
    const auto windows = detect_key_multi_scale(chroma, t, std::nullopt, p);
    ASSERT_TRUE(windows.has_value());
    EXPECT_EQ(windows->scores.size(), 24u);
    EXPECT_EQ(windows->top_keys.size(), 3u);
    // Every window equals the whole: the clarity-weighted mean is the window score.
    EXPECT_NEAR(windows->scores.front().score, whole->scores.front().score, 1e-5f);
}

}  // namespace
}  // namespace quorbel
