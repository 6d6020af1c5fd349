/*
 * Builds the embedded text font of the PDF from the characters that the title and chord labels
 * use. The characters are collected into a sorted set, looked up in the source font with FreeType,
 * and the font is cut down to their glyphs with HarfBuzz. The subset is then reopened to learn the
 * codes by which the PDF text must refer to each glyph. Metrics and the name come from the
 * original face. Failures are reported as an empty optional, so a caller gets either a complete
 * font or none.
 */
#include "text/pdf_text_font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_CID_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include <hb-subset.h>
#include <hb.h>

#include <algorithm>
#include <memory>

#include "font_core/cjk_font.hpp"
#include "text/utf8.hpp"

namespace engrave_core {

namespace {

// A failed init leaves the pointer null, which open_face turns into a null face, so callers have
// one failure to test.
struct FreeTypeLibrary {
    FT_Library library = nullptr;
    FreeTypeLibrary() {
        if (FT_Init_FreeType(&library) != 0) library = nullptr;
    }
    ~FreeTypeLibrary() {
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

struct FaceDeleter {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

// FreeType reads from the given bytes without copying them, so they must outlive the returned
// face. The library must outlive it as well.
FacePtr open_face(FT_Library library, std::span<const std::uint8_t> bytes, unsigned face_index) {
    FT_Face face = nullptr;
    if (library == nullptr ||
        FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()),
                           static_cast<FT_Long>(face_index), &face) != 0) {
        return nullptr;
    }
    return FacePtr(face);
}

// A zero length with no buffer asks FreeType for the table's size without loading it.
bool has_table(FT_Face face, FT_ULong tag) {
    FT_ULong length = 0;
    return FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) == 0 && length > 0;
}

// Loads in two steps, first the size and then the bytes. An empty table is treated as missing.
std::optional<std::vector<std::uint8_t>> raw_table(FT_Face face, FT_ULong tag) {
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) != 0 || length == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(length);
    if (FT_Load_Sfnt_Table(face, tag, 0, bytes.data(), &length) != 0) {
        return std::nullopt;
    }
    return bytes;
}

// FT_LOAD_NO_SCALE gives the advance in font units, so callers divide by units_per_EM. A failed
// lookup counts as zero width.
FT_Fixed advance_units(FT_Face face, FT_UInt glyph) {
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance) != 0) {
        return 0;
    }
    return advance;
}

// The first PostScript name record in UTF-16 (Unicode platform, or Windows
// symbol, BMP or full repertoire), cut to ASCII letters, digits and "-".
std::string postscript_name(FT_Face face) {
    const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName record{};
        if (FT_Get_Sfnt_Name(face, i, &record) != 0 || record.name_id != TT_NAME_ID_PS_NAME) {
            continue;
        }
        const bool utf16 = record.platform_id == TT_PLATFORM_APPLE_UNICODE ||
                           (record.platform_id == TT_PLATFORM_MICROSOFT &&
                            (record.encoding_id == TT_MS_ID_SYMBOL_CS || record.encoding_id == TT_MS_ID_UNICODE_CS ||
                             record.encoding_id == TT_MS_ID_UCS_4));
        if (!utf16 || record.string_len % 2 != 0) {
            continue;
        }
        std::u32string text;
        bool valid = true;
        for (FT_UInt k = 0; k + 1 < record.string_len && valid; k += 2) {
            // Name records store UTF-16 with the high byte first.
            char32_t unit = static_cast<char32_t>(record.string[k] << 8 | record.string[k + 1]);
            // A surrogate pair joins into one character: D83D DE00 gives 0x1F600. The extra k += 2
            // skips the second half. A high surrogate at the very end falls to the branch below
            // and makes the record invalid.
            if (unit >= 0xD800 && unit <= 0xDBFF && k + 3 < record.string_len) {
                const char32_t low = static_cast<char32_t>(record.string[k + 2] << 8 | record.string[k + 3]);
                valid = low >= 0xDC00 && low <= 0xDFFF;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                k += 2;
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                valid = false;
            }
            text.push_back(unit);
        }
        if (!valid) {
            continue;
        }
        std::string cleaned;
        for (const char32_t c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
                cleaned.push_back(static_cast<char>(c));
            }
        }
        // The first record that decodes decides the name. If cleaning leaves nothing, the fallback
        // is used and later records are not tried.
        return cleaned.empty() ? std::string("EmbeddedCJK") : cleaned;
    }
    return "EmbeddedCJK";
}

// Owns the HarfBuzz objects of one subsetting run. The destroy functions accept null, so an early
// return at any stage releases just what was created.
struct HbSubset {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_subset_input_t* input = nullptr;
    hb_face_t* subset = nullptr;
    hb_blob_t* result = nullptr;
    ~HbSubset() {
        hb_blob_destroy(result);
        hb_face_destroy(subset);
        hb_subset_input_destroy(input);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
};

// The font file cut to the glyphs, with the characters' cmap entries and
// without layout tables (the PDF positions every glyph itself). HarfBuzz
// numbers the kept glyphs in ascending original order, so the new ids are
// read back from the subset's own cmap.
std::optional<std::vector<std::uint8_t>> hb_subset_file(std::span<const std::uint8_t> bytes, unsigned face_index,
                                                        const std::map<char32_t, FT_UInt>& glyphs) {
    HbSubset s;
    // The blob borrows the font bytes instead of copying them, which is enough because it is
    // destroyed before this function returns.
    s.blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                            HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    s.face = hb_face_create(s.blob, face_index);
    s.input = hb_subset_input_create_or_fail();
    if (s.input == nullptr) {
        return std::nullopt;
    }
    hb_set_t* unicodes = hb_subset_input_unicode_set(s.input);
    hb_set_t* glyph_set = hb_subset_input_glyph_set(s.input);
    for (const auto& [character, glyph] : glyphs) {
        hb_set_add(unicodes, character);
        hb_set_add(glyph_set, glyph);
    }
    hb_set_clear(hb_subset_input_set(s.input, HB_SUBSET_SETS_LAYOUT_FEATURE_TAG));
    hb_set_t* dropped = hb_subset_input_set(s.input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* tag : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "vhea", "vmtx", "VORG"}) {
        hb_set_add(dropped, hb_tag_from_string(tag, 4));
    }
    s.subset = hb_subset_or_fail(s.face, s.input);
    if (s.subset == nullptr) {
        return std::nullopt;
    }
    s.result = hb_face_reference_blob(s.subset);
    unsigned length = 0;
    const char* data = hb_blob_get_data(s.result, &length);
    if (data == nullptr || length == 0) {
        return std::nullopt;
    }
    // Copied out because the data belongs to the result blob, which s releases on return.
    return std::vector<std::uint8_t>(data, data + length);
}

// Recognizes a font collection by its leading tag. The size test comes first so that the four
// bytes can be read.
bool is_collection(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 12 && std::equal(bytes.begin(), bytes.begin() + 4, "ttcf");
}

}  // namespace

// The 95 printable ASCII characters go in whatever the title holds, which is what lets
// build_pdf_text_font demand them from any font it accepts.
std::set<char32_t> collect_text_chars(std::string_view title) {
    std::set<char32_t> set;
    for (char32_t c = 0x20; c <= 0x7E; ++c) {
        set.insert(c);
    }
    for (const char32_t c : decode_utf8(title)) {
        if (!is_control_character(c)) {
            set.insert(c);
        }
    }
    return set;
}

void collect_label_chars(std::set<char32_t>& set, std::span<const ChordMark> marks) {
    for (const ChordMark& mark : marks) {
        for (const char32_t c : decode_utf8(mark.label)) {
            if (!is_control_character(c)) {
                set.insert(c);
            }
        }
    }
}

// Derives the six capital letters that PDF puts before a subset font's name. The same name,
// characters and glyph codes give the same tag, since the map is walked in sorted order. The glyph
// codes must be final before the call, as they are part of the hash.
std::string subset_tag(std::string_view name, const std::map<char32_t, TextGlyph>& characters) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a 64-bit offset basis
    const auto mix = [&h](std::uint8_t byte) {
        h ^= byte;
        h *= 0x100000001b3ull;  // FNV-1a 64-bit prime
    };
    for (const char c : name) {
        mix(static_cast<std::uint8_t>(c));
    }
    for (const auto& [character, glyph] : characters) {
        const auto c = static_cast<std::uint32_t>(character);
        // Bytes are mixed by shifting, high byte first, so the tag does not depend on the
        // machine's byte order.
        mix(static_cast<std::uint8_t>(c >> 24));
        mix(static_cast<std::uint8_t>(c >> 16));
        mix(static_cast<std::uint8_t>(c >> 8));
        mix(static_cast<std::uint8_t>(c));
        mix(static_cast<std::uint8_t>(glyph.glyph >> 8));
        mix(static_cast<std::uint8_t>(glyph.glyph));
    }
    std::string tag;
    for (int i = 0; i < 6; ++i) {
        // Writes the hash in base 26 from the lowest digit: a hash of 27 would give BBAAAA.
        tag.push_back(static_cast<char>('A' + h % 26));
        h /= 26;
    }
    return tag;
}

// Maps the characters to original glyphs, cuts the font to them, then replaces each original glyph
// number with the code valid in the embedded program. Characters the font lacks are left out of
// the result; it fails if none remain, or if a kept character gets no usable 16-bit code.
std::optional<PdfTextFont> subset_pdf_text_font(std::span<const std::uint8_t> font_bytes, unsigned face_index,
                                                const std::set<char32_t>& set) {
    // Declared before the faces so that it is destroyed after them.
    const FreeTypeLibrary ft;
    const FacePtr face = open_face(ft.library, font_bytes, face_index);
    if (!face || !FT_IS_SFNT(face.get()) || face->units_per_EM == 0) {
        return std::nullopt;
    }
    const bool truetype = has_table(face.get(), TTAG_glyf);
    const bool cff = !truetype && (has_table(face.get(), TTAG_CFF) || has_table(face.get(), TTAG_CFF2));
    if (!truetype && !cff) {
        return std::nullopt;
    }
    const float units = static_cast<float>(face->units_per_EM);

    std::map<char32_t, FT_UInt> original;
    for (const char32_t c : set) {
        // Glyph 0 is the missing-glyph shape, so such a character counts as absent.
        if (const FT_UInt glyph = FT_Get_Char_Index(face.get(), c); glyph != 0) {
            original.emplace(c, glyph);
        }
    }
    if (original.empty()) {
        return std::nullopt;
    }

    PdfTextFont font;
    font.cff = cff;
    for (const auto& [c, glyph] : original) {
        // Advances are stored as fractions of the em, so 500 units of 1000 become 0.5. The glyph
        // code stays 0 until the embedded program is known.
        font.characters[c] = TextGlyph{static_cast<float>(advance_units(face.get(), glyph)) / units, 0};
    }

    if (auto subset = hb_subset_file(font_bytes, face_index, original)) {
        const FacePtr sub = open_face(ft.library, *subset, 0);
        if (!sub) {
            return std::nullopt;
        }
        FT_Bool cid_keyed = 0;
        // If the CID query fails, the font is treated as not CID-keyed and glyph indices serve as
        // codes.
        if (cff && FT_Get_CID_Is_Internally_CID_Keyed(sub.get(), &cid_keyed) != 0) {
            cid_keyed = 0;
        }
        for (auto& [c, glyph] : font.characters) {
            const FT_UInt new_glyph = FT_Get_Char_Index(sub.get(), c);
            if (new_glyph == 0) {
                return std::nullopt;  // the subset lost a character
            }
            FT_UInt code = new_glyph;
            // In a CID-keyed CFF font the PDF selects glyphs by CID, which can differ from the
            // glyph index, so the index is translated.
            if (cid_keyed && FT_Get_CID_From_Glyph_Index(sub.get(), new_glyph, &code) != 0) {
                return std::nullopt;
            }
            if (code > 0xFFFF) {
                return std::nullopt;
            }
            glyph.glyph = static_cast<std::uint16_t>(code);
        }
        if (truetype) {
            font.program = std::move(*subset);
        } else {
            // A CFF font is embedded as its bare CFF table, not as the whole file. A CFF2 font
            // passes the earlier test but ends here without a result unless its subset has a CFF
            // table.
            auto table = raw_table(sub.get(), TTAG_CFF);
            if (!table) {
                return std::nullopt;
            }
            font.program = std::move(*table);
        }
    } else if (truetype && !is_collection(font_bytes)) {
        // When subsetting fails, a standalone TrueType file is embedded whole and the original
        // glyph numbers stay valid. A collection holds several fonts and cannot serve as one font
        // program, so it is refused.
        font.program.assign(font_bytes.begin(), font_bytes.end());
        for (auto& [c, glyph] : font.characters) {
            const FT_UInt id = original.at(c);
            if (id > 0xFFFF) return std::nullopt;
            glyph.glyph = static_cast<std::uint16_t>(id);
        }
    } else {
        return std::nullopt;
    }

    const std::string name = postscript_name(face.get());
    // Must follow the code assignment above, because the tag hashes the glyph codes.
    font.base_name = subset_tag(name, font.characters) + "+" + name;
    // PDF font metrics use 1000 units per em: with 2048 units, an ascender of 1802 becomes about
    // 879.9.
    const float scale = 1000.0f / units;
    font.bounding_box = {static_cast<float>(face->bbox.xMin) * scale, static_cast<float>(face->bbox.yMin) * scale,
                         static_cast<float>(face->bbox.xMax) * scale, static_cast<float>(face->bbox.yMax) * scale};
    font.ascent = static_cast<float>(face->ascender) * scale;
    font.descent = static_cast<float>(face->descender) * scale;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face.get(), FT_SFNT_OS2));
    // The cap height field exists from OS/2 version 2 on, and FreeType marks an absent table with
    // version 0xFFFF. In both cases the ascent stands in.
    font.cap_height = (os2 != nullptr && os2->version >= 2 && os2->version != 0xFFFF)
                          ? static_cast<float>(os2->sCapHeight) * scale
                          : font.ascent;
    font.default_advance = static_cast<float>(advance_units(face.get(), 0)) / units;
    return font;
}

std::optional<PdfTextFont> build_pdf_text_font(const std::set<char32_t>& set,
                                               std::span<const std::uint8_t> font_bytes, unsigned face_index) {
    auto font = subset_pdf_text_font(font_bytes, face_index, set);
    if (!font) {
        return std::nullopt;
    }
    // Printable ASCII is mandatory, while any other character the font lacks is tolerated and just
    // has no entry in characters.
    for (const char32_t c : set) {
        if (c >= 0x20 && c <= 0x7E && !font->characters.contains(c)) {
            return std::nullopt;
        }
    }
    return font;
}

// Text drawn with this font should come from the title, the labels or printable ASCII, since other
// characters are not collected here.
std::optional<PdfTextFont> prepare_pdf_text_font(std::string_view title, std::span<const ChordMark> marks) {
    std::set<char32_t> set = collect_text_chars(title);
    collect_label_chars(set, marks);
    return build_pdf_text_font(set, font_core::cjk_font_data(), 0);
}

}  // namespace engrave_core
