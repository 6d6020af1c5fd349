// The headless acceptance run: the study score "First Light" exported as
// PDF, Standard MIDI File, MusicXML and project bundle into a directory,
// each result checked, the bundle reopened and compared, and a JSON report
// ("report.json") written beside them. Needs no recording, window or model.
// Runs on the calling thread (the main thread, before any window); keeps
// nothing between runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine {

// Writes the bytes through an atomic output (project_core's
// AtomicOutputFile: a locked temporary file, mode 0600 while it is written,
// beside the target, in the current directory for a bare name, which a
// later write into that directory sweeps when a killed run left it), gives
// it the permissions the umask gives a new file, flushes it to the device
// and renames it over the target. On any failure the temporary file is
// removed, the target is left as it was and the error text names the
// target and the step, never the temporary file: "I/O error while creating
// a temporary file for TARGET: ...", "... while writing TARGET: ...", "...
// while flushing TARGET: ...", "... while replacing TARGET: ..." with the
// system's text (a directory, or a file without write permission, under
// the target's name is refused as "replacing"), and "I/O error while
// writing TARGET: DIR is not a directory" when the directory is a file.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                                     std::span<const std::uint8_t> bytes);

// Every field equal: title, end tick, origin, split, next id, grid, clock
// (ticks per quarter, tempo and meter points), notes (confidence both
// absent or equal), chords and key.
bool project_equals(const Project& a, const Project& b);

// The report text (also written as "report.json"), or the first failure's
// text. Files written before a failure stay.
[[nodiscard]] std::expected<std::string, std::string> acceptance_smoke(const std::filesystem::path& output_dir);

}  // namespace lorvane_engine
