// The PDF 1.7 file of an engraved score: page tree, the text font's five
// objects, shared resources, a content stream and a page per page, the
// catalog and the document information with the whole title. Built page
// by page as the engraver closes them, so that only the compressed pages
// are held. Runs on the engraving thread; allocates the result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engrave_core/engrave_error.hpp"
#include "pdf/content_stream.hpp"
#include "pdf/pdf_document.hpp"
#include "text/pdf_text_font.hpp"

namespace engrave_core {

// FE FF and the UTF-16 code units, most significant byte first, as a
// hexadecimal string.
pdf::String pdf_text_string(std::string_view text);

// The ToUnicode CMap text of the font's characters.
std::string to_unicode_cmap(const PdfTextFont& font);
// The "W" array: runs of consecutive codes, [first [w w …] first [w …]].
pdf::Array width_array(const PdfTextFont& font);

// Adds font program, descriptor, CID font, ToUnicode and Type0 font, in
// this order; the Type0 reference, or none without a font.
std::optional<pdf::Ref> embed_pdf_font(pdf::Document& document, const PdfTextFont* font);

class PdfAssembly {
public:
    // The document with its page tree reserved (object 1), the font's
    // objects and the shared resources; TextFontUnusable without a font.
    [[nodiscard]] static std::expected<PdfAssembly, EngraveError> begin(const PdfTextFont* font);

    // The page's content stream, then its page dictionary.
    void add_page(pdf::ContentStream content);

    // Page tree, catalog, information with the whole title and trailer; the
    // file's bytes.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, EngraveError> finish(std::string_view title) &&;

private:
    PdfAssembly() : document_("1.7") {}

    pdf::Document document_;
    pdf::Ref page_tree_;
    pdf::Ref resources_;
    pdf::Array kids_;
};

// begin, add_page for each page in order, finish.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EngraveError> assemble_pdf_document(
    std::string_view title, const PdfTextFont* font, std::vector<pdf::ContentStream> pages);

}  // namespace engrave_core
