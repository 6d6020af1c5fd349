// What a session offers the mixer: which of the recording, its keyboard
// stem, the backing and the notes exist, and which listen presets can be
// chosen for that. Pure functions of the session; any thread.
#pragma once

#include <cstdint>

#include "lorvane_engine/api/session/session.hpp"

namespace lorvane {

struct MixerContent {
    bool original = false;  // the recording
    bool stem = false;      // the keyboard stem
    bool backing = false;
    bool notes = false;
    bool any = false;  // `Session::has_content`
    // Both separated tracks: the presets then play them instead of the recording.
    bool stems() const { return stem && backing; }
};
[[nodiscard]] MixerContent mixer_content(const lorvane_engine::Session& session);

// Whether listen preset 0..4 has something to play; never for another byte.
[[nodiscard]] bool listen_preset_available(std::uint8_t preset, const MixerContent& content);

}  // namespace lorvane
