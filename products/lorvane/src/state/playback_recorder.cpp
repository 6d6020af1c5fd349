/*
 * Stands in for the playback by logging each command in `calls` and setting the plain fields that
 * the readings return, so nothing is rendered or heard. Reset, seek, play, pause and stop imply
 * new readings; a transport action of another kind is just logged.
 */
#include "state/playback_port.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lorvane {

std::optional<std::string> PlaybackRecorder::poll() {
    ++polls;
    // The exchange empties the field, so an error is handed out once and the following poll
    // returns nothing.
    return std::exchange(next_error, std::nullopt);
}

void PlaybackRecorder::reset(const lorvane_engine::Session& session, std::uint8_t instrument) {
    calls.push_back(Call{.kind = CallKind::Reset, .instrument = instrument});
    playing_now = false;
    playhead_now = 0.0;
    end_seconds = session.project().end_seconds();
}

void PlaybackRecorder::rerender(const lorvane_engine::Session& session, std::uint8_t instrument) {
    calls.push_back(Call{.kind = CallKind::Rerender, .instrument = instrument});
    end_seconds = session.project().end_seconds();
}

void PlaybackRecorder::transport(const UiAction& action, const lorvane_engine::Session& session) {
    calls.push_back(Call{.kind = CallKind::Transport, .action = action});
    const double end = session.project().end_seconds();
    if (const auto* seek = std::get_if<UiAction::Seek>(&action.value)) {
        // NaN and infinities go to 0, as clamp alone would let NaN through; 12.0 in a project of
        // 10 seconds gives 10.0.
        playhead_now = std::isfinite(seek->seconds) ? std::clamp(seek->seconds, 0.0, end) : 0.0;
    } else if (std::holds_alternative<UiAction::Play>(action.value) ||
               std::holds_alternative<UiAction::PlayFrom>(action.value)) {
        // Play in a session without content leaves the reading at not playing.
        playing_now = session.has_content();
    } else if (std::holds_alternative<UiAction::Pause>(action.value) ||
               std::holds_alternative<UiAction::Stop>(action.value)) {
        playing_now = false;
    }
}

void PlaybackRecorder::audition(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t instrument) {
    calls.push_back(Call{.kind = CallKind::Audition, .instrument = instrument, .pitch = pitch, .velocity = velocity});
}

void PlaybackRecorder::stop() {
    calls.push_back(Call{.kind = CallKind::Stop});
    playing_now = false;
}

void PlaybackRecorder::apply_preset_plain(std::uint8_t preset) {
    calls.push_back(Call{.kind = CallKind::PresetPlain, .preset = preset});
}

}  // namespace lorvane
