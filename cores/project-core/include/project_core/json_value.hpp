// JsonValue: a general JSON value (null, boolean, integer, number, string,
// array, object) for texts without a fixed record layout, such as the
// acceptance report, and its pretty text.
//
// Objects keep their members sorted by key in ascending byte order, so the
// text lists them that way. Plain value that owns its members; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace project_core {

struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;

    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> value;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// The pretty text of JsonWriter: integers exact, other numbers the shortest
// text that reads back as the same double (null when not finite).
std::string value_to_json_pretty(const JsonValue& value);

}  // namespace project_core
