/*
 * Turns UTF-8 bytes into code points and code points into UTF-16 units by bit arithmetic, reading
 * malformed input as U+FFFD instead of failing.
 */
#include "text/utf8.hpp"

namespace engrave_core {

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            length = 2, c = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, c = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, c = b0 & 0x07, minimum = 0x10000;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Tested before the loop, so a sequence cut short by the end of the text is rejected
        // without reading past it.
        bool ok = i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; ok && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            ok = (b & 0xC0) == 0x80;
            c = (c << 6) | (b & 0x3F);
        }
        // The minimum rejects overlong forms: C0 80 gives c = 0, below 0x80. Skipping a single
        // byte lets the next one start afresh, so E4 41 reads as U+FFFD, then "A".
        if (!ok || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

void append_utf16(std::vector<std::uint16_t>& out, char32_t character) {
    if (character > 0xFFFF) {
        // For U+1D11E, v is 0xD11E: its upper bits 0x34 give D834, the lower ten 0x11E give DD1E.
        const char32_t v = character - 0x10000;
        out.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
        out.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
        out.push_back(static_cast<std::uint16_t>(character));
    }
}

}  // namespace engrave_core
