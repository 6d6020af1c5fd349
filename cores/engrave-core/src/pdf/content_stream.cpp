/*
 * Appends PDF operands and operators to one growing string, then wraps that text in a Stream.
 * Calls must come in file order, operands before their operator, since nothing is reordered or
 * checked.
 */
#include "pdf/content_stream.hpp"

#include <charconv>
#include <utility>

namespace engrave_core::pdf {

void ContentStream::real(float value) {
    // The extra char holds the separating space, so number and space go in with one append.
    char text[max_real_chars + 1];
    const std::size_t length = format_real(text, value);
    text[length] = ' ';
    text_.append(text, length + 1);
}

void ContentStream::integer(std::int64_t value) {
    // An int64 takes at most 20 characters with its sign, so to_chars cannot run out.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    text_ += ' ';
}

void ContentStream::name(std::string_view value) {
    write_object(text_, Object(Name{std::string(value)}));
    text_ += ' ';
}

void ContentStream::hex_string(std::span<const std::uint8_t> bytes) {
    constexpr char hex[] = "0123456789ABCDEF";
    text_ += '<';
    for (const std::uint8_t b : bytes) {
        text_ += hex[b >> 4];
        text_ += hex[b & 0xF];
    }
    text_ += "> ";
}

void ContentStream::op(std::string_view op) {
    text_ += op;
    text_ += '\n';
}

Stream ContentStream::finish() && {
    Stream stream;
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size());
    if (!flate_when_shorter(stream, text)) {
        stream.data.assign(text.begin(), text.end());
    }
    return stream;
}

}  // namespace engrave_core::pdf
