/*
 * Checks the arguments of a spectral input before building it, and words the two possible errors
 * as text. Errors are returned as values, with both lengths kept for the message.
 */
#include "tonality_core/spectral_input.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tonality_core {

std::string to_string(const SpectralInputError& error) {
    if (const auto* mismatch = std::get_if<SpectralInputError::SideLengthMismatch>(&error.value)) {
        return fmt::format("tonal spectral side length {} differs from mono length {}", mismatch->side_len,
                           mismatch->mono_len);
    }
    return "tonal spectral duration must be finite";
}

std::expected<SpectralInput, SpectralInputError> spectral_input_new(std::span<const float> mono,
                                                                    std::optional<std::span<const float>> side,
                                                                    std::uint32_t sample_rate, float duration) {
    // Tested first, so a NaN duration is reported instead of slipping past the comparison below.
    if (!std::isfinite(duration)) {
        return std::unexpected(SpectralInputError{SpectralInputError::NonFiniteDuration{}});
    }
    // Lengths matter only when there is something to analyse: an empty mono with a side of 100
    // samples is accepted, as is any mismatch at a duration of 0 or less.
    if (!mono.empty() && duration > 0.0F && side && side->size() != mono.size()) {
        return std::unexpected(
            SpectralInputError{SpectralInputError::SideLengthMismatch{mono.size(), side->size()}});
    }
    return SpectralInput{mono, side, sample_rate, duration};
}

}  // namespace tonality_core
