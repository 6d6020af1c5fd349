/*
 * Walks the text once and replaces, drops or copies what it finds, so the output keeps the order
 * of the input.
 */
#include "musicxml/xml_escape.hpp"

namespace score_core {

namespace {

// U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
bool is_noncharacter_at(std::string_view text, std::size_t i) {
    // The length test comes first, so a sequence cut off at the end is never read past.
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
           static_cast<unsigned char>(text[i + 1]) == 0xBF &&
           (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&apos;"; continue;
        default: break;
        }
        // Where char is signed, bytes from 0x80 up would be negative and get dropped as controls.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            continue;
        }
        if (is_noncharacter_at(text, i)) {
            // Together with the loop's own step this skips all three bytes.
            i += 2;
            continue;
        }
        out += c;
    }
}

}  // namespace score_core
