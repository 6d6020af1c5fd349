// The steps of the Basic Pitch decoder, each on n x 88 frame-major
// matrices; exposed here for the tests.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "onnx_core/cancel_token.hpp"
#include "pitch_core/basic_pitch_decoder.hpp"

namespace pitch_core::detail {

// The frames and decoded columns of one call; polls the token (when there is
// one) at frames that are multiples of 256.
struct DecodeGrid {
    std::size_t frames = 0;
    std::size_t lo = 0;
    std::size_t hi = 0;  // inclusive
    const onnx_core::CancelToken* cancel = nullptr;

    bool cancelled_at(std::size_t frame) const { return cancel != nullptr && frame % 256 == 0 && cancel->is_cancelled(); }
};

struct OnsetPeak {
    std::size_t frame = 0;
    std::size_t column = 0;
    friend bool operator==(const OnsetPeak&, const OnsetPeak&) = default;
};

[[nodiscard]] std::expected<std::vector<float>, TranscriptionError> infer_onsets(std::span<const float> note,
                                                                                 std::span<const float> onset,
                                                                                 const DecodeGrid& grid,
                                                                                 bool infer);

// Frames at or above the threshold and above both neighbours (frame 0, the
// start of the recording, above the next frame only); latest frame first,
// and within a frame the highest column first.
[[nodiscard]] std::expected<std::vector<OnsetPeak>, TranscriptionError> pick_onset_peaks(
    std::span<const float> onset, const DecodeGrid& grid, float onset_threshold);

// The onset pass for one peak: follows it through `remaining` and, when the
// note is long enough, clears its cells and appends it.
[[nodiscard]] std::expected<void, TranscriptionError> track_onset_peak(const OnsetPeak& peak,
                                                                       std::span<const float> note,
                                                                       std::vector<float>& remaining,
                                                                       const DecodeGrid& grid,
                                                                       const BasicPitchConfig& config,
                                                                       std::vector<TranscribedNote>& notes);

[[nodiscard]] std::expected<void, TranscriptionError> track_remaining_frame_peaks(
    std::span<const float> note, std::vector<float>& remaining, const DecodeGrid& grid,
    const BasicPitchConfig& config, std::vector<TranscribedNote>& notes);

// Frames start..end of column `column` with mean note activation `strength`.
void push_basic_pitch_note(std::size_t start, std::size_t end, std::size_t column, float strength,
                           std::vector<TranscribedNote>& notes);

}  // namespace pitch_core::detail
