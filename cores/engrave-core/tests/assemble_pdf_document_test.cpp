/*
 * Checks an assembled PDF as text: single objects are serialised with text_of, whole files are
 * searched for expected fragments. The fonts are made up in memory, so neither a font file nor a
 * PDF reader takes part. The expected object numbers follow the order in which the assembler
 * numbers its objects: page tree 1, font 2 to 6, shared resources 7, then for a single page its
 * content 8, page 9, catalog 10 and information 11. A change of that order has to be carried into
 * these tests.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "document/assemble_pdf_document.hpp"

namespace engrave_core {
namespace {

std::string text_of(const pdf::Object& object) {
    std::string out;
    pdf::write_object(out, object);
    return out;
}

// Gives the characters from U+4E00 on the codes 1, 2, 3 and so forth, each 1 em wide; code 0 is
// left to default_advance. The 64 filler bytes of the program show up as "/Length1 64".
PdfTextFont font_with(std::size_t glyphs, bool cff) {
    PdfTextFont font;
    font.cff = cff;
    font.base_name = "ABCDEF+Test";
    font.default_advance = 0.5f;
    font.program = std::vector<std::uint8_t>(64, 7);
    for (std::size_t i = 0; i < glyphs; ++i) {
        font.characters[static_cast<char32_t>(0x4E00 + i)] = {1.0f, static_cast<std::uint16_t>(i + 1)};
    }
    return font;
}

TEST(AssemblePdfDocument, TitleStringIsUtf16WithMark) {
    // FEFF is the byte order mark that tells a PDF reader the string is UTF-16, most significant
    // byte first.
    EXPECT_EQ(text_of(pdf_text_string("Untitled")), "<FEFF0055006E007400690074006C00650064>");
    EXPECT_EQ(text_of(pdf_text_string("a𝄞")), "<FEFF0061D834DD1E>");  // U+1D11E as a surrogate pair
}

TEST(AssemblePdfDocument, WidthsListRunsOfConsecutiveCodes) {
    PdfTextFont font;
    font.default_advance = 0.5f;
    // Widths are advances times 1000, rounded: 0.5564 becomes 556 and 0.3336 becomes 334. Codes 3,
    // 4 and 5 follow each other and share one array; the gap before 9 starts a new one.
    font.characters = {{U' ', {0.278f, 3}}, {U'!', {0.556f, 4}}, {U'"', {0.5564f, 5}}, {U'a', {0.25f, 9}},
                       {U'b', {0.3336f, 9}}};
    // Glyph 9 is shared: the later character's width wins.
    EXPECT_EQ(text_of(width_array(font)), "[0 [500] 3 [278 556 556] 9 [334]]");
}

TEST(AssemblePdfDocument, ToUnicodeInBlocksOfAHundred) {
    const PdfTextFont font = font_with(130, true);
    const std::string cmap = to_unicode_cmap(font);
    const std::string header =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\n"
        "endcodespacerange\n";
    EXPECT_EQ(header.size(), 238u);
    EXPECT_TRUE(cmap.starts_with(header + "100 beginbfchar\n<0001> <4E00>\n"));
    // Code n stands for U+4E00 + n - 1, so the hundredth entry is <0064> <4E63>, where the first
    // block must close; the last, 130, is <0082> <4E81>.
    EXPECT_NE(cmap.find("<0064> <4E63>\nendbfchar\n30 beginbfchar\n<0065> <4E64>\n"), std::string::npos);
    EXPECT_TRUE(cmap.ends_with("<0082> <4E81>\nendbfchar\nendcmap\nCMapName currentdict /CMap defineresource pop\n"
                               "end\nend\n"));

    PdfTextFont shared;
    // With code 7 shared, the lower character U+0041 is kept, the reverse of the width rule, and
    // the block count is 2 rather than 3.
    shared.characters = {{U'A', {0.5f, 7}}, {U'B', {0.5f, 7}}, {U'𝄞', {1.0f, 8}}};
    const std::string two = to_unicode_cmap(shared);
    EXPECT_NE(two.find("2 beginbfchar\n<0007> <0041>\n<0008> <D834DD1E>\nendbfchar\n"), std::string::npos);
}

TEST(AssemblePdfDocument, ObjectOrderAndFontKinds) {
    for (const bool cff : {true, false}) {
        SCOPED_TRACE(cff ? "CFF" : "TrueType");
        const PdfTextFont font = font_with(3, cff);
        std::vector<pdf::ContentStream> pages(1);
        pages[0].op("S");
        const auto bytes = assemble_pdf_document("Untitled", &font, std::move(pages));
        ASSERT_TRUE(bytes.has_value());
        const std::string file(bytes->begin(), bytes->end());
        // The leading newline keeps object 1 from matching inside "11 0 obj". For a number that is
        // absent, substr throws and the test fails.
        const auto object = [&](int n) {
            const std::size_t at = file.find("\n" + std::to_string(n) + " 0 obj\n");
            return file.substr(at, file.find("endobj", at) - at);
        };
        EXPECT_NE(object(1).find("<</Type /Pages /Kids [9 0 R] /Count 1>>"), std::string::npos);
        EXPECT_NE(object(2).find(cff ? "<</Length1 64 /Subtype /CIDFontType0C" : "<</Length1 64"), std::string::npos);
        EXPECT_NE(object(3).find("/Type /FontDescriptor /FontName /ABCDEF+Test /Flags 4"), std::string::npos);
        EXPECT_NE(object(3).find(cff ? "/FontFile3 2 0 R" : "/FontFile2 2 0 R"), std::string::npos);
        EXPECT_NE(object(4).find(cff ? "/Subtype /CIDFontType0 " : "/Subtype /CIDFontType2 "), std::string::npos);
        EXPECT_NE(object(4).find("/CIDSystemInfo <</Registry (Adobe) /Ordering (Identity) /Supplement 0>>"),
                  std::string::npos);
        // Code 0 with the default advance of 500 runs straight on into codes 1 to 3, so a single
        // array starting at 0 holds all four widths.
        EXPECT_NE(object(4).find("/DW 1000 /W [0 [500 1000 1000 1000]]"), std::string::npos);
        // Both sides are booleans: the map must be present for TrueType outlines and absent for
        // CFF.
        EXPECT_EQ(object(4).find("/CIDToGIDMap /Identity") != std::string::npos, !cff);
        EXPECT_NE(object(5).find("stream"), std::string::npos);  // ToUnicode
        EXPECT_NE(object(6).find("<</Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Test /Encoding /Identity-H "
                                 "/DescendantFonts [4 0 R] /ToUnicode 5 0 R>>"),
                  std::string::npos);
        EXPECT_NE(object(7).find("<</Font <</F1 6 0 R>>>>"), std::string::npos);
        EXPECT_NE(object(8).find("stream\nS\n"), std::string::npos);
        EXPECT_NE(object(9).find("<</Type /Page /Parent 1 0 R /Contents 8 0 R /Resources 7 0 R "
                                 "/MediaBox [0 0 595.28 841.89]>>"),
                  std::string::npos);
        EXPECT_NE(object(10).find("<</Type /Catalog /Pages 1 0 R>>"), std::string::npos);
        EXPECT_NE(object(11).find("<</Title <FEFF0055006E007400690074006C00650064>>>"), std::string::npos);
        EXPECT_NE(file.find("/Root 10 0 R /Info 11 0 R"), std::string::npos);
    }
}

TEST(AssemblePdfDocument, PagesShareResourcesAndNeedAFont) {
    const PdfTextFont font = font_with(1, true);
    // Builds fresh pages for every call, since the assembler takes them over by value.
    const auto pages = [] {
        std::vector<pdf::ContentStream> three(3);
        for (auto& page : three) page.op("S");
        return three;
    };
    const auto bytes = assemble_pdf_document("T", &font, pages());
    ASSERT_TRUE(bytes.has_value());
    const std::string file(bytes->begin(), bytes->end());
    // The content number is left open because it differs from page to page, while the resources
    // must be object 7 for all three.
    const std::regex page("/Type /Page /Parent 1 0 R /Contents \\d+ 0 R /Resources 7 0 R");
    EXPECT_EQ(std::distance(std::sregex_iterator(file.begin(), file.end(), page), std::sregex_iterator()), 3);
    EXPECT_NE(file.find("/Count 3"), std::string::npos);

    // Without a font the result is an error with a message for the user, even though the pages
    // themselves hold no text.
    const auto none = assemble_pdf_document("T", nullptr, pages());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(engrave_error_text(none.error()), "The PDF font cannot show characters in the score title or chords.");
}

}  // namespace
}  // namespace engrave_core
