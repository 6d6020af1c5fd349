// extract_track: the notes of one checked track chunk, one MidiTrack per
// channel that sounds, in the order of the channels' first note on; a track
// where no channel sounds gives one placeholder record (no channel, no
// notes). Pairing uses one pending slot per channel and key, so each event
// costs constant time. Cannot fail on a chunk parse_smf accepted. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "midi_core/midi_import.hpp"

namespace midi_core {

std::vector<MidiTrack> extract_track(std::span<const std::uint8_t> chunk);

}  // namespace midi_core
