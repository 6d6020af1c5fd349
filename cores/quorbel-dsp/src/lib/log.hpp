// Logging inside the analysis: log(level, target, format, args...) tests the
// process-wide level before anything is formatted.
//
// Floats are passed wrapped in F32 so that they print the way the analysis
// texts are written: "{}" gives the shortest decimal that reads back to the
// same f32, never with an exponent ("0.8", "44100"), "{:.2}" gives two
// digits after the point, and NaN and infinities read "NaN", "inf", "-inf".
// F32Debug prints the debug form, which always shows a fractional part
// ("128.0").
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quorbel_dsp/logging.hpp"

namespace quorbel::detail {

struct F32 {
    float value;
};

struct F32Debug {
    float value;
};

// Shortest round-trip decimal of `value` in plain positional notation: the
// fewest significant digits that read back to the same f32, padded with
// zeros, never an exponent (1e20 prints as 1 and twenty zeros).
inline std::string shortest_f32(float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0.0f ? "inf" : "-inf";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    // digits d0 d1 d2 ... stand for d0.d1d2... x 10^exponent.
    const int point = exponent + 1;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

inline std::string debug_f32(float value) {
    std::string text = shortest_f32(value);
    if (std::isfinite(value) && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

// "Some(128.0)" or "None".
inline std::string debug_optional_f32(const std::optional<float>& value) {
    return value ? "Some(" + debug_f32(*value) + ")" : std::string("None");
}

void emit(LogLevel level, std::string_view target, std::string message);

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!log_enabled(level)) {
        return;
    }
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorbel::detail

template <>
struct fmt::formatter<quorbel::detail::F32> {
    int precision = -1;

    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '.') {
            ++it;
            precision = 0;
            while (it != ctx.end() && *it >= '0' && *it <= '9') {
                precision = precision * 10 + (*it - '0');
                ++it;
            }
        }
        if (it != ctx.end() && *it == 'f') {
            ++it;
        }
        return it;
    }

    template <class Context>
    auto format(quorbel::detail::F32 number, Context& ctx) const {
        const float v = number.value;
        if (precision < 0 || !std::isfinite(v)) {
            return fmt::format_to(ctx.out(), "{}", quorbel::detail::shortest_f32(v));
        }
        return fmt::format_to(ctx.out(), "{:.{}f}", v, precision);
    }
};

template <>
struct fmt::formatter<quorbel::detail::F32Debug> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(quorbel::detail::F32Debug number, Context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quorbel::detail::debug_f32(number.value));
    }
};
