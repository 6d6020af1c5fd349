/*
 * Engraves small scores with engrave_pdf_pages and judges the resulting bytes from outside. Some
 * tests hand the file to qpdf, pdfinfo, pdffonts and pdftotext and search their output; others
 * expand the content stream with qpdf and compare the drawing operators or glyph outlines in it.
 * Scores come from ScoreBuilder, and write_pdf puts the bytes on disk for the tools, which must be
 * installed. Tests on the EngravePdfPages fixture are skipped where the CJK font is absent, while
 * the score error test at the end needs no font and runs regardless.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engrave_core/engrave_pdf_pages.hpp"
#include "font_core/cjk_font.hpp"
#include "content_text.hpp"
#include "draw/pdf_canvas.hpp"
#include "font_core/embedded_fonts.hpp"
#include "pdf_tools.hpp"
#include "score_fixtures.hpp"

namespace engrave_core {
namespace {

using namespace testing_support;
using score_core::step_a;
using score_core::step_b;
using score_core::step_c;
using score_core::step_d;
using score_core::step_e;
using score_core::step_f;
using score_core::step_g;

// Notes in both hands, chords, ties across a barline, accidentals, in a
// flat or a sharp key, with chord symbols.
ScoreBuilder rich_score(std::int8_t fifths, std::string title) {
    // Times count 960 units to a quarter note, so the first staff's notes in each of the two
    // written measures add up to 3840, a full 4/4 measure.
    ScoreBuilder b(std::move(title));
    auto& m1 = b.measure(attributes(fifths));
    b.tempo(m1, 120.0f);
    for (const auto p : {pitch(step_c, 4), pitch(step_e, 4), pitch(step_g, 4)}) b.note(m1, 0, 960, p, 1);
    b.note(m1, 960, 480, pitch(step_f, 4, 1), 1);
    b.note(m1, 1440, 480, pitch(step_b, 4, -1), 1);
    // This D5 lasts to the barline and is tied to the D5 at time 0 of the next measure; start and
    // stop flags are set separately, so the two notes must keep the same pitch.
    b.note(m1, 1920, 1920, pitch(step_d, 5), 1).tie_start = true;
    b.note(m1, 0, 1920, pitch(step_c, 3), 2);
    b.note(m1, 0, 1920, pitch(step_g, 3), 2);
    b.note(m1, 1920, 1920, pitch(step_e, 2, -1), 2);
    auto& m2 = b.measure(attributes(fifths));
    b.note(m2, 0, 960, pitch(step_d, 5), 1).tie_stop = true;
    b.note(m2, 960, 240, pitch(step_a, 5), 1);
    b.note(m2, 1200, 240, pitch(step_c, 6), 1);
    b.note(m2, 1440, 1440, pitch(step_b, 4), 1);
    b.rest(m2, 2880, 960, 1, 1);
    b.note(m2, 0, 3840, pitch(step_a, 2), 2);
    for (int i = 0; i < 3; ++i) b.rest_measure(attributes(fifths));
    return b;
}

// Each mark is a label, a measure index counted from 0 and a time within that measure. The last
// one falls in the third measure of rich_score, which holds nothing but rests, so a chord has to
// be drawn there without notes.
std::vector<ChordMark> rich_marks() {
    return {{"C", 0, 0}, {"F#m7", 0, 1920}, {"B♭maj7", 1, 0}, {"Am", 1, 960}, {"G7/B", 2, 0}};
}

// Runs one file through four tools, from syntax to visible text. The fatal size check guards the
// read of the first 8 bytes; it returns from this helper alone, so a calling test goes on after it
// fails.
void check_pdf(const std::string& name, const std::vector<std::uint8_t>& bytes, int pages,
               const std::vector<std::string>& texts) {
    SCOPED_TRACE(name);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "%PDF-1.7");
    const auto path = write_pdf(name, bytes);
    const auto qpdf = run_command("qpdf --check " + quoted(path));
    EXPECT_EQ(qpdf.status, 0) << qpdf.output;
    EXPECT_NE(qpdf.output.find("No syntax or stream encoding errors found"), std::string::npos) << qpdf.output;
    const auto info = run_command("pdfinfo " + quoted(path));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_TRUE(std::regex_search(info.output, std::regex("PDF version: +1\\.7"))) << info.output;
    EXPECT_TRUE(std::regex_search(info.output, std::regex("Page size: +595\\.28 x 841\\.89 pts \\(A4\\)")))
        << info.output;
    // The newline ends the number: without it, an expected 1 page would also accept 12.
    EXPECT_TRUE(std::regex_search(info.output, std::regex("Pages: +" + std::to_string(pages) + "\n")))
        << info.output;
    const auto fonts = run_command("pdffonts " + quoted(path));
    EXPECT_EQ(fonts.status, 0) << fonts.output;
    // One font, a CID-keyed CFF subset, embedded, with a ToUnicode map.
    EXPECT_TRUE(std::regex_search(fonts.output, std::regex("[A-Z]{6}\\+\\S+ +CID Type 0C +Identity-H +yes +yes +yes")))
        << fonts.output;
    // The dash sends the text to standard output. Reading it back depends on the ToUnicode map, so
    // a wrong code for a character shows up here as a missing text.
    const auto text = run_command("pdftotext -enc UTF-8 " + quoted(path) + " -");
    EXPECT_EQ(text.status, 0) << text.output;
    for (const std::string& expected : texts) {
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << " in\n" << text.output;
    }
}

class EngravePdfPages : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running. Without that font no text font can
    // be prepared and the engraving returns an error instead of pages.
    void SetUp() override {
        if (font_core::cjk_font_data().empty()) GTEST_SKIP() << "no CJK fallback font on this machine";
    }
};

TEST_F(EngravePdfPages, EmptyScoreIsOneCheckedPage) {
    ScoreBuilder b;
    for (int i = 0; i < 8; ++i) b.rest_measure();
    b.tempo(b.score().parts[0].measures[0], 120.0f);
    const auto pdf = engrave_pdf_pages(b.score(), {});
    ASSERT_TRUE(pdf.has_value()) << engrave_error_text(pdf.error());
    check_pdf("empty", *pdf, 1, {"Untitled", "120 BPM", "1", "5", "8"});
    // A creation time or a random identifier in the file would break this equality.
    EXPECT_EQ(engrave_pdf_pages(b.score(), {}), pdf);  // byte-identical
}

TEST_F(EngravePdfPages, RichScoresInBothKeysWithCjkTitle) {
    // Three flats and two sharps take the same notes through both kinds of key signature. The
    // title mixes Han characters, kana and an accented Latin letter, so one font has to cover them
    // all.
    for (const std::int8_t fifths : {std::int8_t{-3}, std::int8_t{2}}) {
        const std::string title = "练习曲 ピアノの練習 Étude";
        ScoreBuilder b = rich_score(fifths, title);
        const auto marks = rich_marks();
        const auto pdf = engrave_pdf_pages(b.score(), marks);
        ASSERT_TRUE(pdf.has_value()) << engrave_error_text(pdf.error());
        check_pdf(fifths < 0 ? "rich-flats" : "rich-sharps", *pdf, 1,
                  {"练习曲", "ピアノの練習", "Étude", "120 BPM", "F#m7", "B♭maj7", "G7/B", "2", "5"});
        EXPECT_EQ(engrave_pdf_pages(b.score(), marks), pdf);
        const auto info = run_command("pdfinfo " + quoted(write_pdf("rich-info", *pdf)));
        // The title goes into the pattern unescaped, so it must stay free of characters that have
        // a meaning in a regular expression.
        EXPECT_TRUE(std::regex_search(info.output, std::regex("Title: +" + title + "\n"))) << info.output;
    }
}

TEST_F(EngravePdfPages, LongScoresBreakIntoPages) {
    ScoreBuilder b("Long piece");
    for (int i = 0; i < 70; ++i) b.rest_measure();
    const auto pdf = engrave_pdf_pages(b.score(), {});
    ASSERT_TRUE(pdf.has_value());
    // 14 systems of 5 measures, each 132 points high (5 + 37 + 48 + 24 + 5
    // + 13): page 1 holds 5 (66 + 5 x 132 = 726), page 2 five more from y = 54.
    check_pdf("long", *pdf, 3, {"Long piece", "70"});
    // With five systems of five measures to a page, page 1 ends at measure 25 and page 2 runs from
    // 26 to 50; the last four systems go to page 3. Finding 26 and 50 but neither 25 nor 51 pins
    // both breaks, and the title has to appear again on this page.
    const auto second = run_command("pdftotext -f 2 -l 2 -enc UTF-8 " + quoted(write_pdf("long", *pdf)) + " -");
    EXPECT_NE(second.output.find("Long piece"), std::string::npos);
    EXPECT_NE(second.output.find("26"), std::string::npos);
    EXPECT_NE(second.output.find("50"), std::string::npos);
    EXPECT_EQ(second.output.find("51"), std::string::npos);
    EXPECT_EQ(second.output.find("25"), std::string::npos);
}

// Characters the text font lacks (an emoji, Arabic) are drawn as "?" and
// the export succeeds; the document information keeps the whole title.
TEST_F(EngravePdfPages, CharactersTheFontLacksAreDrawnAsTheReplacement) {
    const std::string title = "Étude \xF0\x9F\x8E\xB9 \xD8\xB9\xD9\x88\xD8\xAF";  // Étude 🎹 عود
    ScoreBuilder b(title);
    b.rest_measure();
    const std::vector<ChordMark> marks = {{"C\xF0\x9F\x8E\xB9", 0, 0}};
    const auto pdf = engrave_pdf_pages(b.score(), marks);
    ASSERT_TRUE(pdf.has_value()) << engrave_error_text(pdf.error());
    // One "?" stands for each code point, not each byte: the four bytes of the emoji give one, the
    // three Arabic letters give three, and the space between them survives.
    check_pdf("replaced", *pdf, 1, {"Étude ? ???", "C?"});
    const auto info = run_command("pdfinfo -enc UTF-8 " + quoted(write_pdf("replaced", *pdf)));
    EXPECT_TRUE(std::regex_search(info.output, std::regex("Title: +" + title + "\n"))) << info.output;
}

// The caller is asked before the first page, before every measure and
// before every later page; the engraving ends as soon as it answers true.
TEST_F(EngravePdfPages, StopsWhenTheCallerAsksBetweenMeasuresAndPages) {
    ScoreBuilder b("Long piece");
    for (int i = 0; i < 70; ++i) b.rest_measure();
    int asked = 0;
    ASSERT_TRUE(engrave_pdf_pages(b.score(), {}, [&] {
        ++asked;
        return false;
    }));
    // One question before the first page, 70 before the measures and 2 before the later pages make
    // 73.
    EXPECT_EQ(asked, 1 + 70 + 2);  // three pages
    // Covers the very first question, the one after it, one in the middle and the last of the 73,
    // where nearly all the work is already done.
    for (const int stop_at : {1, 2, 40, 73}) {
        SCOPED_TRACE(stop_at);
        int calls = 0;
        // Answers true from the given question on. If the engraver asked again after that, the
        // counter would pass stop_at and the comparison below would fail.
        const auto stopped = engrave_pdf_pages(b.score(), {}, [&] { return ++calls >= stop_at; });
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, EngraveErrorKind::Cancelled);
        EXPECT_EQ(engrave_error_text(stopped.error()), "Operation cancelled.");
        EXPECT_EQ(calls, stop_at);
    }
}

// The page's content as written, through qpdf's uncompressed form.
std::string page_content(const std::vector<std::uint8_t>& pdf, const std::string& name) {
    // The qdf form undoes stream compression, so that drawing operators can be searched as plain
    // text. If qpdf writes no file, the result is an empty string and the searches of the caller
    // fail.
    const auto in = write_pdf(name, pdf);
    const auto out = in.string() + ".qdf";
    EXPECT_EQ(run_command("qpdf --qdf --object-streams=disable " + quoted(in) + " '" + out + "'").status, 0);
    std::ifstream file(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(EngravePdfPages, OneMeasureFillsTheSystemWithItsLines) {
    ScoreBuilder b;
    b.rest_measure();
    const auto pdf = engrave_pdf_pages(b.score(), {});
    ASSERT_TRUE(pdf.has_value());
    // The lone measure is stretched over the whole system, from x = 38 to 595.28 - 38 = 557.28.
    // PDF counts y upward, so a height y down the page is written as 841.89 - y, for example
    // 841.89 - 108 = 733.89. The brace is two curves that meet at its tip, (24, 697.89), which is
    // 841.89 - 144.
    const std::string content = page_content(*pdf, "one-measure");
    // Band at y 66; upper top 66 + 5 + 37 = 108 (PDF 733.89), lower top
    // 108 + 48 = 156, bottom line 180 (PDF 661.89); brace middle 144.
    for (const char* piece : {
             "0.52 w\n38 733.89 m\n557.28 733.89 l\nS\n",
             "0.52 w\n38 661.89 m\n557.28 661.89 l\nS\n",
             "0.7 w\n38 733.89 m\n38 661.89 l\nS\n",
             "1.1 w\n34 733.89 m\n25 729.89 32 702.89 24 697.89 c\nS\n",
             "1.1 w\n24 697.89 m\n32 692.89 25 665.89 34 661.89 c\nS\n",
             "1.45 w\n557.28 733.89 m\n557.28 661.89 l\nS\n",
         }) {
        EXPECT_NE(content.find(piece), std::string::npos) << piece;
    }
    EXPECT_EQ(content.find("0.65 w"), std::string::npos);  // the only barline is the final one
}

// The filled outlines of a content stream, each as its operators and its
// points relative to the first one: a glyph is recognised wherever it is
// drawn by comparing these with the glyph drawn alone.
struct FilledShape {
    // The operators in drawing order; offsets holds x and y differences alternately, for every
    // point including curve control points.
    std::vector<std::string> ops;
    std::vector<double> offsets;
    // Position is taken out but size is not, so a glyph matches only when drawn at the same scale.
    // Coordinates rounded to two decimals are off by up to 0.005, an offset between two of them by
    // 0.01, and two such offsets can differ by 0.02; the tolerance of 0.03 lies just above that.
    bool same_shape(const FilledShape& other) const {
        if (ops != other.ops || offsets.size() != other.offsets.size()) return false;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (std::abs(offsets[i] - other.offsets[i]) > 0.03) return false;
        }
        return true;
    }
};

// Gathers path operators until an "f" closes the shape. A further "m" does not start a new shape,
// so a glyph with several contours, such as a natural with its hole, stays one entry.
std::vector<FilledShape> filled_outlines(const std::string& content) {
    std::vector<FilledShape> out;
    FilledShape current;
    double x0 = 0.0;
    double y0 = 0.0;
    bool open = false;
    for (const ContentOp& op : parse_content(content)) {
        const bool path = op.op == "m" || op.op == "l" || op.op == "c" || op.op == "h";
        // An operator that neither builds nor fills a path drops what was gathered, which keeps
        // stroked lines such as staff lines and stems out of the result.
        if (!path && op.op != "f") {
            open = false;
            continue;
        }
        if (op.op == "f") {
            // Moving leaves current in an unspecified state; clearing open makes the next path
            // operator replace it with an empty shape before use.
            if (open) out.push_back(std::move(current));
            open = false;
            continue;
        }
        if (!open) {
            current = FilledShape{};
            x0 = op.operands.empty() ? 0.0 : op.number(0);
            y0 = op.operands.size() < 2 ? 0.0 : op.number(1);
            open = true;
        }
        current.ops.push_back(op.op);
        // Operands are taken in pairs: "m" and "l" give one point, "c" gives three, and "h", which
        // has no operands, adds an operator but no offsets.
        for (std::size_t i = 0; i + 1 < op.operands.size(); i += 2) {
            current.offsets.push_back(op.number(i) - x0);
            current.offsets.push_back(op.number(i + 1) - y0);
        }
    }
    return out;
}

// The page's content stream alone, out of qpdf's uncompressed form.
std::string page_stream(const std::vector<std::uint8_t>& pdf, const std::string& name) {
    const std::string qdf = page_content(pdf, name);
    // qpdf writes this marker as a comment before the page's content in its qdf form. A failed
    // search passes npos on to the next ones, and the check after them turns any failure into an
    // empty string.
    const std::size_t page = qdf.find("%% Contents for page 1");
    const std::size_t start = qdf.find("stream\n", page);
    const std::size_t end = qdf.find("endstream", start);
    if (page == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
    // Skips the 7 characters of "stream" and its newline.
    return qdf.substr(start + 7, end - start - 7);
}

TEST_F(EngravePdfPages, NaturalsWhereTheReaderNeedsThemAndOneFlagPerStem) {
    auto font = MusicFont::parse(font_core::bravura_font_data(), 0);
    ASSERT_TRUE(font.has_value());
    // Draws one glyph alone on a fresh canvas, at an arbitrary place, and takes its first outline
    // as the reference to count on the engraved page. A glyph that draws nothing gives an empty
    // shape.
    const auto shape_of = [&](char32_t glyph, float size) {
        PdfCanvas canvas;
        canvas.music_font = &*font;
        pdf_music_glyph(canvas, glyph, true, 100.0f, 100.0f, size);
        const auto outlines = filled_outlines(canvas.content.pending_text());
        return outlines.empty() ? FilledShape{} : outlines.front();
    };
    // The sizes must equal those the engraver uses, since same_shape does not scale: 0.88 x 6 =
    // 5.28 for an accidental, 6 for a flag.
    const FilledShape natural = shape_of(0xE261, 0.88f * 6.0f);
    const FilledShape flag_up = shape_of(0xE240, 6.0f);
    const FilledShape flag_down = shape_of(0xE241, 6.0f);
    ASSERT_FALSE(natural.ops.empty());

    struct Note {
        std::uint32_t start, duration;
        score_core::SpelledPitch pitch;
        std::uint16_t voice = 1;
    };
    struct Row {
        const char* name;
        std::vector<Note> notes;
        std::size_t naturals, flags_up, flags_down;
    };
    // Notes that start together share a stem and so one flag; quarters and longer notes have none.
    // A natural is expected when C and C sharp sound together or when an earlier C sharp in the
    // measure still holds, even one from another voice, but not for a repeated plain C.
    const Row rows[] = {
        {"eighth triad", {{0, 480, pitch(step_c, 4)}, {0, 480, pitch(step_e, 4)}, {0, 480, pitch(step_g, 4)}}, 0, 1, 0},
        {"C and C sharp together", {{0, 480, pitch(step_c, 4)}, {0, 480, pitch(step_c, 4, 1)}}, 1, 1, 0},
        {"C sharp then C", {{0, 960, pitch(step_c, 4, 1)}, {960, 960, pitch(step_c, 4)}}, 1, 0, 0},
        {"C then C", {{0, 960, pitch(step_c, 4)}, {960, 960, pitch(step_c, 4)}}, 0, 0, 0},
        {"high eighth triad, stem down",
         {{0, 480, pitch(step_e, 5)}, {0, 480, pitch(step_g, 5)}, {0, 480, pitch(step_b, 5)}}, 0, 0, 1},
        {"C sharp of another voice, then C", {{0, 1920, pitch(step_c, 4, 1), 3}, {1920, 960, pitch(step_c, 4)}}, 1, 0,
         0},
        {"two eighths", {{0, 480, pitch(step_c, 4)}, {480, 480, pitch(step_d, 4)}}, 0, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScoreBuilder b;
        auto& m = b.measure();
        for (const Note& n : row.notes) b.note(m, n.start, n.duration, n.pitch, 1, n.voice);
        // Fills the lower staff with a rest, so the naturals and flags counted below come from the
        // upper staff.
        b.rest(m, 0, whole, 2, 2);
        const auto pdf = engrave_pdf_pages(b.score(), {});
        ASSERT_TRUE(pdf.has_value());
        const auto outlines = filled_outlines(page_stream(*pdf, row.name));
        ASSERT_FALSE(outlines.empty());
        const auto count = [&](const FilledShape& shape) {
            return static_cast<std::size_t>(
                std::count_if(outlines.begin(), outlines.end(), [&](const FilledShape& o) { return o.same_shape(shape); }));
        };
        EXPECT_EQ(count(natural), row.naturals);
        EXPECT_EQ(count(flag_up), row.flags_up);
        EXPECT_EQ(count(flag_down), row.flags_down);
    }
}

// A word of pdftotext's -bbox output: its box in page points, y downward.
struct WordBox {
    std::string text;
    double x0, y0, x1, y1;
};

std::vector<WordBox> word_boxes(const std::vector<std::uint8_t>& pdf, const std::string& name) {
    const auto path = write_pdf(name, pdf);
    const auto html = path.string() + ".html";
    EXPECT_EQ(run_command("pdftotext -bbox -enc UTF-8 " + quoted(path) + " '" + html + "'").status, 0);
    std::ifstream file(html);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The groups are the box in the order xMin, yMin, xMax, yMax, then the word itself, which is
    // why group 5 is read first below. Being static, the pattern is compiled once.
    static const std::regex word(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::vector<WordBox> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        out.push_back({m[5].str(), std::stod(m[1].str()), std::stod(m[2].str()), std::stod(m[3].str()),
                       std::stod(m[4].str())});
    }
    return out;
}

// Chord symbols as a lead sheet has them: a change every eighth in the dense
// measures, with names short and long, and a tempo mark in the first measure.
// No text box of the page (chords, tempo, measure numbers, title) meets
// another, as pdftotext reads them; a measure with room for its labels shows
// every one of them.
TEST_F(EngravePdfPages, ChordSymbolsNeverOverlapEachOtherOrTheTempo) {
    // No label contains a space, so pdftotext can return each as one word with one box. Twelve
    // names against eight changes a measure shift the sequence: measure 0 starts at name 0,
    // measure 1 at name 8, measure 2 at name 4.
    static const std::vector<std::string> names = {"F/C", "C#m9/A#", "Edim", "G7sus4", "A#maj7", "Dm7b5",
                                                   "F#m", "C",       "B7/D#", "Gm6",  "Aaug", "D#dim7"};
    ScoreBuilder b("Lead sheet");
    std::vector<ChordMark> marks;
    std::vector<std::string> sparse_labels;
    for (std::uint64_t m = 0; m < 10; ++m) {
        auto& measure = b.measure();
        if (m == 0 || m == 6) b.tempo(measure, 96.0f);
        for (int i = 0; i < 8; ++i) b.note(measure, static_cast<std::uint32_t>(i) * 480, 480, pitch(step_c, 5), 1);
        b.rest(measure, 0, whole, 2, 2);
        const bool sparse = m >= 8;  // two changes in the last two measures
        for (int i = 0; i < (sparse ? 2 : 8); ++i) {
            const std::string& label = names[(m * 8 + static_cast<std::uint64_t>(i)) % names.size()];
            // Sparse measures have changes at 0 and 1920, half a measure apart; dense ones have
            // them every 480.
            marks.push_back({label, m, static_cast<std::uint32_t>(i) * (sparse ? 1920u : 480u)});
            if (sparse) sparse_labels.push_back(label);
        }
    }
    const auto pdf = engrave_pdf_pages(b.score(), marks);
    ASSERT_TRUE(pdf.has_value()) << engrave_error_text(pdf.error());
    const std::vector<WordBox> words = word_boxes(*pdf, "dense-chords");
    ASSERT_FALSE(words.empty());
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::size_t j = i + 1; j < words.size(); ++j) {
            const WordBox& a = words[i];
            const WordBox& c = words[j];
            // Two boxes meet only if they overlap both across and down. The 0.01 lets boxes that
            // just touch pass, and starting j at i + 1 tests each pair once and no box against
            // itself.
            const bool over = a.x0 < c.x1 - 0.01 && c.x0 < a.x1 - 0.01 && a.y0 < c.y1 - 0.01 && c.y0 < a.y1 - 0.01;
            EXPECT_FALSE(over) << "\"" << a.text << "\" at (" << a.x0 << ", " << a.y0 << ")-(" << a.x1 << ", "
                               << a.y1 << ") meets \"" << c.text << "\" at (" << c.x0 << ", " << c.y0 << ")-(" << c.x1
                               << ", " << c.y1 << ")";
        }
    }
    std::size_t shown = 0;
    for (const WordBox& w : words) {
        // The comparison adds 1 for a word that is one of the labels and 0 for others, such as
        // titles, measure numbers and the tempo.
        shown += std::find(names.begin(), names.end(), w.text) != names.end();
    }
    // An eighth is 10 points wide there: some labels are left off, at least
    // three of every dense measure are shown.
    EXPECT_GE(shown, 3 * 8 + sparse_labels.size());
    for (const std::string& label : sparse_labels) {
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const WordBox& w) { return w.text == label; }))
            << label;
    }
    // The tempo mark reads as two words, a number and "BPM", so counting "BPM" counts the marks
    // set in measures 0 and 6.
    EXPECT_EQ(std::count_if(words.begin(), words.end(), [](const WordBox& w) { return w.text == "BPM"; }), 2);
}

// Not on the fixture, so it also runs without the CJK font; the expected message then requires the
// score to be checked before a missing font is reported. The three cases are a score without a
// part, one without a measure, and one whose only measure is cut down to a single clef.
TEST(EngravePdfPagesErrors, TwoStaffScoreRequired) {
    const std::string text = "A two-staff score is required for PDF export.";
    score_core::ScoreModel no_part;
    ASSERT_FALSE(engrave_pdf_pages(no_part, {}).has_value());
    EXPECT_EQ(engrave_error_text(engrave_pdf_pages(no_part, {}).error()), text);
    ScoreBuilder no_measure;
    EXPECT_EQ(engrave_error_text(engrave_pdf_pages(no_measure.score(), {}).error()), text);
    ScoreBuilder one_staff;
    auto a = attributes();
    a.clefs.resize(1);
    one_staff.measure(a);
    EXPECT_EQ(engrave_error_text(engrave_pdf_pages(one_staff.score(), {}).error()), text);
}

}  // namespace
}  // namespace engrave_core
