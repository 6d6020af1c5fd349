// JsonWriter: builds the pretty JSON text shared by the project document,
// the bundle manifest and the acceptance report.
//
// Every member of an object and element of an array starts on its own line,
// indented two spaces per level of nesting; a member is the quoted key, ": "
// and its value; an empty array or object stays on one line ("[]", "{}");
// nothing follows the closing bracket of the outermost value. Integers are
// exact, floats the shortest text that reads back as the same value
// ("0.0", "0.000001", "1e-7", "1e+13"), a value that is not finite null.
// Strings escape '"', '\\' and control characters only.
//
// The text grows in memory from a 128-byte buffer. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace project_core {

class JsonWriter {
public:
    JsonWriter();

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member of the innermost object.
    void key(std::string_view name);

    void write_unsigned(std::uint64_t value);
    void write_signed(std::int64_t value);
    void write_f32(float value);
    void write_f64(double value);
    void write_bool(bool value);
    void write_null();
    void write_string(std::string_view value);

    // The text so far; complete once every object and array has ended.
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void append_string(std::string_view value);

    std::string out_;
    // One entry per open array or object: whether it has a member yet.
    std::vector<bool> has_members_;
    bool after_key_ = false;
};

}  // namespace project_core
