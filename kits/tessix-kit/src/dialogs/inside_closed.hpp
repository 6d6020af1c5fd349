// Whether a point lies in a rectangle, edges counting as inside (the hit
// test of the dialog surfaces).
#pragma once

#include "tessix_ui/geometry.hpp"

namespace tessix_kit {

inline bool inside_closed(tessix_ui::Rect r, tessix_ui::Vec2 p) {
  return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y;
}

}  // namespace tessix_kit
