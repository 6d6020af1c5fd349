// export_smf: a score written as a Standard MIDI File of format 1.
//
// The file holds a conductor track "Tempo" (tempo, time-signature and, when
// a key is given, key-signature events)
// and then one track per SmfTrack with its name, its program change and its
// notes as note-on and note-off pairs. Ticks are the file's ticks per
// quarter; tempos are microseconds per quarter note. Everything is checked
// first; nothing is written on failure. Allocates the event lists and the
// returned bytes; keeps no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "midi_core/key_signature.hpp"
#include "midi_core/meter_map.hpp"
#include "midi_core/midi_note.hpp"
#include "midi_core/smf_export_error.hpp"
#include "midi_core/tempo_map.hpp"

namespace midi_core {

// Bounds of an export, all inclusive.
struct SmfExportLimits {
    static constexpr std::size_t max_tracks = 128;  // note tracks, besides the conductor track
    static constexpr std::uint64_t max_end_tick = 0xFFFFFFFF;
    static constexpr std::size_t max_notes = 262144;  // in all tracks together
    static constexpr std::size_t max_name_bytes = 1024;
};

struct SmfTiming {
    std::uint64_t end_tick = 0;     // every event lies at or before it; every track ends here
    std::uint32_t micros = 500000;  // opening tempo when the tempo list is empty; checked in any case
    std::uint16_t ppq = 960;        // ticks per quarter, 1..=32767
};

struct SmfTrack {
    std::string name;  // at most 1024 bytes
    // start < end <= end_tick, key 0..127, velocity 1..127.
    std::vector<MidiNote> notes;
    std::optional<std::uint8_t> program;  // 0..127, sent at the track start
    std::uint8_t channel = 0;             // 0..15
};

// The opening time signature: beats per measure over a beat unit.
struct SmfMeter {
    std::uint8_t beats = 4;
    std::uint8_t unit = 4;
};

// Meter changes must each lie after the one before (the first after tick 0)
// and at or before end_tick, with beats >= 1 and a power-of-two unit; then
// encode_smf. The opening meter is written only when it is representable;
// the key, when given, as a key-signature event at tick 0.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SmfExportError> export_smf(
    const SmfTiming& timing, std::span<const SmfTrack> tracks, std::span<const Tempo> tempos,
    std::optional<SmfMeter> opening_meter, std::span<const Meter> meter_changes,
    std::optional<KeySignature> key = std::nullopt);

// export_smf without the meter-change checks: check_export_bounds, then the
// tempo list (values 1..=0xFFFFFF, ticks increasing from 0 and at or before
// end_tick), then the key (fifths -7..7), then the file. The meter changes
// must already be checked.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SmfExportError> encode_smf(
    const SmfTiming& timing, std::span<const SmfTrack> tracks, std::span<const Tempo> tempos,
    std::optional<SmfMeter> opening_meter, std::span<const Meter> meter_changes,
    std::optional<KeySignature> key = std::nullopt);

// Division and opening tempo, the size bounds (SmfExportLimits), channels,
// programs and notes, in that order.
[[nodiscard]] std::expected<void, SmfExportError> check_export_bounds(const SmfTiming& timing,
                                                                      std::span<const SmfTrack> tracks);

}  // namespace midi_core
