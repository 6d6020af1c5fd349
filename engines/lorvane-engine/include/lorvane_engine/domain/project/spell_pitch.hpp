// spell_pitch: the written spelling of a MIDI pitch under an optional key.
// Sharps (C C# D D# E F F# G G# A A# B) without a key, in major keys and in
// keys with sharps; flats (C Db D Eb E F Gb G Ab A Bb B) in major keys with
// flats. A minor key with flats spells from its own range on the line of
// fifths, so its raised degrees keep naturals and sharps (D minor: C#, F#,
// G#, Bb, Eb). The octave is that of the written letter: MIDI 60 is C4, and
// 59 spelled C flat is Cb4. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "lorvane_engine/domain/project/tonal_key.hpp"
#include "score_core/spelled_pitch.hpp"

namespace lorvane_engine {

score_core::SpelledPitch spell_pitch(std::uint8_t pitch, const std::optional<TonalKey>& key);

}  // namespace lorvane_engine
