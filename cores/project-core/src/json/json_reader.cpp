/*
 * Reads JSON text by pulling one value at a time into the type the caller asks for, without
 * building a tree. A single cursor, index_, moves forward over text_: the readers skip space, look
 * at one byte to choose what to parse, and consume it. Records, maps and sequences call back for
 * each member, and the callback must consume just that value, since the loop looks for a comma or
 * closing bracket next. enter and leave count the open levels to bound recursion. After an error
 * the cursor stays where it stopped, so reading cannot resume; after success, finish checks that
 * no text is left.
 */
#include "project_core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "json/float_text.hpp"
#include "pcm_core/precondition.hpp"
#include "text_core/utf8_text.hpp"

namespace project_core {

// A number as the text gives it: an integer that fits 64 bits keeps its
// exact value; anything with a fraction or exponent, or too long for 64
// bits, is a double. The token is kept for float keys, which round from the
// text directly.
struct JsonReader::Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    // Says which of u, i and f holds the value. Signed is used for negative integers alone; zero
    // and above are Unsigned.
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    // The token runs from begin, which includes a minus sign, up to but not including end.
    std::size_t begin = 0;
    std::size_t end = 0;
};

namespace {

// Takes an int so that -1, the mark for the end of the text, can be passed and matches nothing.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// A string as messages quote it: between quotation marks, with quotation
// marks, reverse solidus and control characters escaped.
std::string json_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, a byte from 0x80 up would be negative and count as a control
        // character below; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Keys and strings from the text appear in messages at most this many
// bytes long, then "… (N bytes)" with their whole length, so that a huge
// key or value cannot make a huge message.
constexpr std::size_t max_echoed_bytes = 64;

std::string length_mark(std::string_view s, std::string_view kept) {
    return kept.size() < s.size() ? fmt::format("… ({} bytes)", s.size()) : std::string();
}
std::string echoed_key(std::string_view s) {
    const std::string_view kept = text_core::utf8_prefix(s, max_echoed_bytes);
    return fmt::format("`{}`{}", kept, length_mark(s, kept));
}
std::string echoed_string(std::string_view s) {
    // The string is cut before it is quoted, so no escape sequence is split and the limit counts
    // the string's own bytes.
    const std::string_view kept = text_core::utf8_prefix(s, max_echoed_bytes);
    return json_quoted(kept) + length_mark(s, kept);
}

// Whether a decimal token that std::from_chars found out of range is too
// large (rather than too small) for a double: the power of ten of its
// leading significant digit, plus the exponent, is positive.
bool token_overflows(std::string_view token) {
    std::size_t i = token.empty() || token[0] != '-' ? 0 : 1;
    std::int64_t integer_digits = 0;
    std::int64_t position = 0;  // digits seen so far
    // Index of the first nonzero digit, counted over the digits without the point; -1 while only
    // zeros were seen.
    std::int64_t first_significant = -1;
    bool after_point = false;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        if (token[i] == '.') {
            after_point = true;
            continue;
        }
        if (first_significant < 0 && token[i] != '0') first_significant = position;
        ++position;
        if (!after_point) ++integer_digits;
    }
    // All digits are zero, so the value is zero whatever the exponent says.
    if (first_significant < 0) return false;
    std::int64_t exponent = 0;
    if (i < token.size()) {
        ++i;
        bool negative = false;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            negative = token[i] == '-';
            ++i;
        }
        for (; i < token.size(); ++i) {
            // The cap keeps an exponent of many digits from overflowing the integer, and is still
            // large enough to decide the sign of the sum below.
            exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
        }
        if (negative) exponent = -exponent;
    }
    // "123e400" gives 3 - 0 + 400 = 403, too large. "0.001e-400" has one integer digit and its
    // first nonzero digit at index 3, which gives 1 - 3 - 400 = -402, too small.
    return integer_digits - first_significant + exponent > 0;
}

}  // namespace

JsonError JsonReader::error_at(std::size_t index, std::string message) const {
    const std::string_view before = text_.substr(0, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return JsonError{std::move(message), line, index - start_of_line};
}

// Faults found after consuming input name the last byte read; faults found
// by looking ahead name the byte looked at.
JsonError JsonReader::error_here(std::string message) const { return error_at(index_, std::move(message)); }

JsonError JsonReader::error_peek(std::string message) const {
    // The byte looked at is not consumed yet, hence the 1 added; at the end of the text there is
    // no such byte and the text's length is used.
    return error_at(std::min(text_.size(), index_ + 1), std::move(message));
}

int JsonReader::peek_skipping_space() {
    while (index_ < text_.size() && is_space(static_cast<unsigned char>(text_[index_]))) ++index_;
    // The cast to unsigned keeps byte 0xFF apart from the -1 that marks the end of the text.
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

JsonResult<void> JsonReader::enter() {
    // Starting from n, n - 1 levels can be open at once. A refused level is given back here, so
    // the caller must call leave only after enter has succeeded.
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(error_peek("recursion limit exceeded"));
    }
    return {};
}

// The caller has consumed the first letter and passes the others. What follows the word is not
// looked at: "nullx" passes here, and the x fails where the next comma, bracket or end is
// expected.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (index_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        // The byte is consumed before it is compared, so the error names the byte that differs.
        if (text_[index_++] != expected) return std::unexpected(error_here("expected ident"));
    }
    return {};
}

// Reads a number from its first digit (the minus sign, if any, is already
// consumed and starts at begin). With check_range false only the syntax is
// checked, as for skipped values.
JsonResult<JsonReader::Number> JsonReader::parse_number(bool positive) {
    // For a negative number the cursor is already past the minus sign, so the token begins one
    // byte earlier.
    return parse_number_from(positive ? index_ : index_ - 1, positive, true);
}

JsonResult<void> JsonReader::skip_number() {
    // The caller has seen a digit or a minus sign at the cursor, so this access is within the
    // text.
    const bool positive = text_[index_] != '-';
    if (!positive) ++index_;
    auto n = parse_number_from(positive ? index_ : index_ - 1, positive, false);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

// Checks the grammar and adds up the integer digits in one pass, then picks the kind. The cursor
// must stand at the first digit, after any minus sign. The byte after the number is left for the
// caller to judge.
JsonResult<JsonReader::Number> JsonReader::parse_number_from(std::size_t begin, bool positive, bool check_range) {
    const auto peek = [this]() -> int {
        return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
    };
    if (index_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    const int first = static_cast<unsigned char>(text_[index_++]);
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
        // A zero may not be followed by another digit: "0" and "0.5" pass, "012" is refused at the
        // 1.
        if (is_digit(peek())) return std::unexpected(error_peek("invalid number"));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests for overflow before multiplying. The maximum is 18446744073709551615: with
            // significand 1844674407370955161 a next digit 5 still fits, while for 6 the quotient
            // drops to 1844674407370955160 and the test fires.
            if (significand > (max - digit) / 10) {
                // Too long for 64 bits: the integer goes on as a double.
                is_float = true;
                while (is_digit(peek())) ++index_;
                break;
            }
            significand = significand * 10 + digit;
            ++index_;
        }
    } else {
        return std::unexpected(error_here("invalid number"));
    }
    if (peek() == '.') {
        ++index_;
        is_float = true;
        // A point needs a digit after it. "1." at the end of the text is reported as an early end,
        // "1.x" as an invalid number.
        if (!is_digit(peek())) {
            return std::unexpected(error_peek(index_ < text_.size() ? "invalid number" : "EOF while parsing a value"));
        }
        while (is_digit(peek())) ++index_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++index_;
        is_float = true;
        if (peek() == '+' || peek() == '-') ++index_;
        if (index_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        // The byte is consumed before the test, so the error names it. Both "1ex" and "1e+x" fail
        // here at the x.
        if (!is_digit(static_cast<unsigned char>(text_[index_++]))) {
            return std::unexpected(error_here("invalid number"));
        }
        while (is_digit(peek())) ++index_;
    }

    Number n;
    n.begin = begin;
    n.end = index_;
    if (!is_float) {
        if (positive) {
            n.kind = Number::Kind::Unsigned;
            n.u = significand;
            return n;
        }
        // This is 9223372036854775808, the magnitude of the smallest signed value. It does not fit
        // the signed type as a positive number, so that case takes the minimum directly instead of
        // negating.
        constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        // Zero is left out because an integer would lose the sign of -0.
        if (significand != 0 && significand <= min_magnitude) {
            n.kind = Number::Kind::Signed;
            n.i = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(significand);
            return n;
        }
        // -0 and integers below the signed range are doubles.
    }
    n.kind = Number::Kind::Float;
    // Without the range check f stays 0 and the number is not converted, so 1e999 passes in a
    // skipped value but fails where it is read.
    if (!check_range) return n;
    const std::string_view token = text_.substr(begin, index_ - begin);
    // from_chars ignores the locale and takes a leading minus sign. It would not take a leading
    // plus sign, but the grammar above has refused that already.
    const auto result = std::from_chars(token.data(), token.data() + token.size(), n.f);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars gives the same code for too large and too small. Only too large is a fault;
        // 1e-999 becomes zero and keeps its sign.
        if (token_overflows(token)) return std::unexpected(error_here("number out of range"));
        n.f = positive ? 0.0 : -0.0;
    }
    return n;
}

JsonResult<void> JsonReader::parse_hex4(std::uint16_t& value) {
    // The cursor is at most the text's length, so the subtraction cannot wrap. Moving it to the
    // end makes the error name the end of the text.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return std::unexpected(error_here("EOF while parsing a string"));
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = hex_value(static_cast<unsigned char>(text_[index_++]));
        if (digit < 0) return std::unexpected(error_here("invalid escape"));
        // Each digit moves the earlier ones up by four bits: "00E9" goes through 0, 0, 0xE to
        // 0xE9.
        value = static_cast<std::uint16_t>((value << 4) | digit);
    }
    return {};
}

JsonResult<void> JsonReader::parse_escape(std::string& out) {
    // The backslash has been consumed; the cursor stands at the letter that selects the escape.
    if (index_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[index_++];
    switch (c) {
        case '"': out.push_back('"'); return {};
        case '\\': out.push_back('\\'); return {};
        case '/': out.push_back('/'); return {};
        case 'b': out.push_back('\b'); return {};
        case 'f': out.push_back('\f'); return {};
        case 'n': out.push_back('\n'); return {};
        case 'r': out.push_back('\r'); return {};
        case 't': out.push_back('\t'); return {};
        case 'u': break;
        default: return std::unexpected(error_here("invalid escape"));
    }
    std::uint16_t n1 = 0;
    if (auto r = parse_hex4(n1); !r) return r;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
    // Outside the surrogate range, one escape is a whole character.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        text_core::append_utf8(out, n1);
        return {};
    }
    // A leading surrogate: the trailing one must follow as its own escape.
    for (const char expected : {'\\', 'u'}) {
        if (index_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        if (text_[index_] != expected) return std::unexpected(error_here("unexpected end of hex escape"));
        ++index_;
    }
    std::uint16_t n2 = 0;
    if (auto r = parse_hex4(n2); !r) return r;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
    // Each half gives ten bits. For D83D and DE00 that is 0x3D shifted to 0xF400, joined with
    // 0x200 to 0xF600; adding 0x10000 gives U+1F600.
    text_core::append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u);
    return {};
}

// From after the opening quotation mark to after the closing one.
JsonResult<std::string> JsonReader::parse_string(bool check_utf8) {
    std::string out;
    for (;;) {
        // Bytes that need no decoding are copied as one run, which ends at a quotation mark, a
        // backslash or a control character.
        const std::size_t run = index_;
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        out.append(text_, run, index_ - run);
        if (index_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        const char c = text_[index_++];
        if (c == '"') {
            // The check runs once over the whole decoded string. With check_utf8 false, bytes that
            // are not UTF-8 reach the caller unchanged.
            if (check_utf8 && !text_core::is_valid_utf8(out)) {
                return std::unexpected(error_here("invalid unicode code point"));
            }
            return out;
        }
        if (c != '\\') {
            return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (auto r = parse_escape(out); !r) return std::unexpected(std::move(r.error()));
    }
}

// The fault of a value of the wrong kind, described by what it is:
// "invalid type: integer `5`, expected a string". The value is read
// (and must itself be well formed) unless it opens an array or object.
JsonError JsonReader::invalid_type(std::string_view expected) {
    // No space is skipped here: the callers have already looked ahead, so the cursor stands at the
    // value itself.
    const int c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
    std::string what;
    switch (c) {
        case 'n':
            ++index_;
            // A misspelled word is reported as its own syntax fault, which takes precedence over
            // the wrong type.
            if (auto r = parse_ident("ull"); !r) return std::move(r.error());
            what = "null";
            break;
        case 't':
            ++index_;
            if (auto r = parse_ident("rue"); !r) return std::move(r.error());
            what = "boolean `true`";
            break;
        case 'f':
            ++index_;
            if (auto r = parse_ident("alse"); !r) return std::move(r.error());
            what = "boolean `false`";
            break;
        case '"': {
            ++index_;
            auto s = parse_string();
            if (!s) return std::move(s.error());
            what = "string " + echoed_string(*s);
            break;
        }
        // Arrays and objects are named without being read, so the cursor stays in front of the
        // bracket and the error names the position before it.
        case '[': what = "sequence"; break;
        case '{': what = "map"; break;
        default: {
            // The byte cannot begin a JSON value, so there is no type to describe.
            if (c != '-' && !is_digit(c)) return error_peek("expected value");
            const bool positive = c != '-';
            if (!positive) ++index_;
            auto n = parse_number(positive);
            if (!n) return std::move(n.error());
            switch (n->kind) {
                case Number::Kind::Unsigned: what = fmt::format("integer `{}`", n->u); break;
                case Number::Kind::Signed: what = fmt::format("integer `{}`", n->i); break;
                case Number::Kind::Float:
                    what = fmt::format("floating point `{}`", detail::plain_double_text(n->f));
                    break;
            }
        }
    }
    return error_here(fmt::format("invalid type: {}, expected {}", what, expected));
}

// Before an element of an array: true when one follows (the reader then
// stands at it), false at the closing bracket (not consumed).
JsonResult<bool> JsonReader::next_element(bool& first) {
    // The caller owns the flag and starts it as true; the first element clears it, and from then
    // on a comma is required.
    int c = peek_skipping_space();
    if (c == ']') return false;
    // A comma before the first element is not taken here. For "[,1]" the function returns true
    // with the cursor at the comma, and the read of the element reports it.
    if (c == ',' && !first) {
        ++index_;
        c = peek_skipping_space();
    } else if (c >= 0) {
        if (!first) return std::unexpected(error_peek("expected `,` or `]`"));
        first = false;
    } else {
        return std::unexpected(error_peek("EOF while parsing a list"));
    }
    // A bracket right at the start has returned false above, so one seen here follows a comma.
    if (c == ']') return std::unexpected(error_peek("trailing comma"));
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    return true;
}

// After the last element an array must close.
JsonResult<void> JsonReader::end_sequence() {
    // For arrays of fixed length, where next_element is not asked again after the last element.
    // After two expected elements, "[1,2,]" is reported as a trailing comma and "[1,2,3]" as
    // trailing characters. On success the bracket is consumed.
    const int c = peek_skipping_space();
    if (c == ']') {
        ++index_;
        return {};
    }
    if (c == ',') {
        ++index_;
        if (peek_skipping_space() == ']') return std::unexpected(error_peek("trailing comma"));
        return std::unexpected(error_peek("trailing characters"));
    }
    if (c >= 0) return std::unexpected(error_peek("trailing characters"));
    return std::unexpected(error_peek("EOF while parsing a list"));
}

// Before a member of an object: true with the key read, false at the
// closing brace (not consumed).
JsonResult<bool> JsonReader::next_key(bool& first, std::string& key) {
    // Follows the same scheme as next_element. A comma before the first member is refused further
    // down as a key that is not a string.
    int c = peek_skipping_space();
    if (c == '}') return false;
    if (c == ',' && !first) {
        ++index_;
        c = peek_skipping_space();
    } else if (c >= 0) {
        if (!first) return std::unexpected(error_peek("expected `,` or `}`"));
        first = false;
    } else {
        return std::unexpected(error_peek("EOF while parsing an object"));
    }
    if (c == '"') {
        ++index_;
        auto s = parse_string();
        if (!s) return std::unexpected(std::move(s.error()));
        // Replaces the caller's previous key, so one string can serve the whole loop. The colon is
        // left for object_colon.
        key = std::move(*s);
        return true;
    }
    if (c == '}') return std::unexpected(error_peek("trailing comma"));
    if (c >= 0) return std::unexpected(error_peek("key must be a string"));
    return std::unexpected(error_peek("EOF while parsing a value"));
}

JsonResult<void> JsonReader::object_colon() {
    const int c = peek_skipping_space();
    if (c == ':') {
        ++index_;
        return {};
    }
    if (c >= 0) return std::unexpected(error_peek("expected `:`"));
    return std::unexpected(error_peek("EOF while parsing an object"));
}

JsonResult<void> JsonReader::read_record_with(const JsonRecord& record, Callback read_field) {
    // The fields seen are kept as bits of a 32-bit integer, and a shift by 32 or more would be
    // undefined.
    pcm_core::require(record.fields.size() <= 32, "a JSON record has at most 32 fields");
    const int c = peek_skipping_space();
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    // A record may be written as an object with keys or as an array in field order.
    if (c != '{' && c != '[') return std::unexpected(invalid_type(fmt::format("struct {}", record.name)));
    // Entered before the bracket is consumed, so that a refusal names the bracket.
    if (auto r = enter(); !r) return r;
    ++index_;
    // The result is held until leave has run, so the level is given back on failure as well.
    auto result = c == '{' ? read_record_object(record, read_field) : read_record_array(record, read_field);
    leave();
    return result;
}

JsonResult<void> JsonReader::read_record_object(const JsonRecord& record, Callback read_field) {
    // Bit i stands for field i: after fields 0 and 2 the value is 5.
    std::uint32_t seen = 0;
    bool first = true;
    std::string key;
    for (;;) {
        auto more = next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // The position found is also the index that read_field receives, so the caller's callback
        // must follow the order of record.fields.
        const auto field = std::find_if(record.fields.begin(), record.fields.end(),
                                        [&key](const JsonField& f) { return f.key == key; });
        if (field == record.fields.end()) {
            if (record.unknown_keys == JsonUnknownKeys::Refuse) {
                std::vector<std::string_view> names;
                for (const JsonField& f : record.fields) names.push_back(f.key);
                return std::unexpected(error_here(fmt::format("unknown field {}, expected {}", echoed_key(key), one_of(names))));
            }
            // The value of an ignored key is stepped over but must still be well formed. Ignored
            // keys are not recorded, so one that repeats is accepted.
            if (auto r = object_colon(); !r) return r;
            if (auto r = skip_value(); !r) return r;
            continue;
        }
        const auto index = static_cast<std::size_t>(field - record.fields.begin());
        // Refused before the value is read, so a second value cannot replace the first.
        if (seen & (1u << index)) return std::unexpected(error_here(fmt::format("duplicate field {}", echoed_key(key))));
        if (auto r = object_colon(); !r) return r;
        if (auto r = read_field(index); !r) return r;
        seen |= 1u << index;
    }
    ++index_;  // the closing brace
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        // Runs after the closing brace, where the error then points. The first missing field in
        // declared order is named; absent fields that are not Required pass without a callback.
        if (!(seen & (1u << i)) && record.fields[i].absent == JsonAbsent::Required) {
            return std::unexpected(error_here(fmt::format("missing field `{}`", record.fields[i].key)));
        }
    }
    return {};
}

JsonResult<void> JsonReader::read_record_array(const JsonRecord& record, Callback read_field) {
    bool first = true;
    // Elements match fields by position alone, so reordering record.fields changes which array
    // texts are accepted.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            // The closing bracket is not consumed, so next_element answers false again for the
            // remaining fields, and each of them must be Defaulted too. With three such required
            // fields, an array of two gives "invalid length 2" and "with 3 elements".
            if (record.fields[i].absent == JsonAbsent::Defaulted) continue;
            ++index_;  // the closing bracket
            return std::unexpected(error_here(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                                          record.name, record.fields.size())));
        }
        if (auto r = read_field(i); !r) return r;
    }
    // Consumes the closing bracket and refuses elements beyond the last field.
    return end_sequence();
}

JsonResult<void> JsonReader::read_map_with(KeyCallback read_entry) {
    const int c = peek_skipping_space();
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    if (c != '{') return std::unexpected(invalid_type("a map"));
    if (auto r = enter(); !r) return r;
    ++index_;
    bool first = true;
    std::string key;
    for (;;) {
        auto more = next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto r = object_colon(); !r) return r;
        // The key is moved to the callback and filled anew by next_key. Repeated keys are passed
        // on as they come, so the callback has to deal with them.
        if (auto r = read_entry.call(read_entry.context, std::move(key)); !r) return r;
    }
    ++index_;  // the closing brace
    leave();
    return {};
}

JsonResult<void> JsonReader::read_sequence_with(Callback read_element) {
    const int c = peek_skipping_space();
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    if (c != '[') return std::unexpected(invalid_type("a sequence"));
    if (auto r = enter(); !r) return r;
    ++index_;
    bool first = true;
    for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // The callback type is shared with records, where the argument is a field index. Here it
        // is 0 for each element, so a caller that needs the position must count.
        if (auto r = read_element(0); !r) return r;
    }
    ++index_;  // the closing bracket
    leave();
    return {};
}

JsonResult<JsonReader::Number> JsonReader::read_number(std::string_view expected) {
    const int c = peek_skipping_space();
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    // The minus sign is consumed here because parse_number expects to start at the first digit.
    if (c == '-') {
        ++index_;
        return parse_number(false);
    }
    if (is_digit(c)) return parse_number(true);
    return std::unexpected(invalid_type(expected));
}

// The width is the type's name as messages show it; the limit itself comes from max.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view width) {
    auto n = read_number(width);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u <= max) return n->u;
            return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", n->u, width)));
        // This kind holds negative values alone, so it cannot fit an unsigned type.
        case Number::Kind::Signed:
            return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", n->i, width)));
        // Anything written with a fraction or exponent is refused, even when whole: 5.0 and 1e2
        // are not integers here. The same goes for -0 and for integers too long for 64 bits.
        case Number::Kind::Float: break;
    }
    return std::unexpected(error_here(
        fmt::format("invalid type: floating point `{}`, expected {}", detail::plain_double_text(n->f), width)));
}

JsonResult<std::int64_t> JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view width) {
    auto n = read_number(width);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case Number::Kind::Unsigned:
            // A negative max would turn into a huge unsigned number, so it is raised to 0 first.
            // The comparison is made unsigned, and only a value that passed it is cast to the
            // signed type. For i8, 200 exceeds 127 and is refused.
            if (n->u <= static_cast<std::uint64_t>(std::max<std::int64_t>(max, 0)) && static_cast<std::int64_t>(n->u) >= min) {
                return static_cast<std::int64_t>(n->u);
            }
            return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", n->u, width)));
        case Number::Kind::Signed:
            if (n->i >= min && n->i <= max) return n->i;
            return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", n->i, width)));
        case Number::Kind::Float: break;
    }
    return std::unexpected(error_here(
        fmt::format("invalid type: floating point `{}`, expected {}", detail::plain_double_text(n->f), width)));
}

namespace {

// The value of a read already checked against the narrower type's range.
template <typename T, typename U>
JsonResult<T> narrow(JsonResult<U> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<T>(*read);
}

}  // namespace

JsonResult<std::uint8_t> JsonReader::read_u8() { return narrow<std::uint8_t>(read_unsigned(0xFF, "u8")); }

JsonResult<std::uint16_t> JsonReader::read_u16() { return narrow<std::uint16_t>(read_unsigned(0xFFFF, "u16")); }

JsonResult<std::uint32_t> JsonReader::read_u32() { return narrow<std::uint32_t>(read_unsigned(0xFFFFFFFF, "u32")); }

JsonResult<std::uint64_t> JsonReader::read_u64() { return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"); }

JsonResult<std::int8_t> JsonReader::read_i8() { return narrow<std::int8_t>(read_signed(-128, 127, "i8")); }

JsonResult<float> JsonReader::read_f32() {
    auto n = read_number("f32");
    if (!n) return std::unexpected(std::move(n.error()));
    // Rounded from the text itself, so the value is the nearest float (and
    // not a float rounded from the nearest double).
    const std::string_view token = text_.substr(n->begin, n->end - n->begin);
    float value = 0.0f;
    // Integer tokens take this way too, so 16777217 is rounded once, from its own digits.
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond the float range the double (itself in range) rounds to
        // infinity, below it to zero or a subnormal.
        const double wide = n->kind == Number::Kind::Float      ? n->f
                            : n->kind == Number::Kind::Unsigned ? static_cast<double>(n->u)
                                                                : static_cast<double>(n->i);
        value = static_cast<float>(wide);
    }
    return value;
}

JsonResult<bool> JsonReader::read_bool() {
    const int c = peek_skipping_space();
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    if (c == 't' || c == 'f') {
        ++index_;
        if (auto r = parse_ident(c == 't' ? "rue" : "alse"); !r) return std::unexpected(std::move(r.error()));
        // c still holds the first letter, which decided the word to match and now decides the
        // result.
        return c == 't';
    }
    return std::unexpected(invalid_type("a boolean"));
}

JsonResult<std::string> JsonReader::read_string() {
    const int c = peek_skipping_space();
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    if (c != '"') return std::unexpected(invalid_type("a string"));
    ++index_;
    return parse_string();
}

JsonResult<std::string> JsonReader::read_byte_string() {
    const int c = peek_skipping_space();
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    if (c != '"') return std::unexpected(invalid_type("a string"));
    ++index_;
    // Only the UTF-8 check is dropped; escapes are decoded and control characters refused as in
    // read_string.
    return parse_string(false);
}

JsonResult<bool> JsonReader::read_null() {
    // On false no byte of the value is consumed, so the caller can go on and read it. The end of
    // the text also gives false, and the next read reports it.
    if (peek_skipping_space() != 'n') return false;
    ++index_;
    if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
    return true;
}

// Returns the position in names, so the caller's list must keep the order its own mapping expects.
// Both "Name" and an object with that single key and the value null are accepted.
JsonResult<std::size_t> JsonReader::read_variant(std::span<const std::string_view> names) {
    const auto find = [&](const std::string& name) -> JsonResult<std::size_t> {
        const auto it = std::find(names.begin(), names.end(), name);
        if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
        // The name has been consumed by now, so the error points at its closing quotation mark.
        return std::unexpected(error_here(fmt::format("unknown variant {}, expected {}", echoed_key(name), one_of(names))));
    };
    const int c = peek_skipping_space();
    if (c == '"') {
        ++index_;
        auto name = parse_string();
        if (!name) return std::unexpected(std::move(name.error()));
        return find(*name);
    }
    if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    if (c != '{') return std::unexpected(error_peek("expected value"));

    // {"Name": null}
    if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
    ++index_;
    const int k = peek_skipping_space();
    if (k < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    // An empty object also comes here and is reported as "expected value", since a closing brace
    // begins no value.
    if (k != '"') return std::unexpected(invalid_type("variant identifier"));
    ++index_;
    auto name = parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    // Looked up before the colon and value are read, so an unknown name is reported ahead of
    // faults that come after it.
    auto index = find(*name);
    if (!index) return index;
    if (auto r = object_colon(); !r) return std::unexpected(std::move(r.error()));
    const int v = peek_skipping_space();
    if (v < 0) return std::unexpected(error_peek("EOF while parsing a value"));
    // Variants carry no data, so a value other than null is a type fault.
    if (v != 'n') return std::unexpected(invalid_type("unit"));
    ++index_;
    if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
    leave();
    const int end = peek_skipping_space();
    // A single member is allowed, so a comma here is refused like other bytes.
    if (end == '}') {
        ++index_;
        return index;
    }
    if (end >= 0) return std::unexpected(error_here("expected value"));
    return std::unexpected(error_here("EOF while parsing an object"));
}

// Steps over one value of whatever kind. It calls itself for nested values, and enter bounds how
// deep that goes.
JsonResult<void> JsonReader::skip_value() {
    const int c = peek_skipping_space();
    switch (c) {
        case -1: return std::unexpected(error_peek("EOF while parsing a value"));
        case 'n': ++index_; return parse_ident("ull");
        case 't': ++index_; return parse_ident("rue");
        case 'f': ++index_; return parse_ident("alse");
        case '"': {
            ++index_;
            // The string is decoded and then dropped, so bad escapes and invalid UTF-8 are refused
            // in skipped text too.
            auto s = parse_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return {};
        }
        case '[': {
            if (auto r = enter(); !r) return r;
            ++index_;
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                if (auto r = skip_value(); !r) return r;
            }
            ++index_;
            leave();
            return {};
        }
        case '{': {
            if (auto r = enter(); !r) return r;
            ++index_;
            bool first = true;
            // The key is read for its syntax alone, so duplicates inside a skipped object are not
            // noticed.
            std::string key;
            for (;;) {
                auto more = next_key(first, key);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                if (auto r = object_colon(); !r) return r;
                if (auto r = skip_value(); !r) return r;
            }
            ++index_;
            leave();
            return {};
        }
        default:
            // Numbers are checked for syntax but not for range.
            if (c == '-' || is_digit(c)) return skip_number();
            return std::unexpected(error_peek("expected value"));
    }
}

JsonResult<void> JsonReader::finish() {
    // Space after the value is accepted. For "1 2" the error names the 2.
    if (peek_skipping_space() >= 0) return std::unexpected(error_peek("trailing characters"));
    return {};
}

}  // namespace project_core
