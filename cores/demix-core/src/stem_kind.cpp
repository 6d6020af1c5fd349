/*
 * Translates stem kinds to and from text and to their position in the model's output. The index
 * order must agree with the sources and kinds arrays in stem_model.cpp, because both describe the
 * same model order.
 */
#include "demix_core/stem_kind.hpp"

#include <fmt/format.h>

namespace demix_core {

StemKind StemKind::from_name(std::string_view name) {
    std::string lower(name);
    // Folds only A to Z, independent of the locale; other bytes, such as UTF-8 sequences, stay as
    // they are.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lower == "vocals") return vocals();
    if (lower == "drums") return drums();
    if (lower == "bass") return bass();
    if (lower == "other") return other();
    if (lower == "guitar") return guitar();
    if (lower == "piano" || lower == "keys" || lower == "keyboard") return piano();
    // Passes the original spelling, not the lowered copy, so "Lead Synth" keeps its capitals.
    // "accompaniment" has no match above and also ends here.
    return custom(std::string(name));
}

std::optional<std::size_t> StemKind::model_index() const {
    switch (tag_) {
        case Tag::Drums: return 0;
        case Tag::Bass: return 1;
        case Tag::Other: return 2;
        case Tag::Vocals: return 3;
        case Tag::Guitar: return 4;
        case Tag::Piano: return 5;
        // These kinds are not outputs of the model, so they have no position.
        case Tag::Accompaniment:
        case Tag::Custom: return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// A quoted string literal: quote, backslash and control characters escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would make them
    // pass for control characters below 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string debug_name(const StemKind& kind) {
    switch (kind.tag()) {
        case StemKind::Tag::Vocals: return "Vocals";
        case StemKind::Tag::Accompaniment: return "Accompaniment";
        case StemKind::Tag::Drums: return "Drums";
        case StemKind::Tag::Bass: return "Bass";
        case StemKind::Tag::Other: return "Other";
        case StemKind::Tag::Guitar: return "Guitar";
        case StemKind::Tag::Piano: return "Piano";
        case StemKind::Tag::Custom: return "Custom(" + quoted(kind.custom_text()) + ")";
    }
    return {};
}

}  // namespace demix_core
