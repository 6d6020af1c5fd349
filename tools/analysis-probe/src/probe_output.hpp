// The files the probe writes for its user (rendered tracks, bounces,
// effect runs, MIDI): through the program's atomic output file, so that a
// file of the same name is replaced whole or not at all. A failure (a full
// disk, a file-size limit) or a kill leaves an older file as it was and no
// partial file under the name. Blocks on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "pcm_core/audio_buffer.hpp"

namespace analysis_probe {

// 32-bit float WAV. The error is "cannot create PATH: REASON" when the
// file cannot be prepared or published, else the writer's text.
[[nodiscard]] std::expected<void, std::string> write_wav_output(const std::filesystem::path& path,
                                                                const pcm_core::AudioBuffer& audio);
// The bytes as they are; the error is "cannot write PATH: REASON".
[[nodiscard]] std::expected<void, std::string> write_bytes_output(const std::filesystem::path& path,
                                                                  std::span<const std::uint8_t> bytes);

}  // namespace analysis_probe
