// The chord suffixes that the full parsing stage reads: 81 suffixes with
// their chord tones (semitones above the root, 14/17/21 for 9th/11th/13th,
// in the order the suffix names them), and the aliases that map other
// spellings onto them. Both are matched exactly, letter case included.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace harmony_core {

struct ChordSuffix {
    constexpr ChordSuffix(std::string_view text, std::initializer_list<std::uint8_t> chord_tones)
        : suffix(text), count(static_cast<std::uint8_t>(chord_tones.size())) {
        std::size_t i = 0;
        for (const std::uint8_t tone : chord_tones) {
            tones[i++] = tone;
        }
    }

    std::span<const std::uint8_t> intervals() const { return {tones.data(), count}; }

    std::string_view suffix;
    std::array<std::uint8_t, 7> tones{};
    std::uint8_t count;
};

// The entry for a suffix, or none.
const ChordSuffix* find_chord_suffix(std::string_view suffix);

// The suffix an alias stands for, or none when the text is no alias.
std::optional<std::string_view> suffix_alias(std::string_view text);

}  // namespace harmony_core
