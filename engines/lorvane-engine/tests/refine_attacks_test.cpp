/*
 * Tests how repeated notes of one pitch are merged or kept apart, depending on the gap between
 * them and on the onset activations around the later note's start. Each case builds a mostly zero
 * onset matrix and a short list of notes, passes both to the refinement, and reduces the result to
 * times and pitches for comparison. The peak search is also tested directly, because the choice of
 * frame decides which neighbouring onsets count. Cases share no mutable state, so they can run in
 * any order.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/service/attacks/refine_attacks.hpp"

namespace lorvane_engine {
namespace {

using pitch_core::Activations;
using pitch_core::TranscribedNote;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Frame 43 starts at 499 ms and frame 44 at 511 ms, so a attack_note at 500 ms
// sits on frame 43.
constexpr std::size_t frame_500ms = 43;

// One non-zero cell of the onset matrix. The pitch is a MIDI-style number, not a column index, and
// must lie on the keyboard that the matrix covers.
struct Onset {
    std::size_t frame;
    std::uint8_t pitch;
    float value;
};

// Builds a matrix that is zero except for the listed onsets. If two entries name the same cell,
// the later one wins.
Activations activations(std::size_t frames, const std::vector<Onset>& onsets) {
    std::vector<float> onset(frames * pitch_core::basic_pitch_keys, 0.0F);
    for (const Onset& o : onsets) {
        // Cells are stored frame by frame, with one column per key counted from the lowest pitch.
        // The bounds check covers the whole vector only, so a pitch above the top key would land
        // in the next frame's row.
        onset.at(o.frame * pitch_core::basic_pitch_keys + (o.pitch - pitch_core::basic_pitch_lowest_pitch)) =
            o.value;
    }
    // Must have the same size as the onset matrix. It stays all zero, so the onsets alone can tell
    // the cases apart.
    std::vector<float> attack_note(onset.size(), 0.0F);
    auto made = Activations::create(std::move(attack_note), std::move(onset));
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
}

// Notes differ only in times and pitch, so two calls with equal arguments give notes that compare
// equal as whole records.
TranscribedNote attack_note(std::uint64_t start_ms, std::uint64_t end_ms, std::uint8_t pitch = 60) {
    return TranscribedNote{.label = "basic-pitch",
                           .extra = std::nullopt,
                           .start_ms = start_ms,
                           .end_ms = end_ms,
                           .strength = 0.7F,
                           .pitch = pitch,
                           .velocity = 90};
}

// The part of a note that merging is expected to change or select by. Strength, label and velocity
// are left out, so a test that cares about them must compare whole notes.
struct Span {
    std::uint64_t start_ms, end_ms;
    std::uint8_t pitch;
    friend bool operator==(const Span&, const Span&) = default;
};

// Keeps the order of the notes, so comparing spans also checks the output order.
std::vector<Span> spans(const std::vector<TranscribedNote>& notes) {
    std::vector<Span> out;
    for (const TranscribedNote& n : notes) {
        out.push_back({n.start_ms, n.end_ms, n.pitch});
    }
    return out;
}

// Text for failure messages. std::to_string prints the 8-bit pitch as a number, where streaming it
// would print a character.
std::string describe(const std::vector<Span>& list) {
    std::string text;
    for (const Span& s : list) {
        text += std::to_string(s.start_ms) + "-" + std::to_string(s.end_ms) + "@" + std::to_string(s.pitch) + " ";
    }
    return text;
}

TEST(RefineAttacks, PeakFrameTakesTheLargestAndTheLaterOfTies) {
    const Activations acts = activations(6, {{1, 60, 0.3F}, {2, 60, 0.7F}, {3, 60, 0.7F}, {4, 60, 0.2F},
                                             {5, 62, nan}, {4, 62, 0.9F}});
    struct Row {
        const char* name;
        std::uint8_t pitch;
        std::size_t first, last;
        std::size_t frame;
        float activation;
    };
    // Frames 2 and 3 of pitch 60 both hold 0.7, so frame 3 wins. The same tie rule explains the
    // last row: every value is 0, so the last frame of the range is returned.
    const std::vector<Row> rows = {
        {"tie goes to the later frame", 60, 0, 5, 3, 0.7F},
        {"one frame", 60, 1, 1, 1, 0.3F},
        {"frames past the matrix count as 0", 60, 4, 9, 4, 0.2F},
        {"pitch outside the keyboard reads 0 everywhere", 20, 0, 3, 3, 0.0F},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AttackPeak peak = attacks_peak_frame(row.pitch, row.first, row.last, acts);
        EXPECT_EQ(peak.frame, row.frame);
        EXPECT_EQ(peak.activation, row.activation);
    }
    // In total order NaN ranks above every number.
    const AttackPeak peak = attacks_peak_frame(62, 3, 5, acts);
    EXPECT_EQ(peak.frame, 5U);
    // NaN is unequal even to itself, so this case cannot go through the EXPECT_EQ loop above.
    EXPECT_TRUE(std::isnan(peak.activation));
}

// Pitch 60 at 0-480 ms, then pitch 60 again at `second_start`, judged by
// the onsets around frame 43.
TEST(RefineAttacks, SamePitchRepeatMergesUnlessItHasItsOwnAttack) {
    struct Row {
        const char* name;
        std::uint64_t second_start;
        std::vector<Onset> onsets;
        bool merged;
    };
    // With a neighbour at 0.6 the limit is 0.6 * 0.85 = 0.51, so 0.52 is kept and 0.5 merges. The
    // peak is sought in frames 42 to 44, and neighbours are then compared within one frame of that
    // peak, not of frame 43: a peak at 44 is weighed against frame 45, a peak at 42 is not weighed
    // against 44.
    const std::vector<Row> rows = {
        {"weak onset beside a strong chord tone", 500, {{frame_500ms, 60, 0.2F}, {frame_500ms, 64, 0.9F}}, true},
        {"0.86 is an attack whatever else sounds", 500, {{frame_500ms, 60, 0.86F}, {frame_500ms, 64, 0.99F}}, false},
        {"no onset at all", 500, {}, true},
        {"strongest onset around its peak", 500, {{frame_500ms, 60, 0.3F}}, false},
        {"just above 85 % of the strongest neighbour", 500, {{frame_500ms, 60, 0.52F}, {frame_500ms, 64, 0.6F}}, false},
        {"below 85 % of the strongest neighbour", 500, {{frame_500ms, 60, 0.5F}, {frame_500ms, 64, 0.6F}}, true},
        {"peak one frame late still counts", 500, {{frame_500ms + 1, 60, 0.5F}}, false},
        {"peak two frames late is outside the window", 500, {{frame_500ms + 2, 60, 0.5F}}, true},
        {"neighbour beside the peak frame outweighs it", 500,
         {{frame_500ms + 1, 60, 0.5F}, {frame_500ms + 2, 64, 0.9F}}, true},
        {"neighbour two frames from the peak is not compared", 500,
         {{frame_500ms - 1, 60, 0.5F}, {frame_500ms + 1, 64, 0.9F}}, false},
        {"NaN neighbours are ignored", 500, {{frame_500ms, 60, 0.4F}, {frame_500ms, 64, nan}}, false},
        {"a NaN onset is no attack", 500, {{frame_500ms, 60, nan}}, true},
        {"35 ms after the end", 515, {}, true},
        {"36 ms after the end is never merged", 516, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 200 frames last about 2.3 s, so both notes start well inside the matrix.
        const std::vector<TranscribedNote> refined =
            refine_attacks({attack_note(0, 480), attack_note(row.second_start, 900)}, activations(200, row.onsets));
        const std::vector<Span> expected = row.merged
                                               ? std::vector<Span>{{0, 900, 60}}
                                               : std::vector<Span>{{0, 480, 60}, {row.second_start, 900, 60}};
        EXPECT_EQ(spans(refined), expected) << describe(spans(refined));
    }
}

// The second note starts inside the first and has no onset, so it merges. The end must stay at the
// larger value, 900, not drop to 700, and the whole record is compared to show that the first
// note's other fields survive.
TEST(RefineAttacks, MergedNoteKeepsItsRecordAndNeverShrinks) {
    const std::vector<TranscribedNote> refined =
        refine_attacks({attack_note(0, 900), attack_note(500, 700)}, activations(200, {}));
    ASSERT_EQ(refined.size(), 1U);
    EXPECT_EQ(refined[0], attack_note(0, 900));
}

TEST(RefineAttacks, LaterNotesJoinTheLastKeptNoteOfTheirPitch) {
    // Frame 79 starts at 917 ms, the nearest frame to 920 ms.
    struct Row {
        const char* name;
        std::vector<TranscribedNote> notes;
        std::vector<Onset> onsets;
        std::vector<Span> expected;
    };
    // In the first row the third note starts 440 ms after the original end at 480, but only 20 ms
    // after the merged end at 900, so it joins too. In the second row the 0.9 onset keeps the note
    // at 500 separate, and the third note extends that one instead of the first.
    const std::vector<Row> rows = {
        {"a merge lengthens the reach of the earlier attack_note",
         {attack_note(0, 480), attack_note(500, 900), attack_note(920, 1000)},
         {},
         {{0, 1000, 60}}},
        {"a kept repeat becomes the attack_note to merge into",
         {attack_note(0, 480), attack_note(500, 900), attack_note(920, 1000)},
         {{frame_500ms, 60, 0.9F}},
         {{0, 480, 60}, {500, 1000, 60}}},
        {"other pitches in between change nothing",
         {attack_note(0, 480), attack_note(490, 600, 67), attack_note(500, 900), attack_note(500, 900, 64)},
         {{frame_500ms, 64, 0.9F}},
         {{0, 900, 60}, {490, 600, 67}, {500, 900, 64}}},
        {"different pitches never merge",
         {attack_note(0, 480), attack_note(500, 900, 61)},
         {},
         {{0, 480, 60}, {500, 900, 61}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<TranscribedNote> refined = refine_attacks(row.notes, activations(200, row.onsets));
        EXPECT_EQ(spans(refined), row.expected) << describe(spans(refined));
    }
}

TEST(RefineAttacks, NotesPastTheLastFrameReadTheLastFrames) {
    // Ten frames end near 104 ms; the cursor stops at frame 9 and the window
    // is frames 8..9.
    const std::vector<TranscribedNote> kept =
        refine_attacks({attack_note(4000, 4480), attack_note(4500, 4900)}, activations(10, {{9, 60, 0.9F}}));
    // The gap of 20 ms would allow a merge, but the onset in frame 9 lies inside the window and
    // counts as an attack.
    EXPECT_EQ(kept.size(), 2U);
    // The same notes with the onset moved to frame 7, just outside the window, so nothing marks a
    // new attack and they merge.
    const std::vector<TranscribedNote> merged =
        refine_attacks({attack_note(4000, 4480), attack_note(4500, 4900)}, activations(10, {{7, 60, 0.9F}}));
    EXPECT_EQ(spans(merged), (std::vector<Span>{{4000, 4900, 60}}));
}

// With an empty matrix there is no frame to judge by, so even a 20 ms gap without any onset must
// not cause a merge.
TEST(RefineAttacks, WithoutAFrameTheNotesStayAsTheyAre) {
    const std::vector<TranscribedNote> notes = {attack_note(0, 480), attack_note(500, 900), attack_note(500, 700, 200)};
    EXPECT_EQ(refine_attacks(notes, activations(0, {})), notes);
}

// Pitch 200 is above the MIDI maximum of 127. The same times without onsets merge at pitch 60, yet
// here both notes must come back unchanged.
TEST(RefineAttacks, PitchesBeyondTheMidiRangeAreKept) {
    const std::vector<TranscribedNote> notes = {attack_note(0, 480, 200), attack_note(500, 900, 200)};
    EXPECT_EQ(refine_attacks(notes, activations(200, {})), notes);
}

}  // namespace
}  // namespace lorvane_engine
