/*
 * Checks the fonts built into the library by parsing them with FreeType. A test takes a font's
 * bytes, checks the signature, opens them as a Face, compares traits such as family name or units,
 * and then requires real outlines for a sample of characters. `ok()` must be asserted before the
 * face is used, since the other calls need a parsed font.
 */
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H

#include <cstdint>

#include <gtest/gtest.h>

#include "font_core/cjk_font.hpp"
#include "font_core/embedded_fonts.hpp"

namespace font_core {
namespace {

// Parses the bytes with FreeType, an independent reader of the files.
class Face {
public:
    // FreeType does not copy a memory font, so the bytes must outlive this object.
    explicit Face(std::span<const std::uint8_t> bytes) {
        EXPECT_EQ(FT_Init_FreeType(&library_), 0);
        ok_ = FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face_) == 0;
    }
    ~Face() {
        // The face is released before the library that owns it, and only if it was opened.
        if (ok_) FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    bool ok() const { return ok_; }
    FT_Face get() const { return face_; }

    // The number of outline points of the glyph of a character; -1 without glyph.
    int outline_points(char32_t character) const {
        const FT_UInt glyph = FT_Get_Char_Index(face_, character);
        // Index 0 is the glyph for missing characters; without this test its box could pass as a
        // real outline. FT_LOAD_NO_SCALE loads in font units, so no size has to be set first.
        if (glyph == 0 || FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE) != 0) return -1;
        return face_->glyph->outline.n_points;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    bool ok_ = false;
};

TEST(EmbeddedFonts, BravuraHoldsTheEngravedGlyphs) {
    const auto bytes = bravura_font_data();
    ASSERT_TRUE(has_font_signature(bytes));
    // Narrows the signature to OTTO alone. The assertion above ensures there are four bytes to
    // compare.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, "OTTO"));
    const Face face(bytes);
    ASSERT_TRUE(face.ok());
    EXPECT_EQ(face.get()->units_per_EM, 1000);
    // Clefs, time digits, key accidentals, noteheads, flags, rests, dot.
    for (const char32_t code : {0xE050, 0xE062, 0xE080, 0xE089, 0xE260, 0xE261, 0xE262, 0xE263, 0xE264, 0xE0A2,
                                0xE0A3, 0xE0A4, 0xE240, 0xE247, 0xE4E3, 0xE4E9, 0xE1E7}) {
        // The trace prints the code in decimal: 0xE050 appears as 57424.
        SCOPED_TRACE(static_cast<int>(code));
        EXPECT_GT(face.outline_points(code), 3);
    }
}

TEST(EmbeddedFonts, InterIsTheVariableUiFont) {
    const auto bytes = inter_font_data();
    ASSERT_TRUE(has_font_signature(bytes));
    const Face face(bytes);
    ASSERT_TRUE(face.ok());
    EXPECT_STREQ(face.get()->family_name, "Inter");
    EXPECT_TRUE(FT_HAS_MULTIPLE_MASTERS(face.get()));
    for (const char32_t code : {U'A', U'g', U'ü', U'€'}) {
        SCOPED_TRACE(static_cast<int>(code));
        // A missing glyph gives -1 and an empty one 0, so both fail here.
        EXPECT_GT(face.outline_points(code), 3);
    }
}

TEST(EmbeddedFonts, DejaVuFacesAreTheToolkitDefaults) {
    struct Row {
        const char* family;
        std::span<const std::uint8_t> bytes;
        bool fixed_width;
    };
    for (const Row& row : {Row{"DejaVu Sans", dejavu_sans_font_data(), false},
                           Row{"DejaVu Sans Mono", dejavu_sans_mono_font_data(), true}}) {
        SCOPED_TRACE(row.family);
        ASSERT_TRUE(has_font_signature(row.bytes));
        const Face face(row.bytes);
        ASSERT_TRUE(face.ok());
        EXPECT_STREQ(face.get()->family_name, row.family);
        EXPECT_STREQ(face.get()->style_name, "Book");
        // The flag is turned into a bool before the comparison, so both faces are checked: one
        // must have it, the other must not.
        EXPECT_EQ(FT_IS_FIXED_WIDTH(face.get()) != 0, row.fixed_width);
        // Latin, Greek, Cyrillic, arrows and the ellipsis of elided labels.
        for (const char32_t code : {U'A', U'\u03A9', U'\u0416', U'\u2191', U'\u2026'}) {
            SCOPED_TRACE(static_cast<int>(code));
            EXPECT_GT(face.outline_points(code), 3);
        }
    }
}

}  // namespace
}  // namespace font_core
