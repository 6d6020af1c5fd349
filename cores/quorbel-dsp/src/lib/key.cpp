/*
 * Formats a musical key as text, either with its raw tonic number for debugging or as a note name
 * for display.
 */
#include "quorbel_dsp/key.hpp"

#include <array>

#include <fmt/format.h>

namespace quorbel {

std::string debug_text(const Key& key) {
    return fmt::format("{}({})", key.mode == Key::Mode::Major ? "Major" : "Minor", key.tonic);
}

std::string display_text(const Key& key) {
    static constexpr std::array<const char*, 12> names = {"C",  "C#", "D",  "D#", "E",  "F",
                                                          "F#", "G",  "G#", "A",  "A#", "B"};
    // The modulo folds higher octaves onto the table, so 14 becomes 2, "D".
    const std::string name = names[key.tonic % 12];
    return key.mode == Key::Mode::Major ? name : fmt::format("{}m", name);
}

}  // namespace quorbel
