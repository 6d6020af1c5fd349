// The number of b-sized steps that cover a: a / b rounded up.
#pragma once

#include <cstddef>

namespace pitch_core {

inline std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace pitch_core
