// JsonReader: the strict reader behind the project document and the bundle
// manifest. It walks one JSON text from the front, one value at a time, as
// the caller's record layout asks for it, and stops at the first fault with
// a JsonError (fixed message texts, position of the fault). A key or string
// that a message quotes is cut to its first 64 bytes, then "… (N bytes)".
//
// Records are read in two forms: an object whose keys may come in any order,
// or an array holding the values in written order. Integers are checked
// against their width, enumerations are value names, and nesting deeper
// than 127 arrays and objects (the outermost counted as the first level,
// levels inside skipped values included) is refused. The text must be UTF-8;
// strings are decoded and checked.
//
// A reader holds a view of the caller's text and a little state; one thread
// at a time. Only the decoded strings allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "project_core/json_error.hpp"

namespace project_core {

template <typename T>
using JsonResult = std::expected<T, JsonError>;

// What a record makes of a key that the text leaves out.
enum class JsonAbsent : std::uint8_t {
    Required,   // "missing field" in object form, too short in array form
    Optional,   // object form only: the caller's preset value stays
    Defaulted,  // object form, and the end of an array in array form
};

// What a record does with a key it does not have.
enum class JsonUnknownKeys : std::uint8_t { Skip, Refuse };

struct JsonField {
    std::string_view key;
    JsonAbsent absent = JsonAbsent::Required;
};

struct JsonRecord {
    std::string_view name;                // "Project", named in messages
    std::span<const JsonField> fields;    // in written order
    JsonUnknownKeys unknown_keys = JsonUnknownKeys::Skip;
};

class JsonReader {
public:
    // Levels of nested arrays and objects that are accepted.
    static constexpr int max_depth = 127;

    explicit JsonReader(std::string_view text) : text_(text) {}

    // Reads a record in object or array form; `read_field(i)` reads the
    // value of field i (an index into record.fields) from this reader. A
    // field not given keeps whatever the caller preset.
    template <typename F>
    [[nodiscard]] JsonResult<void> read_record(const JsonRecord& record, F&& read_field) {
        return read_record_with(record, Callback::of(read_field));
    }

    // Reads a JSON array; `read_element()` reads each element in turn.
    template <typename F>
    [[nodiscard]] JsonResult<void> read_sequence(F&& read_element) {
        return read_sequence_with(Callback::of(read_element));
    }

    // Reads a JSON object with any keys: `read_entry(key)` reads the value
    // of each member, in written order, duplicates included.
    template <typename F>
    [[nodiscard]] JsonResult<void> read_map(F&& read_entry) {
        return read_map_with(KeyCallback::of(read_entry));
    }

    // Integers within [min, max]; `width` ("u8", "u16", "u32", "u64", "i8")
    // is named in the messages.
    [[nodiscard]] JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view width);
    [[nodiscard]] JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view width);
    [[nodiscard]] JsonResult<std::uint8_t> read_u8();
    [[nodiscard]] JsonResult<std::uint16_t> read_u16();
    [[nodiscard]] JsonResult<std::uint32_t> read_u32();
    [[nodiscard]] JsonResult<std::uint64_t> read_u64();
    [[nodiscard]] JsonResult<std::int8_t> read_i8();
    // Any number, kept as the nearest 32-bit float (infinite beyond its range).
    [[nodiscard]] JsonResult<float> read_f32();
    [[nodiscard]] JsonResult<bool> read_bool();
    [[nodiscard]] JsonResult<std::string> read_string();
    // A string whose decoded bytes need not be UTF-8 (a text that carries
    // file-system bytes, checked by its reader); escapes as in read_string.
    [[nodiscard]] JsonResult<std::string> read_byte_string();
    // True, with the null consumed, when the next value is null; false with
    // nothing consumed otherwise. Reads an optional value's null.
    [[nodiscard]] JsonResult<bool> read_null();
    // One of the value names (a string, or an object whose only key is the
    // name with the value null); the index of the name.
    [[nodiscard]] JsonResult<std::size_t> read_variant(std::span<const std::string_view> names);
    // Skips one value of any kind, checking its syntax and depth.
    [[nodiscard]] JsonResult<void> skip_value();
    // Only whitespace may follow the value.
    [[nodiscard]] JsonResult<void> finish();

    // A fault of the caller's own (such as a value that does not convert),
    // placed where reading stands.
    JsonError error_here(std::string message) const;

private:
    // A non-owning callable: read_field or read_element of the templates.
    struct Callback {
        void* context;
        JsonResult<void> (*call)(void*, std::size_t);

        template <typename F>
        static Callback of(F& f) {
            return Callback{static_cast<void*>(&f), [](void* c, std::size_t i) -> JsonResult<void> {
                                if constexpr (requires { (*static_cast<F*>(c))(i); }) {
                                    return (*static_cast<F*>(c))(i);
                                } else {
                                    return (*static_cast<F*>(c))();
                                }
                            }};
        }
        JsonResult<void> operator()(std::size_t i) const { return call(context, i); }
    };

    // A non-owning callable: read_entry of read_map.
    struct KeyCallback {
        void* context;
        JsonResult<void> (*call)(void*, std::string&&);

        template <typename F>
        static KeyCallback of(F& f) {
            return KeyCallback{static_cast<void*>(&f), [](void* c, std::string&& key) -> JsonResult<void> {
                                   return (*static_cast<F*>(c))(std::move(key));
                               }};
        }
    };

    struct Number;

    [[nodiscard]] JsonResult<void> read_map_with(KeyCallback read_entry);

    [[nodiscard]] JsonResult<void> read_record_with(const JsonRecord& record, Callback read_field);
    [[nodiscard]] JsonResult<void> read_sequence_with(Callback read_element);
    [[nodiscard]] JsonResult<void> read_record_object(const JsonRecord& record, Callback read_field);
    [[nodiscard]] JsonResult<void> read_record_array(const JsonRecord& record, Callback read_field);

    int peek_skipping_space();  // next byte after whitespace, or -1 at the end
    JsonError error_at(std::size_t index, std::string message) const;
    JsonError error_peek(std::string message) const;
    [[nodiscard]] JsonResult<void> enter();
    void leave() { ++remaining_depth_; }

    [[nodiscard]] JsonResult<Number> parse_number(bool positive);
    [[nodiscard]] JsonResult<Number> parse_number_from(std::size_t begin, bool positive, bool check_range);
    [[nodiscard]] JsonResult<void> skip_number();
    [[nodiscard]] JsonResult<std::string> parse_string(bool check_utf8 = true);
    [[nodiscard]] JsonResult<void> parse_escape(std::string& out);
    [[nodiscard]] JsonResult<void> parse_hex4(std::uint16_t& value);
    [[nodiscard]] JsonResult<void> parse_ident(std::string_view rest);
    [[nodiscard]] JsonResult<Number> read_number(std::string_view expected);
    JsonError invalid_type(std::string_view expected);
    [[nodiscard]] JsonResult<bool> next_element(bool& first);
    [[nodiscard]] JsonResult<void> end_sequence();
    [[nodiscard]] JsonResult<bool> next_key(bool& first, std::string& key);
    [[nodiscard]] JsonResult<void> object_colon();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = max_depth + 1;
};

}  // namespace project_core
