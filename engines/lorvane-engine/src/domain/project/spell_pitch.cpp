#include "lorvane_engine/domain/project/spell_pitch.hpp"

#include <array>

namespace lorvane_engine {

namespace {

struct Spelling {
    std::uint8_t step;
    std::int8_t alter;
};

using score_core::step_a;
using score_core::step_b;
using score_core::step_c;
using score_core::step_d;
using score_core::step_e;
using score_core::step_f;
using score_core::step_g;

constexpr std::array<Spelling, 12> sharp_table = {{
    {step_c, 0}, {step_c, 1}, {step_d, 0}, {step_d, 1}, {step_e, 0}, {step_f, 0},
    {step_f, 1}, {step_g, 0}, {step_g, 1}, {step_a, 0}, {step_a, 1}, {step_b, 0},
}};

constexpr std::array<Spelling, 12> flat_table = {{
    {step_c, 0}, {step_d, -1}, {step_d, 0}, {step_e, -1}, {step_e, 0}, {step_f, 0},
    {step_g, -1}, {step_g, 0}, {step_a, -1}, {step_a, 0}, {step_b, -1}, {step_b, 0},
}};

// The naturals on the line of fifths, from F (position -1) to B (5).
constexpr std::array<std::uint8_t, 7> fifths_letters = {step_f, step_c, step_g, step_d, step_a, step_e, step_b};

// Floor division for the negative positions of the line of fifths.
constexpr int floor_div(int a, int b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The spelling of a pitch class that lies in the twelve positions of the
// line of fifths from `lowest` on (C is 0, G 1, F -1, F sharp 6, B flat -2).
// A position p stands for the pitch class 7p mod 12, so any twelve
// consecutive positions spell every class once.
Spelling spell_on_fifths(int pitch_class, int lowest) {
    for (int position = lowest; position < lowest + 12; ++position) {
        if (((position * 7) % 12 + 12) % 12 == pitch_class) {
            const int from_f = position + 1;  // F is the first natural
            return Spelling{fifths_letters[static_cast<std::size_t>(((from_f % 7) + 7) % 7)],
                            static_cast<std::int8_t>(floor_div(from_f, 7))};
        }
    }
    return sharp_table[static_cast<std::size_t>(pitch_class)];  // unreachable: twelve positions cover every class
}

// A minor key with flats raises its sixth and seventh degrees (and, in
// passing, its fourth and others) with naturals and sharps: D minor writes
// C sharp, F sharp and G sharp beside B flat and E flat. Its spellings are
// the positions fifths - 2 .. fifths + 9 on the line of fifths, from the
// Neapolitan's flat second to the sharp of the raised fourth. With seven
// flats the range would open on a double flat; it starts one later there,
// so that A flat minor writes A natural, not B double flat.
constexpr int flat_minor_lowest(std::int8_t fifths) { return fifths - 2 < -8 ? -8 : fifths - 2; }

}  // namespace

score_core::SpelledPitch spell_pitch(std::uint8_t pitch, const std::optional<TonalKey>& key) {
    const int pitch_class = pitch % 12;
    Spelling s{};
    if (key && key->fifths < 0 && key->minor) {
        s = spell_on_fifths(pitch_class, flat_minor_lowest(key->fifths));
    } else {
        s = (key && key->fifths < 0 ? flat_table : sharp_table)[static_cast<std::size_t>(pitch_class)];
    }
    // The octave follows the letter: C flat 4 sounds as B3 (MIDI 59).
    return score_core::SpelledPitch{s.step, s.alter,
                                    static_cast<std::int8_t>(floor_div(static_cast<int>(pitch) - s.alter, 12) - 1)};
}

}  // namespace lorvane_engine
