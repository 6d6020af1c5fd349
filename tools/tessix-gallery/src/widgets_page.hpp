// The gallery's "widgets" page: the kit's widgets in their tones, sizes and
// states on a dark and a light half, with a menu bar whose File menu has a
// submenu. Its busiest part (the menu bar, 30 buttons, 10 text fields and 5
// progress bars) is a function of its own, which the bench draws too.
#pragma once

#include <array>
#include <string>

#include "tessix_ui/context.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_gallery {

struct WidgetsPageState {
  std::array<std::string, 10> fields;
  float split = 360.0f;
  bool callout_dismissed = false;
};

// Where the busiest part put its menu heading and submenu row this frame
// (for driving the pointer to them).
struct WidgetsMenuRects {
  tessix_ui::Rect heading;
  tessix_ui::Rect submenu_row;
};

// The menu bar (File: 20 rows, the 6th opening a submenu of 8), 30 buttons
// in the five tones and three sizes, 10 text fields and 5 progress bars.
WidgetsMenuRects widgets_busiest_part(tessix_ui::Ui& ui, WidgetsPageState& state);

void widgets_page(const tessix_ui::Context& ctx, WidgetsPageState& state);

}  // namespace tessix_gallery
