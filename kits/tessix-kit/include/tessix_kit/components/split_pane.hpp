// The kit's split pane: two panes side by side (or one above the other)
// with a draggable divider between them. The caller keeps the first pane's
// size in points and passes it every pass; the split keeps only its drag
// while one lasts. UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct PaneSplit {
  tessix_ui::Id id_salt;
  float default_points = 240.0f;
  float min_first = 140.0f;
  float min_second = 160.0f;
  // 0 first pane left, 1 right, 2 top, 3 bottom.
  std::uint8_t orientation = 0;

  explicit PaneSplit(tessix_ui::Id salt, std::uint8_t side = 0) : id_salt(salt), orientation(side) {}

  // max(x, 48) for a finite x; any other is ignored.
  PaneSplit& default_size(float x);
  // max(a, 40) and max(b, 40), each only when finite.
  PaneSplit& min_sizes(float a, float b);

  // (min, max) of the first pane's size in a content length (without the
  // divider); never min > max.
  [[nodiscard]] std::pair<float, float> size_bounds(float content_length) const;
  // The first pane, divider and second pane rectangles.
  [[nodiscard]] std::array<tessix_ui::Rect, 3> pane_rects(tessix_ui::Rect rect, float divider, float first_size) const;

  // Lays out both panes over all the available space, handles the divider
  // and writes a changed size into `first_size`; returns it.
  float show(tessix_ui::Ui& ui, float& first_size, const std::function<void(tessix_ui::Ui&)>& first,
             const std::function<void(tessix_ui::Ui&)>& second) const;
};

// The divider's centre line and grip; sets the resize cursor while it is
// hovered or dragged.
void paint_split_handle(const tessix_ui::Ui& ui, const tessix_ui::Response& handle, const KitTheme& theme,
                        std::uint8_t orientation, bool dragging);

}  // namespace tessix_kit
