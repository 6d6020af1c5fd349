// Player tracks: one pre-rendered track as the studio renderer plays it, a
// stereo source at the output sample rate read at any fractional frame.
//
// A source at the output rate becomes a DirectTrack, which reads the shared
// buffer in place (no copy) through the frame layout worked out once; any
// other source is resampled once into a ResampledTrack (two owned planar
// lists). Preparation allocates and runs on the output worker; reading is
// pure, never allocates and runs on the device callback thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "filter_core/stereo_frame.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "sync_core/playback_error.hpp"

namespace playback_core {

using sync_core::PlaybackError;

// One entry of a player's track list. The buffer is never changed while a
// player holds it.
struct PlaybackSource {
    std::string name;  // the track's kind as the application prints it; never read by the renderer
    std::shared_ptr<const pcm_core::AudioBuffer> buffer;
};

// How frame k of a direct buffer (n channels, `frames` frames) becomes a
// stereo pair.
enum class FrameLayout : std::uint8_t {
    Mono,               // (s[k], s[k])
    StereoInterleaved,  // (s[2k], s[2k+1])
    StereoPlanar,       // (s[k], s[k + frames])
    MultiInterleaved,   // wL x even channels of s[k n + c], wR x odd ones
    MultiPlanar,        // the same over s[k + c frames]
};

// A frame layout with what reading needs: wL = 1 / (number of even
// channels), wR = 1 / max(number of odd channels, 1).
struct DirectFrameFormat {
    FrameLayout layout = FrameLayout::Mono;
    std::uint64_t channels = 1;
    std::uint64_t frames = 0;
    float weight_left = 1.0f;
    float weight_right = 1.0f;
};

using filter_core::StereoFrame;

// The format of a buffer: layout, channel count and whole frames (a
// trailing partial frame is never read).
DirectFrameFormat direct_frame_format(const pcm_core::AudioBuffer& buffer);

struct DirectTrack {
    std::shared_ptr<const pcm_core::AudioBuffer> buffer;
    DirectFrameFormat format;
};

struct ResampledTrack {
    std::vector<float> left;
    std::vector<float> right;  // as long as left
    std::string name;
};

using PlayerTrack = std::variant<DirectTrack, ResampledTrack>;

// A track's frame count.
std::uint64_t track_frames(const PlayerTrack& track);

// The source checked, then read in place at the output rate or resampled
// once; the resampler's error as the playback error of the same kind.
[[nodiscard]] std::expected<PlayerTrack, PlaybackError> prepare_shared_track(const PlaybackSource& source,
                                                                             std::uint32_t output_rate);

// The stereo pair of whole frame `frame` (below format.frames).
StereoFrame read_direct_frame(const DirectFrameFormat& format, const float* samples, std::uint64_t frame);

// The track at a fractional position: linear interpolation between frames,
// none at the last frame; silence for positions that are negative, not
// finite or at or past the end. Never fails.
StereoFrame read_track_frame(const PlayerTrack& track, double position);

}  // namespace playback_core
