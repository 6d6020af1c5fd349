// PdfTextFont: the per-export subset of the CJK fallback font that sets
// every text of a PDF, with each character's code and advance.
//
// The "glyph id" of a character is the code written into content streams,
// "W" and ToUnicode: for a CID-keyed CFF subset the CID that the embedded
// CFF's charset gives the character's glyph (HarfBuzz keeps the original
// CIDs there), for any other font the glyph index in the embedded program.
// Metrics are in 1/1000 em, advances in em. Built once per export on the
// caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engrave_core/chord_mark.hpp"

namespace engrave_core {

struct TextGlyph {
    float advance = 0.0f;   // in em
    std::uint16_t glyph = 0;  // the code of the character (see above)
    friend bool operator==(const TextGlyph&, const TextGlyph&) = default;
};

// Drawn, with its glyph and advance, for every character of a text that
// the font lacks (emoji, scripts the CJK font does not cover).
inline constexpr char32_t replacement_character = U'?';

struct PdfTextFont {
    std::vector<std::uint8_t> program;
    std::string base_name;  // "ABCDEF+PostScriptName"
    std::array<float, 4> bounding_box{};  // xMin, yMin, xMax, yMax
    std::map<char32_t, TextGlyph> characters;
    float ascent = 0.0f;
    float descent = 0.0f;
    float cap_height = 0.0f;
    float default_advance = 0.0f;  // glyph 0, in em
    bool cff = false;  // the outlines are CFF (no "glyf" table)

    // The glyph a character is drawn with: its own, else the replacement
    // character's; null when the font has neither.
    const TextGlyph* drawn_glyph(char32_t c) const {
        auto found = characters.find(c);
        if (found == characters.end()) found = characters.find(replacement_character);
        return found == characters.end() ? nullptr : &found->second;
    }
};

// U+0020..U+007E plus the non-control characters of the title.
std::set<char32_t> collect_text_chars(std::string_view title);
// Adds the non-control characters of every label.
void collect_label_chars(std::set<char32_t>& set, std::span<const ChordMark> marks);

// The document's character set in the CJK fallback font (cjk_font_data,
// face 0); none when that font is missing or lacks a character of
// U+0020..U+007E. Other characters it lacks are drawn as the replacement
// character.
std::optional<PdfTextFont> prepare_pdf_text_font(std::string_view title, std::span<const ChordMark> marks);

// subset_pdf_text_font, then none unless the result holds every character
// of the set from U+0020 to U+007E (the texts the engraver writes itself and
// the replacement character); the set's other characters may be missing.
std::optional<PdfTextFont> build_pdf_text_font(const std::set<char32_t>& set,
                                               std::span<const std::uint8_t> font_bytes, unsigned face_index);

// The subset of the font for the characters of the set it has; none on a
// parse or subsetting failure or when it has none of them.
std::optional<PdfTextFont> subset_pdf_text_font(std::span<const std::uint8_t> font_bytes, unsigned face_index,
                                                const std::set<char32_t>& set);

// 64-bit FNV-1a over the name, then each (character as 4 bytes, glyph as 2
// bytes, most significant first); six letters A + h mod 26, h /= 26.
std::string subset_tag(std::string_view name, const std::map<char32_t, TextGlyph>& characters);

}  // namespace engrave_core
