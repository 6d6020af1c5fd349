#include <array>

#include "lorvane_engine/domain/harmony/harmony.hpp"
#include "tonality_core/key_analysis.hpp"

namespace lorvane_engine {

namespace {

// Key signature of each major key by its tonic's pitch class, C .. B,
// spelled the common way (D flat, E flat, G flat... as flats, F sharp as
// six sharps).
constexpr std::array<std::int8_t, 12> major_fifths = {0, -5, 2, -3, 4, -1, 6, 1, -4, 3, -2, 5};

// Estimates below this confidence leave the project without a key.
constexpr float min_key_confidence = 0.03f;

}  // namespace

std::optional<TonalKey> tonal_key_from_estimate(const tonality_core::KeyEstimate& estimate) {
    if (estimate.mode == tonality_core::KeyMode::NoKey || estimate.confidence < min_key_confidence) {
        return std::nullopt;
    }
    const bool minor = estimate.mode == tonality_core::KeyMode::Minor;
    const std::uint8_t tonic = estimate.tonic % 12;
    const std::uint8_t relative_major = minor ? (tonic + 3) % 12 : tonic;
    return TonalKey{tonic, minor, major_fifths[relative_major]};
}

}  // namespace lorvane_engine
