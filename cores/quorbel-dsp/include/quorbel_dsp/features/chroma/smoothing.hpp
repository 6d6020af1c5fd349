// smooth_chroma: a running median per element along time. The window is
// `window` with its lowest bit set (4 and 5 both span 5 frames), starting
// window / 2 frames before the current one and shrinking at the ends; of an
// even count the upper median is taken. Window 0 or 1 copies. Allocates the
// result. Any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace quorbel {

std::vector<std::vector<float>> smooth_chroma(const std::vector<std::vector<float>>& vectors, std::size_t window);

}  // namespace quorbel
