// A string as a JSON string literal: quotes and backslashes escaped,
// control characters as \u00XX, everything else (UTF-8 included) as is.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace analysis_probe {

inline std::string json_text(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace analysis_probe
