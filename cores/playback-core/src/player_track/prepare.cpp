#include <algorithm>

#include "playback_core/audio_error_mapping.hpp"
#include "playback_core/player_track.hpp"
#include "resample_core/playback_resample.hpp"

namespace playback_core {

std::expected<PlayerTrack, PlaybackError> prepare_shared_track(const PlaybackSource& source,
                                                               std::uint32_t output_rate) {
    if (source.buffer == nullptr) {
        return std::unexpected(PlaybackError{PlaybackError::InvalidInput{"playback source has no buffer"}});
    }
    const pcm_core::AudioBuffer& buffer = *source.buffer;
    if (auto checked = resample_core::check_playback_source_channels(buffer); !checked) {
        return std::unexpected(to_playback_error(checked.error()));
    }
    if (buffer.sample_rate != output_rate) {
        auto channels = resample_core::prepare_playback_resampled(buffer, output_rate);
        if (!channels) {
            return std::unexpected(to_playback_error(channels.error()));
        }
        const std::size_t frames = std::min(channels->left.size(), channels->right.size());
        channels->left.resize(frames);
        channels->right.resize(frames);
        return ResampledTrack{std::move(channels->left), std::move(channels->right), source.name};
    }
    return DirectTrack{source.buffer, direct_frame_format(buffer)};
}

}  // namespace playback_core
