#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tonality_core/key_analysis.hpp"

namespace tonality_core {
namespace {

using Profile = std::array<float, 12>;

// Pitch-class histograms of plain tonal material, normalised to sum 1:
// a C major melody (C, E and G most frequent, F and B least) and an A minor
// one (A, C and E most frequent, with the raised leading tone G#).
Profile normalised(Profile counts) {
    float sum = 0.0F;
    for (const float c : counts) {
        sum += c;
    }
    for (float& c : counts) {
        c /= sum;
    }
    return counts;
}
const Profile kCMajorProfile = normalised({5, 0, 2, 0, 4, 2, 0, 4, 0, 2, 0, 1.5F});
const Profile kAMinor = normalised({4, 0, 2, 0, 4, 1.5F, 0, 1, 1.5F, 5, 0, 2});

Profile transposed(const Profile& profile, int semitones) {
    Profile out{};
    for (int pc = 0; pc < 12; ++pc) {
        out[(pc + semitones) % 12] = profile[pc];
    }
    return out;
}

KeySegment key(harmony_core::PitchClass tonic, KeyMode mode, float confidence) {
    return {"", 0.0F, 0.0F, confidence, mode, tonic};
}

TEST(KeyAnalysisWindows, LengthClampAndHop) {
    const auto expect_windows = [](float requested, float duration, std::vector<std::pair<float, float>> expected) {
        SCOPED_TRACE(testing::Message() << "window " << requested << " s over " << duration << " s");
        const auto windows = key_analysis_windows({requested, 0.005F, 0.1F}, duration);
        ASSERT_EQ(windows.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(windows[i].start, expected[i].first);
            EXPECT_EQ(windows[i].end, expected[i].second);
        }
    };
    expect_windows(4.0F, 10.0F, {{0, 4}, {2, 6}, {4, 8}, {6, 10}, {8, 10}});
    expect_windows(4.0F, 3.0F, {{0, 3}});
    expect_windows(20.0F, 30.0F, {{0, 12}, {6, 18}, {12, 24}, {18, 30}, {24, 30}});
    expect_windows(1.0F, 7.0F, {{0, 4}, {2, 6}, {4, 7}, {6, 7}});
    expect_windows(4.0F, 4.0F, {{0, 4}});
    EXPECT_TRUE(key_analysis_windows({}, std::numeric_limits<float>::infinity()).empty());
    EXPECT_TRUE(key_analysis_windows({}, std::numeric_limits<float>::quiet_NaN()).empty());
}

// Reference values from an independent double-precision evaluation (numpy)
// of 0.65 x template match + 0.35 x cosine with the rotated key profile.
TEST(KeyProfileScore, MatchesIndependentEvaluation) {
    EXPECT_NEAR(key_profile_score(kCMajorProfile, 0, KeyMode::Major), 0.746880F, 1e-5F);
    EXPECT_NEAR(key_profile_score(kCMajorProfile, 9, KeyMode::Minor), 0.659876F, 1e-5F);
    EXPECT_NEAR(key_profile_score(kAMinor, 9, KeyMode::Minor), 0.728336F, 1e-5F);
    EXPECT_NEAR(key_profile_score(kAMinor, 0, KeyMode::Major), 0.607419F, 1e-5F);
    // Transposing profile and tonic together changes nothing.
    EXPECT_NEAR(key_profile_score(transposed(kCMajorProfile, 7), 7, KeyMode::Major), 0.746880F, 1e-5F);
    EXPECT_EQ(key_profile_score(kCMajorProfile, 0, KeyMode::NoKey), 0.0F);
    EXPECT_EQ(key_profile_score(Profile{}, 0, KeyMode::Major), 0.0F);
}

TEST(EstimateKeyFromProfile, ClearMajorAndMinorMaterial) {
    const KeyEstimate major = estimate_key_from_profile(kCMajorProfile, "notes");
    EXPECT_EQ(major.mode, KeyMode::Major);
    EXPECT_EQ(major.tonic, 0);
    EXPECT_EQ(major.label, "notes");
    EXPECT_NEAR(major.confidence, 0.116489F, 1e-5F);  // (0.74688 - 0.65988) / 0.74688

    const KeyEstimate minor = estimate_key_from_profile(kAMinor, "notes");
    EXPECT_EQ(minor.mode, KeyMode::Minor);
    EXPECT_EQ(minor.tonic, 9);
    EXPECT_NEAR(minor.confidence, 0.166018F, 1e-5F);  // (0.72834 - 0.60742) / 0.72834

    for (int shift = 1; shift < 12; ++shift) {
        SCOPED_TRACE(shift);
        const KeyEstimate moved = estimate_key_from_profile(transposed(kAMinor, shift), "");
        EXPECT_EQ(moved.mode, KeyMode::Minor);
        EXPECT_EQ(moved.tonic, (9 + shift) % 12);
    }

    const KeyEstimate none = estimate_key_from_profile(Profile{}, "empty");
    EXPECT_EQ(none.mode, KeyMode::NoKey);
    EXPECT_EQ(none.tonic, 0);
    EXPECT_EQ(none.confidence, 0.0F);
    EXPECT_EQ(none.label, "empty");
}

TEST(ScoreWindowKeys, CandidatesOfOneWindow) {
    const KeyAnalysisSettings settings{4.0F, 0.005F, 0.1F};

    for (const auto& [level, strength] : {std::pair{0.02F, 1.0F}, std::pair{0.5F, 0.001F}}) {
        SCOPED_TRACE(testing::Message() << "level " << level << " strength " << strength);
        const auto quiet = score_window_keys(kCMajorProfile, settings, "mix", level, strength);
        ASSERT_EQ(quiet.size(), 1U);
        EXPECT_EQ(quiet[0].mode, KeyMode::NoKey);
        EXPECT_EQ(quiet[0].confidence, 0.0F);
        EXPECT_EQ(quiet[0].label, "mix");
    }

    const auto zero = score_window_keys(Profile{}, settings, "mix", 0.5F, 1.0F);
    ASSERT_EQ(zero.size(), 25U);
    for (std::size_t k = 0; k < 24; ++k) {
        EXPECT_EQ(zero[k].confidence, 0.0F);
        EXPECT_EQ(zero[k].tonic, k / 2);
        EXPECT_EQ(zero[k].mode, k % 2 == 0 ? KeyMode::Major : KeyMode::Minor);
    }
    EXPECT_EQ(zero[24].mode, KeyMode::NoKey);
    EXPECT_EQ(zero[24].confidence, 0.5F);

    // Only the best key gets a confidence: its margin over the runner-up
    // (A minor) times the level.
    const auto clear = score_window_keys(kCMajorProfile, settings, "mix", 0.5F, 1.0F);
    ASSERT_EQ(clear.size(), 25U);
    EXPECT_NEAR(clear[0].confidence, 0.116489F * 0.5F, 1e-5F);
    for (std::size_t k = 1; k < 25; ++k) {
        EXPECT_EQ(clear[k].confidence, 0.0F) << k;
    }
    EXPECT_EQ(clear[0].start, 0.0F);
    EXPECT_EQ(clear[0].end, 0.0F);
}

TEST(SmoothKeySequence, StaysInAKeyThroughAWeakOutlier) {
    // C major, then a window that slightly prefers G major, then C major:
    // staying pays 0.18 per step while each change of tonic costs 0.12.
    const std::vector<std::vector<KeySegment>> windows = {
        {key(0, KeyMode::Major, 0.6F), key(7, KeyMode::Major, 0.0F), key(0, KeyMode::NoKey, 0.0F)},
        {key(0, KeyMode::Major, 0.05F), key(7, KeyMode::Major, 0.1F), key(0, KeyMode::NoKey, 0.0F)},
        {key(0, KeyMode::Major, 0.6F), key(7, KeyMode::Major, 0.0F), key(0, KeyMode::NoKey, 0.0F)},
    };
    EXPECT_EQ(smooth_key_sequence(windows), (std::vector<std::size_t>{0, 0, 0}));

    // A clear and lasting change is followed.
    const std::vector<std::vector<KeySegment>> change = {
        {key(0, KeyMode::Major, 0.6F), key(7, KeyMode::Major, 0.0F)},
        {key(0, KeyMode::Major, 0.0F), key(7, KeyMode::Major, 0.6F)},
        {key(0, KeyMode::Major, 0.0F), key(7, KeyMode::Major, 0.6F)},
    };
    EXPECT_EQ(smooth_key_sequence(change), (std::vector<std::size_t>{0, 1, 1}));

    EXPECT_TRUE(smooth_key_sequence({}).empty());
    // Equal final scores choose the last candidate.
    const std::vector<std::vector<KeySegment>> flat = {{key(0, KeyMode::Major, 0.0F), key(2, KeyMode::Major, 0.0F)}};
    EXPECT_EQ(smooth_key_sequence(flat), (std::vector<std::size_t>{1}));
}

TEST(BuildKeySegments, MergesEqualNeighbours) {
    const std::vector<KeyWindow> windows = {{0, 4}, {2, 6}, {4, 8}, {6, 10}, {8, 10}};
    const std::vector<std::vector<KeySegment>> candidates = {
        {key(0, KeyMode::Major, 0.3F)},
        {key(0, KeyMode::Minor, 0.2F)},
        {key(9, KeyMode::Minor, 0.4F)},
        {key(9, KeyMode::Minor, 0.7F)},
        {key(9, KeyMode::Minor, 0.1F)},
    };
    const std::vector<std::size_t> chosen = {0, 0, 0, 0, 5};  // the last one is out of range: skipped
    const auto segments = build_key_segments(windows, candidates, chosen, "src");
    ASSERT_EQ(segments.size(), 3U);
    EXPECT_EQ(segments[0].mode, KeyMode::Major);
    EXPECT_EQ(segments[1].mode, KeyMode::Minor);
    EXPECT_EQ(segments[1].tonic, 0);
    EXPECT_EQ(segments[2].tonic, 9);
    EXPECT_EQ(segments[2].start, 4.0F);
    EXPECT_EQ(segments[2].end, 10.0F);
    EXPECT_EQ(segments[2].confidence, 0.7F);
    EXPECT_EQ(segments[2].label, "src");

    // Two no-key choices are the same key whatever their tonics.
    const std::vector<std::vector<KeySegment>> none = {{key(3, KeyMode::NoKey, 0.0F)}, {key(0, KeyMode::NoKey, 0.0F)}};
    const std::vector<KeyWindow> two = {{0, 4}, {2, 6}};
    EXPECT_EQ(build_key_segments(two, none, std::vector<std::size_t>{0, 0}, "").size(), 1U);
}

TEST(BuildKeySegmentsDeathTest, CountsMustAgree) {
    const std::vector<KeyWindow> windows = {{0, 4}};
    const std::vector<std::vector<KeySegment>> candidates = {{key(0, KeyMode::Major, 0.3F)}};
    EXPECT_DEATH((void)build_key_segments(windows, candidates, std::vector<std::size_t>{}, ""), "differ in count");
}

TEST(PickGlobalKey, DurationTimesConfidence) {
    const auto segment = [](float start, float end, float confidence, KeyMode mode, harmony_core::PitchClass tonic,
                            const char* label) { return KeySegment{label, start, end, confidence, mode, tonic}; };
    // A minor: 8 x 0.5 = 4; C major: 4 x 0.9 = 3.6.
    const std::vector<KeySegment> segments = {
        segment(0, 8, 0.5F, KeyMode::Minor, 9, "first"),
        segment(6, 10, 0.9F, KeyMode::Major, 0, "second"),
        segment(10, 30, 0.0F, KeyMode::Major, 0, "silent"),
        segment(10, 30, std::numeric_limits<float>::quiet_NaN(), KeyMode::Major, 0, "nan"),
        segment(30, 40, 0.9F, KeyMode::NoKey, 0, "none"),
    };
    const auto global = pick_global_key(segments);
    ASSERT_TRUE(global.has_value());
    EXPECT_EQ(global->mode, KeyMode::Minor);
    EXPECT_EQ(global->tonic, 9);
    EXPECT_EQ(global->confidence, 0.5F);
    EXPECT_EQ(global->label, "first");

    // Equal sums (2 = 4 x 0.5 = 2 x 1) go to the key met first, even though
    // major keys are visited before minor ones.
    const std::vector<KeySegment> tie = {
        segment(0, 4, 0.5F, KeyMode::Minor, 9, "minor"),
        segment(4, 6, 1.0F, KeyMode::Major, 0, "major"),
    };
    const auto tied = pick_global_key(tie);
    ASSERT_TRUE(tied.has_value());
    EXPECT_EQ(tied->mode, KeyMode::Minor);

    // The winner reports the largest confidence among its segments.
    const std::vector<KeySegment> repeated = {
        segment(0, 4, 0.2F, KeyMode::Major, 7, "a"),
        segment(4, 8, 0.6F, KeyMode::Major, 7, "b"),
    };
    EXPECT_EQ(pick_global_key(repeated)->confidence, 0.6F);

    EXPECT_FALSE(pick_global_key(std::vector<KeySegment>{segment(0, 5, 1.0F, KeyMode::NoKey, 0, "")}).has_value());
    EXPECT_FALSE(pick_global_key({}).has_value());
    EXPECT_EQ(no_key_result("x").mode, KeyMode::NoKey);
    EXPECT_EQ(no_key_result("x").label, "x");
}

// The whole chain as the engine runs it over a 20-second piece that plays
// C major material for 10 s and then E major material, at full level (each
// clear window then has confidence 0.1165, enough to pay for one change of
// key: -0.12 instead of +0.18 for staying).
TEST(KeyAnalysis, PieceWithAModulation) {
    const KeyAnalysisSettings settings{4.0F, 0.005F, 0.1F};
    const float duration = 20.0F;
    const Profile e_major = transposed(kCMajorProfile, 4);
    const auto windows = key_analysis_windows(settings, duration);
    ASSERT_EQ(windows.size(), 10U);
    std::vector<std::vector<KeySegment>> candidates;
    for (const KeyWindow& window : windows) {
        // A window straddling the change hears both.
        Profile profile{};
        const float c_share = std::clamp((10.0F - window.start) / (window.end - window.start), 0.0F, 1.0F);
        for (int pc = 0; pc < 12; ++pc) {
            profile[pc] = kCMajorProfile[pc] * c_share + e_major[pc] * (1.0F - c_share);
        }
        candidates.push_back(score_window_keys(profile, settings, "piece", 1.0F, 0.5F));
    }
    const auto chosen = smooth_key_sequence(candidates);
    auto segments = build_key_segments(windows, candidates, chosen, "piece");
    for (KeySegment& segment : segments) {
        if (segment.confidence < std::max(settings.min_confidence, 0.04F)) {
            segment.mode = KeyMode::NoKey;
            segment.confidence = 0.0F;
        }
    }
    ASSERT_GE(segments.size(), 2U);
    EXPECT_EQ(segments.front().mode, KeyMode::Major);
    EXPECT_EQ(segments.front().tonic, 0);
    EXPECT_EQ(segments.front().start, 0.0F);
    EXPECT_EQ(segments.back().mode, KeyMode::Major);
    EXPECT_EQ(segments.back().tonic, 4);
    EXPECT_EQ(segments.back().end, 20.0F);
    const auto global = pick_global_key(segments);
    ASSERT_TRUE(global.has_value());
    EXPECT_EQ(global->mode, KeyMode::Major);
    EXPECT_TRUE(global->tonic == 0 || global->tonic == 4);
    EXPECT_EQ(global->label, "piece");
}

}  // namespace
}  // namespace tonality_core
