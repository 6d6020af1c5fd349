/*
 * Range-checks a message packed into 32 bits: kind lowest, then channel, then two data bytes.
 */
#include "midi_core/channel_message.hpp"

namespace midi_core {

bool is_valid_channel_message(std::uint32_t packed) {
    const std::uint32_t kind = packed & 0xFF;
    const std::uint32_t channel = (packed >> 8) & 0xFF;
    const std::uint32_t first = (packed >> 16) & 0xFF;
    const std::uint32_t second = packed >> 24;
    if (channel >= 16) {
        return false;
    }
    switch (kind) {
    case 4:
    case 5: return first < 128;
    // One 16-bit value spans both upper bytes here, so 16383 is the largest accepted.
    case 6: return (packed >> 16) < 16384;
    default: return first < 128 && second < 128;
    }
}

}  // namespace midi_core
