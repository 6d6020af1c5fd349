#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "font_core/cjk_font.hpp"
#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/service/export/export_musicxml.hpp"
#include "lorvane_engine/service/export/export_pdf.hpp"

namespace lorvane_engine {
namespace {

std::string pdftotext(const std::vector<std::uint8_t>& pdf, const std::string& name) {
    const auto path = std::filesystem::path(::testing::TempDir()) / ("export-" + name + ".pdf");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
    std::string out;
    FILE* pipe = ::popen(("pdftotext -enc UTF-8 '" + path.string() + "' - 2>&1").c_str(), "r");
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    return out;
}

Project chord_project() {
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
    const Project project = chord_project();
    const Notation notation = build_notation(project);
    const auto marks = pdf_chord_marks(project, notation.timeline);
    ASSERT_EQ(marks.size(), 3u);  // the chord at the end of the last measure has none
    EXPECT_EQ(marks[0].label, "C");
    EXPECT_EQ(marks[1].label, "A#m");
    EXPECT_EQ(marks[1].offset, 1920u);
    EXPECT_EQ(marks[2].label, "G7");
    EXPECT_EQ(marks[2].measure_index, 1u);
    EXPECT_EQ(marks[2].offset, 960u);
}

TEST(ExportPdf, ShowsTitleTempoAndChordsOnlyWhenAsked) {
    if (font_core::cjk_font_data().empty()) GTEST_SKIP() << "no CJK fallback font on this machine";
    const Project project = chord_project();
    const auto with = export_pdf(project, true);
    ASSERT_TRUE(with.has_value()) << with.error();
    const std::string text = pdftotext(*with, "with");
    EXPECT_NE(text.find("和声の練習 Harmony"), std::string::npos) << text;
    EXPECT_NE(text.find("120 BPM"), std::string::npos) << text;
    EXPECT_NE(text.find("A#m"), std::string::npos) << text;
    EXPECT_NE(text.find("G7"), std::string::npos) << text;
    EXPECT_EQ(export_pdf(project, true), with);

    const auto without = export_pdf(project, false);
    ASSERT_TRUE(without.has_value());
    const std::string plain = pdftotext(*without, "without");
    EXPECT_EQ(plain.find("A#m"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("G7"), std::string::npos) << plain;
    EXPECT_NE(plain.find("120 BPM"), std::string::npos) << plain;
}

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

}  // namespace
}  // namespace lorvane_engine
