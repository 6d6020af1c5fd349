// utf8_lossy: bytes decoded as UTF-8, each invalid sequence replaced by
// U+FFFD. A sequence is cut where it stops being a possible prefix of a
// well-formed character, and the bytes up to the cut become one U+FFFD
// (the "maximal subpart" rule). Allocates the result; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace midi_core {

std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace midi_core
