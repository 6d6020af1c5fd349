// AudioTracks: the three optional recordings of a document, original,
// keyboard and backing, in fixed slots. Edits never touch them. Plain value
// of shared handles; copying adds references only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lorvane_engine/infra/tracks/audio_track.hpp"

namespace lorvane_engine {

class AudioTracks {
public:
    // Only Original, Keyboard and Backing have a slot; another kind is a
    // programming error and stops the program.
    void set(TrackKind kind, std::optional<AudioTrack> track);

    // The track of kind number 0 (original), 1 (keyboard) or 2 (backing);
    // null for an empty slot or a number that is no kind.
    const AudioTrack* get(std::uint8_t kind) const;
    const AudioTrack* get(TrackKind kind) const { return get(static_cast<std::uint8_t>(kind)); }

    // The original when present, else the keyboard; never the backing.
    const AudioTrack* preferred() const;

private:
    std::array<std::optional<AudioTrack>, 3> slots_;
};

// The session's three recorded tracks (original, keyboard, backing).
using TrackSet = AudioTracks;

}  // namespace lorvane_engine
