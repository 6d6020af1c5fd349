#include "tessix_kit/animation/mix_color.hpp"

#include <algorithm>
#include <cmath>

#include "tessix_kit/color.hpp"

namespace tessix_kit {

using tessix_ui::Color32;

// Premultiplied channels mix linearly, so the mixed stored channels are the
// mixed colour itself (premultiplying them again would darken every
// translucent mix, even a colour mixed with itself).
Color32 mix_color(Color32 a, Color32 b, float t) {
  t = std::isfinite(t) ? std::clamp(t, 0.0f, 1.0f) : 0.0f;
  const Color32 rgb = mix_rgb_opaque(a, b, t);
  const std::uint8_t alpha = mix_rgb_opaque(Color32{a.a, 0, 0, 0}, Color32{b.a, 0, 0, 0}, t).r;
  if (alpha == 0) return Color32::transparent();
  return {rgb.r, rgb.g, rgb.b, alpha};
}

}  // namespace tessix_kit
