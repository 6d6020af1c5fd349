// Trimming of Unicode white space (the White_Space property: tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both
// ends of UTF-8 text. Bytes that are not valid UTF-8 count as non-space.
#pragma once

#include <string>
#include <string_view>

namespace harmony_core {

std::string_view trim_white_space(std::string_view text);

// ASCII lower-case copy; every other byte (UTF-8 included) is kept.
std::string ascii_lower(std::string_view text);

}  // namespace harmony_core
