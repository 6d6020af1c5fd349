// open_bundle and save_bundle: a project with its audio tracks and playback
// sound kept as one ".lvpack" bundle. Saving writes each present track as a
// 32-bit float WAV file (its own channel count and sample rate) into a
// private temporary directory and publishes the bundle atomically: a failed
// save leaves the target as it was. Opening checks the whole bundle, then
// reads and decodes each declared track, adding its waveform levels; a
// bundle whose tracks cannot all be decoded is not opened. Failures are
// display texts. Both run on the calling job's worker thread and only read
// what they are given.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "codec_core/audio_decode.hpp"
#include "lorvane_engine/domain/project/piano_patch.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"

namespace lorvane_engine {

struct OpenedProject {
    Project project;  // validated and normalised
    AudioTracks tracks;
    PianoPatch patch = PianoPatch::Acoustic;
};

// The limits under which a bundle's WAV assets are decoded: at most 768 MiB
// encoded, mono or stereo, 30 minutes, 180 000 000 frames and samples,
// 8000..192000 Hz.
codec_core::AudioDecodeLimits bundle_decode_limits();

// Refuses a path that is not a regular file before reading from it. With a
// token, it is checked before each track is read and after it is decoded
// (at_check is called at each of these checks), and a cancelled open ends
// with "Operation cancelled.".
[[nodiscard]] std::expected<OpenedProject, std::string> open_bundle(const std::filesystem::path& path);
[[nodiscard]] std::expected<OpenedProject, std::string> open_bundle(const std::filesystem::path& path,
                                                                   const CancelToken& cancel,
                                                                   const CancelCheckHook& at_check = {});

// How far a save has come, 0 to 1, on the saving thread: the tracks' WAV
// files written, then their bytes hashed and copied into the bundle (three
// passes over about the same bytes), reported every 64 KiB at most.
using SaveProgress = std::function<void(float fraction)>;

// The published path: the target, with the extension "lvpack" when it had
// another one.
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_bundle(const std::filesystem::path& target,
                                                                           const Project& project,
                                                                           const AudioTracks& tracks,
                                                                           PianoPatch patch,
                                                                           const SaveProgress& progress = {});

}  // namespace lorvane_engine
