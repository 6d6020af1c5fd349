/*
 * Turns a JsonValue tree into indented text by walking it depth first and calling JsonWriter for
 * each node. Layout, commas and escaping are left to the writer, so the code here only picks the
 * call that fits the held alternative.
 */
#include "project_core/json_value.hpp"

#include <type_traits>

#include "project_core/json_writer.hpp"

namespace project_core {
namespace {

void write_value(JsonWriter& writer, const JsonValue& value) {
    std::visit(
        [&writer](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The lambda receives a const reference, so decay_t strips it first; otherwise no
            // is_same_v test would match.
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                writer.write_null();
            } else if constexpr (std::is_same_v<T, bool>) {
                writer.write_bool(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                writer.write_signed(v);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                writer.write_unsigned(v);
            } else if constexpr (std::is_same_v<T, double>) {
                writer.write_f64(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                writer.write_string(v);
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                writer.begin_array();
                for (const JsonValue& element : v) write_value(writer, element);
                writer.end_array();
            } else {
                // Whatever the tests above did not match lands here and must iterate as key and
                // member pairs, so a new alternative needs its own branch before this one.
                writer.begin_object();
                for (const auto& [key, member] : v) {
                    writer.key(key);
                    write_value(writer, member);
                }
                writer.end_object();
            }
        },
        value.value);
}

}  // namespace

std::string value_to_json_pretty(const JsonValue& value) {
    JsonWriter writer;
    write_value(writer, value);
    return writer.take();
}

}  // namespace project_core
