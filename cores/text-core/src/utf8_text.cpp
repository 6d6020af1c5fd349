/*
 * Splits byte strings into UTF-8 sequences and builds decoding, validation, repair, escaping and
 * bounded quoting on that split. One classifier, sequence_length, judges the front of the
 * remaining bytes and reports an ill-formed prefix as a negative length. The decoder and the
 * validator call it directly, while the repairing and the escaping function get their pieces from
 * a shared loop that puts U+FFFD in place of ill-formed ones. Because they share the classifier,
 * they agree on where each sequence ends.
 */
#include "text_core/utf8_text.hpp"

#include <cstdint>

namespace text_core {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the front of `s` (not empty), or
// the length of its maximal ill-formed prefix (at least 1) negated. The
// allowed range of the second byte excludes overlong forms, surrogates and
// values past U+10FFFF (the Unicode table of well-formed sequences).
int sequence_length(std::string_view s) {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
    // pass the ASCII test below.
    const auto lead = static_cast<std::uint8_t>(s[0]);
    if (lead < 0x80) {
        return 1;
    }
    int need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to -1 with stray
    // continuation bytes and 0xF5..0xFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    // Returning -i leaves the offending byte unconsumed, so it is judged afresh as a possible
    // lead. For E2 82 62, 82 passes at i = 1 and 62 fails at i = 2, giving -2; the 62 then
    // survives as "b".
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) {
            return -i;
        }
        const auto b = static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
            return -i;
        }
    }
    return need + 1;
}

// The control characters: one byte below 0x20 or 0x7F, or C2 80..C2 9F.
bool is_control_sequence(std::string_view sequence) {
    const auto lead = static_cast<std::uint8_t>(sequence[0]);
    if (sequence.size() == 1) {
        return lead < 0x20 || lead == 0x7F;
    }
    // Takes a well-formed sequence, whose second byte is already at least 0x80, so the upper bound
    // is enough.
    return sequence.size() == 2 && lead == 0xC2 && static_cast<std::uint8_t>(sequence[1]) <= 0x9F;
}

void append_escape(std::string& out, std::uint32_t code_point) {
    constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[(code_point >> 4) & 0xF];
    out += hex[code_point & 0xF];
}

template <typename Append>
void for_each_sequence(std::string_view bytes, Append append) {
    while (!bytes.empty()) {
        const int length = sequence_length(bytes);
        if (length > 0) {
            // The view passed on points into the input or at the constant, so `append` has to copy
            // what it keeps.
            append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            append(replacement);
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
}

}  // namespace

Utf8Char decode_utf8_char(std::string_view bytes) {
    if (bytes.empty()) {
        return {0xFFFD, 0};
    }
    const int length = sequence_length(bytes);
    if (length < 0) {
        return {0xFFFD, static_cast<std::size_t>(-length)};
    }
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    // Strips the length marker from the lead; each later byte adds six bits. E4 B8 AD gives 0x4,
    // then 0x138, then 0x4E2D.
    constexpr std::uint8_t lead_masks[] = {0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = lead & lead_masks[length - 1];
    for (int i = 1; i < length; ++i) {
        code = (code << 6) | (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]) & 0x3F);
    }
    return {code, static_cast<std::size_t>(length)};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const int length = sequence_length(bytes);
        if (length < 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for_each_sequence(bytes, [&](std::string_view sequence) { text += sequence; });
    return text;
}

std::string printable_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for_each_sequence(bytes, [&](std::string_view sequence) {
        if (!is_control_sequence(sequence)) {
            text += sequence;
        } else if (sequence.size() == 1) {
            append_escape(text, static_cast<std::uint8_t>(sequence[0]));
        } else {
            // After a C2 lead the code point equals the second byte: C2 85 is (2 << 6) | 5 = 0x85.
            append_escape(text, static_cast<std::uint8_t>(sequence[1]));
        }
    });
    return text;
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t limit) {
    if (bytes.size() <= limit) return bytes;
    // Index `limit` is in range because the size is larger here. Stepping back over continuation
    // bytes ends on a lead or ASCII byte, which is itself left out.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    return bytes.substr(0, end);
}

std::string bounded_printable_text(std::string_view bytes, std::size_t limit) {
    if (bytes.size() <= limit) return printable_text(bytes);
    // Cutting before escaping keeps an escape from being split, and makes `limit` count input
    // bytes.
    std::string shown = printable_text(utf8_prefix(bytes, limit));
    shown += "… (";
    shown += std::to_string(bytes.size());
    shown += " bytes)";
    return shown;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC comes out as E2 82 AC: the top four bits, then two groups of six.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace text_core
