/*
 * Pins the two directions between pitch classes and their names. They are not exact inverses:
 * parsing accepts flats, signs and either case, while naming gives sharps only, so "Db" parses to
 * 1 and 1 is named "C#".
 */
#include <string>

#include <gtest/gtest.h>

#include "harmony_core/pitch_class.hpp"

namespace harmony_core {
namespace {

TEST(PitchClassName, SharpNamesOnly) {
    const char* expected[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    for (PitchClass pc = 0; pc < 12; ++pc) {
        EXPECT_EQ(pitch_class_name(pc), expected[pc]);
    }
}

TEST(PitchClassNameDeathTest, RejectsTheNoBassValue) {
    // The failed precondition ends the process, so the call runs in a child process and its error
    // output is matched against this text.
    EXPECT_DEATH((void)pitch_class_name(kNoBass), "pitch class out of range");
}

TEST(ParsePitchClass, AcceptsLettersAccidentalsAndEnharmonics) {
    struct Row {
        const char* text;
        PitchClass expected;
    };
    // The first letter is always the note and a following b the flat, so "bb" is B flat, 10, and
    // "dB" is D flat, 1.
    const Row rows[] = {
        {"C", 0},       {"c", 0},         {"  D\t", 2},       {"Db", 1},   {"dB", 1},  {"db", 1},
        {"Eb", 3},      {"e#", 5},        {"Fb", 4},          {"F#", 6},   {"Gb", 6},  {"G#", 8},
        {"Ab", 8},      {"A#", 10},       {"Bb", 10},         {"bb", 10},  {"B", 11},  {"Cb", 11},
        {"B#", 0},      {"D\u266D", 1},   {"f\u266F", 6},     {"\u00A0G\u3000", 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_pitch_class(row.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, row.expected);
    }
}

TEST(ParsePitchClass, FailsWithTheTextAsPassedIn) {
    // One accidental at most, directly after the letter: a double sharp, a leading sign, an inner
    // space or a chord suffix all fail.
    const char* rows[] = {"", "   ", "H", " H ", "C##", "Cx", "Dbb", "\u266DB", "#C", "C #", "Cm"};
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        const auto parsed = parse_pitch_class(text);
        ASSERT_FALSE(parsed.has_value());
        ASSERT_TRUE(parsed.error().is<HarmonyError::InvalidRoot>());
        // Compared with the untrimmed input: " H " keeps its spaces although parsing works on the
        // trimmed text.
        EXPECT_EQ(parsed.error().as<HarmonyError::InvalidRoot>().text, text);
    }
}

}  // namespace
}  // namespace harmony_core
