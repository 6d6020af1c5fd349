// Character steps through the laid-out text: every byte belongs to exactly
// one character (ill-formed bytes read as U+FFFD, as the text library cuts
// them).
#pragma once

#include <cstdint>
#include <string_view>

#include "text_core/utf8_text.hpp"

namespace tessix_ui::text {

struct DecodedChar {
    char32_t code = 0;
    std::uint32_t length = 1;  // bytes taken, at least 1
};

// The character starting at `offset` (which must be below the size).
inline DecodedChar decode_at(std::string_view text, std::size_t offset) {
    const text_core::Utf8Char c = text_core::decode_utf8_char(text.substr(offset));
    return {c.code, static_cast<std::uint32_t>(c.length)};
}

inline std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).length) {
        ++count;
    }
    return count;
}

}  // namespace tessix_ui::text
