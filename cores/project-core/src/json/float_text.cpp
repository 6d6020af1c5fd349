/*
 * Splits a float or double into sign, shortest round-trip digits and the position of the decimal
 * point, then lays these out plainly or with an exponent. The two JSON functions share one
 * template that picks the layout by magnitude, while plain_double_text uses the plain one for
 * every finite value. The value must stay in its own type: 0.1f widened to double would print as
 * 0.10000000149011612.
 */
#include "json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace project_core::detail {
namespace {

// value = 0.d1 d2 ... dn x 10^point, sign aside.
struct Decimal {
    bool negative = false;
    // 1234.5 is "12345" with point 4, and 0.00012 is "12" with point -3.
    std::string digits;
    int point = 0;
};

template <typename T>
Decimal shortest_decimal(T value) {
    // The scientific form of to_chars without a precision is the shortest
    // round-trip text: "-d.ddde+XX".
    char buffer[64];
    // The longest shortest form of a double takes 24 characters, so the buffer cannot run out.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    Decimal d;
    std::size_t i = 0;
    if (text[i] == '-') {
        d.negative = true;
        ++i;
    }
    const std::size_t e = text.find('e');
    for (; i < e; ++i) {
        if (text[i] != '.') d.digits.push_back(text[i]);
    }
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    // Trailing zeros carry nothing ("0e+00" keeps one digit).
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    // "1.25e+02" gives digits "125" and exponent 2, hence point 3: 0.125 x 10^3.
    d.point = exponent + 1;
    return d;
}

void append_plain(std::string& out, const Decimal& d) {
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    // Digits "12" with point -3 become "0." then "000" then "12".
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        // Digits "8" with point 2 become "8" then "0" then ".0", that is "80.0".
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - n), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(d.point));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(d.point));
    }
}

template <typename T>
void append_written(std::string& out, T value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    const Decimal d = shortest_decimal(value);
    // Exponent of the leading digit; zero counts as 10^0.
    const int exponent = d.point - 1;
    // 9999999999999 has exponent 12 and stays plain; 1e13 has 13 and becomes "1e+13".
    if (d.digits == "0" || (exponent >= -6 && exponent <= 12)) {
        append_plain(out, d);
        return;
    }
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(std::abs(exponent));
}

}  // namespace

void append_json_float(std::string& out, float value) { append_written(out, value); }

void append_json_double(std::string& out, double value) { append_written(out, value); }

std::string plain_double_text(double value) {
    // Handled first because shortest_decimal expects digits and an "e", which these values do not
    // have.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    append_plain(out, shortest_decimal(value));
    return out;
}

}  // namespace project_core::detail
