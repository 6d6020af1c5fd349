#include "pitch_core/basic_pitch_settings.hpp"

#include <algorithm>

namespace pitch_core {

BasicPitchConfig basic_pitch_config_for_sensitivity(float sensitivity) {
    const float s = std::clamp(sensitivity, 0.0F, 1.0F) - 0.5F;
    BasicPitchConfig config;
    config.onset_threshold = 0.5F - 0.26F * s;
    config.frame_threshold = 0.3F - 0.16F * s;
    config.min_note_frames = 6;
    config.min_remaining_note_frames = 8;
    config.min_pitch = 21;
    config.max_pitch = 108;
    config.infer_onsets = s >= 0.08F;
    config.track_remaining = s >= 0.22F;
    return config;
}

}  // namespace pitch_core
