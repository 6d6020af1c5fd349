// The front end shared by the transcription models: the caller's audio as a
// mono buffer at the model's sample rate. Allocates the copy (and the
// resampled result); the caller's buffer is not changed. Any thread.
#pragma once

#include <cstdint>
#include <expected>

#include "pcm_core/audio_buffer.hpp"
#include "pitch_core/transcription_error.hpp"

namespace pitch_core {

// Copy, downmix to mono when the layout is not Mono (per-frame channel mean),
// then resample to `target_rate` when the rate differs. The only failure is
// the resampler's, returned as TranscriptionError::Resample.
[[nodiscard]] std::expected<pcm_core::AudioBuffer, TranscriptionError> prepare_model_audio(
    const pcm_core::AudioBuffer& buffer, std::uint32_t target_rate);

}  // namespace pitch_core
