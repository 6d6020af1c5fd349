// The audio foundations' errors as playback errors: every case of the
// resampler's error and of the audio file code's error becomes the playback
// case of the same name with its payload unchanged. The file code's decode,
// encode and limit cases have no playback case of their own; they become
// InvalidInput carrying their full display text.
#pragma once

#include "codec_core/audio_error.hpp"
#include "resample_core/resample_error.hpp"
#include "sync_core/playback_error.hpp"

namespace playback_core {

sync_core::PlaybackError to_playback_error(const resample_core::ResampleError& error);
sync_core::PlaybackError to_playback_error(const codec_core::AudioError& error);

}  // namespace playback_core
