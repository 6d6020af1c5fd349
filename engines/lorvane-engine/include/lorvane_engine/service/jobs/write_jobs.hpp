// The save and export jobs: a project written as a ".lvpack" bundle, or
// exported as MIDI, MusicXML or PDF, on a worker thread. The save never
// reads its cancellation token: a cancelled save still completes and sends
// its outcome. The export reads it between the measures and pages it
// writes and before it writes the file: a cancelled export ends with
// "Operation cancelled." and writes nothing. Each runs on its own worker;
// the project snapshot is shared read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lorvane_engine/domain/project/piano_patch.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"

namespace lorvane_engine {

// The path that was written, or an error text.
using WriteOutcome = std::expected<std::filesystem::path, std::string>;

enum class ExportFormat : std::uint8_t { Midi = 0, MusicXml = 1, Pdf = 2 };

struct ExportOptions {
    bool chord_symbols = true;  // MusicXML and PDF; MIDI ignores it
    ExportFormat format = ExportFormat::Pdf;
    PianoPatch patch = PianoPatch::Acoustic;
};

// General MIDI program (from 0) of the patch: 0, 4 or 80; 0 for any other
// value.
std::int32_t general_midi_program(PianoPatch patch);

// "mid", "musicxml" or "pdf" (any other format value counts as PDF).
std::string_view export_extension(ExportFormat format);

// The file written to the target: temporary file, flush and one rename
// (see write_file_atomically).
[[nodiscard]] std::expected<void, std::string> write_export_file(const std::filesystem::path& target,
                                                                 std::span<const std::uint8_t> bytes);

// The export work: the content for the format (an exporter's error text
// passes through and nothing is written), written to the target with its
// extension replaced by the format's.
WriteOutcome export_project(const std::filesystem::path& target, const Project& project, ExportOptions options,
                            const CancelToken& cancel = CancelToken());

JobHandle<WriteOutcome> start_save_job(std::filesystem::path target, std::shared_ptr<const Project> project,
                                       TrackSet tracks, PianoPatch patch);
JobHandle<WriteOutcome> start_export_job(std::filesystem::path target, std::shared_ptr<const Project> project,
                                         ExportOptions options);

}  // namespace lorvane_engine
