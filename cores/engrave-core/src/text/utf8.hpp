// UTF-8 to code points and code points to UTF-16, for the texts of a PDF.
// An ill-formed byte sequence reads as U+FFFD. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engrave_core {

std::u32string decode_utf8(std::string_view text);

// Appends the UTF-16 code units of a code point (a surrogate pair above
// U+FFFF).
void append_utf16(std::vector<std::uint16_t>& out, char32_t character);

// Characters below U+0020 and from U+007F to U+009F.
constexpr bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace engrave_core
