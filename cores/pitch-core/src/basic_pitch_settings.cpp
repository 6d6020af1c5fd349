#include "pitch_core/basic_pitch_settings.hpp"

#include <algorithm>
#include <cmath>

namespace pitch_core {

BasicPitchConfig basic_pitch_config_for_sensitivity(float sensitivity) {
    // An unusable sensitivity is the middle one. The switches compare the
    // clamped value itself: 0.58f - 0.5f lies just below 0.08f in float.
    const float clamped = std::isnan(sensitivity) ? 0.5F : std::clamp(sensitivity, 0.0F, 1.0F);
    const float s = clamped - 0.5F;
    BasicPitchConfig config;
    config.onset_threshold = 0.5F - 0.26F * s;
    config.frame_threshold = 0.3F - 0.16F * s;
    config.min_note_frames = 6;
    config.min_remaining_note_frames = 8;
    config.min_pitch = 21;
    config.max_pitch = 108;
    config.infer_onsets = clamped >= 0.58F;
    config.track_remaining = clamped >= 0.72F;
    return config;
}

}  // namespace pitch_core
