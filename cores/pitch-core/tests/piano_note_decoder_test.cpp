/*
 * Tests how matrices of 88 key columns, with a row for each 10 ms frame, become piano notes. The
 * peak search finds onsets and offsets and refines them to the millisecond; the decoder turns them
 * into notes, keeping the state of each key from one decode call to the next. Notes that have
 * ended collect in the decoder, and the finishing call ends the keys still sounding, sorts the
 * notes and hands them over. The tests build nearly empty matrices, so each expected time can be
 * worked out by hand.
 */
#include "pitch_core/piano_note_decoder.hpp"
#include "test_support/non_finite.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pitch_core {
namespace {

// Columns count up from MIDI pitch 21, so column 39 is 21 + 39 = 60.
constexpr std::size_t key = 39;  // MIDI 60
using test_support::kNaNf;

// A frames x 88 matrix of zeros with chosen values in one column.
std::vector<float> column_matrix(std::size_t frames, const std::map<std::size_t, float>& values, std::size_t b = key) {
    std::vector<float> m(frames * piano_key_count, 0.0F);
    for (const auto& [t, v] : values) {
        m[t * piano_key_count + b] = v;
    }
    return m;
}

// The frame activation set to 0.5 on frames [from, to) of the column.
std::vector<float> held(std::size_t frames, std::size_t from, std::size_t to, std::size_t b = key) {
    std::map<std::size_t, float> values;
    for (std::size_t t = from; t < to; ++t) {
        values[t] = 0.5F;
    }
    return column_matrix(frames, values, b);
}

// The expected shifts fit half of (right - left) / (centre - lower neighbour), in frames of 10 ms:
// 0, 1.0, 0.8 gives 0.4 frames, so 4 ms. At either end the missing neighbour counts as equal to
// the centre, so 0.8, 0.4 at frame 0 gives -5. An equal left neighbour rules a peak out while an
// equal right one does not, so a flat top gives one peak, at its first frame. Within the
// neighbourhood values may stay level but not rise going away from the peak.
TEST(RegressionPeak, ShapesOfAColumn) {
    struct Row {
        const char* name;
        std::vector<float> column;
        std::size_t t;
        std::size_t neighbourhood;
        float threshold;
        std::optional<std::int32_t> shift_ms;
    };
    const std::vector<Row> rows = {
        {"lone spike", {0, 0, 0.8F, 0, 0}, 2, 2, 0.5F, 0},
        {"left neighbour equal", {0, 0.8F, 0.8F, 0, 0}, 2, 2, 0.5F, std::nullopt},
        {"right neighbour equal", {0, 0, 0.8F, 0.8F, 0}, 2, 2, 0.5F, 5},
        {"parabola toward the right", {0, 0, 1.0F, 0.8F, 0}, 2, 2, 0.5F, 4},
        {"parabola toward the left", {0, 0.8F, 1.0F, 0, 0}, 2, 2, 0.5F, -4},
        {"value equal to the threshold", {0, 0, 0.5F, 0, 0}, 2, 2, 0.5F, std::nullopt},
        {"rise two frames right", {0, 0, 0.8F, 0.1F, 0.2F}, 2, 2, 0.5F, std::nullopt},
        {"rise three frames right, neighbourhood 2", {0, 0, 0.8F, 0.1F, 0.1F, 0.9F}, 2, 2, 0.5F, 1},
        {"rise three frames right, neighbourhood 3", {0, 0, 0.8F, 0.1F, 0.1F, 0.9F}, 2, 3, 0.5F, std::nullopt},
        {"rise two frames left", {0.9F, 0, 0.8F, 0, 0}, 2, 2, 0.5F, std::nullopt},
        {"first frame with lower right", {0.8F, 0.4F, 0}, 0, 2, 0.5F, -5},
        {"first frame with equal right", {0.8F, 0.8F, 0}, 0, 2, 0.5F, 0},
        {"last frame", {0, 0, 0.4F, 0.8F}, 3, 4, 0.3F, 5},
        {"single frame", {0.8F}, 0, 2, 0.5F, 0},
        {"not a number", {0, 0, kNaNf, 0, 0}, 2, 2, 0.5F, std::nullopt},
        {"left not a number", {0, kNaNf, 0.8F, 0.4F, 0}, 2, 2, 0.5F, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::size_t, float> values;
        for (std::size_t i = 0; i < row.column.size(); ++i) {
            values[i] = row.column[i];
        }
        // The column number has to be the same here and in the call below; the other columns stay
        // zero.
        const auto matrix = column_matrix(row.column.size(), values, 7);
        const auto peak = is_regression_peak(matrix, row.t, 7, row.neighbourhood, row.threshold);
        // Fatal, so that the shifts are compared only when both sides have one or neither has.
        ASSERT_EQ(peak.has_value(), row.shift_ms.has_value());
        if (peak) {
            EXPECT_EQ(peak->shift_ms, *row.shift_ms);
        }
    }
}

TEST(RegressionPeakDeathTest, RefusesFramesOutsideTheMatrix) {
    const auto matrix = column_matrix(4, {});
    // Frame 4 is one past the last of four frames.
    EXPECT_DEATH((void)is_regression_peak(matrix, 4, 0, 2, 0.5F), "inside the matrix");
    // The refusal of 5 does not come from the matrix having only four frames: the single-frame row
    // above passes with a neighbourhood of 2.
    EXPECT_DEATH((void)is_regression_peak(matrix, 0, 0, 5, 0.5F), "neighbourhood");
}

// Owns the four matrices of one segment. The order onset, offset, frame, velocity matters in each
// brace list, because all four have the same type and the compiler would not notice a swap.
struct Segment {
    std::vector<float> onset, offset, frame, velocity;
    PianoSegmentOutputs outputs() const { return {onset, offset, frame, velocity}; }
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(const std::vector<TranscribedNote>& notes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& n : notes) {
        out.emplace_back(n.start_ms, n.end_ms);
    }
    return out;
}

TEST(PianoNoteDecoder, NoteBoundaries) {
    constexpr std::size_t frames = 130;
    struct Row {
        const char* name;
        std::map<std::size_t, float> onset;
        std::map<std::size_t, float> offset;
        std::size_t held_from, held_to;  // frame activation 0.5 on [from, to)
        std::vector<std::pair<std::uint64_t, std::uint64_t>> notes;
    };
    // In the first row the onset peak at frame 10 moves 4 ms left to 96, and the release at 120
    // leaves 24 ms; in the second it moves 5 ms right to 105 and the release at 130 leaves 25.
    // With a start at frame 100 and a release at 115, an offset peak at 110 is 5 frames from the
    // release and 10 from the start, so it ends the note, while one at 102 is nearer the start and
    // is ignored.
    const std::vector<Row> rows = {
        {"24 ms is dropped", {{9, 0.8F}, {10, 1.0F}}, {}, 10, 12, {}},
        {"25 ms is kept", {{10, 1.0F}, {11, 1.0F}}, {}, 10, 13, {{105, 130}}},
        {"offset peak nearer the release ends the note", {{100, 1.0F}}, {{110, 0.5F}}, 100, 115, {{1000, 1100}}},
        {"offset peak nearer the start is not used", {{100, 1.0F}}, {{102, 0.5F}}, 100, 115, {{1000, 1150}}},
        {"offset peak at the threshold is no peak", {{100, 1.0F}}, {{110, 0.3F}}, 100, 115, {{1000, 1150}}},
        {"onset in frame 0 moved before the start begins at 0", {{0, 1.0F}, {1, 0.5F}}, {}, 0, 5, {{0, 50}}},
        {"a second onset ends the first note", {{10, 1.0F}, {40, 0.9F}}, {}, 10, 60, {{100, 400}, {400, 600}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Segment s{column_matrix(frames, row.onset), column_matrix(frames, row.offset),
                        held(frames, row.held_from, row.held_to), column_matrix(frames, {})};
        PianoNoteDecoder decoder(0.3F);
        decode_piano_notes(decoder, s.outputs(), 0, 0, frames);
        // The keys were released inside the segment, so the notes are there before finishing, and
        // finishing with a far later end must not change them.
        EXPECT_EQ(spans(decoder.notes), row.notes);
        EXPECT_EQ(spans(finish_piano_notes(decoder, 5000)), row.notes);
    }
}

TEST(PianoNoteDecoder, OnsetsTwentyMillisecondsApartDropTheFirst) {
    // The state carries across calls, so the two onsets can come from two
    // matrices: frame 10 of the first and frame 12 of the second.
    constexpr std::size_t frames = 40;
    // In a single column the 0.9 two frames to the left would keep the 0.7 from being a peak for a
    // neighbourhood of 2, as in the row "rise two frames left" above.
    const Segment first{column_matrix(frames, {{10, 0.9F}}), column_matrix(frames, {}), held(frames, 10, 40),
                        column_matrix(frames, {{10, 0.5F}})};
    const Segment second{column_matrix(frames, {{12, 0.7F}}), column_matrix(frames, {}), held(frames, 0, 30),
                         column_matrix(frames, {{12, 0.25F}})};
    PianoNoteDecoder decoder(0.3F);
    // The first call stops before frame 11 and the second starts there, so no frame is decoded
    // twice or left out.
    decode_piano_notes(decoder, first.outputs(), 0, 0, 11);
    decode_piano_notes(decoder, second.outputs(), 0, 11, frames);
    const auto notes = finish_piano_notes(decoder, 1000);
    ASSERT_EQ(notes.size(), 1U);
    // The first note would last from 100 to 120 ms, under the 25 ms minimum. The one that stays
    // carries the strength and velocity of the second onset: 0.25 * 128 = 32.
    EXPECT_EQ(notes[0], (TranscribedNote{"piano-note", std::nullopt, 120, 300, 0.7F, 60, 32}));
}

TEST(PianoNoteDecoder, VelocityStrengthAndPitch) {
    struct Row {
        const char* name;
        float velocity;
        std::uint8_t expected;
    };
    // The velocity is multiplied by 128, rounded and kept within 1 to 127: 0.999 gives 127.9,
    // rounds to 128 and is cut to 127. Zero, negative values and not a number all give 1.
    const std::vector<Row> rows = {{"zero", 0.0F, 1}, {"0.999", 0.999F, 127}, {"half", 0.5F, 64},
                                   {"negative", -0.3F, 1}, {"above one", 1.5F, 127}, {"not a number", kNaNf, 1},
                                   {"rounding half up", 100.5F / 128.0F, 101}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        constexpr std::size_t frames = 20;
        // The last column, so the highest key, 21 + 87 = 108, is covered.
        constexpr std::size_t b = 87;
        const Segment s{column_matrix(frames, {{2, 0.6F}}, b), column_matrix(frames, {}, b), held(frames, 2, 10, b),
                        column_matrix(frames, {{2, row.velocity}}, b)};
        PianoNoteDecoder decoder(0.5F);
        decode_piano_notes(decoder, s.outputs(), 7, 0, frames);
        const auto notes = finish_piano_notes(decoder, 10000);
        ASSERT_EQ(notes.size(), 1U);
        EXPECT_EQ(notes[0].velocity, row.expected);
        EXPECT_EQ(notes[0].pitch, 108);
        EXPECT_FLOAT_EQ(notes[0].strength, 0.6F);
        EXPECT_EQ(notes[0].start_ms, 90U);  // frame offset 7 + frame 2
        EXPECT_EQ(notes[0].end_ms, 170U);
        EXPECT_EQ(notes[0].label, "piano-note");
        EXPECT_FALSE(notes[0].extra.has_value());
    }
}

TEST(PianoNoteDecoder, NotANumberFrameKeepsTheNote) {
    constexpr std::size_t frames = 20;
    auto frame = held(frames, 2, 5);
    frame[5 * piano_key_count + key] = kNaNf;
    frame[6 * piano_key_count + key] = 0.5F;
    const Segment s{column_matrix(frames, {{2, 0.9F}}), column_matrix(frames, {}), frame, column_matrix(frames, {})};
    PianoNoteDecoder decoder(0.5F);
    decode_piano_notes(decoder, s.outputs(), 0, 0, frames);
    // Frame 5 does not count as a release, so the note runs on through frame 6 and ends at the
    // zero in frame 7, at 70 ms instead of 50.
    EXPECT_EQ(spans(decoder.notes), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{20, 70}}));
}

TEST(PianoNoteDecoder, FinishEndsSoundingKeysAndSorts) {
    constexpr std::size_t frames = 50;
    // Key 10 starts at 400 ms and is still sounding; key 5 at 400 ms too;
    // key 20 starts at 100 ms and ends at 200 ms; key 30 starts 20 ms
    // before the end of the recording.
    std::vector<float> onset(frames * piano_key_count, 0.0F);
    std::vector<float> frame(frames * piano_key_count, 0.0F);
    const auto start = [&](std::size_t b, std::size_t t, std::size_t until) {
        onset[t * piano_key_count + b] = 0.9F;
        for (std::size_t i = t; i < until; ++i) {
            frame[i * piano_key_count + b] = 0.5F;
        }
    };
    start(10, 40, frames);
    start(5, 40, frames);
    start(20, 10, 20);
    start(30, 48, frames);
    const std::vector<float> zeros(frames * piano_key_count, 0.0F);
    PianoNoteDecoder decoder(0.5F);
    decode_piano_notes(decoder, {onset, zeros, frame, zeros}, 0, 0, frames);
    // The recording ends at 500 ms, which closes keys 5, 10 and 30. Key 30 has sounded for only 20
    // ms and is dropped.
    const auto notes = finish_piano_notes(decoder, 500);
    ASSERT_EQ(notes.size(), 3U);
    EXPECT_EQ(notes[0].pitch, 41);
    EXPECT_EQ(spans(notes), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 200}, {400, 500}, {400, 500}}));
    // Keys 5 and 10 start together, so the lower pitch comes first although key 10 was set up
    // before it.
    EXPECT_EQ(notes[1].pitch, 26);
    EXPECT_EQ(notes[2].pitch, 31);
    // Finishing also resets the decoder: no key is left sounding and the collected notes have
    // moved to the result.
    for (const auto& k : decoder.keys) {
        EXPECT_EQ(k.phase, KeyPhase::Idle);
    }
    EXPECT_TRUE(decoder.notes.empty());
}

TEST(PianoNoteDecoderDeathTest, RefusesFramesPastTheMatrix) {
    const std::vector<float> m(10 * piano_key_count, 0.0F);
    PianoNoteDecoder decoder(0.5F);
    // The end frame is exclusive, so 10 would be the largest allowed for these ten rows.
    EXPECT_DEATH(decode_piano_notes(decoder, {m, m, m, m}, 0, 0, 11), "inside the segment");
}

}  // namespace
}  // namespace pitch_core
