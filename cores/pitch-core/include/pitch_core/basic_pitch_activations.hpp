// Activations: the Basic Pitch model's note and onset activations for one
// recording, frame after frame, 88 values per frame (column b is MIDI pitch
// b + 21). A frame stands for 256 samples at 22,050 Hz. Plain value; owns
// its two lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "pitch_core/transcription_error.hpp"

namespace pitch_core {

inline constexpr std::size_t basic_pitch_keys = 88;
inline constexpr std::uint8_t basic_pitch_lowest_pitch = 21;

class Activations {
public:
    // Both lists the same length, a multiple of 88; else AnalysisFailed.
    [[nodiscard]] static std::expected<Activations, TranscriptionError> create(std::vector<float> note,
                                                                               std::vector<float> onset);

    const std::vector<float>& note() const { return note_; }
    const std::vector<float>& onset() const { return onset_; }
    std::size_t frames() const { return note_.size() / basic_pitch_keys; }

    // The onset activation at a frame and MIDI pitch; nothing for a pitch
    // outside 21..108 or a frame past the end.
    std::optional<float> get(std::size_t frame, std::uint8_t pitch) const;

private:
    Activations(std::vector<float> note, std::vector<float> onset)
        : note_(std::move(note)), onset_(std::move(onset)) {}
    std::vector<float> note_;
    std::vector<float> onset_;
};

}  // namespace pitch_core
