/*
 * Converts colours between plain and alpha-premultiplied 8-bit channels and fades them, rounding
 * and clamping the results to 0..255.
 */
#include "tessix_ui/geometry.hpp"

namespace tessix_ui {

namespace {
std::uint8_t round_u8(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }
}  // namespace

Color32 Color32::from_rgba_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  const float f = a / 255.0f;
  return {round_u8(r * f), round_u8(g * f), round_u8(b * f), a};
}

Color32 Color32::to_unmultiplied() const {
  if (a == 0) return {0, 0, 0, 0};
  if (a == 255) return *this;
  const float f = 255.0f / a;
  return {round_u8(r * f), round_u8(g * f), round_u8(b * f), a};
}

Color32 Color32::gamma_multiply(float factor) const {
  // Negated so that NaN, like factors of 1 and above, leaves the colour unchanged.
  if (!(factor < 1.0f)) return *this;
  const float f = factor > 0.0f ? factor : 0.0f;
  return {round_u8(r * f), round_u8(g * f), round_u8(b * f), round_u8(a * f)};
}

}  // namespace tessix_ui
