/*
 * Decodes UTF-8 one character at a time and counts characters by the same steps. Ill-formed input
 * reads as U+FFFD and takes a single byte, so a walk always moves on and resumes at the very next
 * byte.
 */
#include "text/utf8.hpp"

namespace tessix_ui::text {

DecodedChar decode_at(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(offset);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::uint32_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    // A sequence cut off by the end of the text must not be read past it.
    if (offset + length > text.size()) {
        return {0xFFFD, 1};
    }
    for (std::uint32_t i = 1; i < length; ++i) {
        const unsigned char next = byte(offset + i);
        if ((next & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF: E0 80 80 decodes to 0, below
    // the three-byte minimum 0x800.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {0xFFFD, 1};
    }
    return {code, length};
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).length) {
        ++count;
    }
    return count;
}

}  // namespace tessix_ui::text
