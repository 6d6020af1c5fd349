// WAV writer: one AudioBuffer as a RIFF WAVE file. Float32 and Int24 use the
// 68-byte WAVE_FORMAT_EXTENSIBLE header, Int16 the 44-byte basic one; the
// data is always interleaved. Integer output may carry triangular dither
// from a SplitMix64 generator seeded per file, so a buffer, format and seed
// always give the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "codec_core/audio_error.hpp"
#include "codec_core/byte_sink.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace codec_core {

enum class WavSampleFormat : std::uint8_t { Int16, Int24, Float32 };

// The dither generator: SplitMix64 state.
struct DitherState {
    std::uint64_t state;
};

// Checks, writes and finalises; the sink is flushed and closed on success and
// closed on every failure. Nothing reaches the sink when the buffer, the
// format or the RIFF size limits refuse it.
[[nodiscard]] std::expected<void, AudioError> write_wav_asset(std::unique_ptr<ByteSink> sink,
                                                              const pcm_core::AudioBuffer& buffer,
                                                              WavSampleFormat format,
                                                              std::optional<std::uint64_t> dither_seed);

// The RIFF limits on their own: the byte rate must fit 32 bits and the
// payload plus 128 must not pass 4294967295.
[[nodiscard]] std::expected<void, AudioError> check_riff_limits(std::uint64_t channels, std::uint64_t sample_rate,
                                                                std::uint64_t sample_count, WavSampleFormat format);

// Float sample to a signed integer of `bits` (16 or 24), with optional
// dither; rounds halves away from zero and clamps to the integer range.
std::int32_t quantize_pcm_sample(unsigned bits, DitherState* dither, float sample);

}  // namespace codec_core
