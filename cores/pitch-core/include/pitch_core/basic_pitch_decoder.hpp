// The Basic Pitch note decoder: activations to sorted notes. Every setting
// comes from the caller (basic_pitch_settings.hpp derives the analysis
// settings). Owns its working matrices (a copy of the onsets, the remaining
// note energy and, with infer_onsets, the note rises: n x 88 floats each);
// the activations are only read. Runs on the calling thread; the token is
// polled every 256 frames of each frame loop and every 256 onset peaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "onnx_core/cancel_token.hpp"
#include "pitch_core/basic_pitch_activations.hpp"
#include "pitch_core/transcribed_note.hpp"
#include "pitch_core/transcription_error.hpp"

namespace pitch_core {

struct BasicPitchConfig {
    float onset_threshold = 0.0F;              // smallest onset value that counts as a peak
    float frame_threshold = 0.0F;              // note activations below it are silence
    std::size_t min_note_frames = 0;           // onset-pass notes must be longer than this
    std::size_t min_remaining_note_frames = 0; // second-pass notes must be longer than this
    std::uint8_t min_pitch = 0;                // MIDI, inclusive
    std::uint8_t max_pitch = 0;                // MIDI, inclusive
    bool infer_onsets = false;                 // add onsets derived from rises of the note activations
    bool track_remaining = false;              // second pass over what the onset pass left
};

// Start of frame f in milliseconds: f x 256 / 22,050 s less 0.010326076 s per
// complete 172-frame window, in 32-bit float, rounded half away from zero.
std::uint64_t basic_pitch_frame_ms(std::size_t frame);

// Sorted by (start_ms, pitch), stably. Velocity is round(strength x 127) and
// can be 0: callers that need a MIDI note-on velocity clamp it to 1..127.
// The only failure is Cancelled. A null token is never polled.
[[nodiscard]] std::expected<std::vector<TranscribedNote>, TranscriptionError> decode_basic_pitch(
    const Activations& activations, const BasicPitchConfig& config, const onnx_core::CancelToken* cancel);

}  // namespace pitch_core
