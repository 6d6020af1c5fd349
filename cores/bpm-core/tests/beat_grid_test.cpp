/*
 * Checks how beat grids are generated, scored, repaired and cut into segments, with literal times
 * as input and literal results as expectation. Three small helpers turn plain float times into
 * beats and back, so the rows can be read as seconds. Table rows run in loops under a trace name,
 * which tells in a failure message which row broke. Exact comparison is used where the times are
 * multiples of 0.5 and so have exact float values; tolerances cover most of the others. The tests
 * share no state and may run in any order.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "bpm_core/beat_grid.hpp"

namespace bpm_core {
namespace {

// The index is the list size before the push, so beats are numbered from 0 without gaps. Times are
// taken as given, unsorted and unchecked, because some tests need NaN, negative or repeated
// values.
std::vector<GridBeat> beats_at(const std::vector<float>& times) {
    std::vector<GridBeat> beats;
    for (const float t : times) {
        beats.push_back(GridBeat{beats.size(), t, 0.8f});
    }
    return beats;
}

std::vector<float> times_of(const std::vector<GridBeat>& beats) {
    std::vector<float> times;
    for (const GridBeat& b : beats) {
        times.push_back(b.time_s);
    }
    return times;
}

// Multiplies by the index instead of adding the period repeatedly, so rounding errors do not pile
// up along the list. A count of 0 gives an empty list.
std::vector<float> regular(float start, float period, int count) {
    std::vector<float> times;
    for (int i = 0; i < count; ++i) {
        times.push_back(start + period * static_cast<float>(i));
    }
    return times;
}

TEST(UniformBeats, EndIsInclusiveAndConfidenceClamped) {
    // 88200 frames at 44100 Hz last exactly 2 s and 120 BPM gives a period of 0.5 s, so the fifth
    // beat falls on the end itself and must be kept. The confidence of 1.7 has to come back as 1.
    const std::vector<GridBeat> beats = uniform_beats(88200, 44100, 120.0f, 1.7f);
    EXPECT_EQ(times_of(beats), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f}));
    for (std::size_t i = 0; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i].index, i);
        EXPECT_EQ(beats[i].confidence, 1.0f);
    }
}

TEST(UniformBeats, DegenerateTempiGiveNoBeats) {
    struct Row {
        const char* name;
        std::uint32_t rate;
        float bpm;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite tempo gives a period of 60 / inf = 0. The tempo 1e38 gives about 6e-37 s, which
    // is still above zero, so a test for a zero period alone would let it through.
    const Row rows[] = {{"rate 0", 0, 120.0f}, {"bpm 0", 44100, 0.0f}, {"negative", 44100, -5.0f},
                        {"nan", 44100, std::nanf("")}, {"infinite bpm", 44100, inf},
                        {"period too small to advance", 44100, 1e38f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The length is 10 s, so an empty result comes from the rate or the tempo and not from
        // audio that is too short.
        EXPECT_TRUE(uniform_beats(441000, row.rate, row.bpm, 0.5f).empty());
    }
}

TEST(GridRegularity, Cases) {
    EXPECT_EQ(grid_regularity(beats_at({}), 0.5f), 0.0f);
    EXPECT_EQ(grid_regularity(beats_at({1.0f}), 0.5f), 0.0f);
    // With two beats there is a single interval and nothing to compare it with: the score is 0.5
    // even though 8 s is far from the 0.5 s period.
    EXPECT_EQ(grid_regularity(beats_at({1.0f, 9.0f}), 0.5f), 0.5f);
    // A period of 0 cannot serve as a divisor for the deviation, so the neutral 0.5 is expected
    // here too, although the beats are perfectly even.
    EXPECT_EQ(grid_regularity(beats_at(regular(0.0f, 0.5f, 6)), 0.0f), 0.5f);
    EXPECT_FLOAT_EQ(grid_regularity(beats_at(regular(0.0f, 0.5f, 6)), 0.5f), 1.0f);
    // Intervals of 1.0 s at a period of 0.5 s deviate by |1.0 - 0.5| / 0.5 = 1, which brings the
    // score down to 0.
    EXPECT_FLOAT_EQ(grid_regularity(beats_at(regular(0.0f, 1.0f, 6)), 0.5f), 0.0f);
    // Intervals 0.5 and 0.6 at period 0.5: 1 - (0 + 0.2) / 2.
    EXPECT_NEAR(grid_regularity(beats_at({0.0f, 0.5f, 1.1f}), 0.5f), 0.9f, 1e-6f);
}

TEST(BuildBeatGrid, KeepsOrRepairs) {
    const float nan = std::nanf("");
    std::vector<float> with_extra = regular(0.5f, 0.5f, 8);
    // Puts 1.51 s between 1.5 s and 2.0 s. The list stays in ascending order, so this exercises
    // beats that are too close and not beats that are out of order.
    with_extra.insert(with_extra.begin() + 3, with_extra[2] + 0.01f);
    struct Row {
        const char* name;
        std::vector<float> times;
        bool corrected;
        const char* origin;
        const char* repair;  // nullptr: absent
    };
    // The repair text depends on the kind of defect. A beat 10 ms after another counts as
    // "duplicate" and the list survives, while two equal times, or a negative time and a NaN
    // inside the list, count as "remap" and a uniform grid takes over. An infinite time at the end
    // costs only that entry.
    const Row rows[] = {
        {"clean input kept", regular(0.5f, 0.5f, 8), false, "sanitized_quorbel_grid", nullptr},
        {"extra beat 10 ms after another", with_extra, false, "sanitized_quorbel_grid", "duplicate"},
        {"two beats 10 ms apart", {1.0f, 1.01f}, false, "fallback_uniform_grid", "fallback"},
        {"equal times", {0.5f, 1.0f, 1.0f, 1.5f, 2.0f}, false, "fallback_uniform_grid", "remap"},
        {"invalid times dropped", {-1.0f, 0.5f, 1.0f, nan, 1.5f, 2.0f}, false, "fallback_uniform_grid", "remap"},
        {"infinite time at the end", {0.5f, 1.0f, 1.5f, std::numeric_limits<float>::infinity()}, false,
         "sanitized_quorbel_grid", "duplicate"},
        {"corrected", regular(0.5f, 0.5f, 8), true, "corrected_uniform_grid", "corrected"},
        {"twice the period", regular(0.7f, 1.0f, 4), false, "fallback_uniform_grid", "fallback"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const BeatGrid grid = build_beat_grid(beats_at(row.times), 44100 * 5, 44100, row.corrected, 120.0f, 0.6f);
        EXPECT_EQ(grid.origin, row.origin);
        EXPECT_EQ(grid.repair.has_value(), row.repair != nullptr);
        // Both sides are tested because the expectation above does not stop the test: a missing
        // repair must not be dereferenced, nor a null text compared.
        if (row.repair != nullptr && grid.repair) {
            EXPECT_EQ(*grid.repair, row.repair);
        }
        EXPECT_EQ(grid.repaired, grid.repair.has_value());
        EXPECT_TRUE(grid.monotonic);
        EXPECT_FLOAT_EQ(grid.beat_period_s, 0.5f);
        // Fatal on purpose, since calling front() on an empty list is undefined. A failure here
        // also ends the loop, so later rows do not run.
        ASSERT_FALSE(grid.beats.empty());
        EXPECT_EQ(grid.first_beat_s, grid.beats.front().time_s);
        for (std::size_t i = 0; i < grid.beats.size(); ++i) {
            // Indices must run from 0 again after beats were dropped or replaced, so they cannot
            // be used to find a beat in the input list.
            EXPECT_EQ(grid.beats[i].index, i);
        }
    }
}

TEST(BuildBeatGrid, CleanedListAndUniformAnchor) {
    std::vector<float> with_extra = regular(0.5f, 0.5f, 8);
    with_extra.insert(with_extra.begin() + 3, with_extra[2] + 0.01f);
    const BeatGrid kept = build_beat_grid(beats_at(with_extra), 44100 * 5, 44100, false, 120.0f, 0.6f);
    // Exact equality shows that the surviving beats keep their input times and are not moved onto
    // a computed grid. Of 1.5 s and 1.51 s, the earlier one stays.
    EXPECT_EQ(times_of(kept.beats), regular(0.5f, 0.5f, 8));
    EXPECT_FLOAT_EQ(kept.regularity, 1.0f);

    // Intervals of twice the period: anchored at 0.7 s, stepped back to
    // 0.2 s, then every 0.5 s up to 5 s inclusive.
    const BeatGrid fallback = build_beat_grid(beats_at(regular(0.7f, 1.0f, 4)), 44100 * 5, 44100, false, 120.0f, 2.0f);
    // The beats are 0.2, 0.7 and so on to 4.7 s, ten in all; the next would be 5.2 s, past the
    // end.
    ASSERT_EQ(fallback.beats.size(), 10u);
    EXPECT_NEAR(fallback.first_beat_s, 0.2f, 1e-6f);
    EXPECT_NEAR(fallback.beats.back().time_s, 4.7f, 1e-5f);
    EXPECT_EQ(fallback.beats.front().confidence, 1.0f);

    // Without an input beat there is no anchor, so the grid starts at 0 s.
    const BeatGrid none = build_beat_grid({}, 44100 * 2, 44100, false, 120.0f, 0.5f);
    EXPECT_EQ(none.origin, "fallback_uniform_grid");
    EXPECT_EQ(times_of(none.beats), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f}));
}

TEST(BuildBeatGrid, ZeroAndRunawayTempi) {
    // BPM 0: spacing 0.02 s and regularity 0.5, so an ordered list stays.
    const BeatGrid ordered = build_beat_grid(beats_at({0.3f, 1.1f, 1.4f}), 44100 * 2, 44100, false, 0.0f, 0.5f);
    EXPECT_EQ(ordered.origin, "sanitized_quorbel_grid");
    EXPECT_EQ(ordered.beat_period_s, 0.0f);
    // A single beat is not enough to keep the list, and a tempo of 0 cannot produce a replacement.
    // The origin still names the fallback, so callers have to check the list itself before reading
    // a beat.
    const BeatGrid empty = build_beat_grid(beats_at({0.3f}), 44100 * 2, 44100, false, 0.0f, 0.5f);
    EXPECT_EQ(empty.origin, "fallback_uniform_grid");
    EXPECT_EQ(*empty.repair, "fallback");
    EXPECT_TRUE(empty.beats.empty());
    EXPECT_EQ(empty.first_beat_s, 0.0f);
    EXPECT_EQ(empty.regularity, 0.0f);
    // A period too small to move the time (or an infinite tempo) ends at
    // once with an empty grid instead of stepping forever.
    for (const float bpm : {std::numeric_limits<float>::infinity(), 1e38f}) {
        SCOPED_TRACE(bpm);
        const BeatGrid grid = build_beat_grid(beats_at({3.0f}), 44100 * 5, 44100, true, bpm, 0.5f);
        EXPECT_TRUE(grid.beats.empty());
        EXPECT_EQ(grid.origin, "corrected_uniform_grid");
    }
}

TEST(BeatSegmentBounds, GridAndFixedStep) {
    using Segments = std::vector<TimeSegment>;
    BeatGrid grid;
    grid.beats = beats_at({0.0f, 0.5f, 1.0f});
    EXPECT_EQ(beat_segment_bounds(&grid, 1.04f, 0.25f), (Segments{{0.0f, 0.5f}, {0.5f, 1.0f}}));
    // The 0.2 s after the last beat become a segment of their own, whereas the 0.04 s left over in
    // the case above are dropped.
    EXPECT_EQ(beat_segment_bounds(&grid, 1.2f, 0.25f), (Segments{{0.0f, 0.5f}, {0.5f, 1.0f}, {1.0f, 1.2f}}));
    // Without a grid, an argument of 0.25 still gives steps of 0.5 s, while 1.0 below gives steps
    // of 1.0 s.
    EXPECT_EQ(beat_segment_bounds(nullptr, 1.2f, 0.25f), (Segments{{0.0f, 0.5f}, {0.5f, 1.0f}, {1.0f, 1.2f}}));
    EXPECT_EQ(beat_segment_bounds(nullptr, 2.0f, 1.0f), (Segments{{0.0f, 1.0f}, {1.0f, 2.0f}}));
    // The only beat lies after the end at 0.3 s, so the whole length becomes one segment.
    grid.beats = beats_at({0.4f});
    EXPECT_EQ(beat_segment_bounds(&grid, 0.3f, 0.25f), (Segments{{0.0f, 0.3f}}));
    EXPECT_TRUE(beat_segment_bounds(nullptr, 0.0f, 0.25f).empty());
    EXPECT_TRUE(beat_segment_bounds(nullptr, std::numeric_limits<float>::infinity(), 0.25f).empty());
}

}  // namespace
}  // namespace bpm_core
