// What some stream formats declare in their own headers and FFmpeg's
// demuxers do not report. For two raw formats, which give a length but no
// rate or channel count before the first packet is decoded: the FLAC
// STREAMINFO block, and the first MPEG audio frame header (where the next
// frame's confirms it) with its Xing/Info or VBRI frame count; the limits
// are then tested on these values before any packet is decoded. For WAV,
// where the header says the samples end, which only tells whether the file
// was cut short. Pure parsers on bytes the caller read; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace codec_core {

struct StreamHeader {
    std::uint32_t sample_rate = 0;  // Hz, never 0
    std::uint64_t channels = 0;     // never 0
    std::optional<std::uint64_t> total_frames;
};

// The 34-byte STREAMINFO block as FFmpeg's FLAC demuxer keeps it in the
// codec extradata, alone or after the "fLaC" marker and a block header.
// Nothing for a shorter block or a sample rate of 0; a total of 0 samples
// means "unknown" and gives no length.
[[nodiscard]] std::optional<StreamHeader> flac_stream_info(std::span<const std::uint8_t> extradata);

// The byte count of the ID3v2 tag at the start of `head` (its 10-byte
// header, the tag and, in version 2.4, an optional footer), 0 when `head`
// does not start with one.
[[nodiscard]] std::uint64_t id3v2_tag_bytes(std::span<const std::uint8_t> head);

// Bytes that mpeg_audio_header reads at most: the frame header, the
// longest side information and the frame count of a Xing/Info or VBRI
// frame.
inline constexpr std::size_t kMpegAudioHeadBytes = 64;

// The MPEG audio frame header at the start of `frame`: rate and channel
// count, and the length (frame count x samples per frame) when the frame is
// a Xing/Info frame with a frame count or a VBRI frame. Nothing when no
// valid header starts there.
[[nodiscard]] std::optional<StreamHeader> mpeg_audio_header(std::span<const std::uint8_t> frame);

// The byte count of the MPEG audio frame whose header starts `frame`,
// header and padding included; 0 without a valid header or for a free
// format frame, whose size the header does not give.
[[nodiscard]] std::uint32_t mpeg_audio_frame_bytes(std::span<const std::uint8_t> frame);

// Whether the header starting `next` continues the stream of the one
// starting `first`: both valid, not free format, of the same version,
// layer, sample rate and channel count. Only then is a header taken for the
// stream's: bytes that merely look like a header seldom have another one a
// frame further on. The channel mode itself may differ between two-channel
// modes: a Xing or Info frame often says stereo before joint-stereo audio.
[[nodiscard]] bool continues_mpeg_audio_stream(std::span<const std::uint8_t> first,
                                               std::span<const std::uint8_t> next);

// Bytes that wav_data_end reads at most: the chunks before the data chunk
// (format, facts, metadata lists) seldom take more.
inline constexpr std::size_t kWavHeadBytes = 65536;
// The byte after the end of the data chunk as a RIFF WAVE file's header
// gives it (from the file's start), walking the chunks in `head`, the
// file's first bytes. Nothing when `head` is not a RIFF WAVE file, ends
// before the data chunk's header, or the chunk's size is 0 or 0xFFFFFFFF
// (left so by a recorder that never came back to write it).
[[nodiscard]] std::optional<std::uint64_t> wav_data_end(std::span<const std::uint8_t> head);

}  // namespace codec_core
