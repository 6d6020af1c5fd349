// The decimal text of an unsigned 128-bit count (byte counts and limits in
// error texts, which can exceed 64 bits): no sign, no separators, "0" for
// zero. Allocates the string; any thread.
#pragma once

#include <string>

namespace pcm_core {

[[nodiscard]] std::string u128_to_string(unsigned __int128 value);

}  // namespace pcm_core
