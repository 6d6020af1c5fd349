/*
 * Checks the model's two outputs and looks up single values by frame and MIDI pitch. Both matrices
 * are frame-major with one row of basic_pitch_keys values per frame, so create accepts only equal
 * lengths that divide into whole rows.
 */
#include "pitch_core/basic_pitch_activations.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace pitch_core {

std::expected<Activations, TranscriptionError> Activations::create(std::vector<float> note, std::vector<float> onset) {
    if (note.size() != onset.size()) {
        return std::unexpected(analysis_failed(
            fmt::format("Basic Pitch note/onset activation lengths differ: {} != {}", note.size(), onset.size())));
    }
    // Two empty vectors pass and stand for zero frames.
    if (note.size() % basic_pitch_keys != 0) {
        return std::unexpected(analysis_failed(
            fmt::format("Basic Pitch activations contain {} values, which is not divisible by {} pitch bins",
                        note.size(), basic_pitch_keys)));
    }
    return Activations(std::move(note), std::move(onset));
}

std::optional<float> Activations::get(std::size_t frame, std::uint8_t pitch) const {
    if (pitch < basic_pitch_lowest_pitch || pitch > basic_pitch_lowest_pitch + basic_pitch_keys - 1) {
        return std::nullopt;
    }
    const std::size_t column = pitch - basic_pitch_lowest_pitch;
    // Rules out a frame so large that the index computed below would wrap round and land on a
    // valid cell.
    if (frame > (SIZE_MAX - column) / basic_pitch_keys) {
        return std::nullopt;
    }
    const std::size_t index = frame * basic_pitch_keys + column;
    if (index >= onset_.size()) {
        return std::nullopt;
    }
    return onset_[index];
}

}  // namespace pitch_core
