// Pitch classes and their spelling: 0 = C rising by semitones to 11 = B.
//
// Names are sharps only ("C", "C#", ..., "B") and static. Parsing accepts
// one letter A..G (any case) with at most one accidental ("#", "b", "B",
// "♯", "♭"), e.g. "Bb", "e#", "C♯". Nothing here allocates except the error
// text of a failed parse. Any thread may call these.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "harmony_core/harmony_error.hpp"

namespace harmony_core {

// 0..11; where a bass is optional, kNoBass (12) means "no bass".
using PitchClass = std::uint8_t;

inline constexpr PitchClass kNoBass = 12;

// Sharp name of pitch class 0..11 (a precondition: 12 or more aborts).
std::string_view pitch_class_name(PitchClass pitch_class);

// Pitch name -> 0..11. White space around the name is ignored. Fails with
// HarmonyError::InvalidRoot carrying the text exactly as passed in.
[[nodiscard]] std::expected<PitchClass, HarmonyError> parse_pitch_class(std::string_view text);

}  // namespace harmony_core
