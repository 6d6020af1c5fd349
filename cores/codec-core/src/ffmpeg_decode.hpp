// Decoding of one byte source with FFmpeg: probing (with an optional file
// extension as hint), the default audio track and its declared values, the
// decoder, and the packet loop into a DecodeState. Gapless trimming is off:
// encoder delay and padding samples are kept, and edit lists are ignored.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "byte_source.hpp"
#include "codec_core/audio_decode.hpp"
#include "codec_core/audio_error.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace codec_core {

// `report`, when given, learns what the header declared (DecodeReport).
[[nodiscard]] std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_source(
    ByteSource& source, const std::optional<std::string>& extension_hint, const AudioDecodeLimits& limits,
    DecodeReport* report = nullptr);

}  // namespace codec_core
