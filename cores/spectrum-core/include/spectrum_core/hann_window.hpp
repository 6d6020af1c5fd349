// The symmetric Hann window: w[i] = 0.5 (1 - cos(2 pi i / (n - 1))), both
// ends 0, in 32-bit float. Allocates the result. Pure; any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace spectrum_core {

// Empty for n = 0, [1] for n = 1.
std::vector<float> hann_window(std::size_t n);

}  // namespace spectrum_core
