// SpectralInput: the recording as the spectral chord analyzer reads it, a
// borrowed view of mono samples (and optionally a second, side signal of
// the same length), the sample rate in Hz and the duration in seconds.
// The view is valid while the caller keeps the samples; building one
// allocates nothing. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tonality_core {

struct SpectralInput {
    std::span<const float> mono;
    // Same length as mono when present; its chroma may be blended into the
    // mono chroma where it is clear and loud enough.
    std::optional<std::span<const float>> side;
    std::uint32_t sample_rate = 0;  // Hz
    float duration = 0.0F;          // seconds; finite in a value from spectral_input_new
};

struct SpectralInputError {
    struct NonFiniteDuration {};
    struct SideLengthMismatch {
        std::size_t mono_len = 0;
        std::size_t side_len = 0;
    };

    using Variant = std::variant<NonFiniteDuration, SideLengthMismatch>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// "tonal spectral duration must be finite", "tonal spectral side length {}
// differs from mono length {}" (side length first).
std::string to_string(const SpectralInputError& error);

// Fails for a NaN or infinite duration, and for side samples of another
// length than the mono ones when there are mono samples and the duration is
// above 0 (an empty or zero-length input accepts any side length).
[[nodiscard]] std::expected<SpectralInput, SpectralInputError> spectral_input_new(
    std::span<const float> mono, std::optional<std::span<const float>> side, std::uint32_t sample_rate,
    float duration);

}  // namespace tonality_core
