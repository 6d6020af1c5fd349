/*
 * Checks the JSON form of a project document in both directions: the exact text that
 * `write_document` produces, and what `read_document` accepts or refuses. Most tests write a valid
 * document, change one spot with `replaced`, and compare either the fields read or the complete
 * error message. `at_end_of` computes the expected line and column from the changed text, so
 * positions are not counted by hand. The replacements depend on the written layout, spaces and
 * line breaks included; a change to the writer's format therefore shows up in the error tests too.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lorvane_engine/infra/document/document.hpp"

namespace lorvane_engine {
namespace {

Document document_of(Project project, PianoPatch patch = PianoPatch::Acoustic) {
    return Document{std::string(document_product), document_schema_version, std::move(project), patch};
}

// The document of a new project titled "Untitled" with the acoustic sound,
// written out by hand: two-space indentation, keys in written order, empty
// lists on the line of their key, null for the absent key, no line break at
// the end.
constexpr std::string_view new_project_text = R"({
  "product": "lorvane",
  "schemaVersion": 1,
  "project": {
    "title": "Untitled",
    "clock": {
      "ppq": 960,
      "tempos": [
        {
          "tick": 0,
          "micros": 500000
        }
      ],
      "meters": [
        {
          "tick": 0,
          "beats": 4,
          "unit": 4
        }
      ]
    },
    "notes": [],
    "chords": [],
    "key": null,
    "end_tick": 30720,
    "score_origin": 0,
    "split": 60,
    "grid": "Sixteenth",
    "next_id": 1
  },
  "patch": "Acoustic"
})";

// A small project with one note (velocity 80, no confidence) and one chord.
Project one_note_project() {
    // The values are picked so that search strings such as `"velocity": 80` or `"confidence": 0.5`
    // each occur once in the written text. The note's own confidence is absent and is written as
    // null.
    Project p = Project::create("Untitled");
    p.add_note(Note{0, 0, 960, 60, 80, NoteHand::Right, std::nullopt});
    p.chords.push_back(Chord{0, 3840, "C", 0.5f});
    return p;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Changes the first match alone. A missing needle is reported with EXPECT, as ASSERT cannot be
    // used in a function that returns a value, and the text comes back unchanged.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// " at line L column C" for the byte that ends the first `needle` (after
// `after`, when given): lines from 1, columns in bytes from 1.
std::string at_end_of(std::string_view text, std::string_view needle, std::string_view after = {}) {
    // The search starts where `after` begins, which selects a later occurrence of a needle that
    // appears several times. The needle must exist: a failed `find` is not checked here.
    const std::size_t from = after.empty() ? 0 : text.find(after);
    const std::size_t end = text.find(needle, from) + needle.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Newlines inside the needle count as well. For "\n    }" the line is that of the brace and
    // the column is 5, because `end` lies one past the brace and `line_start` is the index just
    // after the newline.
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, end - line_start);
}

std::string read_error(std::string_view text) {
    auto read = read_document(text);
    // A text that reads well gives this fixed string, so an expected error that does not occur
    // shows up as a plain mismatch instead of an access to a missing error.
    if (read) return "read without error";
    return read.error().display();
}

TEST(Document, NewProjectIsWrittenInTheGoldenForm) {
    const std::string text = write_document(document_of(Project::create("Untitled")));
    EXPECT_EQ(text, new_project_text);
    auto read = read_document(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, document_of(Project::create("Untitled")));
}

TEST(Document, WriteThenReadGivesAnEqualDocument) {
    // The title mixes the characters that need care: a non-ASCII letter, quotes, a backslash, a
    // tab, a control character and a line separator.
    Project rich = Project::create("Étude \"No. 1\" \\ tab\there\x01 \u2028 end");
    // At 480 ticks per quarter a 3/4 measure has 1440 ticks and a 7/8 measure 1680, so the meters
    // at 1440 and 4800 = 1440 + 2 * 1680 stand on barlines. The last tempo, 16777215, is the
    // largest 24-bit value.
    auto clock = TempoClock::create(480, std::vector<Tempo>{{0, 600000}, {1920, 400000}, {7680, 16777215}},
                                    std::vector<Meter>{{0, 3, 4}, {1440, 7, 8}, {4800, 2, 2}});
    ASSERT_TRUE(clock);
    rich.clock = *clock;
    rich.add_note(Note{0, 0, 480, 21, 1, NoteHand::Left, 0.1f});
    // Pitches 21 and 108 and velocities 1 and 127 lie far apart, and the small confidences need an
    // exponent when written.
    rich.add_note(Note{0, 240, 960, 108, 127, NoteHand::Right, 1e-7f});
    rich.add_note(Note{0, 240, 960, 64, 90, NoteHand::Right, std::nullopt});
    rich.add_note(Note{0, 960, 1200, 72, 64, NoteHand::Right, 0.75f});
    rich.add_note(Note{0, 960, 1200, 73, 64, NoteHand::Left, 2.5e-7f});
    // The label with spaces at both ends must come back untrimmed.
    rich.chords = {Chord{0, 960, "Am7", 0.333333343f}, Chord{960, 1440, "C/E", 1.0f},
                   Chord{1440, 1920, " F#m7b5 ", 0.0f}};
    rich.key = TonalKey{9, true, -3};
    // This and `next_id`, 2^64 - 3, have no exact double, so a reader or writer that passed
    // integers through floating point would change them. `next_id` is set after the notes are
    // added, so adding them cannot alter it.
    rich.end_tick = std::numeric_limits<std::uint64_t>::max();
    rich.score_origin = 960;
    rich.split = 55;
    rich.grid = GridResolution::Triplet;
    rich.next_id = 18446744073709551613u;

    Project plain = Project::create("x");
    plain.grid = GridResolution::Eighth;
    plain.key = TonalKey{0, false, 7};

    const std::vector<std::pair<Project, PianoPatch>> cases{
        {rich, PianoPatch::Synth},
        {plain, PianoPatch::Electric},
        {Project::create("Untitled"), PianoPatch::Acoustic},
    };
    for (const auto& [project, patch] : cases) {
        SCOPED_TRACE(project.title);
        const Document written = document_of(project, patch);
        const std::string text = write_document(written);
        auto read = read_document(text);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(*read, written);
        // Writing what was read must give the same bytes, which checks the text form in addition
        // to the equality of the values.
        EXPECT_EQ(write_document(*read), text);
    }
}

TEST(Document, FloatsAndEscapesAreWrittenInTheirShortestForm) {
    Project p = Project::create("q\"b\\s/t\tn\nc\x1f");
    // Ordinary sizes are written with a decimal point and extreme ones with an exponent. The
    // switch lies between 0.000001 and 1e-7 at the small end and between 1e12 and 1e13 at the
    // large end. Negative zero keeps its sign, and a whole number keeps its ".0".
    const std::vector<std::pair<float, std::string_view>> confidences{
        {0.0f, "0.0"}, {1.0f, "1.0"}, {0.000001f, "0.000001"}, {1e-7f, "1e-7"},
        {2.5e-7f, "2.5e-7"}, {1e13f, "1e+13"}, {0.75f, "0.75"}, {1e12f, "1000000000000.0"},
        {-0.0f, "-0.0"}, {0.1f, "0.1"},
    };
    for (const auto& [value, text] : confidences) p.chords.push_back(Chord{0, 1, "C", value});
    p.chords.push_back(Chord{0, 1, "C", std::numeric_limits<float>::quiet_NaN()});
    p.chords.push_back(Chord{0, 1, "C", std::numeric_limits<float>::infinity()});
    const std::string text = write_document(document_of(p));

    EXPECT_NE(text.find(R"("title": "q\"b\\s/t\tn\nc\u001f",)"), std::string::npos);
    std::size_t from = 0;
    for (const auto& [value, written] : confidences) {
        SCOPED_TRACE(written);
        // The line break after the value makes the match complete: looking for 0.1 cannot succeed
        // on a longer number. It works because confidence is the last key of a chord.
        const std::string line = fmt::format("\"confidence\": {}\n", written);
        const std::size_t at = text.find(line, from);
        ASSERT_NE(at, std::string::npos);
        // Each search goes on after the previous match, so the values must also appear in the
        // order in which the chords were added.
        from = at + line.size();
    }
    // Values that are not finite are written as null.
    EXPECT_NE(text.find("\"confidence\": null\n", from), std::string::npos);
}

TEST(Document, ErrorsCarryTheMessageAndThePosition) {
    const std::string doc = write_document(document_of(one_note_project()));
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Three ways to miss an 8-bit integer: 256 is an integer out of range, an invalid value, while
    // 80.0 and 8e1 are floating point by their spelling, an invalid type, even though both equal
    // 80.
    const std::string velocity_256 = replaced(doc, "\"velocity\": 80", "\"velocity\": 256");
    const std::string velocity_float = replaced(doc, "\"velocity\": 80", "\"velocity\": 80.0");
    const std::string velocity_exponent = replaced(doc, "\"velocity\": 80", "\"velocity\": 8e1");
    const std::string pitch_negative = replaced(doc, "\"pitch\": 60", "\"pitch\": -1");
    const std::string two_titles = replaced(doc, "\"title\": \"Untitled\",", "\"title\": \"A\", \"title\": \"B\",");
    // Nothing marks the place of an absent key, so this error is expected at the brace that closes
    // the project, the first point where the reader knows that `split` will not come.
    const std::string no_split = replaced(doc, "    \"split\": 60,\n", "");
    // A record may also be written as an array, so these three replace the tempo object by arrays
    // that have too few elements, too many, or a comma without a successor.
    const std::string short_tempo = replaced(doc, "{\n          \"tick\": 0,\n          \"micros\": 500000\n        }", "[0]");
    const std::string long_tempo =
        replaced(doc, "{\n          \"tick\": 0,\n          \"micros\": 500000\n        }", "[0, 500000, 1]");
    const std::string comma_tempo =
        replaced(doc, "{\n          \"tick\": 0,\n          \"micros\": 500000\n        }", "[0, 500000, ]");
    const std::string lower_grid = replaced(doc, "\"Sixteenth\"", "\"sixteenth\"");
    const std::string number_grid = replaced(doc, "\"Sixteenth\"", "1");
    const std::string bad_patch = replaced(doc, "\"Acoustic\"", "\"Piano\"");
    const std::string bad_hand = replaced(doc, "\"Right\"", "\"right\"");
    const std::string chord_null = replaced(doc, "\"confidence\": 0.5", "\"confidence\": null");
    // 70000 does not fit 16 bits and fails at the number. 0 and 40000 do fit and fail later, when
    // the clock is built from its parts, so their position is the brace that closes the clock.
    const std::string ppq_70000 = replaced(doc, "\"ppq\": 960", "\"ppq\": 70000");
    const std::string ppq_0 = replaced(doc, "\"ppq\": 960", "\"ppq\": 0");
    const std::string ppq_40000 = replaced(doc, "\"ppq\": 960", "\"ppq\": 40000");
    // Puts ticks 5 and 1 in front of the existing tempo at 0. Each entry is well formed by itself;
    // the order is refused once the clock is complete.
    const std::string tempo_order = replaced(doc, "\"tempos\": [", "\"tempos\": [[5, 400000], [1, 400000],");
    // Leaving this key out is accepted, as the test on absent keys shows, but an explicit null is
    // not.
    const std::string origin_null = replaced(doc, "\"score_origin\": 0", "\"score_origin\": null");
    const std::string title_number = replaced(doc, "\"title\": \"Untitled\"", "\"title\": 5");
    const std::string end_string = replaced(doc, "\"end_tick\": 30720", "\"end_tick\": \"x\"");
    // 2^64, one more than the largest unsigned 64-bit value. The number falls back to floating
    // point, which is why the message names that type and shows a rounded value.
    const std::string huge_end = replaced(doc, "\"end_tick\": 30720", "\"end_tick\": 18446744073709551616");
    const std::string fifths_big =
        replaced(doc, "\"key\": null", "\"key\": {\"tonic\": 0, \"minor\": false, \"fifths\": 200}");
    const std::string minor_number =
        replaced(doc, "\"key\": null", "\"key\": {\"tonic\": 0, \"minor\": 1, \"fifths\": 0}");
    // Turns the opening bracket of the chords into a brace. The type is refused at the brace,
    // before the contents are read, so the unmatched bracket further on does not matter.
    const std::string notes_object = replaced(doc, "\"chords\": [", "\"chords\": {");
    const std::string trailing = doc + " x";

    const std::vector<Case> cases{
        {"velocity 256", velocity_256, "invalid value: integer `256`, expected u8" + at_end_of(velocity_256, "256")},
        {"velocity 80.0", velocity_float,
         "invalid type: floating point `80.0`, expected u8" + at_end_of(velocity_float, "80.0")},
        {"velocity 8e1", velocity_exponent,
         "invalid type: floating point `80.0`, expected u8" + at_end_of(velocity_exponent, "8e1")},
        {"pitch -1", pitch_negative, "invalid value: integer `-1`, expected u8" + at_end_of(pitch_negative, "-1")},
        {"duplicate title", two_titles,
         "duplicate field `title`" + at_end_of(two_titles, "\"title\"", "\"A\"")},
        {"missing split", no_split, "missing field `split`" + at_end_of(no_split, "  }", "next_id")},
        {"short tempo", short_tempo,
         "invalid length 1, expected struct Tempo with 2 elements" + at_end_of(short_tempo, "[0]")},
        {"long tempo", long_tempo, "trailing characters" + at_end_of(long_tempo, ", 1") },
        {"tempo with trailing comma", comma_tempo, "trailing comma" + at_end_of(comma_tempo, ", ]")},
        {"lower-case grid", lower_grid,
         "unknown variant `sixteenth`, expected one of `Eighth`, `Sixteenth`, `ThirtySecond`, `Triplet`" +
             at_end_of(lower_grid, "\"sixteenth\"")},
        {"grid as a number", number_grid, "expected value" + at_end_of(number_grid, "\"grid\": 1")},
        {"unknown patch", bad_patch,
         "unknown variant `Piano`, expected one of `Acoustic`, `Electric`, `Synth`" + at_end_of(bad_patch, "\"Piano\"")},
        {"unknown hand", bad_hand, "unknown variant `right`, expected `Right` or `Left`" + at_end_of(bad_hand, "\"right\"")},
        {"null chord confidence", chord_null,
         "invalid type: null, expected f32" + at_end_of(chord_null, "null", "\"label\"")},
        {"ppq 70000", ppq_70000, "invalid value: integer `70000`, expected u16" + at_end_of(ppq_70000, "70000")},
        {"ppq 0", ppq_0,
         "midi parse failed: MIDI ticks per quarter must be in 1..=32767" + at_end_of(ppq_0, "\n    }", "\"unit\"")},
        {"ppq 40000", ppq_40000,
         "midi parse failed: MIDI ticks per quarter must be in 1..=32767" + at_end_of(ppq_40000, "\n    }", "\"unit\"")},
        {"tempo ticks out of order", tempo_order,
         "midi parse failed: MIDI tempo points need ordered ticks and a representable tempo" +
             at_end_of(tempo_order, "\n    }", "\"unit\"")},
        {"null score origin", origin_null, "invalid type: null, expected u64" + at_end_of(origin_null, "null", "score_origin")},
        {"title as a number", title_number,
         "invalid type: integer `5`, expected a string" + at_end_of(title_number, "\"title\": 5")},
        {"end tick as a string", end_string,
         "invalid type: string \"x\", expected u64" + at_end_of(end_string, "\"x\"")},
        {"end tick beyond 64 bits", huge_end,
         "invalid type: floating point `18446744073709552000.0`, expected u64" +
             at_end_of(huge_end, "18446744073709551616")},
        {"fifths 200", fifths_big, "invalid value: integer `200`, expected i8" + at_end_of(fifths_big, "200")},
        {"minor as a number", minor_number,
         "invalid type: integer `1`, expected a boolean" + at_end_of(minor_number, "\"minor\": 1")},
        {"chords as an object", notes_object,
         "invalid type: map, expected a sequence" + at_end_of(notes_object, "\"chords\": ")},
        {"byte-order mark", "\xEF\xBB\xBF" + doc, "expected value at line 1 column 1"},
        {"trailing characters", trailing, "trailing characters" + at_end_of(trailing, " x")},
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"top level array", "[]", "invalid length 0, expected struct Document with 4 elements at line 1 column 2"},
        {"top level string", "\"lorvane\"",
         "invalid type: string \"lorvane\", expected struct Document at line 1 column 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the entire message, position included. Columns name the last byte consumed:
        // `[]` fails at column 2, the quoted name of nine bytes at column 9, and the empty text at
        // column 0.
        EXPECT_EQ(read_error(c.text), c.expected);
    }
}

TEST(Document, AbsentAndNullOptionalKeysReadAsNone) {
    const std::string doc = write_document(document_of(one_note_project()));
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"as written", doc},
        {"note confidence absent", replaced(doc, ",\n        \"confidence\": null\n", "\n")},
        {"key absent", replaced(doc, "    \"key\": null,\n", "")},
        {"score origin absent", replaced(doc, "    \"score_origin\": 0,\n", "")},
        {"chord confidence integer", replaced(doc, "\"confidence\": 0.5", "\"confidence\": 1")},
        {"grid as an object", replaced(doc, "\"Sixteenth\"", "{\"Sixteenth\": null}")},
        {"escaped key and name", replaced(replaced(doc, "\"split\"", "\"spl\\u0069t\""), "\"Sixteenth\"",
                                          "\"Sixt\\u0065enth\"")},
        {"extra keys everywhere",
         replaced(replaced(replaced(doc, "\"title\"", "\"comment\": {\"a\": [1, -2.5e-3, true, null, \"\\n\"]}, \"title\""),
                           "\"tick\"", "\"extra\": [[], {}], \"tick\""),
                  "\"product\"", "\"zz\": 1e999999, \"product\"")},
        {"whitespace around the value", " \t\r\n" + doc + "\n\r\t "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_document(c.text);
        ASSERT_TRUE(read) << read.error().display();
        const Project& p = read->project;
        ASSERT_EQ(p.notes.size(), 1u);
        EXPECT_FALSE(p.notes[0].confidence);
        EXPECT_FALSE(p.key);
        EXPECT_EQ(p.score_origin, 0u);
        EXPECT_EQ(p.split, 60);
        EXPECT_EQ(p.grid, GridResolution::Sixteenth);
        ASSERT_EQ(p.chords.size(), 1u);
        // 1.0 belongs to the variant that writes the integer 1, which a floating-point field
        // accepts; the others keep 0.5.
        EXPECT_TRUE(p.chords[0].confidence == 0.5f || p.chords[0].confidence == 1.0f);
    }
}

TEST(Document, RecordsReadInArrayForm) {
    const std::string tempo_as_array = replaced(write_document(document_of(Project::create("Untitled"))),
                                                "{\n          \"tick\": 0,\n          \"micros\": 500000\n        }",
                                                "[0, 500000]");
    auto read = read_document(tempo_as_array);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, document_of(Project::create("Untitled")));

    // A whole document as arrays: score_origin may be left out at the end of
    // a project array only together with everything after it.
    const std::string clock = R"({"ppq": 960, "tempos": [[0, 500000]], "meters": [[0, 4, 4]]})";
    // Elements follow the order of the written keys: title, clock, notes, chords, key, end,
    // origin, split, grid, next id. The clock is passed as an argument because its braces would be
    // taken for placeholders inside the format string.
    const std::string full = fmt::format(
        R"(["lorvane", 1, ["T", {0}, [[1, 0, 960, 60, 80, "Left", 0.5]], [[0, 960, "Am", 1]], [9, true, 0], 30720, 960, 60, "Eighth", 2], "Synth"])",
        clock);
    auto whole = read_document(full);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->project.notes.at(0), (Note{1, 0, 960, 60, 80, NoteHand::Left, 0.5f}));
    EXPECT_EQ(whole->project.key, (TonalKey{9, true, 0}));
    EXPECT_EQ(whole->project.score_origin, 960u);
    EXPECT_EQ(whole->patch, PianoPatch::Synth);

    // Six elements are present. The absent seventh, `score_origin`, takes its default, and `split`
    // is then the first one lacking, hence length 7. The offset 6 turns the zero-based find result
    // into the one-based column of the closing bracket.
    const std::string cut = fmt::format(R"(["lorvane", 1, ["T", {0}, [], [], null, 30720], "Synth"])", clock);
    EXPECT_EQ(read_error(cut), "invalid length 7, expected struct Project with 10 elements at line 1 column " +
                                   std::to_string(cut.find("30720]") + 6));
    // Confidence may be left out of a note object, but a note array needs all seven elements.
    // Reading stops at the note, so the incomplete remainder of the text plays no part.
    const std::string short_note = fmt::format(R"(["lorvane", 1, ["T", {0}, [[1, 0, 960, 60, 80, "Left"]]]])", clock);
    EXPECT_EQ(read_error(short_note), "invalid length 6, expected struct Note with 7 elements at line 1 column " +
                                          std::to_string(short_note.find("\"Left\"]") + 7));
}

// Levels of nested arrays and objects: the document object is the first,
// and levels inside a skipped value count.
TEST(Document, NestingBeyond127LevelsIsRefused) {
    const std::string doc = write_document(document_of(Project::create("Untitled")));
    // With the document object as level 1, 126 arrays reach level 127 and pass; one more reaches
    // 128 and is refused.
    for (const int arrays : {126, 127}) {
        SCOPED_TRACE(arrays);
        const std::string nested = std::string(static_cast<std::size_t>(arrays), '[') +
                                   std::string(static_cast<std::size_t>(arrays), ']');
        // The opening `{"deep": ` fills nine columns, so bracket n stands at column 9 + n, the
        // 127th at 136. The unknown key is skipped, which shows that the limit also holds in
        // values nobody keeps.
        const std::string text = replaced(doc, "{\n  \"product\"", "{\"deep\": " + nested + ",\n  \"product\"");
        if (arrays == 126) {
            EXPECT_TRUE(read_document(text));
        } else {
            // The 128th level is the 127th bracket, at column 10 + 127.
            EXPECT_EQ(read_error(text), "recursion limit exceeded at line 1 column 136");
        }
    }
    // A million brackets stop at the limit without exhausting the stack.
    EXPECT_EQ(read_error("{\"x\":" + std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 132");
}

// Every failure is an error value whose position lies inside the text;
// nothing crashes, whatever the bytes.
void expect_clean_failure_or_success(std::string_view text) {
    auto read = read_document(text);
    if (read) return;
    const project_core::JsonError& e = read.error();
    EXPECT_FALSE(e.message.empty());
    EXPECT_GE(e.line, 1u);
    // The last line has no newline of its own, hence the + 1. Column 0 is allowed, since empty
    // text reports it.
    EXPECT_LE(e.line, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    EXPECT_LE(e.column, text.size());
}

TEST(Document, TruncatedAndMutatedTextsFailCleanly) {
    Project p = one_note_project();
    // Replaces the null key by a full object, so that the cuts and edits below also hit those
    // fields.
    p.key = TonalKey{2, false, 2};
    const std::string doc = write_document(document_of(p));
    for (std::size_t n = 0; n < doc.size(); ++n) {
        // The view ends at n while the rest of the document still follows in memory, so a reader
        // that ignored the length would find valid text and succeed. Each prefix lacks the final
        // brace and has to fail.
        const std::string_view prefix(doc.data(), n);
        auto read = read_document(prefix);
        ASSERT_FALSE(read) << n;
        expect_clean_failure_or_success(prefix);
    }

    // A fixed seed repeats the same edits on each run with the same library, so a failing round
    // can be reproduced.
    std::mt19937 random(20261215);
    // JSON punctuation, digits and the letters of true, false and null make edits that often stay
    // close to valid text. The last three bytes add a control character and bytes that break
    // UTF-8.
    const std::string alphabet = "{}[],:\"\\-+.eE0123456789 \ntrufalsn\x01\xC3\xFF";
    std::uniform_int_distribution<int> operation(0, 2);
    for (int round = 0; round < 3000; ++round) {
        std::string text = doc;
        const int edits = 1 + round % 4;
        for (int k = 0; k < edits; ++k) {
            // Rebuilt for each edit because the length changes. `size() - 1` needs a text that is
            // not empty, which holds: at most four bytes are removed from a document far longer
            // than that.
            std::uniform_int_distribution<std::size_t> where(0, text.size() - 1);
            std::uniform_int_distribution<std::size_t> which(0, alphabet.size() - 1);
            switch (operation(random)) {
                case 0: text[where(random)] = alphabet[which(random)]; break;
                case 1: text.insert(where(random), 1, alphabet[which(random)]); break;
                default: text.erase(where(random), 1); break;
            }
        }
        expect_clean_failure_or_success(text);
    }
    for (int round = 0; round < 500; ++round) {
        // Length 0 is included, so the empty text can occur among the random ones.
        std::uniform_int_distribution<std::size_t> length(0, 64);
        std::uniform_int_distribution<int> byte(0, 255);
        std::string text(length(random), '\0');
        for (char& c : text) c = static_cast<char>(byte(random));
        expect_clean_failure_or_success(text);
    }
}

}  // namespace
}  // namespace lorvane_engine
