// The vertical band the five-line staves of a system (or measure) cover,
// shared by the painters.
#pragma once

#include <span>

#include "tessix_notation_kit/staff_layout.hpp"

namespace tessix_notation_kit {

struct PaintBand {
    float top = 0.0f;
    float bottom = 0.0f;
};

// From the first staff's top line to the last staff's bottom line; without
// staves, the given fallback (the system's or the measure's own extent).
inline PaintBand staff_line_band(float fallback_top, float fallback_bottom, std::span<const StaffFrame> frames) {
    if (frames.empty()) return {fallback_top, fallback_bottom};
    return {frames.front().top, frames.back().top + 4.0f * frames.back().space};
}

}  // namespace tessix_notation_kit
