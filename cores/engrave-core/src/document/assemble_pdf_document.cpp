/*
 * Builds the objects of the PDF around page content that is already drawn: the embedded text font,
 * the resources that name it, the pages and the closing objects. A document is begun, given its
 * pages in reading order and then finished, which uses it up. Objects point to each other by
 * reference, so a target is added before the object that names it; the page tree is reserved up
 * front instead, because pages need it as their parent before the list of pages is known. Strings
 * on the pages hold glyph codes, so the font also carries widths and a map back to Unicode.
 */
#include "document/assemble_pdf_document.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace engrave_core {

namespace {

using pdf::Array;
using pdf::Dict;
using pdf::Object;
using pdf::name;

// Half away from zero, saturating to the 64-bit range, NaN as 0.
std::int64_t round_width(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // The bound is 2^63, one above the largest 64-bit integer, because a double cannot hold that
    // maximum exactly. Values outside the range must not reach the cast below, where the
    // conversion would be undefined.
    if (rounded >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

Dict dict(std::initializer_list<std::pair<const char*, Object>> entries) {
    Dict d;
    // Elements of an initializer list are const, so each value is copied into the dictionary, even
    // one the caller moved into the list.
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}

Array reals(const std::array<float, 4>& values) {
    Array a;
    for (const float v : values) a.items.emplace_back(v);
    return a;
}

}  // namespace

// The leading FE FF marks the string as big-endian UTF-16. "A" gives FE FF 00 41; a character
// above U+FFFF takes two units, so U+1D11E gives D8 34 DD 1E after the mark. An empty text leaves
// the mark alone.
pdf::String pdf_text_string(std::string_view text) {
    std::vector<std::uint16_t> units;
    for (const char32_t c : decode_utf8(text)) append_utf16(units, c);
    std::vector<std::uint8_t> bytes = {0xFE, 0xFF};
    for (const std::uint16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
        bytes.push_back(static_cast<std::uint8_t>(u));
    }
    return pdf::hex_string(std::move(bytes));
}

pdf::Array width_array(const PdfTextFont& font) {
    // The map sorts the codes and keeps one width for each, which the search for consecutive runs
    // below relies on.
    std::map<std::uint16_t, std::int64_t> widths;
    // Code 0 starts with the default advance, so the array has at least one run; a character
    // mapped to glyph 0 replaces that width. Widths are in thousandths of an em: an advance of 0.5
    // gives 500.
    widths[0] = round_width(static_cast<double>(font.default_advance) * 1000.0);
    for (const auto& [c, glyph] : font.characters) {
        widths[glyph.glyph] = round_width(static_cast<double>(glyph.advance) * 1000.0);
    }
    Array out;
    Array run;
    // With previous at -2 even code 0 opens a run, and the negative run_first stops an empty run
    // from being written before it. Widths {0: 1000, 1: 500, 5: 600} give [0 [1000 500] 5 [600]]:
    // 5 does not follow 1, so the first run is written out and a second begins.
    std::int64_t run_first = -1;
    std::int64_t previous = -2;
    for (const auto& [glyph, width] : widths) {
        if (glyph != previous + 1 && run_first >= 0) {
            out.items.emplace_back(run_first);
            out.items.emplace_back(std::move(run));
            run = Array{};
        }
        if (glyph != previous + 1) run_first = glyph;
        run.items.emplace_back(width);
        previous = glyph;
    }
    // The loop writes a run when the next one opens, so the last run is still pending here.
    if (run_first >= 0) {
        out.items.emplace_back(run_first);
        out.items.emplace_back(std::move(run));
    }
    return out;
}

std::string to_unicode_cmap(const PdfTextFont& font) {
    // Inverts the font's table, from glyph to character. Several characters may share a glyph, but
    // a code can stand for just one of them when text is copied or searched.
    std::map<std::uint16_t, char32_t> characters;
    for (const auto& [c, glyph] : font.characters) characters.emplace(glyph.glyph, c);  // keeps the first
    std::string text =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\n"
        "endcodespacerange\n";
    // A bfchar block may hold at most 100 entries, so 250 glyphs are written as blocks of 100, 100
    // and 50.
    constexpr std::size_t block_entries = 100;
    auto it = characters.begin();
    while (it != characters.end()) {
        const std::size_t count =
            std::min<std::size_t>(block_entries, static_cast<std::size_t>(std::distance(it, characters.end())));
        text += fmt::format("{} beginbfchar\n", count);
        for (std::size_t i = 0; i < count; ++i, ++it) {
            // Glyph 5 drawn for "A" gives the line <0005> <0041>. A surrogate pair is written as
            // eight digits inside one pair of brackets.
            std::vector<std::uint16_t> units;
            append_utf16(units, it->second);
            text += fmt::format("<{:04X}> <", it->first);
            for (const std::uint16_t u : units) text += fmt::format("{:04X}", u);
            text += ">\n";
        }
        text += "endbfchar\n";
    }
    text += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return text;
}

std::optional<pdf::Ref> embed_pdf_font(pdf::Document& document, const PdfTextFont* font) {
    if (font == nullptr) return std::nullopt;
    pdf::Stream program;
    // Length1 is the size of the font program before compression, so it is taken from the font and
    // not from the stream.
    program.dict.set("Length1", static_cast<std::int64_t>(font->program.size()));
    if (font->cff) program.dict.set("Subtype", name("CIDFontType0C"));
    program.data = font->program;
    // Flate only when it pays; a compression failure keeps the plain bytes.
    pdf::flate_when_shorter(program, program.data);
    const pdf::Ref program_ref = document.add_stream(std::move(program));

    Dict descriptor = dict({{"Type", name("FontDescriptor")},
                            {"FontName", name(font->base_name)},
                            {"Flags", 4},
                            {"FontBBox", reals(font->bounding_box)},
                            {"ItalicAngle", 0},
                            {"Ascent", font->ascent},
                            {"Descent", font->descent},
                            {"CapHeight", font->cap_height},
                            {"StemV", 80}});
    // The key must agree with the kind of program: FontFile3 for CFF data, FontFile2 for TrueType.
    // The CID font's subtype below follows the same flag.
    descriptor.set(font->cff ? "FontFile3" : "FontFile2", program_ref);
    const pdf::Ref descriptor_ref = document.add(std::move(descriptor));

    Dict cid_font = dict({{"Type", name("Font")},
                          {"Subtype", name(font->cff ? "CIDFontType0" : "CIDFontType2")},
                          {"BaseFont", name(font->base_name)},
                          {"CIDSystemInfo", dict({{"Registry", pdf::literal_string("Adobe")},
                                                  {"Ordering", pdf::literal_string("Identity")},
                                                  {"Supplement", 0}})},
                          {"FontDescriptor", descriptor_ref},
                          {"DW", 1000},
                          {"W", width_array(*font)}});
    // This entry belongs to CIDFontType2 alone; Identity makes the character code itself the glyph
    // index.
    if (!font->cff) cid_font.set("CIDToGIDMap", name("Identity"));
    const pdf::Ref cid_ref = document.add(std::move(cid_font));

    const std::string cmap = to_unicode_cmap(*font);
    const pdf::Ref to_unicode_ref = document.add_stream(pdf::Stream{{}, {cmap.begin(), cmap.end()}});

    // Identity-H reads each two bytes of a shown string as one code, so the text primitives must
    // write glyph numbers as two bytes, high byte first.
    return document.add(dict({{"Type", name("Font")},
                              {"Subtype", name("Type0")},
                              {"BaseFont", name(font->base_name)},
                              {"Encoding", name("Identity-H")},
                              {"DescendantFonts", Array{{cid_ref}}},
                              {"ToUnicode", to_unicode_ref}}));
}

std::expected<PdfAssembly, EngraveError> PdfAssembly::begin(const PdfTextFont* font) {
    PdfAssembly assembly;
    assembly.page_tree_ = assembly.document_.reserve();
    const auto font_ref = embed_pdf_font(assembly.document_, font);
    if (!font_ref) {
        return std::unexpected(EngraveError{EngraveErrorKind::TextFontUnusable, {}});
    }
    // F1 is the name pdf_text_run selects; changing it in one place alone would leave the text
    // without a font.
    assembly.resources_ = assembly.document_.add(dict({{"Font", dict({{"F1", *font_ref}})}}));
    return assembly;
}

void PdfAssembly::add_page(pdf::ContentStream content) {
    const pdf::Ref contents = document_.add_stream(std::move(content).finish());
    // The MediaBox height must equal page_height, from which the drawing primitives turn y upward;
    // otherwise the whole page would shift vertically.
    const pdf::Ref page_ref = document_.add(dict({{"Type", name("Page")},
                                                  {"Parent", page_tree_},
                                                  {"Contents", contents},
                                                  {"Resources", resources_},
                                                  {"MediaBox", Array{{0, 0, 595.28, 841.89}}}}));
    kids_.items.emplace_back(page_ref);
}

std::expected<std::vector<std::uint8_t>, EngraveError> PdfAssembly::finish(std::string_view title) && {
    // Counted before the next statement moves the list of pages away.
    const auto count = static_cast<std::int64_t>(kids_.items.size());
    document_.set(page_tree_, dict({{"Type", name("Pages")}, {"Kids", std::move(kids_)}, {"Count", count}}));
    const pdf::Ref catalog = document_.add(dict({{"Type", name("Catalog")}, {"Pages", page_tree_}}));
    const pdf::Ref info = document_.add(dict({{"Title", pdf_text_string(title)}}));
    document_.trailer().set("Root", catalog);
    document_.trailer().set("Info", info);
    // The pages are compressed already; this takes the ToUnicode map.
    document_.compress_streams();
    auto bytes = std::move(document_).serialize();
    if (!bytes) {
        return std::unexpected(EngraveError{EngraveErrorKind::WriterFailed, std::move(bytes.error())});
    }
    return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, EngraveError> assemble_pdf_document(std::string_view title,
                                                                             const PdfTextFont* font,
                                                                             std::vector<pdf::ContentStream> pages) {
    auto assembly = PdfAssembly::begin(font);
    if (!assembly) return std::unexpected(assembly.error());
    for (pdf::ContentStream& page : pages) {
        assembly->add_page(std::move(page));
    }
    return std::move(*assembly).finish(title);
}

}  // namespace engrave_core
