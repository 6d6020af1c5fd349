/*
 * Writes a project to disk, either as a saved bundle or as a MIDI, MusicXML or PDF export. The
 * start functions move what they need into a job, sharing the project as const, so the caller's
 * scope may end while the job runs. export_project builds the whole output in memory, checks for
 * cancellation and only then replaces the extension and writes the file. A failed or cancelled
 * conversion therefore leaves the target untouched.
 */
#include "lorvane_engine/service/jobs/write_jobs.hpp"

#include <variant>
#include <vector>

#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/service/export/export_musicxml.hpp"
#include "lorvane_engine/service/export/export_pdf.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "lorvane_engine/service/midi/export_midi.hpp"
#include "lorvane_engine/service/smoke/acceptance_smoke.hpp"

namespace lorvane_engine {

// Numbers count from 0, as in the MIDI message itself, so 80 is the 81st program of the General
// MIDI list. All three lie in the ranges that is_keyboard_program accepts, so an exported file is
// read back as keyboard music.
std::int32_t general_midi_program(PianoPatch patch) {
    switch (patch) {
        case PianoPatch::Acoustic: return 0;
        case PianoPatch::Electric: return 4;
        case PianoPatch::Synth: return 80;
    }
    // Reached only by a value outside the enumeration, which then plays as the acoustic patch.
    return 0;
}

std::string_view export_extension(ExportFormat format) {
    switch (format) {
        case ExportFormat::Midi: return "mid";
        case ExportFormat::MusicXml: return "musicxml";
        case ExportFormat::Pdf: break;
    }
    return "pdf";
}

std::expected<void, std::string> write_export_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes) {
    return write_file_atomically(target, bytes);
}

WriteOutcome export_project(const std::filesystem::path& target, const Project& project, ExportOptions options,
                            const CancelToken& cancel) {
    const std::int32_t program = general_midi_program(options.patch);
    std::vector<std::uint8_t> content;
    std::string text;  // the MusicXML document, written as it is
    // One of the two buffers is filled: text for MusicXML, content for the other formats. A value
    // outside the enumeration is exported as PDF, in line with the fallback of export_extension.
    switch (options.format) {
        case ExportFormat::Midi: {
            auto midi = export_midi(project, program);
            if (!midi) {
                return std::unexpected(midi.error());
            }
            content = std::move(*midi);
            break;
        }
        case ExportFormat::MusicXml: {
            auto document = export_musicxml(project, program, options.chord_symbols, cancel);
            if (!document) {
                return std::unexpected(document.error());
            }
            text = std::move(*document);
            break;
        }
        case ExportFormat::Pdf:
        default: {
            auto pdf = export_pdf(project, options.chord_symbols, cancel);
            if (!pdf) {
                return std::unexpected(pdf.error());
            }
            content = std::move(*pdf);
            break;
        }
    }
    // A cancelled export writes nothing.
    if (auto going = cancel_check(cancel); !going) {
        return std::unexpected(going.error());
    }
    std::filesystem::path written = target;
    // The format decides the extension, whatever the target carries: "song.pdf" exported as MIDI
    // is written to "song.mid". The path returned is the one written, and callers should show that
    // rather than their target.
    written.replace_extension(std::string(export_extension(options.format)));
    // A view, not a copy: text and content must stay alive and unchanged until the write returns.
    const std::span<const std::uint8_t> bytes =
        text.empty() ? std::span<const std::uint8_t>(content)
                     : std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto result = write_export_file(written, bytes); !result) {
        return std::unexpected(result.error());
    }
    return written;
}

// The save does not look at its cancel token: once the body runs, it goes on until save_bundle
// succeeds or fails.
JobHandle<WriteOutcome> start_save_job(std::filesystem::path target, std::shared_ptr<const Project> project,
                                       TrackSet tracks, PianoPatch patch) {
    return spawn_job<WriteOutcome>(
        ProgressStage::Writing,
        [target = std::move(target), project = std::move(project), tracks = std::move(tracks), patch](
            const CancelToken&, JobProgress&) -> WriteOutcome { return save_bundle(target, *project, tracks, patch); });
}

JobHandle<WriteOutcome> start_export_job(std::filesystem::path target, std::shared_ptr<const Project> project,
                                         ExportOptions options) {
    return spawn_job<WriteOutcome>(ProgressStage::Writing,
                                   [target = std::move(target), project = std::move(project), options](
                                       const CancelToken& cancel, JobProgress&) -> WriteOutcome {
                                       return export_project(target, *project, options, cancel);
                                   });
}

}  // namespace lorvane_engine
