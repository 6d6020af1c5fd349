// The Standard MIDI File writer: a header chunk "MThd" (length 6, format,
// track count, division, big-endian) and one "MTrk" chunk per event list.
//
// Deltas become variable-length quantities; channel messages use running
// status (the status byte is left out when it repeats the previous channel
// message's status in the same track), and meta, system-exclusive and escape
// events cancel it. Channel and data values are masked to 4 and 7 bits.
// Allocates the output once per track; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "files/smf/smf_event.hpp"

namespace midi_core::smf {

// Fails with "midi chunk size exceeds 32 bit range", "track count exceeds 16
// bit range", "delta time exceeds 28 bit range" or "event length exceeds 28
// bit range".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> write_smf(
    std::uint16_t format, std::uint16_t ticks_per_quarter, std::span<const std::vector<Event>> tracks);

}  // namespace midi_core::smf
