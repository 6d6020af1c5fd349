/*
 * Reads from a list of tracks: the waveform level of one kind at a given time, and the track to
 * display.
 */
#include "lorvane_engine/infra/tracks/track_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lorvane_engine {

float track_level_at(std::span<const TrackBuffer> tracks, TrackKind kind, double seconds) {
    const auto found = std::find_if(tracks.begin(), tracks.end(), [&](const TrackBuffer& t) { return t.kind == kind; });
    if (found == tracks.end()) {
        return 0.0f;
    }
    const auto levels = found->track.waveform();
    // A track of no length still divides by a millisecond.
    const double duration = std::max(found->track.duration(), 0.001);
    // With 400 levels over 10 s, second 2.5 gives index 100; second 10 gives 400, past the end, so
    // the level is 0.
    const double product = static_cast<double>(levels.size()) * (seconds / duration);
    std::uint64_t index = 0;
    // Converting a double beyond the integer's range is undefined, hence the cap; negative and NaN
    // products fail both tests and keep index 0.
    if (product >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        index = std::numeric_limits<std::uint64_t>::max();
    } else if (product > 0.0) {
        index = static_cast<std::uint64_t>(std::floor(product));
    }
    return index < levels.size() ? levels[index] : 0.0f;
}

std::optional<AudioTrack> display_track(std::span<const TrackBuffer> tracks) {
    // List order decides between Original and Score: the first of either wins.
    for (const TrackBuffer& t : tracks) {
        if (t.kind == TrackKind::Original || t.kind == TrackKind::Score) {
            return t.track;
        }
    }
    return std::nullopt;
}

}  // namespace lorvane_engine
