/*
 * Copies well-formed UTF-8 through unchanged and puts U+FFFD in place of the rest, judging each
 * sequence by its lead byte and then by the bytes that follow.
 */
#include "files/parse/track/utf8_lossy.hpp"

#include <cstddef>

namespace midi_core {

namespace {

constexpr const char replacement[] = "\xEF\xBF\xBD";

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte,
        // which excludes overlong forms, surrogates and values past U+10FFFF.
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // No character starts with this byte (0x80 to 0xC1, or 0xF5 and up), so it is replaced
        // alone.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k, ++j) {
            // Running out of input counts as a mismatch, so a cut-off last character yields one
            // replacement.
            const bool in_range = j < bytes.size() &&
                                  (k == 1 ? bytes[j] >= low && bytes[j] <= high : continuation(bytes[j]));
            if (!in_range) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        } else {
            out += replacement;
        }
        // A mismatching byte is not consumed: E2 82 41 gives one U+FFFD, then 41 is read afresh as
        // the letter A. The index always advances, as j starts at i + 1.
        i = j;
    }
    return out;
}

}  // namespace midi_core
