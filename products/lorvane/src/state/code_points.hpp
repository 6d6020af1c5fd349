// Code points of text already known to be valid UTF-8: reading one, and
// writing one (text_core's). Internal to the application's state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text_core/utf8_text.hpp"

namespace lorvane::detail {

// The code point at `at`, which moves past it.
inline char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    at += length;
    return point;
}

using text_core::append_utf8;

}  // namespace lorvane::detail
