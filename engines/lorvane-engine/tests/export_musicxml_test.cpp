/*
 * Exports projects to MusicXML and checks the text: exact fragments, counts of elements,
 * well-formedness through xmllint and identical output on a second export. The projects go from an
 * empty one, through a dense hand-built one, to a take whose bars do not start at tick 0. The last
 * test reads the harmony offsets back from the XML and compares them with offsets computed from
 * the project's own measures, so the exporter is checked against a separate calculation.
 */
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/service/export/export_musicxml.hpp"
#include "lorvane_engine/service/smoke/study_project.hpp"
#include "test_support/text_lines.hpp"
#include "test_support/xml_wellformed.hpp"

namespace lorvane_engine {
namespace {

using test_support::count_of;
using test_support::lines_of;
using test_support::xmllint_accepts;

// The empty project still has eight 4/4 measures of 3840 ticks, and since a quarter is 960
// divisions, ticks and durations are the same numbers.
TEST(ExportMusicXml, EmptyProjectDocument) {
    const Project project = Project::create("Empty");
    const std::string text = export_musicxml(project, 0, true).value();
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ(lines[1], "<score-partwise version=\"3.1\">");
    EXPECT_EQ(lines[2], "  <work><work-title>Empty</work-title></work>");  // the project's title
    EXPECT_EQ(lines.back(), "</score-partwise>");
    EXPECT_EQ(count_of(text, "<divisions>960</divisions>"), 1u);
    EXPECT_EQ(count_of(text, "<staves>2</staves>"), 1u);
    EXPECT_EQ(count_of(text, "<measure number="), 8u);
    // Two whole-measure rests per measure: voice 1 on staff 1, then voice 2 on staff 2.
    EXPECT_EQ(count_of(text, "      <note><rest/><duration>3840</duration><voice>1</voice><type>whole</type>"
                             "<staff>1</staff></note>\n      <backup><duration>3840</duration></backup>\n"
                             "      <note><rest/><duration>3840</duration><voice>2</voice><type>whole</type>"
                             "<staff>2</staff></note>\n    </measure>\n"),
              8u);
    EXPECT_NE(text.find("    <measure number=\"1\">\n      <attributes>\n"), std::string::npos);
    EXPECT_NE(text.find("      </attributes>\n      <direction placement=\"above\"><direction-type><metronome>"
                        "<beat-unit>quarter</beat-unit><per-minute>120.0</per-minute></metronome></direction-type>"
                        "<sound tempo=\"120\"/></direction>\n      <note>"),
              std::string::npos);
    // The tempo mark appears once, in the first measure. The only system break is at measure 5, so
    // the eight measures make two systems of four.
    EXPECT_EQ(count_of(text, "<direction "), 1u);
    EXPECT_EQ(count_of(text, "<print new-system=\"yes\"/>"), 1u);
    EXPECT_NE(text.find("    <measure number=\"5\">\n      <print new-system=\"yes\"/>\n"), std::string::npos);
    // The program passed in counts from 0 and MusicXML counts from 1, so 0 is written as 1, and
    // below 4 becomes 5 and 80 becomes 81.
    EXPECT_NE(text.find("<midi-program>1</midi-program>"), std::string::npos);
    EXPECT_TRUE(xmllint_accepts(text));
    EXPECT_EQ(export_musicxml(project, 0, true).value(), text);  // byte-identical

    // The title holds markup characters, which must be escaped for the document to stay
    // well-formed.
    const std::string marked = export_musicxml(Project::create("Etude <2> & \"Coda\""), 0, true).value();
    EXPECT_NE(marked.find("<work-title>Etude &lt;2&gt; &amp; &quot;Coda&quot;</work-title>"), std::string::npos);
    EXPECT_TRUE(xmllint_accepts(marked));
}

// Chords, ties across barlines, triplets, hand-split voices, a key with
// flats or sharps, and chord symbols.
Project rich_project(std::int8_t fifths, GridResolution grid) {
    Project project = Project::create("Rich");
    project.grid = grid;
    project.key = TonalKey{0, false, fifths};
    for (std::uint8_t pitch : {60, 64, 67}) {
        project.add_note_with(0, 960, pitch, NoteHand::Right, 80);
    }
    project.add_note_with(3360, 4800, 70, NoteHand::Right, 100);  // across the barline
    // It starts inside the opening triad and lasts beyond it, so the right hand cannot be written
    // as one voice of chords and rests.
    project.add_note_with(480, 2400, 75, NoteHand::Right, 60);      // a second voice
    // Three notes of 320 ticks fill one quarter of 960, which makes an eighth-note triplet.
    for (std::uint64_t i = 0; i < 3; ++i) {
        project.add_note_with(7680 + 320 * i, 7680 + 320 * (i + 1), static_cast<std::uint8_t>(72 + i), NoteHand::Right,
                              100);
    }
    project.add_note_with(0, 7680, 36, NoteHand::Left, 127);  // two whole bars, tied
    project.add_note_with(960, 1920, 43, NoteHand::Left, 64);
    // The four labels cover a plain seventh chord, a slash chord with a sharp root, a label that
    // does not parse and a flat root.
    project.chords = {{0, 3840, "Cmaj7", 1.0f}, {3840, 4800, "F#m7b5/C", 1.0f}, {4800, 7680, "???", 1.0f},
                      {7680, 9600, "Bbsus4", 1.0f}};
    project.normalize();
    return project;
}

TEST(ExportMusicXml, RichProjectsAreWellFormedAndStable) {
    struct Row {
        const char* name;
        std::int8_t fifths;
        GridResolution grid;
    };
    const std::vector<Row> rows = {
        {"flats, triplet grid", -3, GridResolution::Triplet},
        {"sharps, triplet grid", 4, GridResolution::Triplet},
        {"sharps, sixteenth grid", 2, GridResolution::Sixteenth},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Project project = rich_project(row.fifths, row.grid);
        ASSERT_TRUE(project.validate().has_value());
        const std::string text = export_musicxml(project, 4, true).value();
        EXPECT_TRUE(xmllint_accepts(text));
        EXPECT_EQ(export_musicxml(project, 4, true).value(), text);
        EXPECT_NE(text.find("<midi-program>5</midi-program>"), std::string::npos);
        EXPECT_NE(text.find("  <work><work-title>Rich</work-title></work>\n"), std::string::npos);
        EXPECT_NE(text.find("<chord/>"), std::string::npos);
        // The notes that cross a barline are split into tied parts, and a stop marks where a tie
        // arrives.
        EXPECT_NE(text.find("<tie type=\"stop\"/>"), std::string::npos);
        // Voices 1 and 2 belong to the two staves, so a third one appears only when overlapping
        // notes of a hand need it.
        EXPECT_NE(text.find("<voice>3</voice>"), std::string::npos);
        EXPECT_EQ(count_of(text, "<harmony placement=\"above\">"), 3u);  // "???" gives no mark
        EXPECT_NE(text.find("<root><root-step>F</root-step><root-alter>1</root-alter></root>"
                            "<kind text=\"m7b5\">half-diminished</kind><bass><bass-step>C</bass-step></bass>"),
                  std::string::npos);
        EXPECT_NE(text.find("<root><root-step>B</root-step><root-alter>-1</root-alter></root>"
                            "<kind text=\"sus4\">suspended-fourth</kind><staff>1</staff>"),
                  std::string::npos);
        EXPECT_NE(text.find("<fifths>" + std::to_string(row.fifths) + "</fifths>"), std::string::npos);
        // An eighth is 480 divisions, and three in the time of two make 320. This is checked on
        // the triplet grid alone, because the sixteenth grid has no line at 320.
        if (row.grid == GridResolution::Triplet) {
            EXPECT_EQ(count_of(text, "<duration>320</duration><voice>1</voice><type>eighth</type><time-modification>"
                                     "<actual-notes>3</actual-notes><normal-notes>2</normal-notes>"),
                      3u);
        }
        // With the last argument false the chord symbols are still written, but marked as not
        // printed, so the count stays 3.
        const std::string hidden = export_musicxml(project, 80, false).value();
        EXPECT_EQ(count_of(hidden, "<harmony print-object=\"no\">"), 3u);
        EXPECT_NE(hidden.find("<midi-program>81</midi-program>"), std::string::npos);
    }
}

TEST(ExportMusicXml, HarmonyMarksArePlacedByTheTimeline) {
    Project project = Project::create("Marks");
    project.score_origin = 3840;
    const Notation notation = build_notation(project);
    // Positions count from the score origin: tick 8160 less the origin 3840 is 4320, which is one
    // full measure of 3840 plus 480. The label also shows that a lowercase root is accepted, and
    // without a slash bass bass_step is 7.
    const auto mark = harmony_mark_from_chord(notation.timeline, Chord{3840 + 3840 + 480, 9000, "ebm", 1.0f});
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->measure_index, 1u);
    EXPECT_EQ(mark->offset, 480u);
    EXPECT_EQ(mark->root_step, 4);
    EXPECT_EQ(mark->root_alter, -1);
    EXPECT_EQ(mark->kind_value, "minor");
    EXPECT_EQ(mark->kind_text, "m");
    EXPECT_EQ(mark->bass_step, 7);
    // A chord that begins at tick 30720, where the default project ends, gets no mark.
    EXPECT_FALSE(harmony_mark_from_chord(notation.timeline, Chord{30720, 31000, "C", 1.0f}).has_value());
    EXPECT_FALSE(harmony_mark_from_chord(notation.timeline, Chord{0, 100, "not a chord", 1.0f}).has_value());
}

// Per measure (1-based, in document order), each harmony's offset in
// divisions (0 when the line has none).
std::vector<std::vector<std::uint64_t>> harmony_offsets(const std::string& xml) {
    std::vector<std::vector<std::uint64_t>> measures;
    for (const std::string& line : lines_of(xml)) {
        if (line.find("<measure number=") != std::string::npos) measures.emplace_back();
        // The check for an empty list protects the back() call below should a harmony line come
        // before the first measure.
        if (line.find("<harmony") == std::string::npos || measures.empty()) continue;
        const std::size_t at = line.find("<offset>");
        // 8 is the length of "<offset>", and stoull stops at the closing tag that follows the
        // digits.
        measures.back().push_back(at == std::string::npos ? 0 : std::stoull(line.substr(at + 8)));
    }
    return measures;
}

// A solo take of a chorale as the analysis leaves it: the score origin on
// the first note, 998 ticks in (0.52 s at 120 BPM), a triad and a quarter
// melody per bar, key and chords detected from the notes.
Project chorale_take() {
    Project p = Project::create("Take");
    // 998 is not a multiple of the beat or of the sixteenth step, so barlines wrongly counted from
    // tick 0 would show up as wrong offsets.
    const std::uint64_t origin = 998;
    const std::uint8_t triads[6][3] = {{48, 52, 55}, {53, 57, 60}, {55, 59, 62}, {57, 60, 64}, {50, 53, 57}, {55, 59, 62}};
    for (std::uint64_t bar = 0; bar < 6; ++bar) {
        const std::uint64_t at = origin + 3840 * bar;
        // Each triad sounds twice per bar, and the notes end 20 ticks before the next ones start.
        // The melody walks through root, third, fifth and root again, two octaves higher, so every
        // note agrees with the chord of its bar.
        for (const std::uint8_t pitch : triads[bar]) {
            p.add_note_with(at, at + 1900, pitch, NoteHand::Left, 80);
            p.add_note_with(at + 1920, at + 3820, pitch, NoteHand::Left, 80);
        }
        for (std::uint64_t beat = 0; beat < 4; ++beat) {
            p.add_note_with(at + 960 * beat, at + 960 * beat + 900,
                            static_cast<std::uint8_t>(triads[bar][beat % 3] + 24), NoteHand::Right, 80);
        }
    }
    p.score_origin = origin;
    p.end_tick = origin + 6 * 3840;
    p.normalize();
    // Detection comes last because it reads the finished notes; the chords compared later are its
    // results and not set by hand.
    p.detect_harmony();
    return p;
}

TEST(ExportMusicXml, ChordsStartingOnBarlinesAreHarmonyAtTheStartOfTheirMeasure) {
    const struct {
        const char* name;
        Project project;
    } rows[] = {{"the demo", build_study_project("First Light")}, {"an analysed take", chorale_take()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Project& project = row.project;
        ASSERT_FALSE(project.chords.empty());
        const auto xml = export_musicxml(project, 0, true);
        ASSERT_TRUE(xml) << xml.error();
        const std::vector<Measure> bars = project.measures();
        // What each measure should hold: the offset of every chord from its bar.
        std::vector<std::vector<std::uint64_t>> expected(bars.size());
        std::size_t on_barlines = 0;
        for (const Chord& chord : project.chords) {
            // Finds the first measure that ends after the chord starts. With <= a chord exactly on
            // a barline skips the measure that ends there and lands in the one that begins, at
            // offset 0. The search needs measures in ascending order.
            const auto bar = std::partition_point(bars.begin(), bars.end(),
                                                  [&](const Measure& m) { return m.end <= chord.start; });
            ASSERT_NE(bar, bars.end());
            expected[static_cast<std::size_t>(bar - bars.begin())].push_back(chord.start - bar->start);
            on_barlines += chord.start == bar->start ? 1 : 0;
        }
        // Without this floor the comparison could pass on a project that has hardly any chord on a
        // barline, which is the case the test is about.
        EXPECT_GE(on_barlines, 4u);  // the chords change with the bars
        // Comparing the full nested lists also checks the number of measures, and that no chord
        // was dropped or placed in a neighbouring bar.
        EXPECT_EQ(harmony_offsets(*xml), expected);
    }
}

}  // namespace
}  // namespace lorvane_engine
