/*
 * Runs chord and key detection on small hand-made projects and compares the result tick by tick. A
 * test builds its notes with with_notes, may then change the clock, score origin or end tick, and
 * calls detect_harmony, which replaces both the chords and the key of the project; expect_chords
 * then checks ranges and labels in order. The expectations follow from windows of an eighth, 480
 * ticks at 960 per quarter, whose chords are merged when they touch and share a label. The last
 * tests call the merging step and the key conversion directly.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/domain/harmony/harmony.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "tonality_core/key_analysis.hpp"

namespace lorvane_engine {
namespace {

// Velocity 96 weighs a fully covered window at 96 / 640 + 0.8 = 0.95.
constexpr std::uint8_t velocity = 96;

// Chord confidences below were worked out with an independent float32
// reimplementation of the pitch-class chord scorer in numpy: a full C triad
// window (weights 0.95 at C, E, G) scores 0.95 with confidence 0.28775397.
constexpr float triad_confidence = 0.28775397f;

// Gives every note the same velocity and hand, so a pitch class's weight depends on how much of a
// window its notes cover. Detection is left to the caller, because changes to the clock, origin or
// end tick must come before it.
Project with_notes(std::vector<std::array<std::uint64_t, 3>> notes) {  // start, end, pitch
    Project p = Project::create("Harmony");
    for (const auto& [start, end, pitch] : notes) {
        p.add_note_with(start, end, static_cast<std::uint8_t>(pitch), NoteHand::Right, velocity);
    }
    p.normalize();
    return p;
}

struct Expected {
    std::uint64_t start, end;
    std::string label;
};

void expect_chords(const Project& p, const std::vector<Expected>& expected) {
    // A wrong count leaves the helper here, before the loop could index past the end of the
    // shorter list.
    ASSERT_EQ(p.chords.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.chords[i].start, expected[i].start);
        EXPECT_EQ(p.chords[i].end, expected[i].end);
        EXPECT_EQ(p.chords[i].label, expected[i].label);
    }
}

// Pitch 52 is the E below middle C, so the bass is a chord tone other than the root and the label
// gets a slash. The 3840 ticks are eight equal windows that merge into one chord.
TEST(DetectHarmony, HeldChordWithLowThirdIsOneSlashChord) {
    Project p = with_notes({{0, 3840, 52}, {0, 3840, 60}, {0, 3840, 64}, {0, 3840, 67}});
    p.chords = {{5000, 6000, "G", 1.0f}};  // replaced
    p.detect_harmony();
    expect_chords(p, {{0, 3840, "C/E"}});
    // The E sounds in two octaves, yet the confidence is that of the plain triad: doubling a pitch
    // class does not raise its weight.
    EXPECT_EQ(p.chords[0].confidence, triad_confidence);
}

// The window is 480 ticks, so 96 ticks cover 0.2 of it and 120 ticks cover 0.25. The second
// already counts, which makes the quarter an inclusive limit. A bass outside the chord gets no
// slash even when it fills the window.
TEST(DetectHarmony, BassNeedsAQuarterOfTheWindowAndAChordTone) {
    {
        SCOPED_TRACE("E2 over a fifth of the window is no bass");
        Project p = with_notes({{0, 480, 60}, {0, 480, 64}, {0, 480, 67}, {0, 96, 40}});
        p.detect_harmony();
        expect_chords(p, {{0, 480, "C"}});
    }
    {
        SCOPED_TRACE("E2 over a quarter of the window is the bass");
        Project p = with_notes({{0, 480, 60}, {0, 480, 64}, {0, 480, 67}, {0, 120, 40}});
        p.detect_harmony();
        expect_chords(p, {{0, 480, "C/E"}});
    }
    {
        SCOPED_TRACE("F#2 is no tone of C");
        Project p = with_notes({{0, 480, 60}, {0, 480, 64}, {0, 480, 67}, {0, 480, 42}});
        p.detect_harmony();
        expect_chords(p, {{0, 480, "C"}});
    }
}

TEST(DetectHarmony, TooFewStrongPitchClassesGiveNoChord) {
    Project p = with_notes({{0, 3840, 48}, {0, 3840, 55}, {0, 3840, 60}});  // open fifth, doubled
    p.detect_harmony();
    EXPECT_TRUE(p.chords.empty());
}

TEST(DetectHarmony, NoNotesClearChordsAndKey) {
    Project p = Project::create("Empty");
    p.chords = {{0, 960, "C", 1.0f}};
    // Old chords and an old key are set first, so the test fails if detection returns early on an
    // empty project without clearing them.
    p.key = TonalKey{7, false, 1};
    p.detect_harmony();
    EXPECT_TRUE(p.chords.empty());
    EXPECT_FALSE(p.key);  // an all-zero profile estimates no key
}

TEST(DetectHarmony, ShortChordBetweenEqualNeighboursIsAbsorbed) {
    // Builds C, G, C with a G of the given length. Up to one beat (960 ticks) the G is swallowed
    // and the three parts become one C, such as 960 + 960 + 960 = 2880; at two beats it stands.
    const auto run = [](std::uint64_t g_length) {
        const std::uint64_t g_end = 960 + g_length;
        Project p = with_notes({{0, 960, 60},
                                {0, 960, 64},
                                {0, 960, 67},
                                {960, g_end, 55},
                                {960, g_end, 59},
                                {960, g_end, 62},
                                {g_end, g_end + 960, 60},
                                {g_end, g_end + 960, 64},
                                {g_end, g_end + 960, 67}});
        p.detect_harmony();
        return p;
    };
    {
        SCOPED_TRACE("G of half a beat");
        expect_chords(run(480), {{0, 2400, "C"}});
    }
    {
        SCOPED_TRACE("G of one beat");
        expect_chords(run(960), {{0, 2880, "C"}});
    }
    {
        SCOPED_TRACE("G of two beats");
        expect_chords(run(1920), {{0, 960, "C"}, {960, 2880, "G"}, {2880, 3840, "C"}});
    }
}

TEST(DetectHarmony, WindowsStartAtEveryBarline) {
    // A take whose first note, and so its score origin, lies 998 ticks in:
    // the chords change with the bars and start on the barlines, not on the
    // eighths counted from tick 0.
    struct Row {
        const char* name;
        std::uint64_t origin;
        std::uint8_t beats, unit;
    };
    const Row rows[] = {{"4/4 from 998", 998, 4, 4}, {"3/4 from 1", 1, 3, 4}, {"7/8 from 250", 250, 7, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Multiplying before dividing keeps the bar exact: 4 * 960 * 7 / 8 = 3360 ticks for 7/8,
        // and 2880 for 3/4.
        const std::uint64_t bar = 4 * 960 * row.beats / row.unit;
        const std::uint64_t o = row.origin;
        Project p = with_notes({{o, o + bar, 48},  {o, o + bar, 52},  {o, o + bar, 55},
                                {o + bar, o + 2 * bar, 53}, {o + bar, o + 2 * bar, 57}, {o + bar, o + 2 * bar, 60},
                                {o + 2 * bar, o + 3 * bar, 55}, {o + 2 * bar, o + 3 * bar, 59},
                                {o + 2 * bar, o + 3 * bar, 62}});
        // Both must be set before detect_harmony, since the barlines at which windows start come
        // from the clock and the origin.
        p.clock = TempoClock::single_tempo(row.beats, row.unit, 120.0f);
        p.score_origin = o;
        p.detect_harmony();
        const std::vector<Measure> bars = p.measures();
        // Guards the indexing of the first three bars below.
        ASSERT_GE(bars.size(), 3u);
        expect_chords(p, {{o, bars[0].end, "C"}, {bars[1].start, bars[1].end, "F"}, {bars[2].start, o + 3 * bar, "G"}});
    }
}

// The silence from 960 to 1440 is one whole window without a chord. The labels on both sides are
// equal, but the ranges do not touch, so they stay two chords.
TEST(DetectHarmony, GapsStopMerging) {
    Project p = with_notes({{0, 960, 60}, {0, 960, 64}, {0, 960, 67}, {1440, 2400, 60}, {1440, 2400, 64}, {1440, 2400, 67}});
    p.detect_harmony();
    expect_chords(p, {{0, 960, "C"}, {1440, 2400, "C"}});
}

TEST(DetectHarmony, OneTickWindowsAtOneTickPerQuarter) {
    Project p = with_notes({{0, 4, 60}, {0, 4, 64}, {0, 4, 67}});
    // With one tick per quarter an eighth would be half a tick, which integer division turns into
    // 0. The window has to be at least one tick long or the scan would not move on.
    p.clock = *TempoClock::create(1, {}, {});
    p.end_tick = 8;
    p.detect_harmony();
    expect_chords(p, {{0, 4, "C"}});
}

TEST(DetectHarmony, StopsAtTheProjectLimitEnd) {
    // An end tick far past 30 minutes: the windows stop where validation
    // would stop accepting the piece (3456000 at 120 BPM, 960 per quarter).
    Project p = with_notes({{0, 1ull << 50, 60}, {0, 1ull << 50, 64}, {0, 1ull << 50, 67}});
    ASSERT_EQ(p.end_tick, 1ull << 50);
    // At the type's largest value, adding a window length to a position near the end would wrap
    // around, so the scan must be limited before it gets there. The limit is 1800 s * 2 beats *
    // 960 = 3456000.
    p.end_tick = std::numeric_limits<std::uint64_t>::max();
    p.detect_harmony();
    expect_chords(p, {{0, 3456000, "C"}});

    Project in_range = with_notes({{0, 3456000, 60}, {0, 3456000, 64}, {0, 3456000, 67}});
    in_range.detect_harmony();
    expect_chords(in_range, {{0, 3456000, "C"}});
    // A piece ending exactly on the limit is still valid, so detection and validation agree on the
    // last tick.
    EXPECT_TRUE(in_range.validate());
}

TEST(DetectHarmony, KeyComesFromDurationWeightedPitchClasses) {
    // A minor: A and E held long, C and the rest short.
    Project p = with_notes({{0, 7680, 57}, {0, 7680, 64}, {0, 3840, 60}, {3840, 4800, 59}, {4800, 5760, 62}, {5760, 6720, 65}});
    p.key = TonalKey{1, false, -5};
    p.detect_harmony();
    // Indexed by pitch class, pitch modulo 12, with the held ticks as weight: 57 gives 9 (A) with
    // 7680, and 59 gives 11 (B) with 960.
    std::array<float, 12> profile{};
    profile[9] = 7680.0f;
    profile[4] = 7680.0f;
    profile[0] = 3840.0f;
    profile[11] = 960.0f;
    profile[2] = 960.0f;
    profile[5] = 960.0f;
    // The expected key comes from the same estimator, so this test pins down how the profile is
    // built from the notes, not which key the estimator picks.
    const auto expected = tonal_key_from_estimate(tonality_core::estimate_key_from_profile(profile, "piano-notes"));
    // Without this check, two missing keys would compare equal and the test would pass.
    ASSERT_TRUE(expected);
    EXPECT_EQ(p.key, expected);
}

TEST(PushChordMerged, ClipsDropsAndMerges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Chord> chords;
    // Merging keeps the lower of the two confidences, here 0.5 of 0.8 and 0.5, and extends the end
    // of the last chord.
    push_chord_merged(chords, {0, 480, "C", 0.8f});
    push_chord_merged(chords, {480, 960, "C", 0.5f});  // touching, same label
    ASSERT_EQ(chords.size(), 1u);
    EXPECT_EQ(chords[0], (Chord{0, 960, "C", 0.5f}));

    // The last chord ends at 960, so after clipping nothing of 100 to 900 is left.
    push_chord_merged(chords, {100, 900, "G", 1.0f});  // wholly inside: dropped
    ASSERT_EQ(chords.size(), 1u);

    push_chord_merged(chords, {900, 1440, "G", 0.7f});  // clipped to start at 960
    ASSERT_EQ(chords.size(), 2u);
    EXPECT_EQ(chords[1], (Chord{960, 1440, "G", 0.7f}));

    push_chord_merged(chords, {1500, 1600, "G", 0.9f});  // a gap stops merging
    ASSERT_EQ(chords.size(), 3u);

    push_chord_merged(chords, {1600, 1700, "G ", 0.9f});  // labels compare byte for byte
    ASSERT_EQ(chords.size(), 4u);

    // A NaN confidence gives way to a number whichever side it is on, so the result must not
    // depend on argument order as a plain less-than comparison would. The range still grows when
    // the new confidence is NaN.
    std::vector<Chord> with_nan = {{0, 10, "C", nan}};
    push_chord_merged(with_nan, {10, 20, "C", 0.4f});
    EXPECT_EQ(with_nan[0].confidence, 0.4f);
    push_chord_merged(with_nan, {20, 30, "C", nan});
    EXPECT_EQ(with_nan[0].confidence, 0.4f);
    EXPECT_EQ(with_nan[0].end, 30u);
}

TEST(TonalKeyFromEstimate, MapsToTheRelativeMajorsSignature) {
    using tonality_core::KeyEstimate;
    using tonality_core::KeyMode;
    struct Row {
        const char* name;
        KeyEstimate estimate;
        std::optional<TonalKey> expected;
    };
    // The last field of TonalKey counts sharps as positive and flats as negative. A minor key
    // takes the signature of the major three semitones up: B minor gives (11 + 3) % 12 = 2, D
    // major, with 2 sharps. Pitch class 6 in major is written with 6 sharps, not 6 flats. A
    // confidence of 0.03 is accepted and 0.02 is not, and NoKey gives no key however confident it
    // is.
    const std::vector<Row> rows = {
        {"A minor", {"piano-notes", 0.5f, KeyMode::Minor, 9}, TonalKey{9, true, 0}},
        {"D minor", {"piano-notes", 0.5f, KeyMode::Minor, 2}, TonalKey{2, true, -1}},
        {"F sharp major", {"piano-notes", 0.5f, KeyMode::Major, 6}, TonalKey{6, false, 6}},
        {"E flat major", {"piano-notes", 0.03f, KeyMode::Major, 3}, TonalKey{3, false, -3}},
        {"B minor", {"piano-notes", 1.0f, KeyMode::Minor, 11}, TonalKey{11, true, 2}},
        {"confidence 0.02", {"piano-notes", 0.02f, KeyMode::Major, 0}, std::nullopt},
        {"no key", {"piano-notes", 0.9f, KeyMode::NoKey, 0}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tonal_key_from_estimate(row.estimate), row.expected);
    }
}

}  // namespace
}  // namespace lorvane_engine
