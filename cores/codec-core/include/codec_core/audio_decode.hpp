// Decoding of audio files (WAV, AIFF, CAF, FLAC, MP3, AAC and ALAC in MP4,
// Ogg Vorbis, Matroska) into one interleaved 32-bit float AudioBuffer, under
// a limits record that bounds every size the decoder may reach. A decode is
// one blocking call on the caller's thread; it keeps nothing afterwards and
// never returns a partial buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "codec_core/audio_error.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace codec_core {

struct AudioDecodeLimits {
    std::uint64_t max_encoded_bytes;
    std::uint64_t max_channels;
    std::uint64_t max_duration_seconds;  // implies rate x seconds frames (128-bit)
    std::uint64_t max_frames;            // in total, and per decoded packet
    std::uint64_t max_samples;           // frames x channels, in total and per packet
    std::uint32_t min_sample_rate;       // Hz, inclusive
    std::uint32_t max_sample_rate;       // Hz, inclusive

    // Valid when the 64-bit fields are above 0 and 1 <= min <= max rate.
    bool is_valid() const;

    static const AudioDecodeLimits UNLIMITED;
};

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
inline const AudioDecodeLimits AudioDecodeLimits::UNLIMITED{kU64Max, kU64Max, kU64Max, kU64Max, kU64Max, 1,
                                                            std::numeric_limits<std::uint32_t>::max()};

[[nodiscard]] std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_path(const std::filesystem::path& path,
                                                                                 const AudioDecodeLimits& limits);
// What a decode learnt besides the samples.
struct DecodeReport {
    // The file ends before the length its header gives: a WAV file whose
    // data chunk runs past the file's end (a copy or a recording cut
    // short). What the file holds is decoded all the same.
    bool shorter_than_header = false;
};
// decode_audio_path with the report filled in.
[[nodiscard]] std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_path(const std::filesystem::path& path,
                                                                                 const AudioDecodeLimits& limits,
                                                                                 DecodeReport& report);
[[nodiscard]] std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_path_unlimited(
    const std::filesystem::path& path);
// The bytes are moved in and released when decoding ends. No format hint.
[[nodiscard]] std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_bytes(std::vector<std::uint8_t> bytes,
                                                                                  const AudioDecodeLimits& limits);

}  // namespace codec_core
