// The open job: a file the user chose turned into a document on a worker
// thread. A ".lvpack" bundle is read back whole, a MIDI file becomes a
// project with notes, an audio recording an empty project carrying the
// recording as its original track. Opening never analyses and never reads
// its cancellation token.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "codec_core/audio_decode.hpp"
#include "lorvane_engine/domain/project/piano_patch.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"

namespace lorvane_engine {

struct LoadedDocument {
    Project project;
    std::optional<std::filesystem::path> path;  // set only for an opened bundle: its save path
    TrackSet tracks;
    bool weak_keyboard_stem = false;  // set only by the analysis
    PianoPatch patch = PianoPatch::Acoustic;
};

using LoadOutcome = std::expected<LoadedDocument, std::string>;

// At most 768 MiB encoded, stereo, 30 minutes, 180 000 000 frames and
// samples, 8000..192000 Hz.
codec_core::AudioDecodeLimits recording_decode_limits();

// The text after the last dot of the file name (none for a name that only
// begins with a dot), when it is valid UTF-8, with A..Z lowered; else "".
std::string open_extension(const std::filesystem::path& path);

// Decodes the recording under recording_decode_limits into a track; "The
// file contains no audio samples." when not one whole frame came out.
[[nodiscard]] std::expected<AudioTrack, std::string> import_audio(const std::filesystem::path& path);

// The open work: the reader chosen by the lower-cased extension.
LoadOutcome open_document(const std::string& extension, const std::filesystem::path& path);

JobHandle<LoadOutcome> start_open_job(std::filesystem::path path);

}  // namespace lorvane_engine
