// Player tracks: one pre-rendered track as the studio renderer plays it, a
// stereo source at the output sample rate read at any fractional frame.
//
// A source at the output rate becomes a DirectTrack, which reads the shared
// buffer in place (no copy) through the frame layout worked out once; any
// other source is resampled once into a ResampledTrack (two planar lists),
// and the copy is kept for later players while its source lives and the
// output rate stays. Preparation allocates and runs on the output worker;
// reading is pure, never allocates and runs on the device callback thread.
//
// A source may still be rendering when it is handed over: its samples
// (in its buffer, or in zeroed storage beside it) have their final length
// from the start and a RenderProgress tells how many of its leading frames
// hold their final samples. The renderer holds the playhead where those
// end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "filter_core/stereo_frame.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "pcm_core/zeroed_samples.hpp"
#include "sync_core/playback_error.hpp"

namespace playback_core {

using sync_core::PlaybackError;

// How far a track that is still being rendered holds its final samples:
// frames below `ready_frames` never change again. The renderer of the
// track writes the samples first and then stores the count (release);
// readers load it (acquire) before they read below it. `state` moves once
// from Rendering to Complete (every frame ready) or Abandoned (the render
// failed or was cancelled; the frames past the count stay silent), and is
// notified then.
struct RenderProgress {
    enum State : std::uint32_t { Rendering = 0, Complete = 1, Abandoned = 2 };
    std::atomic<std::uint64_t> ready_frames{0};
    std::atomic<std::uint32_t> state{Rendering};

    // Frames ready for a track of `frames` frames.
    std::uint64_t ready(std::uint64_t frames) const {
        return state.load(std::memory_order_acquire) == Complete
                   ? frames
                   : std::min(ready_frames.load(std::memory_order_acquire), frames);
    }
    // Publishes `frames` ready frames (never fewer than before).
    void publish(std::uint64_t frames) { ready_frames.store(frames, std::memory_order_release); }
    // Complete or Abandoned, once; wakes whoever waits.
    void finish(State end) {
        state.store(end, std::memory_order_release);
        state.notify_all();
    }
    // Blocks until the state leaves Rendering; the final state.
    State wait_finished() const {
        for (std::uint32_t s = state.load(std::memory_order_acquire); ; s = state.load(std::memory_order_acquire)) {
            if (s != Rendering) {
                return static_cast<State>(s);
            }
            state.wait(s, std::memory_order_acquire);
        }
    }
};

// How a track's stored samples become the ones it plays: each sample x as
// curve(x, gain) as it is read. A render that stores its samples before
// their level hands them over with the level and the curve that give the
// played ones. No curve: the samples play as stored.
struct SampleShaping {
    float (*curve)(float x, float gain) = nullptr;
    float gain = 1.0f;
    explicit operator bool() const { return curve != nullptr; }
    float operator()(float x) const { return curve != nullptr ? curve(x, gain) : x; }
};

// One entry of a player's track list. The samples are never changed while
// a player holds them, except for the frames past `progress`'s count while
// their render runs. They are the buffer's own, or, when `zeroed` is set,
// those (a render filling them as it goes); the buffer then gives only the
// layout, rate and planar flag.
struct PlaybackSource {
    std::string name;  // the track's kind as the application prints it; never read by the renderer
    std::shared_ptr<const pcm_core::AudioBuffer> buffer;
    std::shared_ptr<const RenderProgress> progress;  // none: every frame is final
    std::shared_ptr<const pcm_core::ZeroedSamples> zeroed{};
    SampleShaping shaping{};  // how the stored samples play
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
// trailing partial frame is never read); the second form for `samples`
// samples of the buffer's layout held elsewhere.
DirectFrameFormat direct_frame_format(const pcm_core::AudioBuffer& buffer);
DirectFrameFormat direct_frame_format(const pcm_core::AudioBuffer& shape, std::uint64_t samples);

struct DirectTrack {
    std::shared_ptr<const pcm_core::AudioBuffer> buffer;
    DirectFrameFormat format;
    std::shared_ptr<const RenderProgress> progress;  // none: every frame is final
    std::shared_ptr<const pcm_core::ZeroedSamples> zeroed{};  // set: the samples, not the buffer's
    SampleShaping shaping{};                                  // applied to every sample read
};

// Planar channels at the output rate: two as long as each other, or the
// left alone (right empty) for a mono source, whose right is its left.
struct ResampledChannels {
    std::vector<float> left;
    std::vector<float> right;
};

struct ResampledTrack {
    std::shared_ptr<const ResampledChannels> channels;  // shared with later players of the same source
    std::string name;
};

using PlayerTrack = std::variant<DirectTrack, ResampledTrack>;

// A track's frame count.
std::uint64_t track_frames(const PlayerTrack& track);
// The frames of a track that hold their final samples (all of them but for
// a direct track whose render runs).
std::uint64_t track_ready_frames(const PlayerTrack& track);

// The source checked, then read in place at the output rate or resampled
// once; the resampler's error as the playback error of the same kind. A
// source that is still rendering is read in place at its own rate; at
// another rate its render is awaited first (an abandoned render is
// "invalid input: the track's render did not finish"). The resampled copy
// of a source at a rate is made once: while the source lives, later calls
// at that rate share it.
[[nodiscard]] std::expected<PlayerTrack, PlaybackError> prepare_shared_track(const PlaybackSource& source,
                                                                             std::uint32_t output_rate);
// The number of resampled copies kept for later players (their sources
// alive).
std::size_t kept_resampled_copies();

// The stereo pair of whole frame `frame` (below format.frames), each
// sample shaped (when a curve is set) before the channels are combined.
StereoFrame read_direct_frame(const DirectFrameFormat& format, const float* samples, std::uint64_t frame,
                              const SampleShaping& shaping = {});

// The track at a fractional position: linear interpolation between frames,
// none at the last frame; silence for positions that are negative, not
// finite or at or past the end. Never fails.
StereoFrame read_track_frame(const PlayerTrack& track, double position);

}  // namespace playback_core
