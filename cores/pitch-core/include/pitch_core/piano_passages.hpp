// Piano passage detection: an audio event classifier over the 521 AudioSet
// classes marks each 0.48 s frame (7,680 samples at 16 kHz mono) in which
// the piano class (148) clearly dominates a fixed set of competing classes
// (speech, singing, guitars, strings, winds and the like); the marks are then
// smoothed. The result, one byte per frame (1: piano), is the passage mask;
// entry k stands for the frame that starts at 0.48 s x k.
//
// The classifier is the program's own plain model, embedded at build time
// and opened from memory per call. A build that embeds none fails every
// call that has audio with BackendUnavailable and the text "piano passage
// classifier is not part of this build".
//
// Blocks the calling (job worker) thread; the runtime uses 2 intra-op
// threads. The classifier sees at most 16 frames (130,800 samples) per run,
// so memory stays bounded for long recordings.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "onnx_core/cancel_token.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "pitch_core/transcription_error.hpp"

namespace pitch_core {

using PassageMask = std::vector<std::uint8_t>;

// The payload of BackendUnavailable when the build carries no classifier.
inline constexpr std::string_view passage_model_missing_text = "piano passage classifier is not part of this build";

// ceil(d / 7,680) entries for d mono samples at 16 kHz; an empty recording
// gives an empty mask without binding the runtime. Reports no progress.
[[nodiscard]] std::expected<PassageMask, TranscriptionError> detect_piano_passages(
    const pcm_core::AudioBuffer& audio, const onnx_core::RuntimeExpectation& runtime,
    const onnx_core::CancelToken& token);

// True when any entry is not 0.
bool passage_mask_any(std::span<const std::uint8_t> mask);

// The largest score (at least 0) of the competing classes 0-3, 24-30,
// 134-146, 155-171 and 180-196; a score that is not a number is passed over.
// Precondition: one row of 521 scores.
float competing_class_score(std::span<const float> scores);

// Majority of the entries k - 2 .. k + 2 (clipped at the ends): entry k
// becomes 1 when more than half of its window is set.
PassageMask smooth_passage_mask(std::span<const std::uint8_t> mask);

}  // namespace pitch_core
