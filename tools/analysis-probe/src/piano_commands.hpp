// The piano model subcommands of analysis-probe: the piano transcription of
// an audio file ("transcribe --piano FILE") and its piano passage mask
// ("passages FILE"), with the program's embedded models.
#pragma once

#include <filesystem>

namespace analysis_probe {

// One line per note: start and end in ms, MIDI pitch, velocity, strength.
int run_piano_transcribe_command(const std::filesystem::path& file);

// The mask as one line of 0 and 1 (one character per 0.48 s frame) and
// whether any passage was found.
int run_passages_command(const std::filesystem::path& file);

}  // namespace analysis_probe
