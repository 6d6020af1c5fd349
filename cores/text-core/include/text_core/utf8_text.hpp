// Byte strings from outside (file names, ZIP entry names, model metadata,
// MIDI names, the messages of other libraries) turned into text that is
// safe to show: well-formed UTF-8 without control characters.
//
// An ill-formed sequence becomes U+FFFD; a sequence is cut where it stops
// being a possible prefix of a well-formed character, and the bytes up to
// the cut become one U+FFFD (the "maximal subpart" rule). Pure functions
// that allocate their result; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text_core {

// The character at the front of UTF-8 bytes and the bytes it takes: a
// well-formed sequence gives its code point, an ill-formed one U+FFFD and
// the length of its maximal subpart (at least 1), as `lossy_utf8` cuts it.
// Empty bytes give U+FFFD and length 0.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 0;
};
Utf8Char decode_utf8_char(std::string_view bytes);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD; well-formed
// text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8, with every control character (U+0000..U+001F and
// U+007F..U+009F) written as a backslash, "x" and two lower-case hex digits
// of its code point ("\x1b" for ESC, "\x00" for NUL, "\x85" for NEL).
// Nothing else is escaped, so text that is already printable comes back
// unchanged and the function may be applied twice.
std::string printable_text(std::string_view bytes);

// The longest front of the bytes of at most `limit` bytes that does not
// end inside a UTF-8 character (a cut leaves out the straddling one).
std::string_view utf8_prefix(std::string_view bytes, std::size_t limit);

// printable_text of at most the first `limit` bytes, cut before a UTF-8
// character that would straddle the limit, and then, when anything was
// cut, "… (N bytes)" with the whole length: how a refusal quotes a name or
// a value from outside, so that a huge one cannot flood the text it is
// shown in. The result holds at most 4 x `limit` bytes (every byte an
// escape) and the mark.
std::string bounded_printable_text(std::string_view bytes, std::size_t limit);

// Appends the one to four UTF-8 bytes of a code point. The caller gives a
// scalar value (no surrogate, nothing above U+10FFFF): others are written
// by the same bit pattern, unchecked.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace text_core
