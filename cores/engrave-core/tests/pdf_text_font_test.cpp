#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TAGS_H

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "font_core/cjk_font.hpp"
#include "font_core/embedded_fonts.hpp"
#include "text/pdf_text_font.hpp"
#include "text/utf8.hpp"

namespace engrave_core {
namespace {

// The outline of a glyph as its points and contour ends, in font units.
struct Outline {
    std::vector<std::pair<long, long>> points;
    std::vector<short> contours;
    friend bool operator==(const Outline&, const Outline&) = default;
};

class FtFace {
public:
    FtFace(std::span<const std::uint8_t> bytes, long index) {
        FT_Init_FreeType(&library_);
        ok_ = FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()), index, &face_) == 0;
    }
    ~FtFace() {
        if (ok_) FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    bool ok() const { return ok_; }
    FT_Face get() const { return face_; }
    // Loads by index: a glyph index, or for a bare CID-keyed CFF the CID, as
    // a PDF reader looks it up.
    std::optional<Outline> outline(FT_UInt index) const {
        if (FT_Load_Glyph(face_, index, FT_LOAD_NO_SCALE) != 0) return std::nullopt;
        const FT_Outline& o = face_->glyph->outline;
        Outline out;
        for (int i = 0; i < o.n_points; ++i) out.points.emplace_back(o.points[i].x, o.points[i].y);
        for (int i = 0; i < o.n_contours; ++i) out.contours.push_back(o.contours[i]);
        return out;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    bool ok_ = false;
};

std::set<char32_t> chars_of(std::string_view text) {
    const auto decoded = decode_utf8(text);
    return {decoded.begin(), decoded.end()};
}

// The codes the subset records must select, in the embedded program, the
// very outlines the original font has for those characters.
void expect_program_matches_font(const PdfTextFont& font, std::span<const std::uint8_t> original, long face_index) {
    const FtFace source(original, face_index);
    const FtFace embedded(font.program, 0);
    ASSERT_TRUE(source.ok());
    ASSERT_TRUE(embedded.ok()) << "the embedded program does not parse";
    for (const auto& [c, glyph] : font.characters) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        const auto want = source.outline(FT_Get_Char_Index(source.get(), c));
        const auto got = embedded.outline(glyph.glyph);
        ASSERT_TRUE(want.has_value());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, *want);
    }
}

TEST(PdfTextFont, CjkSubsetCodesSelectTheRightGlyphs) {
    const auto cjk = font_core::cjk_font_data();
    if (cjk.empty()) GTEST_SKIP() << "no CJK fallback font on this machine";
    auto set = collect_text_chars("练习曲 ピアノの練習 Étude");
    const auto font = build_pdf_text_font(set, cjk, 0);
    ASSERT_TRUE(font.has_value());
    EXPECT_TRUE(font->cff);
    EXPECT_EQ(font->characters.size(), set.size());
    // A bare CFF table, CID-keyed: FreeType then reads indices as CIDs.
    const FtFace embedded(font->program, 0);
    ASSERT_TRUE(embedded.ok());
    EXPECT_TRUE(embedded.get()->face_flags & FT_FACE_FLAG_CID_KEYED);
    EXPECT_LT(font->program.size(), 200000u);
    expect_program_matches_font(*font, cjk, 0);
    EXPECT_EQ(font->base_name.size() > 7, true);
    EXPECT_EQ(font->base_name[6], '+');
    EXPECT_EQ(font->base_name.substr(7), "NotoSansCJKjp-Regular");
    EXPECT_GT(font->ascent, 0.0f);
    EXPECT_LT(font->descent, 0.0f);
    EXPECT_GT(font->cap_height, 0.0f);
    EXPECT_GT(font->characters.at(U'练').advance, 0.9f);  // full-width
}

TEST(PdfTextFont, TrueTypeSubsetKeepsAWholeProgram) {
    const auto inter = font_core::inter_font_data();
    const auto set = chars_of("Hello 123 Ünïcode €");
    const auto font = build_pdf_text_font(set, inter, 0);
    ASSERT_TRUE(font.has_value());
    EXPECT_FALSE(font->cff);
    EXPECT_TRUE(std::equal(font->program.begin(), font->program.begin() + 4, "\x00\x01\x00\x00"));
    expect_program_matches_font(*font, inter, 0);
}

TEST(PdfTextFont, MissingFontsAndCharactersGiveNone) {
    const auto inter = font_core::inter_font_data();
    EXPECT_FALSE(build_pdf_text_font(chars_of("abc"), {}, 0).has_value());
    const std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't', '!', '!'};
    EXPECT_FALSE(build_pdf_text_font(chars_of("abc"), text, 0).has_value());
    // Inter has no CJK: the subset leaves the character out, which is then
    // drawn as the replacement; a font without a character of U+0020..U+007E
    // (Bravura has no letters) is refused.
    EXPECT_TRUE(subset_pdf_text_font(inter, 0, chars_of("a练")).has_value());
    const auto without = build_pdf_text_font(chars_of("a练?"), inter, 0);
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->characters.contains(U'练'));
    EXPECT_EQ(without->drawn_glyph(U'练'), &without->characters.at(U'?'));
    EXPECT_FALSE(build_pdf_text_font(chars_of("a\uE050"), font_core::bravura_font_data(), 0).has_value());
    EXPECT_FALSE(subset_pdf_text_font(inter, 0, chars_of("练")).has_value());
    // Bravura has no "glyf" table but CFF outlines: a font program all the same.
    EXPECT_TRUE(subset_pdf_text_font(font_core::bravura_font_data(), 0, {0xE050}).has_value());
}

TEST(PdfTextFont, CharacterSetSkipsControlCharacters) {
    auto set = collect_text_chars("a\tb\x7f" "\xc2\x85" "中");
    EXPECT_EQ(set.size(), 95u + 1u);  // U+0020..U+007E and 中
    EXPECT_TRUE(set.contains(U'中'));
    EXPECT_FALSE(set.contains(U'\t'));
    const std::vector<ChordMark> marks = {{"C\x01", 0, 0}, {"B♭", 0, 0}};
    collect_label_chars(set, marks);
    EXPECT_TRUE(set.contains(U'♭'));
    EXPECT_FALSE(set.contains(U'\x01'));
}

TEST(PdfTextFont, SubsetTagHashesNameAndRecords) {
    // FNV-1a 64 by hand in Python:
    //   h = 0xcbf29ce484222325
    //   for b in b"Name" + bytes([0,0,0,0x41, 0,3]): h = ((h ^ b) * 0x100000001b3) % 2**64
    //   tag = "".join(chr(65 + (h // 26**i) % 26) for i in range(6))
    const std::map<char32_t, TextGlyph> records = {{U'A', TextGlyph{0.5f, 3}}};
    EXPECT_EQ(subset_tag("Name", records), "QGPEYJ");
    const std::map<char32_t, TextGlyph> other = {{U'A', TextGlyph{0.5f, 4}}};
    EXPECT_NE(subset_tag("Name", other), subset_tag("Name", records));
}

}  // namespace
}  // namespace engrave_core
