/*
 * Pins how chord names are read: parse_chord_name as a whole, and split_root, which separates the
 * root from the rest. The success tests are tables of ParseRow handed to expect_parses, which
 * compares every part of the result, so a new spelling needs only a new row. The failure tests
 * check both the kind of error and the exact text it carries, because that text reaches the
 * display string.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "harmony_core/chord_name_parser.hpp"

namespace harmony_core {
namespace {

using P = ParsedChordQuality;
using Tones = std::vector<std::uint8_t>;

// One input with the complete result expected for it. The label is the normalised spelling with
// sharp root names, so it often differs from the text: "Bbmaj7" becomes "A#maj7".
struct ParseRow {
    const char* text;
    const char* label;
    PitchClass root;
    PitchClass bass;
    P quality;
    // Expected chord tones; empty means "the interval set of the quality".
    Tones intervals;
};

// Parses one row and compares label, root, bass, quality and chord tones. The ASSERT leaves only
// this helper on failure, so the caller's loop still goes on to the remaining rows.
void expect_parses(const ParseRow& row) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_chord_name(row.text);
    ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
    EXPECT_EQ(parsed->label, row.label);
    EXPECT_EQ(parsed->root, row.root);
    EXPECT_EQ(parsed->bass, row.bass);
    EXPECT_EQ(parsed->quality, row.quality);
    const auto set = parsed_quality_intervals(row.quality);
    // A row without tones falls back to the set of its quality. A row whose chord has more or
    // fewer tones than that quality must list them, or the comparison fails.
    const Tones expected = row.intervals.empty() ? Tones(set.begin(), set.end()) : row.intervals;
    EXPECT_EQ(parsed->intervals, expected);
}

// Spellings whose chord is exactly one of the parsed qualities, so no row lists tones. They cover
// flats and enharmonic roots ("E#m" is F minor, root 5), letter case, the symbols for major,
// diminished and half-diminished, and slash basses with spaces around them.
TEST(ParseChordName, CommonSpellings) {
    const ParseRow rows[] = {
        {"Bbmaj7", "A#maj7", 10, kNoBass, P::Major7, {}},
        {"Cb", "B", 11, kNoBass, P::Major, {}},
        {"E#m", "Fm", 5, kNoBass, P::Minor, {}},
        {"CM7", "Cmaj7", 0, kNoBass, P::Major7, {}},
        {"Cmaj7", "Cmaj7", 0, kNoBass, P::Major7, {}},
        {"CMAJ7", "Cmaj7", 0, kNoBass, P::Major7, {}},
        {"cmin", "Cm", 0, kNoBass, P::Minor, {}},
        {"E\u266Dm7", "D#m7", 3, kNoBass, P::Minor7, {}},
        {"Db\u25B37", "C#maj7", 1, kNoBass, P::Major7, {}},
        {"C\u00B07", "Cdim7", 0, kNoBass, P::Diminished7, {}},
        {"C\u00F87", "Cm7b5", 0, kNoBass, P::HalfDiminished7, {}},
        {"Bbhalfdim", "A#m7b5", 10, kNoBass, P::HalfDiminished7, {}},
        {"Gsus", "Gsus4", 7, kNoBass, P::Sus4, {}},
        {"A7sus", "A7sus4", 9, kNoBass, P::Dominant7Sus4, {}},
        {"C13", "C13", 0, kNoBass, P::Dominant13, {}},
        {"F#m7b5/E", "F#m7b5/E", 6, 4, P::HalfDiminished7, {}},
        {" Am / C ", "Am/C", 9, 0, P::Minor, {}},
        {"C/E", "C/E", 0, 4, P::Major, {}},
        {"C/C", "C/C", 0, 0, P::Major, {}},  // a written bass always shows, even on the root
    };
    for (const ParseRow& row : rows) {
        expect_parses(row);
    }
}

TEST(ParseChordName, FullSuffixTableAndCleaning) {
    // Where no quality fits exactly, the row expects a related quality plus the true tones.
    // "G7(b9)" is Dominant7 with 13 added, the flat ninth being 1 + 12 semitones, and "C5" is
    // Major with only 0 and 7. The slash in "C6/9" belongs to the suffix; in "C6/9/E" only the
    // last slash starts a bass. Brackets, commas and inner spaces vanish from the label.
    const ParseRow rows[] = {
        {"C M 7", "Cmaj7", 0, kNoBass, P::Major7, {}},
        {"C6/9", "C6/9", 0, kNoBass, P::Major, {0, 4, 7, 9, 14}},
        {"C69", "C6/9", 0, kNoBass, P::Major, {0, 4, 7, 9, 14}},
        {"C6/9/E", "C6/9/E", 0, 4, P::Major, {0, 4, 7, 9, 14}},
        {"G7(b9)", "G7b9", 7, kNoBass, P::Dominant7, {0, 4, 7, 10, 13}},
        {"G7(\u266D9, \u266F11)", "G7b9#11", 7, kNoBass, P::Dominant7, {0, 4, 7, 10, 13, 18}},
        {"Cm11", "Cm11", 0, kNoBass, P::Minor7, {0, 3, 7, 10, 14, 17}},
        {"C9sus4", "C9sus4", 0, kNoBass, P::Dominant7Sus4, {0, 5, 7, 10, 14}},
        {"Cmaj7#11", "Cmaj7#11", 0, kNoBass, P::Major7, {0, 4, 7, 11, 18}},
        {"Cmaj13", "Cmaj13", 0, kNoBass, P::Major7, {0, 4, 7, 11, 14, 21}},
        {"C5", "C5", 0, kNoBass, P::Major, {0, 7}},
        {"C-7", "Cm7", 0, kNoBass, P::Minor7, {}},
        {"Co", "Cdim", 0, kNoBass, P::Diminished, {}},
        {"C(add9)", "Cadd9", 0, kNoBass, P::Add9, {}},
        {"Ebm(maj7)", "D#mMaj7", 3, kNoBass, P::MinorMajor7, {}},
        {"Dh9", "Dm9b5", 2, kNoBass, P::HalfDiminished7, {0, 3, 6, 10, 14}},
        {"C7alt", "C7alt", 0, kNoBass, P::Dominant7, {0, 4, 6, 8, 10, 13, 15}},
        {"C7susadd3", "C7susadd3", 0, kNoBass, P::Dominant7, {0, 4, 5, 7, 10}},  // the third rules out sus
        {"Cmb6", "Cmb6", 0, kNoBass, P::Minor, {0, 3, 7, 8}},
        {"Cmajadd4/G", "Cadd11/G", 0, 7, P::Major, {0, 4, 7, 17}},
    };
    for (const ParseRow& row : rows) {
        expect_parses(row);
    }
}

// An upper-case M means major as on chord charts ("CM" = C, "CM6" = C6,
// "CM7" = Cmaj7, "CM9" = Cmaj9, "CM11"/"CM13" = Cmaj11/Cmaj13), while a
// lower-case m stays minor.
TEST(ParseChordName, UpperCaseMIsMajor) {
    // The pairs that differ only in the case of the M are the point here: "CM9" is Major9 while
    // "Cm9" is Minor9, and "CM11" has the third at 4 where "Cm11" has it at 3. Lower-casing the
    // suffix before this distinction is made would merge them.
    const ParseRow rows[] = {
        {"CM", "C", 0, kNoBass, P::Major, {}},
        {"CM6", "C6", 0, kNoBass, P::Major6, {}},
        {"CM7", "Cmaj7", 0, kNoBass, P::Major7, {}},
        {"CM9", "Cmaj9", 0, kNoBass, P::Major9, {}},
        {"CM11", "Cmaj11", 0, kNoBass, P::Major7, {0, 4, 7, 11, 14, 17}},
        {"CM13", "Cmaj13", 0, kNoBass, P::Major7, {0, 4, 7, 11, 14, 21}},
        {"CM9/E", "Cmaj9/E", 0, 4, P::Major9, {}},
        {"C M 9", "Cmaj9", 0, kNoBass, P::Major9, {}},
        {"C(M6)", "C6", 0, kNoBass, P::Major6, {}},
        {"Cm", "Cm", 0, kNoBass, P::Minor, {}},
        {"Cm6", "Cm6", 0, kNoBass, P::Minor6, {}},
        {"Cm9", "Cm9", 0, kNoBass, P::Minor9, {}},
        {"Cm11", "Cm11", 0, kNoBass, P::Minor7, {0, 3, 7, 10, 14, 17}},
    };
    for (const ParseRow& row : rows) {
        expect_parses(row);
    }
}

TEST(ParseChordName, ErrorTexts) {
    struct Row {
        const char* text;
        const char* expected;
    };
    // The error text depends on the stage that fails. A bad root reports the whole name, trimmed;
    // a blank name, or one with nothing but brackets, reports an empty text; a bad suffix reports
    // only the part after the root, in its original case. A missing or unknown bass is reported as
    // an unsupported quality that starts at the slash.
    const Row rows[] = {
        {"H7", "invalid root: H7"},
        {"  h7 ", "invalid root: h7"},
        {"", "invalid chord name: "},
        {"   ", "invalid chord name: "},
        {"( )", "invalid chord name: "},
        {"Cxyz", "unsupported chord quality: xyz"},
        {"CMaj13", "unsupported chord quality: Maj13"},
        {"C/", "unsupported chord quality: /"},
        {"C/H", "unsupported chord quality: /H"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_chord_name(row.text);
        // The label is printed only when the parse succeeds against expectation, the one case in
        // which parsed holds a value to dereference.
        ASSERT_FALSE(parsed.has_value()) << parsed->label;
        EXPECT_EQ(to_string(parsed.error()), row.expected);
    }
    const auto empty = parse_chord_name("");
    ASSERT_FALSE(empty.has_value());
    // The kind is checked apart from the text, because callers can branch on the type while the
    // display string alone would not prove it.
    EXPECT_TRUE(empty.error().is<HarmonyError::InvalidChordName>());
    const auto unsupported = parse_chord_name("Cxyz");
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_TRUE(unsupported.error().is<HarmonyError::UnsupportedChordQuality>());
}

TEST(SplitRoot, LetterWithOneAccidentalAndTheUntrimmedRest) {
    struct Row {
        const char* text;
        const char* root;
        const char* rest;
    };
    // Outer white space goes, but the rest keeps a space that follows the root, as in " m". In
    // "bB7" the first b is the letter and the second the flat; both keep their case, since
    // split_root does not normalise.
    const Row rows[] = {
        {" F#m7 ", "F#", "m7"},
        {"Bb", "Bb", ""},
        {"bB7", "bB", "7"},
        {"E\u266D m", "E\u266D", " m"},
        {"G\u266F", "G\u266F", ""},
        {"Cmaj7", "C", "maj7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto split = split_root(row.text);
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(split->root, row.root);
        EXPECT_EQ(split->rest, row.rest);
    }
}

// The two errors carry different texts: blank input comes back untrimmed, while a bad root comes
// back trimmed and with everything after it. parse_chord_name differs on blank input, where its
// error text is empty.
TEST(SplitRoot, Errors) {
    const auto blank = split_root("  ");
    ASSERT_FALSE(blank.has_value());
    ASSERT_TRUE(blank.error().is<HarmonyError::InvalidChordName>());
    EXPECT_EQ(blank.error().as<HarmonyError::InvalidChordName>().text, "  ");

    const auto bad = split_root("  x7 ");
    ASSERT_FALSE(bad.has_value());
    // Must be an ASSERT, since the next line reads the error as this alternative.
    ASSERT_TRUE(bad.error().is<HarmonyError::InvalidRoot>());
    EXPECT_EQ(bad.error().as<HarmonyError::InvalidRoot>().text, "x7");
}

}  // namespace
}  // namespace harmony_core
