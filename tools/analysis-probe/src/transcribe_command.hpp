// The Basic Pitch subcommand of analysis-probe: "transcribe FILE [--midi
// OUT.mid]" finds the Basic Pitch model in the resources directories,
// transcribes the file with the analysis settings at sensitivity 0.5 and
// prints the notes; with --midi it also writes them as a MIDI file.
#pragma once

#include <filesystem>
#include <optional>

namespace analysis_probe {

// One line per note: label, start ms, end ms, MIDI pitch, velocity.
int run_transcribe_command(const std::filesystem::path& file, const std::optional<std::filesystem::path>& midi_out);

}  // namespace analysis_probe
