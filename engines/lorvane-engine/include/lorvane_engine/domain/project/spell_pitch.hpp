// spell_pitch: the written spelling of a MIDI pitch under an optional key.
// Sharps (C C# D D# E F F# G G# A A# B), or flats (C Db D Eb E F Gb G Ab A
// Bb B) when a key with negative fifths is given; octave = pitch / 12 - 1,
// so MIDI 60 is C4. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "lorvane_engine/domain/project/tonal_key.hpp"
#include "score_core/spelled_pitch.hpp"

namespace lorvane_engine {

score_core::SpelledPitch spell_pitch(std::uint8_t pitch, const std::optional<TonalKey>& key);

}  // namespace lorvane_engine
