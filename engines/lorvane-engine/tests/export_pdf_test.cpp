/*
 * Checks the exported scores from outside: a PDF is turned back into text with pdftotext, MusicXML
 * is searched as a string, and chord marks and chord roots are tested directly on the functions
 * that compute them. The LongScores fixture goes through export_project into a scratch directory
 * and hands the files to qpdf, pdftotext and xmllint, so those commands have to be installed. Its
 * size tests compare notation_size, a count of note events and measures, with the bound beyond
 * which a score is refused.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "font_core/cjk_font.hpp"
#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/service/export/export_musicxml.hpp"
#include "lorvane_engine/service/export/export_pdf.hpp"
#include "job_test_support.hpp"
#include "long_score_fixtures.hpp"
#include "lorvane_engine/domain/notation/notation_size.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/service/export/engraving_bound.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "lorvane_engine/service/jobs/write_jobs.hpp"
#include "lorvane_engine/service/midi/import_midi.hpp"
#include "smf_bytes.hpp"

namespace lorvane_engine {
namespace {

// Goes through a file in the test temp directory named after `name`, so two calls that may overlap
// need different names. The tool's stderr is merged into the returned text, which puts its message
// into the failure output.
std::string pdftotext(const std::vector<std::uint8_t>& pdf, const std::string& name) {
    const auto path = std::filesystem::path(::testing::TempDir()) / ("export-" + name + ".pdf");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // pdftotext opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
    std::string out;
    FILE* pipe = ::popen(("pdftotext -enc UTF-8 '" + path.string() + "' - 2>&1").c_str(), "r");
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    // pclose waits for the tool and returns its wait status, 0 for a normal exit with code 0.
    // EXPECT is used because ASSERT cannot return from a function that gives back a value.
    EXPECT_EQ(::pclose(pipe), 0) << out;
    std::filesystem::remove(path);
    return out;
}

// A measure is 3840 ticks here, so the G7 at 4800 falls 960 ticks into the second measure, and the
// Dm at 30720 = 8 * 3840 sits exactly on a measure boundary.
Project pdf_chord_project() {
    Project project = Project::create("和声の練習 Harmony");
    project.add_note_with(0, 960, 60, NoteHand::Right, 80);
    project.add_note_with(0, 1920, 48, NoteHand::Left, 80);
    // Out of order on purpose: marks sort by measure, then offset.
    project.chords = {{3840 + 960, 7680, "G7", 1.0f}, {0, 1920, "C", 1.0f}, {1920, 3840, "A#m", 1.0f},
                      {30720, 31000, "Dm", 1.0f}};
    project.normalize();
    return project;
}

TEST(ExportPdf, ChordMarksArePlacedAndSorted) {
    const Project project = pdf_chord_project();
    const Notation notation = build_notation(project);
    const auto marks = pdf_chord_marks(project, notation.timeline);
    ASSERT_EQ(marks.size(), 3u);  // the chord at the end of the last measure has none
    EXPECT_EQ(marks[0].label, "C");
    EXPECT_EQ(marks[1].label, "A#m");
    EXPECT_EQ(marks[1].offset, 1920u);
    EXPECT_EQ(marks[2].label, "G7");
    // Measure indices count from 0 and offsets from the measure's start: 4800 - 3840 = 960 in
    // measure 1.
    EXPECT_EQ(marks[2].measure_index, 1u);
    EXPECT_EQ(marks[2].offset, 960u);
}

TEST(ExportPdf, ShowsTitleTempoAndChordsOnlyWhenAsked) {
    // The title mixes Japanese and Latin text, so finding it in the PDF depends on a CJK font
    // being present.
    if (font_core::cjk_font_data().empty()) GTEST_SKIP() << "no CJK fallback font on this machine";
    const Project project = pdf_chord_project();
    const auto with = export_pdf(project, true);
    ASSERT_TRUE(with.has_value()) << with.error();
    const std::string text = pdftotext(*with, "with");
    EXPECT_NE(text.find("和声の練習 Harmony"), std::string::npos) << text;
    EXPECT_NE(text.find("120 BPM"), std::string::npos) << text;
    EXPECT_NE(text.find("A#m"), std::string::npos) << text;
    EXPECT_NE(text.find("G7"), std::string::npos) << text;
    // A second export must give the same bytes, so nothing that varies between runs, such as a
    // creation time, may enter the PDF.
    EXPECT_EQ(export_pdf(project, true), with);

    const auto without = export_pdf(project, false);
    ASSERT_TRUE(without.has_value());
    const std::string plain = pdftotext(*without, "without");
    EXPECT_EQ(plain.find("A#m"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("G7"), std::string::npos) << plain;
    // The tempo is still found, which shows that the text was extracted and that the missing
    // labels come from the flag.
    EXPECT_NE(plain.find("120 BPM"), std::string::npos) << plain;
}

// The program is cut to its low byte, limited to 127, then written counting from 1. So 255 is
// limited to 127 and shown as 128, while 336 leaves 336 - 256 = 80 and is shown as 81.
TEST(ExportMusicXmlProgram, StoresTheLowestByte) {
    const Project project = Project::create("Program");
    struct Row {
        std::int32_t program;
        const char* shown;
    };
    for (const Row& row : {Row{4, "<midi-program>5</midi-program>"}, Row{126, "<midi-program>127</midi-program>"},
                           Row{127, "<midi-program>128</midi-program>"}, Row{255, "<midi-program>128</midi-program>"},
                           Row{256 + 80, "<midi-program>81</midi-program>"}}) {
        SCOPED_TRACE(row.program);
        EXPECT_NE(export_musicxml(project, row.program, true).value().find(row.shown), std::string::npos);
    }
}

TEST(ParseChordRoot, ReadsLetterAndAccidental) {
    struct Row {
        const char* text;
        std::uint8_t step;
        std::int8_t alter;
        const char* rest;
    };
    // Steps count the letters from A = 0 to G = 6, and 7 means no root was found, in which case
    // the rest is empty too ("H7" does not come back as rest). Outer spaces are trimmed, lower
    // case is accepted, and the signs ♭ and ♯ count like b and #, although they take three bytes
    // each in UTF-8.
    const std::vector<Row> rows = {
        {"A#7", 0, 1, "7"},      {"  c/G ", 2, 0, "/G"},   {"Bbmaj7", 1, -1, "maj7"},
        {"E♭m", 4, -1, "m"},     {"F♯", 5, 1, ""},        {"g", 6, 0, ""},
        {"H7", 7, 0, ""},        {"", 7, 0, ""},          {"   ", 7, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const ChordRoot root = parse_chord_root(row.text);
        EXPECT_EQ(root.step, row.step);
        EXPECT_EQ(root.alter, row.alter);
        EXPECT_EQ(root.rest, row.rest);
    }
}

// Projects at the limits, exported as the export job does: the notes of a
// MIDI file held for 29 minutes export (one tied note per measure), a
// bundle of notes held 30 minutes is refused at once with the bound's text,
// and 120,000 random notes export; the files written are well-formed.
class LongScores : public ::testing::Test {
protected:
    static int status_of(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
    // Drops stderr, unlike pdftotext above, so that a warning cannot get in front of the number
    // the caller parses.
    static std::string output_of(const std::string& command) {
        std::string out;
        FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
        char buffer[256];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        ::pclose(pipe);
        return out;
    }
    static std::string read(const std::filesystem::path& path) {
        // Opening at the end makes tellg give the file size, which sizes the string before the
        // single read from the start.
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        std::string text(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0).read(text.data(), static_cast<std::streamsize>(text.size()));
        return text;
    }
    // Exports both written forms next to `stem` and checks them: the PDF's
    // cross-reference table and page tree with qpdf and its last page's
    // content with pdftotext (a full qpdf --check of a file this size takes
    // minutes; smaller scores get it in the engraver's tests), the MusicXML
    // with xmllint. The MusicXML document is returned.
    std::string export_both(const Project& project, const std::string& stem) {
        const auto pdf = export_project(dir.path() / stem, project, {true, ExportFormat::Pdf, PianoPatch::Acoustic});
        EXPECT_TRUE(pdf) << (pdf ? "" : pdf.error());
        const auto xml =
            export_project(dir.path() / stem, project, {true, ExportFormat::MusicXml, PianoPatch::Acoustic});
        EXPECT_TRUE(xml) << (xml ? "" : xml.error());
        // The EXPECTs above do not stop the function, so this return keeps the failed results from
        // being dereferenced. Callers then see an empty document.
        if (!pdf || !xml) return {};
        const std::string pages = output_of("qpdf --show-npages '" + pdf->string() + "'");
        // atoi gives 0 for empty or non-numeric output, so a qpdf that is missing or rejects the
        // file fails here.
        EXPECT_GT(std::atoi(pages.c_str()), 0) << pages;
        // -f with the page count starts at the last page; the cut at the newline keeps qpdf's line
        // end out of the shell command.
        EXPECT_EQ(status_of("pdftotext -f " + pages.substr(0, pages.find('\n')) + " '" + pdf->string() + "' -"), 0);
        // --huge lifts the parser's built-in size limits, which documents this long could exceed.
        EXPECT_EQ(status_of("/usr/bin/xmllint --noout --huge '" + xml->string() + "'"), 0);
        return read(*xml);
    }
    test::ScratchDir dir;
};

TEST_F(LongScores, HeldMidiNotesExportOneTiedNotePerMeasure) {
    // 500 notes, 88 keys on six channels, from tick 0 to 29 minutes at 120
    // BPM (480 ticks per quarter): 870 measures of 4/4.
    constexpr std::uint32_t end = 1740 * 2 * 480;
    std::vector<midi_core::test::TrackBody> tracks(1);
    // i / 88 gives channels 0 to 5 and 21 + i % 88 gives keys 21 to 108, so no channel and key
    // pair occurs twice and each note-off has one note to end.
    for (int i = 0; i < 500; ++i) {
        tracks[0].on(0, static_cast<std::uint8_t>(i / 88), static_cast<std::uint8_t>(21 + i % 88), 80);
    }
    for (int i = 0; i < 500; ++i) {
        // The first argument is the delta time: the first note-off carries the whole length and
        // the others follow at 0, so all the notes end on the same tick.
        tracks[0].off(i == 0 ? end : 0, static_cast<std::uint8_t>(i / 88), static_cast<std::uint8_t>(21 + i % 88));
    }
    tracks[0].end(0);
    test::write_file(dir.path() / "held.mid", midi_core::test::smf_file(0, 480, tracks));
    const auto project = import_midi(dir.path() / "held.mid");
    ASSERT_TRUE(project) << project.error();
    ASSERT_EQ(project->notes.size(), 500u);
    const NotationSize size = notation_size(*project);
    EXPECT_EQ(size, (NotationSize{500u * 870u, 870u}));
    const std::string xml = export_both(*project, "held");
    std::size_t notes = 0;
    // Rests carry no pitch element, so counting them counts the written notes, tied continuations
    // included: 500 * 870 = 435,000.
    for (std::size_t at = xml.find("<pitch>"); at != std::string::npos; at = xml.find("<pitch>", at + 1)) ++notes;
    EXPECT_EQ(notes, size.note_events);
}

TEST_F(LongScores, HeldNotesBeyondTheBoundAreRefusedAtOnce) {
    // 2,000 notes held 30 minutes: 1,800,000 tied notes in 900 measures.
    const auto saved = save_bundle(dir.path() / "held.lvpack", fixtures::held_notes_project(2000, 1800.0), {},
                                   PianoPatch::Acoustic);
    ASSERT_TRUE(saved) << saved.error();
    const auto opened = open_document("lvpack", *saved);
    ASSERT_TRUE(opened) << opened.error();
    for (const ExportFormat format : {ExportFormat::Pdf, ExportFormat::MusicXml}) {
        SCOPED_TRACE(static_cast<int>(format));
        const auto exported = export_project(dir.path() / "held", opened->project, {true, format, PianoPatch::Acoustic});
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error(), "The score is too long to engrave: 1800000 notes in 900 measures.");
    }
    // The same project still exports as MIDI, where a held note is not split at barlines and the
    // engraving bound does not apply.
    EXPECT_TRUE(export_project(dir.path() / "held", opened->project, {true, ExportFormat::Midi, PianoPatch::Acoustic}));

    // The bound itself: a notation of exactly that many note events is
    // built, one more is not; 2,000 notes over 750 measures reach the
    // engraving bound exactly.
    const Project small = fixtures::held_notes_project(3, 10.0);  // 3 notes, 5 measures
    // 10 seconds at 120 BPM are 20 quarters, or 5 measures, and 3 notes in each make 15 events.
    // The limit is inclusive, and a refusal carries the size that was needed.
    EXPECT_TRUE(build_notation_within(small, 15));
    ASSERT_FALSE(build_notation_within(small, 14));
    EXPECT_EQ(build_notation_within(small, 14).error(), (NotationSize{15, 5}));
    Project at_bound = fixtures::held_notes_project(2000, 1500.0);
    EXPECT_EQ(notation_size(at_bound).note_events, max_engraved_notes);
    // One more note that fills just the first measure adds a single event, taking the count from
    // 1,500,000 to 1,500,001 without adding a measure.
    at_bound.add_note_with(0, 3840, 60, NoteHand::Right, 80);
    at_bound.normalize();
    const auto above = notation_within_engraving_bound(at_bound);
    ASSERT_FALSE(above);
    EXPECT_EQ(above.error(), "The score is too long to engrave: 1500001 notes in 750 measures.");
}

TEST_F(LongScores, RandomNotesAtTheNoteLimitExport) {
    const Project project = fixtures::random_notes_project(ProjectLimits::max_notes, 7);
    // The note limit itself is still valid; the project must pass validation before its export
    // says anything about the limit.
    ASSERT_TRUE(project.validate());
    EXPECT_FALSE(export_both(project, "random").empty());
}

}  // namespace
}  // namespace lorvane_engine
