#include "tessix_kit/color.hpp"

#include <cmath>
#include <cstdint>

namespace tessix_kit {
namespace {

std::uint8_t mix_byte(std::uint8_t a, std::uint8_t b, float t) {
  const float mixed = static_cast<float>(a) * (1.0f - t) + static_cast<float>(b) * t;
  if (!(mixed > 0.0f)) return 0;  // NaN and negatives
  if (mixed >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::round(mixed));
}

}  // namespace

tessix_ui::Color32 mix_rgb_opaque(tessix_ui::Color32 a, tessix_ui::Color32 b, float t) {
  return {mix_byte(a.r, b.r, t), mix_byte(a.g, b.g, t), mix_byte(a.b, b.b, t), 255};
}

}  // namespace tessix_kit
