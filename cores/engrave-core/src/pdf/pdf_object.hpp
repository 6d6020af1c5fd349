// The values of a PDF file: null, booleans, integers, reals, names,
// strings (literal or hexadecimal), references to numbered objects,
// arrays and dictionaries (keys kept in insertion order, so one build
// always serialises to the same bytes). Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace engrave_core::pdf {

struct Object;

struct Name {
    std::string value;  // without the leading "/"
    friend bool operator==(const Name&, const Name&) = default;
};

struct String {
    std::vector<std::uint8_t> bytes;
    bool hexadecimal = false;  // <…> instead of (…)
    friend bool operator==(const String&, const String&) = default;
};

struct Ref {
    std::uint32_t number = 0;  // generation is always 0
    friend bool operator==(const Ref&, const Ref&) = default;
};

struct Array {
    std::vector<Object> items;
};

struct Dict {
    std::vector<std::pair<std::string, Object>> entries;
    // Replaces the value of an existing key, else appends the pair.
    void set(std::string key, Object value);
    const Object* find(std::string_view key) const;
};

struct Null {
    friend bool operator==(Null, Null) = default;
};

struct Object {
    std::variant<Null, bool, std::int64_t, double, Name, String, Ref, Array, Dict> value;

    Object() = default;
    Object(bool v) : value(v) {}
    Object(int v) : value(std::int64_t{v}) {}
    Object(std::int64_t v) : value(v) {}
    Object(std::uint32_t v) : value(std::int64_t{v}) {}
    Object(double v) : value(v) {}
    Object(float v) : value(static_cast<double>(v)) {}
    Object(Name v) : value(std::move(v)) {}
    Object(String v) : value(std::move(v)) {}
    Object(Ref v) : value(v) {}
    Object(Array v) : value(std::move(v)) {}
    Object(Dict v) : value(std::move(v)) {}
};

inline Name name(std::string_view value) { return Name{std::string(value)}; }
String literal_string(std::string_view text);
String hex_string(std::vector<std::uint8_t> bytes);

// Appends the PDF form of a value: reals in fixed notation with at most
// four decimals and no trailing zeros ("841.89", "38", "-0.5"), names with
// "#xx" escapes outside the regular characters, literal strings with
// backslash escapes, hexadecimal strings in upper case.
void write_object(std::string& out, const Object& object);
void write_real(std::string& out, double value);
// write_real of the float's exact value, without the general formatter: the
// float times 10^4 is exact in a double, so rounding it to the nearest
// integer (ties to even) is the correctly rounded fourth decimal.
void write_real(std::string& out, float value);
// The same text into `out`, which holds max_real_chars; its length.
inline constexpr std::size_t max_real_chars = 64;
std::size_t format_real(char* out, float value);

}  // namespace engrave_core::pdf
