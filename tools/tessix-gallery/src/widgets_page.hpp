// The gallery's "widgets" page: the kit's widgets in their tones, sizes and
// states on a dark and a light half, with a menu bar whose File menu has a
// submenu. Its busiest part (the menu bar, a filtered select of 250 voices,
// 30 buttons, 10 text fields and 5 progress bars) is a function of its own,
// which the bench draws too.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_gallery {

struct WidgetsPageState {
  std::array<std::string, 10> fields;
  float split = 360.0f;
  bool callout_dismissed = false;
  std::optional<std::size_t> voice = 0;
  std::string voice_filter;
  std::array<bool, 4> switches{true, false, true, false};
  std::array<bool, 3> chips_removed{};
  std::size_t chip_selected = 0;
  std::size_t view_segment = 1;
  std::size_t size_segment = 0;
};

// Where the busiest part put its menu heading and submenu row this frame
// (for driving the pointer to them).
struct WidgetsMenuRects {
  tessix_ui::Rect heading;
  tessix_ui::Rect submenu_row;
  tessix_ui::Rect select_field;
};

// The menu bar (File: 20 rows, the 6th opening a submenu of 8), a select
// over 250 voices with a filter ("voice" leaves 200 of them), 30 buttons in
// the five tones and three sizes, 10 text fields and 5 progress bars.
// The select's 250 voice names: every fifth a drum kit, the others match
// the filter "voice".
const std::vector<std::string>& widgets_voice_labels();

WidgetsMenuRects widgets_busiest_part(tessix_ui::Ui& ui, WidgetsPageState& state);

void widgets_page(const tessix_ui::Context& ctx, WidgetsPageState& state);

}  // namespace tessix_gallery
