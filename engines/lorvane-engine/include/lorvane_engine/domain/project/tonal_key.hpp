// TonalKey: the key of a project. Plain value; pure helpers.
#pragma once

#include <cstdint>

namespace lorvane_engine {

struct TonalKey {
    std::uint8_t tonic = 0;  // pitch class, 0 (C) .. 11 (B)
    bool minor = false;
    std::int8_t fifths = 0;  // key signature, -7..7; negative counts flats

    friend bool operator==(const TonalKey&, const TonalKey&) = default;
};

// The key a signature of `fifths` (-7..7) names in a mode: its major tonic
// is 7 x fifths semitones above C (one flat: F), the minor tonic a minor
// third below that (one flat: D).
constexpr TonalKey tonal_key_from_signature(std::int8_t fifths, bool minor) {
    const int major_tonic = ((7 * fifths) % 12 + 12) % 12;
    return TonalKey{static_cast<std::uint8_t>(minor ? (major_tonic + 9) % 12 : major_tonic), minor, fifths};
}

}  // namespace lorvane_engine
