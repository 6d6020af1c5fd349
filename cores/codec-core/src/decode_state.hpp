// The decoder-independent half of decoding: the limit tests on what a track
// declares, the decode state that checks and appends each decoded packet, the
// growth of the sample vector under its limit-implied ceiling, and the
// finishing of the result. Every size from the stream is compared with its
// limit by "greater than"; products are formed in 128 bits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "codec_core/audio_decode.hpp"
#include "codec_core/audio_error.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "sample_conversion.hpp"

namespace codec_core {

// What a container declares about its default track before any packet.
struct DeclaredTrack {
    std::optional<std::uint32_t> sample_rate;  // Hz
    std::optional<std::uint64_t> channels;
    std::optional<std::uint64_t> total_frames;
    std::optional<std::uint64_t> max_frames_per_packet;
    // Not a limit: the length in seconds where the container gives one
    // without a rate, used only to size the first allocation.
    std::optional<double> duration_seconds;
    // Size of the encoded input; bounds the first allocation so that a small
    // file declaring a huge length reserves nothing large up front.
    std::optional<std::uint64_t> encoded_bytes;
    // The rate or channel count above was read here from the stream's own
    // headers (FLAC STREAMINFO, an MPEG audio frame header), not given by
    // FFmpeg. FFmpeg's decoder goes by the frames: where its first decoded
    // packet says otherwise, the packet's values hold.
    bool rate_from_stream_header = false;
    bool channels_from_stream_header = false;
};

// Tests the declared rate, channel count, total frames and frames per packet
// against the limits; undeclared values are left to the packet checks.
[[nodiscard]] std::expected<void, AudioError> check_declared_track(const DeclaredTrack& track,
                                                                   const AudioDecodeLimits& limits);

// One decoded packet: its own rate, the frames its buffer could hold, and its
// samples, which carry the packet's channel count and frame count.
struct DecodedPacket {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint64_t frame_capacity = 0;
    SampleView samples;
};

// Grows `samples` so that it holds at least `needed` samples: to the larger
// of twice the old capacity and `needed`, never past the ceiling the limits
// imply for this rate and channel count. A larger `size_hint` (the expected
// total) is tried first and dropped when that memory cannot be had. Failure
// to get the memory is an AllocationFailed value.
[[nodiscard]] std::expected<void, AudioError> reserve_decoded_samples(std::vector<float>& samples,
                                                                      std::uint64_t needed,
                                                                      std::uint32_t sample_rate,
                                                                      std::uint64_t channels,
                                                                      const AudioDecodeLimits& limits,
                                                                      std::uint64_t size_hint = 0);

// The state of one decode: the rate and channel count once known, the
// interleaved samples so far and their frame count.
class DecodeState {
public:
    DecodeState(const AudioDecodeLimits& limits, const DeclaredTrack& declared);

    // Checks the packet against the limits and the stream so far, then
    // converts and appends its samples. A first packet whose rate or channel
    // count differs from one read from the stream's headers replaces it, and
    // the declared lengths are tested again with the packet's values; any
    // other difference from what is known fails. After an error the state is
    // not used.
    [[nodiscard]] std::expected<void, AudioError> append_decoded_packet(const DecodedPacket& packet);

    // The result at the normal end of the stream: the known rate and channel
    // count (44100 Hz and 2 channels where none became known), interleaved.
    [[nodiscard]] std::expected<pcm_core::AudioBuffer, AudioError> finish_decoded_audio() &&;

    std::uint64_t frames() const { return frames_; }
    // Samples the vector has room for now.
    std::size_t reserved_samples() const { return samples_.capacity(); }

private:
    // Samples to reserve at the first packet: the declared length with a
    // margin, or 0 when nothing is declared.
    std::uint64_t first_allocation_hint(std::uint32_t rate, std::uint64_t channels) const;
    // At the first packet: takes its rate and channel count for those read
    // from the stream's headers where they differ, and tests the declared
    // lengths with them.
    [[nodiscard]] std::expected<void, AudioError> overrule_stream_header(std::uint32_t rate, std::uint64_t channels);

    AudioDecodeLimits limits_;
    std::optional<std::uint32_t> sample_rate_;
    std::optional<std::uint64_t> channels_;
    bool rate_from_header_ = false;
    bool channels_from_header_ = false;
    std::optional<std::uint64_t> declared_frames_;
    std::optional<std::uint64_t> declared_packet_frames_;
    std::optional<double> declared_seconds_;
    std::optional<std::uint64_t> encoded_bytes_;
    std::vector<float> samples_;
    std::uint64_t frames_ = 0;
};

}  // namespace codec_core
