/*
 * Writes an unsigned 128-bit value in decimal, gathering digits lowest first and then reversing
 * them; 0 gives one digit.
 */
#include "pcm_core/u128_text.hpp"

#include <algorithm>

namespace pcm_core {

std::string u128_to_string(unsigned __int128 value) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace pcm_core
