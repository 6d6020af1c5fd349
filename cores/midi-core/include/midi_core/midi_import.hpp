// read_smf: a Standard MIDI File of format 0 or 1 with metrical division,
// read into its tempo map, its length in ticks, its key and its notes.
//
// Every file track gives one MidiTrack per channel that sounds in it, in the
// order of the channels' first note on, or one placeholder record (no
// channel, no notes) when none sounds. read_smf reads only the bytes it is
// given, keeps no state and allocates the result (in proportion to the
// events present, never to lengths the file claims). Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "midi_core/key_signature.hpp"
#include "midi_core/midi_file_error.hpp"
#include "midi_core/midi_note.hpp"
#include "midi_core/tempo_map.hpp"

namespace midi_core {

struct MidiTrack {
    // Sorted by start, then key; notes on one start and key keep the order
    // in which they ended.
    std::vector<MidiNote> notes;
    // The file track's first track name, UTF-8 with every invalid sequence
    // replaced by U+FFFD; the same on every record of that file track.
    std::optional<std::string> name;
    std::optional<std::uint8_t> channel;  // 0..15; none on a placeholder
    std::optional<std::uint8_t> program;  // first program change on the channel, 0..127
    bool percussion = false;              // channel 9, the General MIDI drum channel

    friend bool operator==(const MidiTrack&, const MidiTrack&) = default;
};

struct MidiImport {
    std::vector<MidiTrack> tracks;  // file-track order
    TempoMap tempo_map;             // from every tempo and time-signature event
    std::uint64_t end_tick = 0;     // largest sum of deltas of any track
    // The earliest key-signature event of the file (on a shared tick, the
    // first in file order) whose fifths lie in -7..7 and whose mode is 0 or
    // 1; events with other values are passed over. None when no event
    // qualifies. Later key changes are not kept.
    std::optional<KeySignature> key;
};

// Fails (MidiFileError::Parse) with "invalid SMF data: {}" carrying the
// reader's text, for format 2, for timecode division and for a division of
// 0 ticks per quarter. Content the reader accepts is never refused: an
// unmatched note off is ignored, a note still held ends with its track, a
// re-struck key ends the sounding note first, tempo 0 is skipped and a
// time signature with numerator 0 reads as 4/4.
[[nodiscard]] std::expected<MidiImport, MidiFileError> read_smf(std::span<const std::uint8_t> bytes);

}  // namespace midi_core
