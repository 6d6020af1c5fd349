/*
 * Reads off a session which tracks and notes it holds, and decides from that record alone which
 * listen presets have something to play.
 */
#include "state/mixer_content.hpp"

namespace lorvane {

namespace le = lorvane_engine;

MixerContent mixer_content(const le::Session& session) {
    const le::AudioTracks& tracks = session.tracks();
    MixerContent content;
    content.original = tracks.get(le::TrackKind::Original) != nullptr;
    content.stem = tracks.get(le::TrackKind::Keyboard) != nullptr;
    content.backing = tracks.get(le::TrackKind::Backing) != nullptr;
    content.notes = !session.project().notes.empty();
    content.any = session.has_content();
    return content;
}

bool listen_preset_available(std::uint8_t preset, const MixerContent& content) {
    switch (preset) {
    case 0:
        return content.original;
    case 1:
        return content.stem;
    case 2:
        return content.backing;
    case 3:
        // Needs both: with a backing but no notes preset 3 is refused while preset 2 is still
        // offered.
        return content.backing && content.notes;
    case 4:
        return content.notes;
    default:
        return false;
    }
}

}  // namespace lorvane
