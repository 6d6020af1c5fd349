/*
 * Checks beat tracking from onset times to finished grid: the lattice of beat positions, its
 * refinement when the tempo drifts, meter detection, tempo windows, stability and the Bayesian
 * tempo tracker. Inputs are short lists of times in seconds whose right answer can be worked out
 * by hand. Many tests are tables of rows, with SCOPED_TRACE naming the row that failed. Error
 * cases compare the message text, so rewording a message in the library breaks them.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/features/beat_tracking/bayesian.hpp"
#include "quorbel_dsp/features/beat_tracking/beat_grid.hpp"
#include "quorbel_dsp/features/beat_tracking/hmm.hpp"
#include "quorbel_dsp/features/beat_tracking/time_signature.hpp"
#include "quorbel_dsp/logging.hpp"

namespace quorbel {
namespace {

// Onsets every 0.5 s from 1.0 to 9.0 s (120 BPM): 17 values.
std::vector<float> grid_120() {
    std::vector<float> v;
    for (int i = 0; i <= 16; ++i) {
        // Multiples of 0.5 are exact in a float, so a test may pick out one of these onsets with
        // ==.
        v.push_back(1.0f + 0.5f * static_cast<float>(i));
    }
    return v;
}

bool contains_near(const std::vector<float>& v, float x) {
    for (const float y : v) {
        if (std::fabs(y - x) < 1e-4f) {
            return true;
        }
    }
    return false;
}

// 17 beats with a downbeat on every sixth give indices 0, 6 and 12, at 1.0, 4.0 and 7.0 s.
TEST(BeatTracking, OnsetsOnTheGridGiveTheLattice) {
    const auto result = generate_beat_grid(grid_120(), 44100, 120.0f, 0.9f);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const std::vector<float> expected = grid_120();
    ASSERT_EQ(result->beats.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(result->beats[i], expected[i], 1e-5f);
    }
    // Perfectly regular beats read as 6/8: a downbeat every sixth beat.
    EXPECT_EQ(result->downbeats.size(), 3u);
    EXPECT_NEAR(result->downbeats[1], 4.0f, 1e-5f);
    EXPECT_NEAR(result->downbeats[2], 7.0f, 1e-5f);
    EXPECT_EQ(result->bar_starts, result->downbeats);
    EXPECT_NEAR(result->stability, 1.0f, 1e-5f);
}

// Moves or removes the one onset at 5.0 s and looks for the beat there. The rows at 40 and 60 ms
// bracket the distance at which an onset stops supporting its lattice position.
TEST(BeatTracking, LatticeBeatsFollowNearbyOnsetsOnly) {
    struct Row {
        const char* name;
        float shift;     // seconds added to the onset at 5.0 s; NaN removes it
        bool beat_at_5;  // a beat remains at 5.0 s
    };
    const Row rows[] = {
        {"removed", std::numeric_limits<float>::quiet_NaN(), false},
        {"40 ms late", 0.04f, true},
        {"60 ms late", 0.06f, false},
        {"40 ms early", -0.04f, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<float> onsets;
        for (const float t : grid_120()) {
            if (t == 5.0f) {
                // NaN compares unequal to everything, itself included, so the marker for a removed
                // onset needs isnan.
                if (!std::isnan(row.shift)) {
                    onsets.push_back(t + row.shift);
                }
            } else {
                onsets.push_back(t);
            }
        }
        const auto beats = track_beats_hmm(onsets, 120.0f);
        ASSERT_TRUE(beats.has_value());
        // The beat is expected at 5.0 s, not at the shifted onset: a kept beat stays on the
        // lattice. The count below also rules out an extra beat at the onset's own time.
        EXPECT_EQ(contains_near(*beats, 5.0f), row.beat_at_5);
        EXPECT_EQ(beats->size(), row.beat_at_5 ? 17u : 16u);
    }
}

// 300 and 301 BPM pin the upper limit as inclusive. The non-finite rows put the bad value second,
// so the index in the message has to be its real position.
TEST(BeatTracking, ArgumentErrors) {
    struct Row {
        float bpm;
        std::vector<float> onsets;
        std::string message;  // empty: accepted
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Row rows[] = {
        {0.0f, {1.0f, 2.0f}, "Invalid BPM estimate: 0.00"},
        {-1.0f, {1.0f, 2.0f}, "Invalid BPM estimate: -1.00"},
        {301.0f, {1.0f, 2.0f}, "Invalid BPM estimate: 301.00"},
        {300.0f, {1.0f, 2.0f}, ""},
        {120.0f, {}, "Cannot generate beat grid: no onsets provided"},
        {120.0f, {1.0f, nan}, "Onset times must be finite, got NaN at index 1"},
        {120.0f, {1.0f, std::numeric_limits<float>::infinity()}, "Onset times must be finite, got inf at index 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message.empty() ? "accepted" : row.message);
        const auto result = generate_beat_grid(row.onsets, 44100, row.bpm, 0.5f);
        if (row.message.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, AnalysisError::Kind::InvalidInput);
            EXPECT_EQ(result.error().message, row.message);
        }
    }
    // Called directly, the tracker makes its own tempo check, and its message also names the
    // accepted range, so the two texts must not be merged.
    const auto hmm = track_beats_hmm(std::vector<float>{1.0f}, 0.0f);
    ASSERT_FALSE(hmm.has_value());
    EXPECT_EQ(hmm.error().message, "Invalid BPM estimate: 0.00 (must be > 0 and <= 300)");
    EXPECT_EQ(track_beats_hmm({}, 120.0f).error().message, "Cannot track beats: no onsets provided");
}

// The lattice grows with the time between first and last onset. At 300 BPM a beat lasts 0.2 s, so
// 1e30 s would need 5e30 positions, and 3e9 s at 120 BPM still needs 6e9. Both must come back as
// errors before memory is requested.
TEST(BeatTracking, AbsurdOnsetSpanIsRefusedNotAllocated) {
    const auto beats = track_beats_hmm(std::vector<float>{0.0f, 1e30f}, 300.0f);
    ASSERT_FALSE(beats.has_value());
    EXPECT_EQ(to_string(beats.error()), "Processing error: Cannot compute emissions: invalid time range");
    const auto grid = generate_beat_grid(std::vector<float>{0.0f, 3.0e9f}, 44100, 120.0f, 0.5f);
    EXPECT_FALSE(grid.has_value());
    // One onset: a lattice of one position and one beat there.
    const auto single = track_beats_hmm(std::vector<float>{2.5f}, 120.0f);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(*single, std::vector<float>{2.5f});
}

// Twenty steady seconds at 120 BPM, then ten at 109 BPM: the lattice at 120
// loses the second part, whose windows drift and are refined. The windows
// overlap by half, so the steady beats of one window are those of the next
// one too, and refined beats land beside them: still one beat per beat.
TEST(BeatTracking, RefinedGridHasOneBeatPerPeriod) {
    std::vector<float> onsets;
    for (int i = 0; i < 40; ++i) {
        onsets.push_back(0.5f * static_cast<float>(i));
    }
    for (int i = 0; i <= 18; ++i) {
        // 0.55 s between onsets is 109 BPM. The first of these falls at 20.0 s, one steady period
        // after the last at 19.5 s, so the change of tempo leaves no gap.
        onsets.push_back(20.0f + 0.55f * static_cast<float>(i));
    }
    const LogCapture capture(LevelFilter::Debug);
    const auto result = generate_beat_grid(onsets, 22050, 120.0f, 0.5f);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto logged = capture.messages(LogLevel::Debug);
    // Without this check the test could pass on a grid that was never refined, and the spacing
    // checks below would prove nothing.
    ASSERT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& m) {
        return m.starts_with("Refined beats using Bayesian tracker");
    }));

    const std::vector<float>& beats = result->beats;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        // 0.25 s is half a period at 120 BPM: two beats closer than that would be the same beat
        // counted twice.
        EXPECT_GE(beats[i] - beats[i - 1], 0.25f) << "beats " << beats[i - 1] << " and " << beats[i];
    }
    // Every steady onset up to the first window that drifts is a beat, once.
    for (int i = 0; i < 30; ++i) {
        // Covers 0 to 14.5 s, which ends well before the tempo changes at 20 s. Counting matches
        // catches both a lost beat and a doubled one.
        const float t = 0.5f * static_cast<float>(i);
        EXPECT_EQ(std::count_if(beats.begin(), beats.end(), [t](float b) { return std::fabs(b - t) < 1e-4f; }), 1)
            << t;
    }
    // The meter of the result is the one its beats give, and places the
    // downbeats.
    const auto meter = detect_time_signature(beats, 120.0f);
    ASSERT_TRUE(meter.has_value());
    EXPECT_EQ(result->time_signature, meter->first);
    EXPECT_EQ(result->time_signature_confidence, meter->second);
}

// Seven beats are too few to judge and give 4/4 at a confidence of 0.5; eight are enough for a
// real score.
TEST(TimeSignature, MeterByIntervalPeriodicity) {
    struct Row {
        const char* name;
        std::vector<float> beats;
        TimeSignature signature;
        float confidence;
    };
    std::vector<float> seven;
    std::vector<float> eight;
    std::vector<float> alternating;
    for (int i = 0; i < 7; ++i) {
        seven.push_back(0.5f * static_cast<float>(i));
    }
    for (int i = 0; i < 8; ++i) {
        eight.push_back(0.5f * static_cast<float>(i));
    }
    float t = 0.0f;
    for (int i = 0; i < 12; ++i) {
        alternating.push_back(t);
        // The intervals repeat every two beats, so they line up again when shifted by four or six
        // but not by three. 6/8 is expected, again the later of the signatures that fit.
        t += i % 2 == 0 ? 0.4f : 0.6f;
    }
    const Row rows[] = {
        {"seven beats", seven, TimeSignature::FourFour, 0.5f},
        // All three score 1.0: the tie goes to the later signature.
        {"eight even beats", eight, TimeSignature::SixEight, 1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = detect_time_signature(row.beats, 120.0f);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->first, row.signature);
        EXPECT_NEAR(r->second, row.confidence, 1e-6f);
    }
    const auto alt = detect_time_signature(alternating, 120.0f);
    ASSERT_TRUE(alt.has_value());
    EXPECT_EQ(alt->first, TimeSignature::SixEight);
    EXPECT_EQ(time_signature_label(TimeSignature::ThreeFour), "3/4");
    EXPECT_EQ(detect_time_signature(eight, 0.0f).error().message,
              "Invalid BPM for time signature detection: 0.00");
}

TEST(TempoVariation, WindowsOverTheBeats) {
    std::vector<float> forty;
    for (int i = 0; i < 40; ++i) {
        forty.push_back(0.5f * static_cast<float>(i));
    }
    const auto segments = detect_tempo_variation(forty, 120.0f);
    ASSERT_TRUE(segments.has_value());
    ASSERT_GE(segments->size(), 7u);
    EXPECT_FLOAT_EQ((*segments)[0].start, 0.0f);
    // The beats span 19.5 s. The first window is a quarter of that, 4.875 s, and the second starts
    // half a window later, at 2.4375 s. Steps of that size fit seven full windows, the last from
    // 14.625 to 19.5 s, hence the minimum of 7 above.
    EXPECT_FLOAT_EQ((*segments)[0].end, 4.875f);
    EXPECT_FLOAT_EQ((*segments)[1].start, 2.4375f);
    for (const TempoSegment& s : *segments) {
        EXPECT_NEAR(s.bpm, 120.0f, 1e-3f);
        EXPECT_FLOAT_EQ(s.confidence, 1.0f);
        EXPECT_FALSE(s.variable);
    }

    // Intervals alternating 0.8 and 1.2 s: mean 1, coefficient of variation 0.2.
    const std::vector<float> drifting = {0.0f, 0.8f, 2.0f, 2.8f, 4.0f};
    const auto varied = detect_tempo_variation(drifting, 60.0f);
    ASSERT_TRUE(varied.has_value());
    EXPECT_TRUE(varied->front().variable);
    EXPECT_NEAR(varied->front().confidence, 1.0f / 3.0f, 1e-4f);

    struct Row {
        const char* name;
        std::vector<float> beats;
        float confidence;
    };
    // Input too short to split gives a single segment with a fixed confidence: 0.5 for three
    // beats, 0.8 for four beats over 1.5 s.
    const Row rows[] = {{"three beats", {0.0f, 0.5f, 1.0f}, 0.5f}, {"1.5 s span", {0.0f, 0.5f, 1.0f, 1.5f}, 0.8f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto one = detect_tempo_variation(row.beats, 120.0f);
        ASSERT_TRUE(one.has_value());
        ASSERT_EQ(one->size(), 1u);
        EXPECT_FLOAT_EQ(one->front().confidence, row.confidence);
        EXPECT_FLOAT_EQ(one->front().bpm, 120.0f);
    }
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite time and a finite but enormous one must both be refused, since the number of
    // windows depends on the span.
    EXPECT_FALSE(detect_tempo_variation(std::vector<float>{0.0f, 1.0f, 2.0f, inf}, 120.0f).has_value());
    EXPECT_FALSE(detect_tempo_variation(std::vector<float>{0.0f, 1.0f, 2.0f, 1e12f}, 120.0f).has_value());
}

TEST(BeatStability, SpreadOfIntervals) {
    // One beat has no interval and scores 0. Two beats have a single interval, which has no
    // spread, and score 1.
    EXPECT_EQ(*compute_beat_stability(std::vector<float>{1.0f}, 120.0f), 0.0f);
    EXPECT_EQ(*compute_beat_stability(std::vector<float>{1.0f, 1.5f}, 120.0f), 1.0f);
    EXPECT_EQ(compute_beat_stability(std::vector<float>{1.0f, 1.5f}, 0.0f).error().message,
              "Invalid BPM for stability calculation: 0.00");
}

// The tracker tries tempos within 5 BPM of the current one, cut to 60..180. Onsets are generated
// at a tempo inside or outside that range, and a tempo outside must give the nearest end of it.
TEST(BayesianTracker, CandidateRangeAroundTheCurrentTempo) {
    const auto onsets_at = [](float bpm) {
        std::vector<float> v;
        for (int i = 0; i < 12; ++i) {
            // Twelve onsets evenly spaced at the given tempo, the first at 1.0 s; at 120 BPM they
            // run to 6.5 s.
            v.push_back(1.0f + static_cast<float>(i) * 60.0f / bpm);
        }
        return v;
    };
    struct Row {
        const char* name;
        float start;
        float onset_bpm;
        float expected;
    };
    // From 58 BPM the range 53..63 is cut to 60..63, so onsets at 50 BPM give 60 and onsets at 64
    // give 63. The last row shows that candidates are not limited to whole numbers.
    const Row rows[] = {
        {"120 reaches up to 125", 120.0f, 128.0f, 125.0f},
        {"120 reaches down to 115", 120.0f, 112.0f, 115.0f},
        {"58 starts at 60", 58.0f, 50.0f, 60.0f},
        {"58 ends at 63", 58.0f, 64.0f, 63.0f},
        {"exact tempo", 120.0f, 121.5f, 121.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BayesianTempoTracker tracker = BayesianTempoTracker::create(row.start, 0.5f);
        const auto r = tracker.update(onsets_at(row.onset_bpm));
        ASSERT_TRUE(r.has_value());
        EXPECT_FLOAT_EQ(r->first, row.expected);
        // update() also stores the new tempo in the tracker, where the next call takes it as its
        // centre.
        EXPECT_FLOAT_EQ(tracker.bpm, row.expected);
    }
    // Above 185 BPM no candidate lies in 60..180: the tempo stays.
    BayesianTempoTracker fast = BayesianTempoTracker::create(186.0f, 0.7f);
    const auto r = fast.update(onsets_at(186.0f));
    ASSERT_TRUE(r.has_value());
    EXPECT_FLOAT_EQ(r->first, 186.0f);
    // The confidence drops from 0.7 to 0 while the call still succeeds, so a caller has to look at
    // the confidence to notice that nothing was matched.
    EXPECT_FLOAT_EQ(r->second, 0.0f);
    EXPECT_EQ(fast.update({}).error().message, "Cannot update: no onsets provided");
    // create() brings the confidence of 2 down to 1 but accepts a tempo of 0; that is reported at
    // the first update().
    BayesianTempoTracker bad = BayesianTempoTracker::create(0.0f, 2.0f);
    EXPECT_FLOAT_EQ(bad.confidence, 1.0f);
    EXPECT_EQ(bad.update(onsets_at(120.0f)).error().message, "Invalid current BPM: 0.00");
}

}  // namespace
}  // namespace quorbel
