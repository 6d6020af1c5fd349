/*
 * Turns PDF values into the text that stands in the file. write_object picks the Writer overload
 * for the value held, and arrays and dictionaries call write_object again for their items, all
 * appending to the same string. Doubles are formatted by fmt; floats written directly go through
 * format_real, which works on integers and falls back to the double form for huge or non-finite
 * values. Both paths must give the same text.
 */
#include "pdf/pdf_object.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace engrave_core::pdf {

// A replaced value keeps its key's first position. The search is linear, which suits small
// dictionaries.
void Dict::set(std::string key, Object value) {
    for (auto& entry : entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the entries, so a later set() that appends may leave it dangling.
const Object* Dict::find(std::string_view key) const {
    for (const auto& entry : entries) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

String literal_string(std::string_view text) { return String{{text.begin(), text.end()}, false}; }
String hex_string(std::vector<std::uint8_t> bytes) { return String{std::move(bytes), true}; }

void write_real(std::string& out, double value) {
    if (!std::isfinite(value)) {
        value = 0.0;  // a PDF real has no infinity or NaN
    }
    std::string text = fmt::format("{:.4f}", value);
    // There are always four decimals, so the loop stops at the point at the latest and "100.0000"
    // keeps the zeros of its whole part.
    while (text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    // A tiny negative such as -0.00001 rounds to "-0.0000" and would leave "-0".
    if (text == "-0") {
        text = "0";
    }
    out += text;
}

std::size_t format_real(char* out, float value) {
    const double scaled = static_cast<double>(value) * 10000.0;
    // Beyond 2^53 / 10^4 (or not finite) the general form takes over.
    if (!(scaled > -9.0e15 && scaled < 9.0e15)) {
        std::string general;
        write_real(general, static_cast<double>(value));
        std::copy(general.begin(), general.end(), out);
        return general.size();
    }
    const auto units = static_cast<std::int64_t>(std::nearbyint(scaled));
    char* at = out;
    // Settled before the sign is written, so that small negatives give "0" and not "-0".
    if (units == 0) {
        *at++ = '0';
        return 1;
    }
    if (units < 0) *at++ = '-';
    const std::uint64_t magnitude = units < 0 ? static_cast<std::uint64_t>(-units) : static_cast<std::uint64_t>(units);
    at = std::to_chars(at, out + max_real_chars, magnitude / 10000).ptr;
    std::uint64_t fraction = magnitude % 10000;
    if (fraction == 0) return static_cast<std::size_t>(at - out);
    int width = 4;
    // Each dropped zero narrows the field: 12.05 is 120500 units, whole part 12 and fraction 500,
    // which becomes 5 with width 2.
    while (fraction % 10 == 0) {
        fraction /= 10;
        --width;
    }
    *at++ = '.';
    // Filled from the right, so a short fraction gets its leading zeros: 5 with width 2 gives
    // "05".
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return static_cast<std::size_t>(at + width - out);
}

void write_real(std::string& out, float value) {
    char text[max_real_chars];
    out.append(text, format_real(text, value));
}

namespace {

// Delimiters and white space would end the name, and '#' starts an escape, so these must be
// escaped themselves.
bool regular_name_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F || c == '#') {
        return false;
    }
    switch (c) {
        case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
            return false;
        default:
            return true;
    }
}

struct Writer {
    std::string& out;

    void operator()(Null) const { out += "null"; }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(std::int64_t v) const { out += fmt::format("{}", v); }
    void operator()(double v) const { write_real(out, v); }
    void operator()(const Name& v) const {
        out += '/';
        for (const char ch : v.value) {
            // Without the cast, bytes above 0x7F could be negative and miss both the range test
            // and the two-digit escape. A space becomes "#20".
            const auto c = static_cast<unsigned char>(ch);
            if (regular_name_char(c)) {
                out += ch;
            } else {
                out += fmt::format("#{:02X}", c);
            }
        }
    }
    void operator()(const String& v) const {
        if (v.hexadecimal) {
            out += '<';
            for (const std::uint8_t b : v.bytes) {
                out += fmt::format("{:02X}", b);
            }
            out += '>';
            return;
        }
        out += '(';
        for (const std::uint8_t b : v.bytes) {
            // Escaping every parenthesis means that unbalanced ones cannot end the string early.
            if (b == '(' || b == ')' || b == '\\') {
                out += '\\';
                out += static_cast<char>(b);
            } else if (b == '\n') {
                out += "\\n";
            } else if (b == '\r') {
                out += "\\r";
            } else if (b < 0x20 || b >= 0x7F) {
                // Always three octal digits, so a digit that follows is not taken into the escape:
                // byte 7 before '1' gives "\0071".
                out += fmt::format("\\{:03o}", b);
            } else {
                out += static_cast<char>(b);
            }
        }
        out += ')';
    }
    void operator()(Ref v) const { out += fmt::format("{} 0 R", v.number); }
    void operator()(const Array& v) const {
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) out += ' ';
            write_object(out, v.items[i]);
        }
        out += ']';
    }
    void operator()(const Dict& v) const {
        out += "<<";
        // Keys are written as Names, so they get the same slash and escapes.
        for (std::size_t i = 0; i < v.entries.size(); ++i) {
            const auto& [key, value] = v.entries[i];
            if (i > 0) out += ' ';
            (*this)(Name{key});
            out += ' ';
            write_object(out, value);
        }
        out += ">>";
    }
};

}  // namespace

void write_object(std::string& out, const Object& object) { std::visit(Writer{out}, object.value); }

}  // namespace engrave_core::pdf
