/*
 * Colour arithmetic on 8-bit channels. Mixing blends the stored bytes as they are, while
 * scale_linear decodes them to linear light first.
 */
#include "tessix_kit/color.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessix_kit {
namespace {

std::uint8_t mix_byte(std::uint8_t a, std::uint8_t b, float t) {
  // t is not clamped here; a value outside 0 to 1 can leave the byte range, and the checks below
  // saturate it before the cast.
  const float mixed = static_cast<float>(a) * (1.0f - t) + static_cast<float>(b) * t;
  if (!(mixed > 0.0f)) return 0;  // NaN and negatives
  if (mixed >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::round(mixed));
}

}  // namespace

std::uint8_t round_to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

tessix_ui::Color32 mix_rgb_opaque(tessix_ui::Color32 a, tessix_ui::Color32 b, float t) {
  return {mix_byte(a.r, b.r, t), mix_byte(a.g, b.g, t), mix_byte(a.b, b.b, t), 255};
}

// Scales the light instead of the byte: 255 at 0.5 decodes to 1, is halved and encodes to 0.735,
// which gives 188. Alpha has no such curve and is scaled directly, 255 to 128.
tessix_ui::Color32 scale_linear(tessix_ui::Color32 c, float f) {
  f = std::clamp(f, 0.0f, 1.0f);
  auto ch = [&](std::uint8_t v) {
    const float s = static_cast<float>(v) / 255.0f;
    const float lin = s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f);
    const float l = lin * f;
    const float back = l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
    return static_cast<std::uint8_t>(std::lround(std::clamp(back, 0.0f, 1.0f) * 255.0f));
  };
  return {ch(c.r), ch(c.g), ch(c.b), static_cast<std::uint8_t>(std::lround(static_cast<float>(c.a) * f))};
}

}  // namespace tessix_kit
