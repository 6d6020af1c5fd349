// PosteriorFrame: the BTC chord model's class probabilities over one short
// time span, and the checks a list of them must pass before the chord
// analyzer fuses it with its spectral evidence.
//
// Classes 0..167 are 14 x root + kind (root 0 = C; kinds in the order
// minor, major, dim, aug, m6, 6, m7, mMaj7, maj7, 7, dim7, m7b5, sus2,
// sus4); class 168 is set aside (1 - P[168] is the chord presence) and 169
// is no chord. Validation allocates nothing; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace tonality_core {

inline constexpr std::size_t kPosteriorClassCount = 170;

struct PosteriorFrame {
    std::array<float, kPosteriorClassCount> probabilities{};
    float start = 0.0F;  // seconds
    float end = 0.0F;    // seconds
};

struct PosteriorError {
    struct InvalidTimeInterval {
        std::size_t frame = 0;
    };
    struct UnorderedFrame {
        std::size_t frame = 0;
    };
    struct InvalidProbability {
        std::size_t frame = 0;
        std::size_t class_index = 0;
    };
    struct NotNormalized {
        std::size_t frame = 0;
    };

    using Variant = std::variant<InvalidTimeInterval, UnorderedFrame, InvalidProbability, NotNormalized>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// "invalid posterior time interval at frame {}", "posterior frame {}
// violates the ordered BTC window contract", "invalid posterior probability
// at frame {}, class {}", "posterior probabilities at frame {} do not sum to
// one".
std::string to_string(const PosteriorError& error);

// The frames unchanged, or the first failure: a start that is not finite
// and >= 0 or an end that is not finite and >= start; a start or end below
// the previous frame's; a probability outside 0..1 or not finite; a sum
// (64-bit) further than 85 x 2^-22 from 1.
[[nodiscard]] std::expected<std::span<const PosteriorFrame>, PosteriorError> validate_posterior_frames(
    std::span<const PosteriorFrame> frames);

}  // namespace tonality_core
