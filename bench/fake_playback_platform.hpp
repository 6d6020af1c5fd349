// The playback device layer of the benches: one fake stereo device paced in
// real time, nothing captured, behind the default platform's other calls.
#pragma once

#include <memory>
#include <optional>

#include "output_core/fake_host.hpp"
#include "stream_core/playback_control.hpp"

namespace bench {

inline stream_core::PlaybackPlatform real_time_fake_platform() {
    output_core::FakeDeviceSetup device = output_core::fake_stereo_device("bench");
    device.pacing = output_core::FakePacing::RealTime;
    device.capture = false;
    output_core::FakeHost host({{device}, 0, std::nullopt});
    stream_core::PlaybackPlatform platform = stream_core::default_playback_platform();
    platform.open_host = [host] { return std::unique_ptr<output_core::OutputHost>(std::make_unique<output_core::FakeHost>(host)); };
    return platform;
}

}  // namespace bench
