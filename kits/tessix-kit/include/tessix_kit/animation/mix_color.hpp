// The kit's colour blend. Pure; any thread.
#pragma once

#include "tessix_ui/geometry.hpp"

namespace tessix_kit {

// Every stored (premultiplied) channel, alpha included, a (1 - t) + b t in
// single precision, rounded half away from zero, with t clamped to 0..1 (not
// a number counts as 0). A mix of valid premultiplied colours is one itself;
// alpha 0 gives the transparent colour.
[[nodiscard]] tessix_ui::Color32 mix_color(tessix_ui::Color32 a, tessix_ui::Color32 b, float t);

}  // namespace tessix_kit
