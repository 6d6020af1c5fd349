/*
 * Checks how a written pitch, made of step, alteration and octave, turns into a staff position and
 * a MIDI key, and how letters and key signatures give steps and alterations. Expected values are
 * written out as literals, not computed by a second formula. Steps are numbered from A while
 * octaves turn at C, so several cases sit close to that seam, and others at the ends of the
 * numeric ranges.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "score_core/spelled_pitch.hpp"

namespace score_core {
namespace {

TEST(SpelledPitch, StaffPositionCountsLettersFromC) {
    // The position is octave x 7 plus the letters above C, so B3 is 3 x 7 + 6 = 27, one below C4.
    EXPECT_EQ(staff_position({step_c, 0, 4}), 28);
    EXPECT_EQ(staff_position({step_b, 0, 3}), 27);  // the octave turns between B and C
    EXPECT_EQ(staff_position({step_a, 0, 3}), 26);
    EXPECT_EQ(staff_position({step_c, 1, 4}), 28);  // alteration ignored
    EXPECT_EQ(staff_position({step_c, 0, -1}), -7);
}

TEST(SpelledPitchDeathTest, StaffPositionStopsOnAStepOutsideTheLetters) {
    // EXPECT_DEATH runs the call in a child process and looks for this text in its error output,
    // so rewording the message in the checked code breaks the test.
    EXPECT_DEATH(staff_position({step_none, 0, 4}), "staff letters contain every step");
}

TEST(SpelledPitch, MidiKeysFollowStepAlterAndOctave) {
    struct Row {
        const char* name;
        SpelledPitch pitch;
        std::uint16_t key;
        bool below_128;
    };
    // The key is 12 x (octave + 1) + the step's semitone + the alteration: B#3 is 48 + 11 + 1 =
    // 60, the same key as C4. Cb-1 comes to -1, which is 65535 in an unsigned 16-bit value, so the
    // flag is needed to tell MIDI keys from the rest.
    const std::vector<Row> rows = {
        {"C4", {step_c, 0, 4}, 60, true},
        {"B#3", {step_b, 1, 3}, 60, true},
        {"Cb4", {step_c, -1, 4}, 59, true},
        {"A0", {step_a, 0, 0}, 21, true},
        {"C8", {step_c, 0, 8}, 108, true},
        {"G9", {step_g, 0, 9}, 127, true},
        {"G#9", {step_g, 1, 9}, 128, false},
        {"Cb-1 wraps in 16 bits", {step_c, -1, -1}, 65535, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(spelled_midi_key(row.pitch), row.key);
        EXPECT_EQ(pitch_midi_key(row.pitch), (MidiKey{row.key, row.below_128}));
    }
}

TEST(SpelledPitch, StepFromLetterFoldsCase) {
    EXPECT_EQ(step_from_letter(U'A'), step_a);
    EXPECT_EQ(step_from_letter(U'g'), step_g);
    EXPECT_EQ(step_from_letter(U'c'), step_c);
    EXPECT_EQ(step_from_letter(U'H'), step_none);
    EXPECT_EQ(step_from_letter(U'#'), step_none);
    EXPECT_EQ(step_from_letter(U'\u00C4'), step_none);
}

TEST(SpelledPitch, KeySignatureAltersTheFirstLettersOfItsOrder) {
    // Expected alterations of every step A..G for a range of signatures,
    // written out from the circle of fifths.
    struct Row {
        std::int8_t fifths;
        std::vector<std::int8_t> alters;  // A B C D E F G
    };
    // Sharps are added in the order F C G D A E B and flats in the reverse order. The magnitude of
    // -128 does not fit in a signed byte, so the last row guards the limit of 7 at the type's
    // lowest value.
    const std::vector<Row> rows = {
        {0, {0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0, 0, 1, 0}},          // F#
        {2, {0, 0, 1, 0, 0, 1, 0}},          // F# C#
        {7, {1, 1, 1, 1, 1, 1, 1}},
        {9, {1, 1, 1, 1, 1, 1, 1}},          // beyond 7 acts as 7
        {-1, {0, -1, 0, 0, 0, 0, 0}},        // Bb
        {-3, {-1, -1, 0, 0, -1, 0, 0}},      // Bb Eb Ab
        {-7, {-1, -1, -1, -1, -1, -1, -1}},
        {-128, {-1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Row& row : rows) {
        // Converted to int because a signed byte would be printed as a character.
        SCOPED_TRACE(static_cast<int>(row.fifths));
        for (std::uint8_t step = 0; step < 7; ++step) {
            EXPECT_EQ(key_alter_for_step(row.fifths, step), row.alters[step]) << "step " << int(step);
            EXPECT_EQ(key_signature_alter(1, row.fifths, step), row.alters[step]) << "minor, step " << int(step);
        }
    }
}

}  // namespace
}  // namespace score_core
