// The gallery's kit pages: "icons" (every icon kind, numbered, at three
// sizes on a dark and a light panel, on a fixed grid that the screenshot
// check reads) and "primitives" (the kit's surface painters).
#pragma once

#include "tessix_ui/context.hpp"
#include "tessix_ui/geometry.hpp"

namespace tessix_gallery {

// The icons page's grid, in points from the window's top-left corner.
struct IconGrid {
  static constexpr float margin = 20.0f;
  static constexpr float panel_gap = 20.0f;
  static constexpr int columns = 20;
  static constexpr float cell_w = 108.0f;
  static constexpr float cell_h = 52.0f;
  // The three sizes, and where each square starts within its cell.
  static constexpr float sizes[3] = {16.0f, 24.0f, 32.0f};
  static constexpr float size_x[3] = {18.0f, 40.0f, 64.0f};
  static constexpr float icons_y = 14.0f;  // the squares' centre line is icons_y + 16
  static constexpr int rows = (230 + columns - 1) / columns;
  static constexpr float panel_w = columns * cell_w + 20.0f;
  static constexpr float panel_h = rows * cell_h + 20.0f;
  static constexpr tessix_ui::Vec2 window_size() {
    return {2 * margin + panel_w, 2 * margin + 2 * panel_h + panel_gap};
  }
};

void icons_page(const tessix_ui::Context& ctx);
void primitives_page(const tessix_ui::Context& ctx);

}  // namespace tessix_gallery
