// A renderer whose every frame tells where it was read, for the tests of
// the device callback on the fake and the ALSA layer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "playback_core/player_track.hpp"
#include "playback_core/studio_renderer.hpp"

namespace output_core {

// Left frame k is 0.5 - k / 8192, right frame k is -0.25 + k / 16384: every
// rendered frame tells which source frame it came from.
inline float callback_left_value(std::size_t k) { return 0.5f - static_cast<float>(k) / 8192.0f; }
inline float callback_right_value(std::size_t k) { return -0.25f + static_cast<float>(k) / 16384.0f; }

// A playing renderer over one stereo track of `frames` frames at 48 kHz.
inline playback_core::StudioRenderer callback_renderer(std::size_t frames) {
    std::vector<float> planar(2 * frames);
    for (std::size_t k = 0; k < frames; ++k) {
        planar[k] = callback_left_value(k);
        planar[frames + k] = callback_right_value(k);
    }
    auto buffer = std::make_shared<const pcm_core::AudioBuffer>(
        pcm_core::AudioBuffer{pcm_core::PcmLayout::stereo(), std::move(planar), 48000, true});
    std::vector<playback_core::PlayerTrack> tracks;
    auto track = playback_core::prepare_shared_track({"track", buffer, nullptr}, 48000);
    EXPECT_TRUE(track.has_value());
    tracks.push_back(std::move(*track));
    sync_core::TransportSettings record = sync_core::TransportSettings::initial();
    record.playing = 1;
    return playback_core::build_renderer(48000, std::move(tracks), record, 0).renderer;
}

}  // namespace output_core
