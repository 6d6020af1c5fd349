// The open job: a file the user chose turned into a document on a worker
// thread. A ".lvpack" bundle is read back whole, a MIDI file becomes a
// project with notes, an audio recording an empty project carrying the
// recording as its original track. Opening never analyses; it stops
// between its steps once its cancellation token is set.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "codec_core/audio_decode.hpp"
#include "lorvane_engine/domain/project/piano_patch.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"

namespace lorvane_engine {

struct LoadedDocument {
    Project project;
    std::optional<std::filesystem::path> path;  // set only for an opened bundle: its save path
    TrackSet tracks;
    bool weak_keyboard_stem = false;  // set only by the analysis
    PianoPatch patch = PianoPatch::Acoustic;
    // Samples of the opened tracks that were not finite and were set to 0
    // (see build_track_buffer); reported once, when the document is opened.
    std::uint64_t replaced_samples = 0;
    // An opened recording held fewer frames than its header gives (a file
    // cut short): it opened with the frames it holds.
    bool recording_cut_short = false;
};

// What the user is told when an opened document had samples replaced: "1
// sample that was not a finite number was replaced by 0." or "N samples
// that were not finite numbers were replaced by 0."; none for 0.
std::optional<std::string> replaced_samples_notice(std::uint64_t replaced_samples);

using LoadOutcome = std::expected<LoadedDocument, std::string>;

// At most 768 MiB encoded, stereo, 30 minutes, 180 000 000 frames and
// samples, 8000..192000 Hz.
codec_core::AudioDecodeLimits recording_decode_limits();

// The text after the last dot of the file name (none for a name that only
// begins with a dot), when it is valid UTF-8, with A..Z lowered; else "".
std::string open_extension(const std::filesystem::path& path);

// The decoder's refusal of a recording: a limit said in the user's terms
// (the file's size and the limit in MB, the length limit in minutes, the
// channel count), followed by the decoder's own text in parentheses; any
// other error is the decoder's text alone.
std::string recording_refusal(const codec_core::AudioError& error);

// The refusal that opening gives a recording longer than
// recording_decode_limits allow (more frames than the rate times the
// length limit), for samples that came another way; none when it fits.
std::optional<std::string> recording_length_refusal(const pcm_core::AudioBuffer& buffer);

// Decodes the recording under recording_decode_limits into a track; "The
// file contains no audio samples." when not one whole frame came out.
[[nodiscard]] std::expected<AudioTrack, std::string> import_audio(const std::filesystem::path& path);
// import_audio, and whether the file ends before the length its header
// gives (known for WAV files).
struct ImportedRecording {
    AudioTrack track;
    bool cut_short = false;
};
[[nodiscard]] std::expected<ImportedRecording, std::string> import_recording(const std::filesystem::path& path);

// The open work: the reader chosen by the lower-cased extension. The token
// is checked between the steps (before reading; after reading or decoding;
// in a bundle, before each track is read and after it is decoded), at_check
// called at each check; a cancelled open ends with "Operation cancelled.".
LoadOutcome open_document(const std::string& extension, const std::filesystem::path& path,
                          const CancelToken& cancel = CancelToken(), const CancelCheckHook& at_check = {});

JobHandle<LoadOutcome> start_open_job(std::filesystem::path path);

}  // namespace lorvane_engine
