// is_valid_channel_message: the range check of a packed channel message.
//
// Packing: bits 0-7 the kind (0 note off, 1 note on, 2 polyphonic
// aftertouch, 3 controller, 4 program change, 5 channel aftertouch, 6 pitch
// bend), bits 8-15 the channel, bits 16-23 the first data byte, bits 24-31
// the second; a pitch bend holds its 14-bit value in bits 16-31. Kinds above
// 6 are the caller's to refuse; asked about one, the check judges both data
// bytes as for kinds 0 to 3. Pure; any thread.
#pragma once

#include <cstdint>

namespace midi_core {

// True when the channel is below 16 and the data bytes the kind uses are
// 7-bit (the second byte of program change and channel aftertouch is not
// looked at; a pitch bend value must be below 16384; every other kind uses
// both bytes).
bool is_valid_channel_message(std::uint32_t packed);

}  // namespace midi_core
