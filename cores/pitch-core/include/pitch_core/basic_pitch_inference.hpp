// Running the Basic Pitch model over a whole recording: mono at 22,050 Hz,
// 3,840 zeros ahead, windows of 43,844 samples every 36,164 samples; of each
// window's 172 output frames the 15 at either end are dropped, and the
// result is cut to floor(n x 142 / 36,164) frames for n mono samples.
//
// Runs on the calling (worker) thread and, with more than one worker, on
// that many threads in all: the windows after the first run side by side on
// the one session (each run on its own thread), and their rows are appended
// in window order, so the activations do not depend on the worker count.
// One window buffer lives per worker besides the padded input; the two
// output lists grow with the recording. The token may be cancelled from any
// thread and ends the windows in progress through the run's terminate hook.
// Progress is called on the calling thread.
#pragma once

#include <expected>
#include <functional>

#include "onnx_core/cancel_token.hpp"
#include "onnx_core/session.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "pitch_core/basic_pitch_activations.hpp"
#include "pitch_core/transcription_error.hpp"

namespace pitch_core {

inline constexpr std::uint32_t basic_pitch_sample_rate = 22050;

using BasicPitchProgress = std::function<void(float)>;

// Frames kept for n mono samples: floor(n x 142 / 36,164).
std::uint64_t basic_pitch_expected_frames(std::uint64_t mono_samples);

[[nodiscard]] std::expected<Activations, TranscriptionError> run_basic_pitch(const onnx_core::Session& session,
                                                                             const pcm_core::AudioBuffer& audio,
                                                                             const onnx_core::CancelToken& cancel,
                                                                             const BasicPitchProgress& progress,
                                                                             unsigned workers = 1);

}  // namespace pitch_core
