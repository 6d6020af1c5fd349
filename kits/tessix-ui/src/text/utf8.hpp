// UTF-8 decoding for the text layout: ill-formed bytes count as one
// U+FFFD each, so every byte belongs to exactly one character.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessix_ui::text {

struct DecodedChar {
    char32_t code = 0;
    std::uint32_t length = 1;  // bytes taken, at least 1
};

// The character starting at `offset` (which must be below the size).
DecodedChar decode_at(std::string_view text, std::size_t offset);

std::size_t count_chars(std::string_view text);

}  // namespace tessix_ui::text
