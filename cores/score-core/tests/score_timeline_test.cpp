/*
 * Exercises the functions that look at measures in sequence or side by side: laying them out on a
 * tick timeline, linking tied notes and comparing two measure lists. Scores come from the two
 * small builders below, mostly at 960 divisions, so that divisions and ticks coincide at a
 * resolution of 960. The tie tests pass the timeline on to the linking step, where the start and
 * end ticks of neighbouring measures decide whether their notes can be joined.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "score_core/measures_equal.hpp"
#include "score_core/score_timeline.hpp"
#include "score_core/tie_links.hpp"

namespace score_core {
namespace {

// Clefs and key stay at their defaults, so a part made of these measures has two staves.
ScoreMeasure measure_of(std::uint16_t divisions, std::uint8_t beats, std::uint8_t beat_type, std::string number = "1") {
    MeasureAttributes attributes;
    attributes.divisions = divisions;
    attributes.beats = beats;
    attributes.beat_type = beat_type;
    return ScoreMeasure::create(std::move(number), attributes);
}

// By default the notes share pitch, staff and voice, so a tie test spells out just the field meant
// to differ. Tie flags are left for the caller to set.
NoteEvent note_at(std::uint64_t id, std::uint32_t start, std::uint32_t duration, SpelledPitch pitch = {step_c, 0, 4},
                  std::uint8_t staff = 1, std::uint16_t voice = 1) {
    NoteEvent note;
    note.id = id;
    note.start = start;
    note.duration = duration;
    note.pitch = pitch;
    note.staff = staff;
    note.voice = voice;
    return note;
}

TEST(ScoreTimeline, SlotCountIsTheShortestPartAndLengthsFollowContent) {
    EXPECT_TRUE(score_timeline(ScoreModel{}, 960).empty());

    // Ten measures stand against eight. A slot needs a measure from both parts, so the timeline
    // stops after the eighth.
    ScoreModel score;
    score.parts.resize(2);
    for (int i = 0; i < 10; ++i) {
        score.parts[0].measures.push_back(measure_of(960, 4, 4, std::to_string(i + 1)));
    }
    for (int i = 0; i < 8; ++i) {
        score.parts[1].measures.push_back(measure_of(960, 4, 4));
    }
    // Measure 2 of the second part is longer by content: 5 quarters.
    score.parts[1].measures[1].events.emplace_back(note_at(1, 0, 4800));
    // Both parts change to 3/8, so that the slot has a single time signature.
    score.parts[0].measures[2] = measure_of(960, 3, 8, "3");
    score.parts[1].measures[2] = measure_of(960, 3, 8);
    const auto timeline = score_timeline(score, 960);
    ASSERT_EQ(timeline.size(), 8u);
    EXPECT_EQ(timeline[0].start_tick, 0u);
    EXPECT_EQ(timeline[0].end_tick, 3840u);
    // Without events the length in quarters is beats x 4 over beat_type, left unreduced: 16 / 4 =
    // 4 quarters, or 4 x 960 = 3840 ticks.
    EXPECT_EQ(timeline[0].length_numerator, 16u);
    EXPECT_EQ(timeline[0].length_denominator, 4u);
    EXPECT_EQ(timeline[1].end_tick, 3840u + 4800u);
    // Here the events set the length, so the fraction is the content end over the divisions: 4800
    // / 960 = 5 quarters. The slot starts where the one before it ended, at 3840.
    EXPECT_EQ(timeline[1].length_numerator, 4800u);
    EXPECT_EQ(timeline[1].length_denominator, 960u);
    EXPECT_EQ(timeline[2].length_numerator, 12u);
    EXPECT_EQ(timeline[2].length_denominator, 8u);
    EXPECT_EQ(timeline[2].end_tick - timeline[2].start_tick, 1440u);
    // The number comes from the first part; the second part's measure in this slot is numbered 1.
    EXPECT_EQ(timeline[2].number, "3");
    EXPECT_EQ(timeline[2].beats, 3);
    EXPECT_EQ(timeline[7].index, 7u);
    EXPECT_EQ(timeline[7].measure_index, 7u);
}

TEST(ScoreTimeline, ContentShorterThanOneTickFallsBackToTheTimeSignature) {
    ScoreModel score;
    score.parts.resize(1);
    score.parts[0].measures.push_back(measure_of(960, 4, 4));
    score.parts[0].measures[0].events.emplace_back(note_at(1, 0, 1));
    // Content wins even when it is far shorter than the bar: one division at 960 is 1/960 of a
    // quarter, which makes a slot of one tick.
    EXPECT_EQ(measure_quarters(score.parts, 0, 960), (QuarterFraction{1, 960}));
    EXPECT_EQ(score_timeline(score, 960)[0].end_tick, 1u);

    // With 4000 divisions the single division is less than half a tick at resolution 1, so 4/4
    // supplies the length and the slot does not shrink to nothing. No part has a measure at index
    // 5, which gives 0 quarters.
    score.parts[0].measures[0].attributes.divisions = 4000;
    EXPECT_EQ(measure_quarters(score.parts, 0, 1), (QuarterFraction{16, 4}));  // 1 x 1 / 4000 rounds to 0
    EXPECT_EQ(measure_quarters(score.parts, 5, 960), (QuarterFraction{0, 1}));
    // ppq 0 counts as 1.
    EXPECT_EQ(score_timeline(score, 0)[0].end_tick, 4u);
}

// For arguments a, b, c the scaling is (a x c + b / 2) / b in whole numbers, which rounds halves
// up: 15 / 2 becomes 8.
TEST(ScoreRecords, SmallArithmetic) {
    EXPECT_EQ(scale_ticks_rounded(3, 2, 5), (ScaledTicks{8, 0}));   // (15 + 1) / 2
    EXPECT_EQ(scale_ticks_rounded(1, 0, 7), (ScaledTicks{7, 0}));   // b of 0 counts as 1
    EXPECT_EQ(scale_ticks_rounded(10, 4, 1), (ScaledTicks{3, 0}));  // (10 + 2) / 4
    EXPECT_EQ(span_end(std::numeric_limits<std::uint32_t>::max() - 1, 5), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(span_end(10, 5), 15u);
    // The two kinds of end differ at their limits: span_end sticks at the unsigned maximum, while
    // this signed end wraps to the minimum and reports that in its flag.
    EXPECT_EQ(note_end_tick(std::numeric_limits<std::int32_t>::max(), 1),
              (SignedEnd{std::numeric_limits<std::int32_t>::min(), true}));
    EXPECT_EQ(note_end_tick(-5, 3), (SignedEnd{-2, false}));
    ScorePart part;
    EXPECT_EQ(part_staff_count(part), 1);
    part.measures.push_back(measure_of(1, 4, 4));
    // A part without measures counts as one staff; the added measure brings the two default clefs.
    EXPECT_EQ(part_staff_count(part), 2);
}

// Holds a one-part score whose two measures touch, at ticks 0 to 3840 and 3840 to 7680 for a
// resolution of 960. GoogleTest builds a fresh fixture for each test, so events put in by one test
// do not reach the next.
class TieLinks : public testing::Test {
protected:
    // Two 4/4 measures at 960 divisions.
    void SetUp() override {
        score.parts.resize(1);
        score.parts[0].measures.push_back(measure_of(960, 4, 4, "1"));
        score.parts[0].measures.push_back(measure_of(960, 4, 4, "2"));
    }

    // Returns a reference into the score, so a test can replace a whole event list by assignment.
    // Adding measures may move them and leave an earlier reference dangling.
    std::vector<ScoreEvent>& events(std::size_t m) { return score.parts[0].measures[m].events; }

    ScoreModel score;
};

// The first note ends at 2880 + 960 = 3840, the barline, and the link reads as measure 0, event 1
// to measure 1, event 2. The D is listed ahead of the matching C, so taking the first stop at time
// zero regardless of pitch would fail.
TEST_F(TieLinks, TieAcrossABarlineLinksToTheStopAtTimeZero) {
    NoteEvent first = note_at(1, 2880, 960);
    first.tie_start = true;
    NoteEvent second = note_at(2, 0, 960);
    second.tie_stop = true;
    NoteEvent other_pitch = note_at(3, 0, 960, {step_d, 0, 4});
    other_pitch.tie_stop = true;
    events(0) = {first};
    events(1) = {other_pitch, second, note_at(4, 960, 2880)};
    auto timeline = score_timeline(score, 960);
    EXPECT_EQ(collect_tie_links(score.parts[0], timeline), (std::vector<TieLink>{{0, 1, 1, 2}}));

    // Measures that do not touch are not linked.
    timeline[1].start_tick += 1;
    // A gap of a single tick, 3840 to 3841, is enough to break the link.
    EXPECT_TRUE(collect_tie_links(score.parts[0], timeline).empty());
}

// Staves need not match: when one start and one stop of the same voice and key are left over, they
// are joined across staves.
TEST_F(TieLinks, TiesInsideAMeasureAndTheSingleLeftoverPair) {
    NoteEvent start = note_at(1, 0, 480, {step_c, 0, 4}, 1);
    start.tie_start = true;
    NoteEvent stop = note_at(2, 480, 480, {step_c, 0, 4}, 2);  // other staff, same voice and key
    stop.tie_stop = true;
    events(0) = {start, stop};
    EXPECT_EQ(collect_tie_links(score.parts[0], score_timeline(score, 960)), (std::vector<TieLink>{{0, 1, 0, 2}}));

    // Two starts and two stops on staves that do not pair by staff stay apart.
    NoteEvent start3 = note_at(3, 0, 480, {step_c, 0, 4}, 3);
    start3.tie_start = true;
    NoteEvent stop4 = note_at(4, 480, 480, {step_c, 0, 4}, 4);
    stop4.tie_stop = true;
    // With starts on staves 1 and 3 and stops on 2 and 4 there is more than one way to join the
    // leftovers, so none is chosen.
    events(0) = {start, start3, stop, stop4};
    EXPECT_TRUE(collect_tie_links(score.parts[0], score_timeline(score, 960)).empty());
}

TEST_F(TieLinks, TranspositionIsPartOfTheKey) {
    NoteEvent first = note_at(1, 2880, 960);
    first.tie_start = true;
    NoteEvent second = note_at(2, 0, 960);
    second.tie_stop = true;
    events(0) = {first};
    events(1) = {second};
    score.parts[0].measures[1].attributes.transpose_chromatic = -2;
    // The attribute change makes measure 2 a transposing one: written C
    // sounds B flat there, so the written Cs no longer meet.
    EXPECT_TRUE(collect_tie_links(score.parts[0], score_timeline(score, 960)).empty());
    // Written D4 lowered by two semitones sounds C4, the pitch of the first note, so the link
    // comes back. The lambda builds the changed note and wraps it as an event in one step.
    events(1)[0] = [&] {
        NoteEvent d = note_at(2, 0, 960, {step_d, 0, 4});
        d.tie_stop = true;
        return ScoreEvent{d};
    }();
    EXPECT_EQ(collect_tie_links(score.parts[0], score_timeline(score, 960)).size(), 1u);
}

TEST(MeasuresEqual, ComparesEveryFieldUpToTheCount) {
    std::vector<ScoreMeasure> a = {measure_of(960, 4, 4, "1"), measure_of(960, 4, 4, "2")};
    a[0].events.emplace_back(note_at(1, 0, 960));
    std::vector<ScoreMeasure> b = a;
    EXPECT_TRUE(measures_equal(a, b, 2));
    std::get<NoteEvent>(b[0].events[0]).velocity = 99;
    EXPECT_FALSE(measures_equal(a, b, 2));
    b = a;
    b[1].number = "3";
    EXPECT_TRUE(measures_equal(a, b, 1));  // only the first measure is compared
    EXPECT_FALSE(measures_equal(a, b, 2));
    b = a;
    // The lists are otherwise alike, so the NaN alone decides: a measure with such a tempo does
    // not even equal its own copy.
    a[0].tempo = std::nanf("");
    b[0].tempo = std::nanf("");
    EXPECT_FALSE(measures_equal(a, b, 1));  // a NaN equals nothing
    // The NaN has to go before copying, or the checks below would fail on the tempo instead of
    // testing the list lengths.
    a[0].tempo.reset();
    b = a;
    b.pop_back();
    EXPECT_FALSE(measures_equal(a, b, 2));  // one list ends early
    EXPECT_TRUE(measures_equal(a, b, 1));
    EXPECT_TRUE(measures_equal(b, b, 5));  // both end at the same index
}

}  // namespace
}  // namespace score_core
