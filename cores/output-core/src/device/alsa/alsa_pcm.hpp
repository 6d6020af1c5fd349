// What the ALSA host and its streams share: format mapping, error texts
// and the stream constructor.
#pragma once

#include <alsa/asoundlib.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "output_core/device_layer.hpp"

namespace output_core::alsa {

[[nodiscard]] std::optional<snd_pcm_format_t> pcm_format(SampleFormat format);

[[nodiscard]] LayerError layer_error(int code);

// Closes a PCM on destruction.
struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens `name` for playback without blocking.
[[nodiscard]] std::expected<PcmHandle, LayerError> open_playback_pcm(const std::string& name);

[[nodiscard]] std::expected<std::unique_ptr<OutputStream>, LayerError> build_alsa_stream(
    const std::string& name, const StreamConfig& config, SampleFormat format, DataCallback data,
    ErrorCallback error);

}  // namespace output_core::alsa
