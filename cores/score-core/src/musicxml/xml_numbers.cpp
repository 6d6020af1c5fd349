#include "musicxml/xml_numbers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace score_core {

// The shortest round-trip digits come from the scientific form
// ("d.ddde+XX"); they are then placed around the decimal point, with zeros
// filling up to it, so that 1e20 reads "100000000000000000000" rather than
// the float's exact value.
void append_float(std::string& out, float value) {
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific);
    const std::string_view scientific(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
    const std::size_t e = scientific.find('e');
    if (e == std::string_view::npos) {  // inf or nan
        out += scientific;
        return;
    }
    std::string_view mantissa = scientific.substr(0, e);
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // The value is 0.digits x 10^(exponent + 1).
    const int point = exponent + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
}

void append_rounded(std::string& out, float value) {
    fmt::format_to(std::back_inserter(out), "{:.0f}", std::round(value));
}

}  // namespace score_core
