// The built-in study score: eight bars of 4/4 at 104 BPM for both hands (a
// bass octave, a sustained triad and a quarter-note melody per bar), 72
// notes with ids 1..72, normalised and with key and chords detected from
// the notes. The acceptance run engraves it and the "Try demo" command
// loads it. Builds a fresh value on every call; any thread.
#pragma once

#include <string>

#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine {

Project build_study_project(std::string title);

}  // namespace lorvane_engine
