// TrackBuffer: an AudioTrack labelled with its kind, as the offline render
// produces them and a player is built from them; and the two reads the UI
// makes of such a list. Plain values of shared handles; any thread.
#pragma once

#include <optional>
#include <span>

#include "lorvane_engine/infra/tracks/audio_track.hpp"
#include "playback_core/player_track.hpp"

namespace lorvane_engine {

struct TrackBuffer {
    TrackKind kind = TrackKind::Original;
    AudioTrack track;
    // Set while the track's render still fills its samples (its waveform
    // is then flat); none once every sample is final.
    std::shared_ptr<const playback_core::RenderProgress> progress{};
    // Set when the track's samples are stored before their level (a
    // streamed score): what a player plays is each sample through it.
    playback_core::SampleShaping shaping{};
};

// The peak of the first track of that kind at `seconds`: bin
// floor(bins x t / max(duration, 0.001 s)), a negative or NaN product
// counting as bin 0; 0.0 past the last bin or without such a track.
float track_level_at(std::span<const TrackBuffer> tracks, TrackKind kind, double seconds);

// The first Original or Score track, or none.
std::optional<AudioTrack> display_track(std::span<const TrackBuffer> tracks);

}  // namespace lorvane_engine
