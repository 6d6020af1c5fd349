#pragma once

#include <cstdint>

#include "tessix_ui/geometry.hpp"

namespace tessix_kit {

// An opaque mix of two colours' red, green and blue: a*(1-t) + b*t per byte in
// single precision, rounded half away from zero and clamped to 0..255. Alpha
// is always 255 and t is not clamped.
tessix_ui::Color32 mix_rgb_opaque(tessix_ui::Color32 a, tessix_ui::Color32 b, float t);

// A channel value (alpha, a mixed level) rounded half away from zero and
// clamped to 0..255; v must not be a number that is not (NaN).
std::uint8_t round_to_byte(float v);

// Every channel of c scaled by f (clamped to 0..1) in linear light: red,
// green and blue through the sRGB curve and back, alpha linearly.
tessix_ui::Color32 scale_linear(tessix_ui::Color32 c, float f);

}  // namespace tessix_kit
