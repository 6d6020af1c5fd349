/*
 * Opens a file chosen by the user as a document: a recording, a MIDI file or a saved project.
 * start_open_job reads the extension and runs open_document on a job, which picks the reader by
 * that extension. Recordings pass through import_recording, which applies the decode limits and
 * turns decoder errors into sentences for the user. Errors travel back as text, and cancellation
 * is checked between the longer steps.
 */
#include "lorvane_engine/service/jobs/open_job.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "codec_core/audio_error.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "lorvane_engine/service/midi/import_midi.hpp"
#include "pcm_core/u128_text.hpp"
#include "text_core/utf8_text.hpp"
#include "../../domain/project/utf8_scan.hpp"

namespace lorvane_engine {

namespace {

constexpr std::string_view kUnsupportedText = "Open an audio recording, a MIDI file or a .lvpack project.";
constexpr std::array<std::string_view, 8> kAudioExtensions{"wav", "flac", "mp3", "ogg", "m4a", "aac", "aiff", "aif"};

// No save path, no tracks, the acoustic patch.
LoadedDocument plain_document(Project project) {
    return LoadedDocument{std::move(project), std::nullopt, TrackSet{}, false, PianoPatch::Acoustic};
}

LoadOutcome open_recording(const std::filesystem::path& path, const CancelToken& cancel,
                           const CancelCheckHook& at_check) {
    auto imported = import_recording(path);
    if (!imported) {
        return std::unexpected(imported.error());
    }
    AudioTrack& track = imported->track;
    if (auto going = cancel_check(cancel, at_check); !going) {
        return std::unexpected(going.error());
    }
    // The title is the file name without its extension; bytes that are not valid UTF-8 do not make
    // the import fail.
    Project project = Project::create(text_core::lossy_utf8(path.stem().native()));
    project.end_tick = recording_end_tick(project.clock, track.duration());
    LoadedDocument document = plain_document(std::move(project));
    // Read before the track is moved into the set below, as is the duration above; after the move
    // the track must not be used.
    document.replaced_samples = track.replaced_samples();
    document.recording_cut_short = imported->cut_short;
    document.tracks.set(TrackKind::Original, std::move(track));
    return document;
}

}  // namespace

// The limits work together: 30 minutes of stereo at 48 kHz is 172,800,000 samples and fits under
// max_samples, while stereo at 96 kHz reaches that limit after about 15.6 minutes.
// recording_refusal builds its messages from these values, so a change here also changes the text
// shown.
codec_core::AudioDecodeLimits recording_decode_limits() {
    return {
        .max_encoded_bytes = 805'306'368,
        .max_channels = 2,
        .max_duration_seconds = 1'800,
        .max_frames = 180'000'000,
        .max_samples = 180'000'000,
        .min_sample_rate = 8'000,
        .max_sample_rate = 192'000,
    };
}

// Gives the extension without its dot and with ASCII letters lowered, so "Take.WAV" gives "wav".
// The result is empty when there is no extension, when it is a lone dot or when it is not valid
// UTF-8; open_document then answers with the unsupported text.
std::string open_extension(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    if (extension.size() < 2 || !detail::decode_utf8(extension)) {
        return {};
    }
    std::string lowered = extension.substr(1);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// Puts a sentence for the user in front of the decoder's own text when a limit was passed, and
// returns other errors as they are. The case is chosen by the exact wording of limit.what, so the
// strings here must match those that the errors carry; a wording not listed falls through to the
// message about too many samples.
std::string recording_refusal(const codec_core::AudioError& error) {
    const std::string text = codec_core::to_string(error);
    if (!error.is<codec_core::AudioError::LimitExceeded>()) {
        return text;
    }
    const codec_core::AudioDecodeLimits limits = recording_decode_limits();
    const auto& limit = error.as<codec_core::AudioError::LimitExceeded>();
    const auto value = static_cast<double>(limit.value);
    std::string said;
    if (limit.what == "encoded byte count") {
        constexpr double mb = 1024.0 * 1024.0;
        // Rounded up so that a file just past the limit never seems to fit: 805,306,369 bytes are
        // shown as 769 MB against a limit of 768.
        said = fmt::format("The file is {:.0f} MB; files of up to {} MB can be opened.", std::ceil(value / mb),
                           limits.max_encoded_bytes / (1024 * 1024));
    } else if (limit.what == "decoded duration frame count") {
        // The decoder stops as soon as the count passes the rate times the
        // limit, so the length beyond it is not known.
        said = fmt::format("The recording is longer than {} minutes; recordings of up to {} minutes can be opened.",
                           limits.max_duration_seconds / 60, limits.max_duration_seconds / 60);
    } else if (limit.what == "decoded channel count") {
        said = fmt::format("The recording has {} channels; mono and stereo recordings can be opened.",
                           pcm_core::u128_to_string(limit.value));
    } else {
        // Frames or samples past the buffer limit: a long recording at a
        // high sample rate meets it before the length limit.
        said = fmt::format(
            "The recording holds more samples than can be opened: at most {} million ({} minutes of stereo at "
            "48 kHz, fewer at higher sample rates).",
            limits.max_samples / 1'000'000, limits.max_samples / 2 / 48'000 / 60);
    }
    return fmt::format("{} ({})", said, text);
}

// Applies the length limit to audio that is already in memory and words the refusal as for a file.
// At 48,000 Hz the limit is 86,400,000 frames; a buffer of exactly that length passes. The product
// is taken in 128 bits so that it cannot overflow.
std::optional<std::string> recording_length_refusal(const pcm_core::AudioBuffer& buffer) {
    const codec_core::u128 limit =
        static_cast<codec_core::u128>(buffer.sample_rate) * recording_decode_limits().max_duration_seconds;
    const codec_core::u128 frames = buffer.frames();
    if (frames <= limit) {
        return std::nullopt;
    }
    return recording_refusal(codec_core::limit_exceeded("decoded duration frame count", frames, limit));
}

// Returns the track alone; a caller that needs to know whether the recording was cut short has to
// use import_recording.
std::expected<AudioTrack, std::string> import_audio(const std::filesystem::path& path) {
    auto imported = import_recording(path);
    if (!imported) {
        return std::unexpected(std::move(imported.error()));
    }
    return std::move(imported->track);
}

std::expected<ImportedRecording, std::string> import_recording(const std::filesystem::path& path) {
    codec_core::DecodeReport report;
    auto decoded = codec_core::decode_audio_path(path, recording_decode_limits(), report);
    if (!decoded) {
        return std::unexpected(recording_refusal(decoded.error()));
    }
    const std::size_t channels = decoded->channels();
    // Fewer samples than channels means not even one whole frame. Refusing it here keeps an empty
    // buffer from reaching build_track_buffer.
    if (channels == 0 || decoded->samples.size() < channels) {
        return std::unexpected(std::string("The file contains no audio samples."));
    }
    return ImportedRecording{build_track_buffer(std::move(*decoded)), report.shorter_than_header};
}

std::optional<std::string> replaced_samples_notice(std::uint64_t replaced_samples) {
    if (replaced_samples == 0) {
        return std::nullopt;
    }
    if (replaced_samples == 1) {
        return std::string("1 sample that was not a finite number was replaced by 0.");
    }
    return fmt::format("{} samples that were not finite numbers were replaced by 0.", replaced_samples);
}

// Expects the extension in the form open_extension gives, lowercase and without a dot, because the
// comparisons are exact. The first cancel check comes before the file is touched.
LoadOutcome open_document(const std::string& extension, const std::filesystem::path& path,
                          const CancelToken& cancel, const CancelCheckHook& at_check) {
    if (auto going = cancel_check(cancel, at_check); !going) {
        return std::unexpected(going.error());
    }
    if (extension == "lvpack") {
        auto opened = open_bundle(path, cancel, at_check);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        LoadedDocument document = plain_document(std::move(opened->project));
        // Only a saved project keeps its path. Recordings and MIDI files leave it empty, so the
        // document is not tied to the file it was imported from.
        document.path = path;
        document.tracks = std::move(opened->tracks);
        document.patch = opened->patch;
        // The document's count is the sum over the tracks that are present; a missing one gives
        // null and is skipped.
        for (const TrackKind kind : {TrackKind::Original, TrackKind::Keyboard, TrackKind::Backing}) {
            if (const AudioTrack* track = document.tracks.get(kind)) {
                document.replaced_samples += track->replaced_samples();
            }
        }
        return document;
    }
    if (extension == "mid" || extension == "midi") {
        auto imported = import_midi(path);
        if (!imported) {
            return std::unexpected(imported.error());
        }
        // import_midi takes no token, so a cancel that arrives during the import is noticed only
        // here, and the finished project is dropped.
        if (auto going = cancel_check(cancel, at_check); !going) {
            return std::unexpected(going.error());
        }
        return plain_document(std::move(*imported));
    }
    for (const std::string_view audio : kAudioExtensions) {
        if (extension == audio) {
            return open_recording(path, cancel, at_check);
        }
    }
    return std::unexpected(std::string(kUnsupportedText));
}

JobHandle<LoadOutcome> start_open_job(std::filesystem::path path) {
    // The extension is taken while path still holds its value, since the capture below moves it.
    // The job owns both strings and needs nothing from the caller's stack.
    std::string extension = open_extension(path);
    return spawn_job<LoadOutcome>(ProgressStage::Opening,
                                  [extension = std::move(extension), path = std::move(path)](
                                      const CancelToken& cancel, JobProgress&) {
                                      return open_document(extension, path, cancel);
                                  });
}

}  // namespace lorvane_engine
