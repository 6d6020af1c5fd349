// StemKind: what one separated stem holds. The six-source model produces
// Drums, Bass, Other, Vocals, Guitar and Piano, in that (model) order.
// Plain value; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace demix_core {

class StemKind {
public:
    enum class Tag { Vocals, Accompaniment, Drums, Bass, Other, Guitar, Piano, Custom };

    static StemKind vocals() { return StemKind(Tag::Vocals); }
    static StemKind accompaniment() { return StemKind(Tag::Accompaniment); }
    static StemKind drums() { return StemKind(Tag::Drums); }
    static StemKind bass() { return StemKind(Tag::Bass); }
    static StemKind other() { return StemKind(Tag::Other); }
    static StemKind guitar() { return StemKind(Tag::Guitar); }
    static StemKind piano() { return StemKind(Tag::Piano); }
    static StemKind custom(std::string text) { return StemKind(Tag::Custom, std::move(text)); }

    // ASCII case-insensitive: "vocals", "drums", "bass", "other", "guitar";
    // "piano", "keys" and "keyboard" are Piano; anything else (also "") is
    // Custom with the name as given.
    static StemKind from_name(std::string_view name);

    Tag tag() const { return tag_; }
    const std::string& custom_text() const { return text_; }
    // 0..5 in model order; nothing for Accompaniment and Custom.
    std::optional<std::size_t> model_index() const;

    friend bool operator==(const StemKind&, const StemKind&) = default;

private:
    explicit StemKind(Tag tag, std::string text = {}) : tag_(tag), text_(std::move(text)) {}
    Tag tag_;
    std::string text_;
};

// "Vocals", ..., "Piano"; a custom kind as Custom("text") with the text
// quoted and escaped.
std::string debug_name(const StemKind& kind);

}  // namespace demix_core
