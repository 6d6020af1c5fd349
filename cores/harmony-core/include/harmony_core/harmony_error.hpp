// HarmonyError: the one error type of the chord and harmony code.
//
// Display texts (to_string): "invalid root: {}", "invalid chord name: {}",
// "unsupported chord quality: {}", "invalid degree: {}", "invalid scale: {}",
// "invalid pitch: {}", "invalid melody targets: {}". The chord-name parser
// produces only the first three.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace harmony_core {

struct HarmonyError {
    struct InvalidRoot { std::string text; };
    struct InvalidChordName { std::string text; };
    struct UnsupportedChordQuality { std::string text; };
    struct InvalidDegree { std::string text; };
    struct InvalidScale { std::string text; };
    // Static texts: the caller passes a literal.
    struct InvalidPitch { std::string_view text; };
    struct InvalidMelodyTargets { std::string_view text; };

    using Variant = std::variant<InvalidRoot, InvalidChordName, UnsupportedChordQuality, InvalidDegree,
                                 InvalidScale, InvalidPitch, InvalidMelodyTargets>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// Display text of the error, e.g. "invalid root: H7".
std::string to_string(const HarmonyError& error);

}  // namespace harmony_core
