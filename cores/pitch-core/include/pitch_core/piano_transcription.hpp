// The piano transcription run: the high-resolution piano model over a whole
// recording, in 10 s segments (160,000 samples at 16 kHz mono) that start
// every 5 s. The middle 5 s of each segment's 1001 output frames of 10 ms
// (the first segment also its first 2.5 s, the last its tail) go to one
// piano note decoder, so every frame of the recording is decoded exactly
// once, in time order.
//
// The model is the program's own: a packed model container embedded at
// build time, unpacked and checked on every run. A build that embeds none
// fails every run that has audio with BackendUnavailable and the text
// "piano transcription model is not part of this build".
//
// Blocks the calling (job worker) thread; the runtime uses up to 4 intra-op
// threads. Allocates a 160,000-sample buffer per segment; the model's
// outputs are read in place. The session is made and released per call.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "onnx_core/cancel_token.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "pitch_core/transcribed_note.hpp"
#include "pitch_core/transcription_error.hpp"

namespace pitch_core {

// The payload of BackendUnavailable when the build carries no piano model.
inline constexpr std::string_view piano_model_missing_text = "piano transcription model is not part of this build";

// Whether the build embeds the piano transcription model (without it every
// run that has audio fails with the text above).
[[nodiscard]] bool piano_transcription_model_in_build();

// Called on the worker thread once per segment with the fraction of the
// recording's frames decoded so far (0..1].
using TranscriptionProgress = std::function<void(float)>;

// Notes sorted by start and then pitch. The onset threshold must be finite
// and within 0..1 ("analysis failed: invalid piano onset threshold",
// checked before any audio work). An empty recording gives no notes and
// does not bind the runtime. A set token ends the run with Cancelled,
// between segments or, through the run's terminate hook, inside one.
[[nodiscard]] std::expected<std::vector<TranscribedNote>, TranscriptionError> run_piano_transcription(
    const pcm_core::AudioBuffer& audio, const onnx_core::RuntimeExpectation& runtime,
    const onnx_core::CancelToken& token, const TranscriptionProgress& progress, float onset_threshold);

}  // namespace pitch_core
