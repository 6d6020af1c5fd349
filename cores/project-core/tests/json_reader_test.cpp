/*
 * Pins down what JsonReader accepts and the exact text and position of each error it reports. Most
 * tests are tables: a case holds a JSON text and the expected outcome, a fresh reader is built for
 * each case because reading consumes the text, and "ok" stands for success. The reader works
 * forward through the text, so composite reads such as read_record and read_map call back into the
 * test, which takes the next value from the same reader. A value read by itself says nothing about
 * what follows it; finish() checks that only whitespace is left.
 */
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "project_core/json_reader.hpp"
#include "project_core/json_writer.hpp"

namespace project_core {
namespace {

// Reads one value of any kind and the end of the text; the error's display
// text, or "ok".
std::string skip(std::string_view text) {
    // An error in the value is returned before finish() is asked, so the first fault in the text
    // is the one shown.
    JsonReader r(text);
    auto value = r.skip_value();
    if (!value) return value.error().display();
    auto end = r.finish();
    return end ? "ok" : end.error().display();
}

// Looks at one result only and does not call finish(), so text after the value goes unnoticed
// here.
template <typename T>
std::string error_of(const JsonResult<T>& result) {
    return result ? "ok" : result.error().display();
}

TEST(JsonReader, SyntaxErrorsNameTheFaultAndItsPlace) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Columns count bytes from 1 and start again after a newline. At the end of the text the
    // column is the number of bytes read on that line, so "[1," gives 3 and an empty text gives 0.
    // Invalid UTF-8 is reported at the closing quote, not at the bad byte: the two bytes C0 AF, an
    // overlong form, stand in columns 2 and 3 and the error is at 4. ED A0 80 is an encoded
    // surrogate and is refused as well. A byte order mark is not skipped.
    const std::vector<Case> cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1, {\"a\": [true, false, null, -0.5e-3, \"\\u00e9\\ud83d\\ude00\"]}] \r\n\t", "ok"},
        // Skipped numbers are checked for their form only.
        {"[1e400, -1e400, 123456789012345678901234567890]", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The values are skipped and not decoded, yet escapes, surrogate pairs and UTF-8 are still
        // checked in full.
        EXPECT_EQ(skip(c.text), c.expected);
    }
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
    JsonReader r(R"("q\"b\\s\/b\bf\fn\nr\rt\t\u00e9\u20ac\ud83d\ude00é")");
    auto s = r.read_string();
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, "q\"b\\s/b\bf\fn\nr\rt\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9");
}

// A text that carries file-system bytes keeps them; the strict read refuses
// them, and both refuse what is not a string.
TEST(JsonReader, ByteStringsKeepBytesThatAreNotUtf8) {
    // Seven bytes: FF cannot occur in UTF-8, and C3 is a lead byte with nothing to follow it. The
    // escape between them is still decoded in the lenient read.
    const std::string text = "\"a\xff\\n\xc3\"";
    JsonReader bytes(text);
    auto kept = bytes.read_byte_string();
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(*kept, "a\xff\n\xc3");
    EXPECT_TRUE(bytes.finish());
    // A new reader, since the first has used up its text. Column 7 is the closing quote.
    JsonReader strict(text);
    EXPECT_EQ(error_of(strict.read_string()), "invalid unicode code point at line 1 column 7");
    JsonReader number("5");
    EXPECT_EQ(error_of(number.read_byte_string()), "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(JsonReader, IntegersAreCheckedAgainstTheirWidth) {
    struct Case {
        std::string_view text;
        int width;  // 8, 16, 32, 64 unsigned; -8 signed
        std::string_view expected;
    };
    // An integer that fits 64 bits but not the target is an invalid value. One that fits neither
    // the signed nor the unsigned 64-bit range becomes a floating point number and so an invalid
    // type: 2^64 is shown as 18446744073709552000.0, its shortest digits. A fraction or an
    // exponent also makes a float, even for a whole number like 60.0, and so does -0, because an
    // integer cannot keep the sign. Arrays and objects are refused at column 0, before their
    // bracket is consumed.
    const std::vector<Case> cases{
        {"255", 8, "ok"},
        {"256", 8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", 8, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"-0", 8, "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
        {"60.0", 8, "invalid type: floating point `60.0`, expected u8 at line 1 column 4"},
        {"6e1", 8, "invalid type: floating point `60.0`, expected u8 at line 1 column 3"},
        {"1e-7", 8, "invalid type: floating point `0.0000001`, expected u8 at line 1 column 4"},
        {"65535", 16, "ok"},
        {"70000", 16, "invalid value: integer `70000`, expected u16 at line 1 column 5"},
        {"4294967295", 32, "ok"},
        {"4294967296", 32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"18446744073709551615", 64, "ok"},
        {"18446744073709551616", 64,
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
        {"-9223372036854775809", 64,
         "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 20"},
        {"1e400", 64, "number out of range at line 1 column 5"},
        {"-128", -8, "ok"},
        {"127", -8, "ok"},
        {"-129", -8, "invalid value: integer `-129`, expected i8 at line 1 column 4"},
        {"128", -8, "invalid value: integer `128`, expected i8 at line 1 column 3"},
        {"\"5\"", 8, "invalid type: string \"5\", expected u8 at line 1 column 3"},
        {"\"a\\\"b\\n\"", 8, "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 8"},
        {"null", 32, "invalid type: null, expected u32 at line 1 column 4"},
        {"true", 64, "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"[1]", 64, "invalid type: sequence, expected u64 at line 1 column 0"},
        {"{}", -8, "invalid type: map, expected i8 at line 1 column 0"},
        {"x", 8, "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader r(c.text);
        std::string got;
        switch (c.width) {
            case 8: got = error_of(r.read_u8()); break;
            case 16: got = error_of(r.read_u16()); break;
            case 32: got = error_of(r.read_u32()); break;
            case 64: got = error_of(r.read_u64()); break;
            // The width -8 ends up here; it is the one signed case.
            default: got = error_of(r.read_i8()); break;
        }
        EXPECT_EQ(got, c.expected);
    }
    // The table compares error texts only, so the values at both ends of the ranges are checked
    // separately.
    JsonReader big("18446744073709551615");
    EXPECT_EQ(big.read_u64().value(), std::numeric_limits<std::uint64_t>::max());
    JsonReader low("-128");
    EXPECT_EQ(low.read_i8().value(), -128);
}

TEST(JsonReader, FloatsTakeTheNearestValue) {
    struct Case {
        std::string_view text;
        float expected;
    };
    // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one. 1e39 is beyond
    // the largest float, about 3.4e38, and becomes infinity without an error. 1.4e-45 is the
    // smallest subnormal, and anything far below it becomes zero.
    const std::vector<Case> cases{
        {"1", 1.0f},
        {"-2", -2.0f},
        {"0.1", 0.1f},
        {"16777217", 16777216.0f},
        {"1e39", std::numeric_limits<float>::infinity()},
        {"-1e39", -std::numeric_limits<float>::infinity()},
        {"1e-50", 0.0f},
        {"1e-400", 0.0f},
        {"1.4e-45", std::numeric_limits<float>::denorm_min()},
        {"123456789012345678901234567890", 1.2345679e29f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader r(c.text);
        auto value = r.read_f32();
        ASSERT_TRUE(value) << value.error().display();
        // Comparing bits tells 0.0 from -0.0, which == would treat as equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*value), std::bit_cast<std::uint32_t>(c.expected));
    }
    JsonReader bad("null");
    EXPECT_EQ(error_of(bad.read_f32()), "invalid type: null, expected f32 at line 1 column 4");
}

// The writer's float text reads back as the same float, for any bit pattern.
TEST(JsonReader, WrittenFloatsReadBackExactly) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bits, and not random numbers, so that subnormals and extreme exponents turn up as
        // often as their patterns do.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        // JSON has no number for infinity or NaN. They take one exponent pattern in 256, so about
        // 78 of the 20000 values are skipped.
        if (!std::isfinite(value)) continue;
        JsonWriter w;
        w.write_f32(value);
        const std::string text = w.take();
        JsonReader r(text);
        auto back = r.read_f32();
        // ASSERT stops at the first mismatch, where EXPECT could print thousands.
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(value)) << text;
    }
}

TEST(JsonReader, VariantsAreNamesOrNullObjects) {
    // Three lists, because the error's wording depends on the count: a single name, two joined by
    // "or", or "one of" for more.
    constexpr std::array<std::string_view, 3> three{"A", "B", "C"};
    constexpr std::array<std::string_view, 2> two{"Right", "Left"};
    constexpr std::array<std::string_view, 1> one{"Only"};
    struct Case {
        std::string_view text;
        std::span<const std::string_view> names;
        std::string_view expected;
    };
    // A variant is either its bare name or an object with that name as its single key and null as
    // its value. The object has to close right after the null, so a second key is refused at
    // column 10, where the null ends. Other kinds of value, null included, get "expected value"
    // and not a type error.
    const std::vector<Case> cases{
        {"\"B\"", three, "ok"},
        {" {\"C\" : null } ", three, "ok"},
        {"\"D\"", three, "unknown variant `D`, expected one of `A`, `B`, `C` at line 1 column 3"},
        {"\"x\"", two, "unknown variant `x`, expected `Right` or `Left` at line 1 column 3"},
        {"\"x\"", one, "unknown variant `x`, expected `Only` at line 1 column 3"},
        {"{\"A\": 1}", three, "invalid type: integer `1`, expected unit at line 1 column 7"},
        {"{\"A\": null, \"B\": null}", three, "expected value at line 1 column 10"},
        {"{\"A\": null", three, "EOF while parsing an object at line 1 column 10"},
        {"{}", three, "expected value at line 1 column 2"},
        {"{5: null}", three, "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {"1", three, "expected value at line 1 column 1"},
        {"null", three, "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader r(c.text);
        EXPECT_EQ(error_of(r.read_variant(c.names)), c.expected);
    }
}

TEST(JsonReader, RecordsAcceptObjectsAndArrays) {
    // A field with no mode given is required. The modes of "b" and "c" differ only in the array
    // form: both may be left out of an object, but an array may stop short only of the defaulted
    // one.
    constexpr std::array<JsonField, 3> fields{{{"a"}, {"b", JsonAbsent::Optional}, {"c", JsonAbsent::Defaulted}}};
    const JsonRecord skip_unknown{"Rec", fields, JsonUnknownKeys::Skip};
    const JsonRecord refuse_unknown{"Rec", fields, JsonUnknownKeys::Refuse};
    const auto read = [](const JsonRecord& record, std::string_view text) {
        JsonReader r(text);
        std::array<std::uint64_t, 3> values{0, 0, 0};
        // The index is the field's place in the list above, whatever the order in the text. The
        // callback has to take exactly one value from the same reader, since read_record goes on
        // from where it stops.
        auto result = r.read_record(record, [&](std::size_t i) -> JsonResult<void> {
            auto v = r.read_u64();
            // An error returned here ends read_record, which hands it on to the caller.
            if (!v) return std::unexpected(v.error());
            // Stored plus one, so that 0 means the callback never ran for the field: "2 0 4" is a
            // = 1, b absent, c = 3.
            values[i] = *v + 1;
            return {};
        });
        if (!result) return result.error().display();
        return std::to_string(values[0]) + " " + std::to_string(values[1]) + " " + std::to_string(values[2]);
    };
    struct Case {
        const JsonRecord* record;
        std::string_view text;
        std::string_view expected;
    };
    // An unknown key's value is passed over whole, nested arrays included. A repeated key is
    // refused at its closing quote, column 12, before its value is read. In the array form [1, 2]
    // leaves out "c" and passes, [1] lacks "b" and fails, and a fourth element is refused as
    // trailing characters.
    const std::vector<Case> cases{
        {&skip_unknown, R"({"c": 3, "a": 1})", "2 0 4"},
        {&skip_unknown, R"({"x": {"y": [1, 2]}, "a": 1, "b": 2})", "2 3 0"},
        {&skip_unknown, R"({"b": 2})", "missing field `a` at line 1 column 8"},
        {&skip_unknown, R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12"},
        {&refuse_unknown, R"({"a": 1, "zz": 2})", "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 13"},
        {&skip_unknown, R"([1, 2, 3])", "2 3 4"},
        {&skip_unknown, R"([1, 2])", "2 3 0"},
        {&skip_unknown, R"([1])", "invalid length 1, expected struct Rec with 3 elements at line 1 column 3"},
        {&skip_unknown, R"([1, 2, 3, 4])", "trailing characters at line 1 column 11"},
        {&skip_unknown, R"([1, 2, 3, ])", "trailing comma at line 1 column 11"},
        {&skip_unknown, R"([1, 2, 3)", "EOF while parsing a list at line 1 column 8"},
        {&skip_unknown, R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
        {&skip_unknown, R"(7)", "invalid type: integer `7`, expected struct Rec at line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read(*c.record, c.text), c.expected);
    }
}

TEST(JsonReader, DepthIsLimitedTo127Levels) {
    for (const int depth : {127, 128}) {
        SCOPED_TRACE(depth);
        // As many closing as opening brackets, so the text is valid and only its depth can be at
        // fault. The 128th bracket, in column 128, is the first one refused.
        const std::string text = std::string(static_cast<std::size_t>(depth), '[') +
                                 std::string(static_cast<std::size_t>(depth), ']');
        EXPECT_EQ(skip(text), depth == 127 ? "ok" : "recursion limit exceeded at line 1 column 128");
        std::string objects;
        // Each level adds 5 bytes, so the 128th brace stands in column 127 * 5 + 1 = 636. Objects
        // and arrays thus share the same limit.
        for (int i = 0; i < depth; ++i) objects += "{\"k\":";
        objects += "0" + std::string(static_cast<std::size_t>(depth), '}');
        EXPECT_EQ(skip(objects), depth == 127 ? "ok" : "recursion limit exceeded at line 1 column 636");
    }
}

TEST(JsonReader, MapsReadEveryKeyInWrittenOrder) {
    const auto read = [](std::string_view text) {
        JsonReader r(text);
        std::string seen;
        // The callback receives the decoded key and must read the value itself. For an empty
        // object it does not run, and seen stays empty.
        auto result = r.read_map([&](std::string&& key) -> JsonResult<void> {
            auto v = r.read_string();
            if (!v) return std::unexpected(v.error());
            seen += key + "=" + *v + ";";
            return {};
        });
        // finish() is asked only after the map was read without error; otherwise its result would
        // replace the earlier one.
        if (result) result = r.finish();
        if (!result) return result.error().display();
        return seen;
    };
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const std::vector<Case> cases{
        {R"({})", ""},
        {R"( {"z": "1", "a\u00fc": "", "z": "2"} )", "z=1;a\xC3\xBC=;z=2;"},
        {R"({"a": 1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
        {R"({"a": "x",})", "trailing comma at line 1 column 11"},
        {R"({"a": "x")", "EOF while parsing an object at line 1 column 9"},
        {R"(["a"])", "invalid type: sequence, expected a map at line 1 column 0"},
        {R"({"a": "x"} {})", "trailing characters at line 1 column 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read(c.text), c.expected);
    }
}

}  // namespace
}  // namespace project_core
