/*
 * Pins the exact text that the JSON writer gives for floats and for general values. The float test
 * sends each value through a new JsonWriter and compares what take() returns. The other test
 * builds a nested JsonValue from the inside out, moves it into the pretty printer and compares the
 * whole layout byte for byte, then checks an empty top-level array and the control-character
 * escapes.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project_core/json_value.hpp"
#include "project_core/json_writer.hpp"

namespace project_core {
namespace {

TEST(JsonWriter, FloatsUseTheShortestTextInTheirRange) {
    struct Case {
        float value;
        std::string_view text;
    };
    // The pairs near the limits fix where the notation changes: 0.000001 is plain but 1e-7 has an
    // exponent, and 9999999000000.0 is plain but 1e+13 is not. Plain numbers keep a decimal part,
    // negative zero keeps its sign, and NaN and infinity become null.
    const std::vector<Case> cases{
        {0.0f, "0.0"},          {-0.0f, "-0.0"},       {1.0f, "1.0"},           {0.75f, "0.75"},
        {0.000001f, "0.000001"}, {1e-7f, "1e-7"},       {2.5e-7f, "2.5e-7"},     {1e13f, "1e+13"},
        {9999999e6f, "9999999000000.0"},               {-1.5e20f, "-1.5e+20"},  {0.1f, "0.1"},
        {16777216.0f, "16777216.0"},                    {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonWriter w;
        w.write_f32(c.value);
        EXPECT_EQ(w.take(), c.text);
    }
}

TEST(JsonWriter, GeneralValuesArePrettyWithSortedKeys) {
    JsonValue::Object inner;
    // The minimum is written as a subtraction because 9223372036854775808 does not fit
    // std::int64_t before the minus is applied.
    inner["list"] = JsonValue{JsonValue::Array{JsonValue{std::int64_t{-9223372036854775807 - 1}},
                                               JsonValue{std::uint64_t{18446744073709551615u}}, JsonValue{0.1},
                                               JsonValue{1e300}, JsonValue{5e-324}, JsonValue{nullptr}}};
    inner["empty list"] = JsonValue{JsonValue::Array{}};
    inner["empty object"] = JsonValue{JsonValue::Object{}};
    JsonValue::Object top;
    // Keys go in as b, a, B, é and must come out in byte order: 0x42, 0x61, 0x62, 0xC3.
    top["b"] = JsonValue{true};
    top["a"] = JsonValue{std::string("\xC3\xA9/\"\x7F")};
    top["B"] = JsonValue{std::move(inner)};
    top["\xC3\xA9"] = JsonValue{std::numeric_limits<double>::infinity()};
    const std::string expected = "{\n"
                                 "  \"B\": {\n"
                                 "    \"empty list\": [],\n"
                                 "    \"empty object\": {},\n"
                                 "    \"list\": [\n"
                                 "      -9223372036854775808,\n"
                                 "      18446744073709551615,\n"
                                 "      0.1,\n"
                                 "      1e+300,\n"
                                 "      5e-324,\n"
                                 "      null\n"
                                 "    ]\n"
                                 "  },\n"
                                 "  \"a\": \"\xC3\xA9/\\\"\x7F\",\n"
                                 "  \"b\": true,\n"
                                 "  \"\xC3\xA9\": null\n"
                                 "}";
    EXPECT_EQ(value_to_json_pretty(JsonValue{std::move(top)}), expected);
    EXPECT_EQ(value_to_json_pretty(JsonValue{JsonValue::Array{}}), "[]");
    EXPECT_EQ(value_to_json_pretty(JsonValue{std::string("\b\f\n\r\t\x01\x1f\\")}), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\\\\\"");
}

}  // namespace
}  // namespace project_core
