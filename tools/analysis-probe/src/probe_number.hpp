// A whole option value as a number of type T (from_chars: no sign for
// unsigned types, no leading spaces, nothing after the number).
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace analysis_probe {

template <class T>
std::optional<T> probe_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace analysis_probe
