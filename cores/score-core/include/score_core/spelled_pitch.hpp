// SpelledPitch: a written pitch (letter step, alteration, octave) and the
// pitch arithmetic on it: staff positions, MIDI keys and key signatures.
//
// Steps are numbered A = 0 ... G = 6 (step_none = 7 means no step);
// alterations are semitones (-1 flat, +1 sharp, +-2 double); octave 4 holds
// middle C. Pure functions, no allocation, any thread.
#pragma once

#include <cstdint>

namespace score_core {

inline constexpr std::uint8_t step_a = 0;
inline constexpr std::uint8_t step_b = 1;
inline constexpr std::uint8_t step_c = 2;
inline constexpr std::uint8_t step_d = 3;
inline constexpr std::uint8_t step_e = 4;
inline constexpr std::uint8_t step_f = 5;
inline constexpr std::uint8_t step_g = 6;
inline constexpr std::uint8_t step_none = 7;

struct SpelledPitch {
    std::uint8_t step = step_c;
    std::int8_t alter = 0;
    std::int8_t octave = 4;

    friend bool operator==(const SpelledPitch&, const SpelledPitch&) = default;
};

// Diatonic position: 7 x octave + index of the step in C D E F G A B
// (C4 is 28, B3 is 27). The alteration is ignored. A step outside 0..6 is a
// broken invariant and stops the program.
std::int32_t staff_position(SpelledPitch pitch);

// 12 x (octave + 1) + semitone of the step (A 9, B 11, C 0, D 2, E 4, F 5,
// G 7) + alter, in wrapping 16-bit arithmetic (C4 and B#3 are 60, Cb4 59).
std::uint16_t spelled_midi_key(SpelledPitch pitch);

struct MidiKey {
    std::uint16_t key = 0;
    bool below_128 = false;  // the key is a valid MIDI note number

    friend bool operator==(const MidiKey&, const MidiKey&) = default;
};

// spelled_midi_key together with whether it lies below 128.
MidiKey pitch_midi_key(SpelledPitch pitch);

// Letters a..z fold to upper case; A..G give 0..6, anything else step_none.
std::uint8_t step_from_letter(char32_t letter);

// The alteration a key signature gives a step: +1 for the first min(fifths, 7)
// of F C G D A E B when fifths > 0, -1 for the first min(-fifths, 7) of
// B E A D G C F when fifths < 0, else 0. The mode does not enter.
std::int8_t key_signature_alter(std::uint8_t mode, std::int8_t fifths, std::uint8_t step);
std::int8_t key_alter_for_step(std::int8_t fifths, std::uint8_t step);

}  // namespace score_core
