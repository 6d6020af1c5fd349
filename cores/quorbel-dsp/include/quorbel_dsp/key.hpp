// Key: a major or minor key with its tonic pitch class 0..11 (0 = C).
// Debug text "Major(0)" / "Minor(9)"; display text "C" / "C#m". The default
// key is C major. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quorbel {

struct Key {
    enum class Mode : std::uint8_t { Major = 0, Minor = 1 };

    Mode mode = Mode::Major;
    std::uint32_t tonic = 0;

    static constexpr Key major(std::uint32_t tonic) { return {Mode::Major, tonic}; }
    static constexpr Key minor(std::uint32_t tonic) { return {Mode::Minor, tonic}; }

    bool operator==(const Key&) const = default;
};

// "Major(0)", "Minor(9)".
std::string debug_text(const Key& key);
// Pitch-class name of the tonic (modulo 12), with "m" after it for minor.
std::string display_text(const Key& key);

}  // namespace quorbel
