/*
 * Builds indented JSON text in one string as calls arrive, with no tree in between. has_members_
 * is a stack with one flag per open array or object: its size gives the indent, two spaces a
 * level, and its top tells whether a comma is due. Value writers and open() first go through
 * before_value(), while key() places its own separator and sets after_key_ so that the value stays
 * on the key's line.
 */
#include "project_core/json_writer.hpp"

#include <fmt/format.h>

#include "json/float_text.hpp"
#include "pcm_core/precondition.hpp"

namespace project_core {

JsonWriter::JsonWriter() { out_.reserve(128); }

void JsonWriter::before_value() {
    // The value right after a key needs no separator, as key() has already written it; clearing
    // the flag lets the next key or close pass its check.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // With nothing open this is the top-level value, which gets no newline or indent.
    if (has_members_.empty()) return;
    // An array element: on its own line.
    out_ += has_members_.back() ? ",\n" : "\n";
    out_.append(2 * has_members_.size(), ' ');
    has_members_.back() = true;
}

void JsonWriter::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    // Pushed after the bracket, so the bracket is placed at the parent's depth and the members one
    // level deeper.
    has_members_.push_back(false);
}

void JsonWriter::close(char bracket) {
    pcm_core::require(!has_members_.empty() && !after_key_, "a JSON array or object closes after it opened");
    const bool had_members = has_members_.back();
    has_members_.pop_back();
    // An empty container stays on one line, as [] or {}. Otherwise the bracket gets its own line
    // at the parent's indent, because the pop came first: closing an array inside the top-level
    // object leaves one flag, hence two spaces.
    if (had_members) {
        out_.push_back('\n');
        out_.append(2 * has_members_.size(), ' ');
    }
    out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
    pcm_core::require(!has_members_.empty() && !after_key_, "a JSON key stands in an object, before its value");
    out_ += has_members_.back() ? ",\n" : "\n";
    out_.append(2 * has_members_.size(), ' ');
    has_members_.back() = true;
    append_string(name);
    out_ += ": ";
    after_key_ = true;
}

void JsonWriter::write_unsigned(std::uint64_t value) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::write_signed(std::int64_t value) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::write_f32(float value) {
    before_value();
    detail::append_json_float(out_, value);
}

void JsonWriter::write_f64(double value) {
    before_value();
    detail::append_json_double(out_, value);
}

void JsonWriter::write_bool(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::write_null() {
    before_value();
    out_ += "null";
}

void JsonWriter::write_string(std::string_view value) {
    before_value();
    append_string(value);
}

void JsonWriter::append_string(std::string_view value) {
    out_.push_back('"');
    for (const char ch : value) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test;
        // as unsigned they are copied through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default:
                if (c < 0x20) {
                    fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
                } else {
                    out_.push_back(ch);
                }
        }
    }
    out_.push_back('"');
}

}  // namespace project_core
