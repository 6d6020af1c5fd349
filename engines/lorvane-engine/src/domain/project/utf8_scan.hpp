// Decoding of UTF-8 text into code points for the label checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lorvane_engine::detail {

// The code points of well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), or none for malformed text.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// General category Cc: U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace lorvane_engine::detail
