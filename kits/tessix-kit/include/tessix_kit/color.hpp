#pragma once

#include "tessix_ui/geometry.hpp"

namespace tessix_kit {

// An opaque mix of two colours' red, green and blue: a*(1-t) + b*t per byte in
// single precision, rounded half away from zero and clamped to 0..255. Alpha
// is always 255 and t is not clamped.
tessix_ui::Color32 mix_rgb_opaque(tessix_ui::Color32 a, tessix_ui::Color32 b, float t);

}  // namespace tessix_kit
