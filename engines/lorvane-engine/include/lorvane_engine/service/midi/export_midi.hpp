// export_midi: a project written as a Standard MIDI File.
//
// Two staff tracks follow the conductor track: "Upper staff" on channel 0
// with the right-hand notes and "Lower staff" on channel 1 with the
// left-hand notes, in the project's note order, each opened by a program
// change; tempo and meter points up to the end tick go to the conductor
// track. Returns the file's bytes for the caller to write, or the encoder's
// display text. Pure; runs on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lorvane_engine/domain/project/project.hpp"
#include "midi_core/smf_export.hpp"

namespace lorvane_engine {

// One exported staff track.
using MidiTrackSpec = midi_core::SmfTrack;

// `program` is a General MIDI program of which only the lowest byte counts
// (0 acoustic grand piano, 4 electric piano 1, 80 square lead).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> export_midi(const Project& project,
                                                                                std::int32_t program);

}  // namespace lorvane_engine
