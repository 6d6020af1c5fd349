// Prepared playback: a track turned once, off the audio thread, into two
// planar float channels (left, right) at the output device's rate.
//
// Any layout is folded to a stereo pair frame by frame (even channels to the
// left, odd to the right, each averaged), and the rate is converted in chunks
// with the whole-clip resampler's filter (4096 source frames when converting
// down, fewer when converting up so that a call gives about 4096 frames),
// producing exactly ceil(frames x device / source) frames per channel.
// Memory: the two result channels, reserved up front, plus four workspaces
// of about a chunk each, whatever the ratio of the rates; the source is never
// copied as a whole. Allocates, so never call it on the audio callback thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "pcm_core/audio_buffer.hpp"
#include "resample_core/resample_error.hpp"

namespace resample_core {

struct StereoFrame {
    float left;
    float right;
};

// The right is empty for a source of one channel: it is the left.
struct PlaybackChannels {
    std::vector<float> left;
    std::vector<float> right;
};

// The player's admission check: a rate of 0 is UnsupportedSampleRate (0), a
// Multi(0) layout UnsupportedChannelLayout; every other buffer passes.
[[nodiscard]] std::expected<void, ResampleError> check_playback_source_channels(const pcm_core::AudioBuffer& buffer);

// Both channels at `device_rate` Hz (0 is taken as 1 Hz; the left alone for a
// source of one channel), or the first error.
[[nodiscard]] std::expected<PlaybackChannels, ResampleError> prepare_playback_resampled(
    const pcm_core::AudioBuffer& buffer, std::uint32_t device_rate);

// The stereo pair of source frame `frame`: mono (and Multi(1)) doubled, stereo
// as it is, Multi(n >= 2) as the means of its even and of its odd channels
// (32-bit float sums). `frame` must be below the buffer's frame count.
StereoFrame playback_source_frame(const pcm_core::AudioBuffer& buffer, std::size_t frame);

}  // namespace resample_core
