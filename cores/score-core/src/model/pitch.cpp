/*
 * Places a written pitch on two scales, the diatonic staff and the semitone keyboard, and works
 * out which steps a key signature alters. Both scales go through tables indexed by step with A
 * first, though octaves turn over at C, so the tables carry the offset from C. The key signature
 * functions search a fixed order of steps and share one helper.
 */
#include <algorithm>
#include <array>

#include "pcm_core/precondition.hpp"
#include "score_core/spelled_pitch.hpp"

namespace score_core {

namespace {

// Indexed by step (A..G).
constexpr std::array<std::int32_t, 7> letter_index_from_c = {5, 6, 0, 1, 2, 3, 4};
constexpr std::array<std::int32_t, 7> letter_semitone = {9, 11, 0, 2, 4, 5, 7};

// Orders in which a key signature adds sharps and flats, as steps.
constexpr std::array<std::uint8_t, 7> sharp_order = {step_f, step_c, step_g, step_d, step_a, step_e, step_b};
constexpr std::array<std::uint8_t, 7> flat_order = {step_b, step_e, step_a, step_d, step_g, step_c, step_f};

// Count must not be negative. Past 7 it is cut to the whole order, so every valid step is found.
bool among_first(const std::array<std::uint8_t, 7>& order, int count, std::uint8_t step) {
    const auto end = order.begin() + std::min(count, 7);
    return std::find(order.begin(), end, step) != end;
}

}  // namespace

std::int32_t staff_position(SpelledPitch pitch) {
    pcm_core::require(pitch.step < 7, "staff letters contain every step");
    return letter_index_from_c[pitch.step] + 7 * static_cast<std::int32_t>(pitch.octave);
}

std::uint16_t spelled_midi_key(SpelledPitch pitch) {
    // Unlike staff_position, a step outside 0..6 does not stop the program here; it counts as
    // semitone 0, the same as C.
    const std::int32_t semitone = pitch.step < 7 ? letter_semitone[pitch.step] : 0;
    // A result below zero wraps: C flat in octave -1 gives 0 + 0 - 1, stored as 65535, which
    // pitch_midi_key then reports as not below 128.
    return static_cast<std::uint16_t>(12 * (static_cast<std::int32_t>(pitch.octave) + 1) + semitone + pitch.alter);
}

MidiKey pitch_midi_key(SpelledPitch pitch) {
    const std::uint16_t key = spelled_midi_key(pitch);
    return MidiKey{key, key < 128};
}

std::uint8_t step_from_letter(char32_t letter) {
    if (letter >= U'a' && letter <= U'z') {
        letter = letter - U'a' + U'A';
    }
    if (letter >= U'A' && letter <= U'G') {
        return static_cast<std::uint8_t>(letter - U'A');
    }
    return step_none;
}

std::int8_t key_signature_alter(std::uint8_t /*mode*/, std::int8_t fifths, std::uint8_t step) {
    if (fifths > 0 && among_first(sharp_order, fifths, step)) {
        return 1;
    }
    // The negation is done in int, where -(-128) = 128 fits.
    if (fifths < 0 && among_first(flat_order, -static_cast<int>(fifths), step)) {
        return -1;
    }
    return 0;
}

std::int8_t key_alter_for_step(std::int8_t fifths, std::uint8_t step) { return key_signature_alter(0, fifths, step); }

}  // namespace score_core
