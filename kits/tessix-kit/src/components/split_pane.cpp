/*
 * Divides the room left in a Ui into two panes with a draggable divider between them.
 * PaneSplit::show limits the caller's size with size_bounds, hit-tests the divider at that size,
 * applies a drag or double click, writes the result back, then lays the panes out again and runs
 * both callbacks. The start of a running drag is kept in context memory under an id derived from
 * the divider's, so it survives between frames. paint_split_handle runs after the panes and draws
 * the divider where it ended up.
 */
#include "tessix_kit/components/split_pane.hpp"

#include <algorithm>
#include <cmath>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_kit {

using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// A drag of the divider: the pointer's coordinate along the axis and the
// first pane's size when it began.
struct SplitDragRecord {
  float start_coordinate = 0.0f;
  float start_size = 0.0f;
};

// Values 0 and 1 split along x; any other value, including those above 3, splits along y.
bool split_is_horizontal(std::uint8_t orientation) { return orientation < 2; }
// In a mirrored split the first pane sits at the right or bottom edge.
bool split_is_mirrored(std::uint8_t orientation) { return orientation == 1 || orientation == 3; }

}  // namespace

PaneSplit& PaneSplit::default_size(float x) {
  // A NaN or infinite argument leaves the former value in place.
  if (std::isfinite(x)) default_points = std::max(x, 48.0f);
  return *this;
}

PaneSplit& PaneSplit::min_sizes(float a, float b) {
  if (std::isfinite(a)) min_first = std::max(a, 40.0f);
  if (std::isfinite(b)) min_second = std::max(b, 40.0f);
  return *this;
}

std::pair<float, float> PaneSplit::size_bounds(float c) const {
  const float a = min_first;
  const float b = min_second;
  // With minimums 100 and 60, c = 300 gives {100, 240}: the upper bound leaves the second pane its
  // 60. The inner max keeps the bounds in order, which std::clamp needs.
  if (c >= a + b) return {a, std::max(a, c - b)};
  // Too little room for both minimums: they shrink in proportion and the bounds meet, so the
  // divider cannot move. With 100 and 60, c = 80 gives 80 * 100 / 160 = 50 for both.
  const float shared = a + b > 0.0f ? std::max(c, 0.0f) * a / (a + b) : 0.0f;
  return {shared, shared};
}

std::array<Rect, 3> PaneSplit::pane_rects(Rect r, float divider, float size) const {
  // The result is ordered first pane, divider, second pane in all four layouts, whichever side the
  // first pane is on.
  if (split_is_horizontal(orientation)) {
    if (!split_is_mirrored(orientation)) {
      const float a = r.min.x + size;
      const float b = a + divider;
      return {Rect{r.min, {a, r.max.y}}, Rect{{a, r.min.y}, {b, r.max.y}}, Rect{{b, r.min.y}, r.max}};
    }
    const float a = r.max.x - size;
    const float b = a - divider;
    return {Rect{{a, r.min.y}, r.max}, Rect{{b, r.min.y}, {a, r.max.y}}, Rect{r.min, {b, r.max.y}}};
  }
  if (!split_is_mirrored(orientation)) {
    const float a = r.min.y + size;
    const float b = a + divider;
    return {Rect{r.min, {r.max.x, a}}, Rect{{r.min.x, a}, {r.max.x, b}}, Rect{{r.min.x, b}, r.max}};
  }
  const float a = r.max.y - size;
  const float b = a - divider;
  return {Rect{{r.min.x, a}, r.max}, Rect{{r.min.x, b}, {r.max.x, a}}, Rect{r.min, {r.max.x, b}}};
}

float PaneSplit::show(Ui& ui, float& first_size, const std::function<void(Ui&)>& first,
                      const std::function<void(Ui&)>& second) const {
  const tessix_ui::Id id = ui.id().with("split", id_salt.value);
  const KitTheme theme = theme_for_ui(ui);
  const Vec2 avail = ui.available_size();
  const Rect rect = ui.allocate_space({std::max(avail.x, 0.0f), std::max(avail.y, 0.0f)});
  const bool horizontal = split_is_horizontal(orientation);
  const float axis = horizontal ? rect.width() : rect.height();
  // Never thicker than the axis, so the length passed to size_bounds does not go negative.
  const float thickness = std::min(axis, 8.0f);
  const auto [lo, hi] = size_bounds(axis - thickness);
  const float current = std::clamp(std::isfinite(first_size) ? first_size : default_points, lo, hi);
  float size = current;

  // Hit-testing uses the divider as it stood before this frame's movement.
  const std::array<Rect, 3> before = pane_rects(rect, thickness, current);
  const tessix_ui::Id handle_id = id.with("handle");
  const Response handle = ui.interact(before[1], handle_id, tessix_ui::Sense::click_and_drag());
  const tessix_ui::Id drag_id = handle_id.with("resize");
  const tessix_ui::Context& ctx = ui.ctx();
  struct PointerRead {
    std::optional<Vec2> pos;
    std::optional<Vec2> origin;
    bool pressed = false;
    bool any_down = false;
    tessix_ui::TSTransform to_layer;
  };
  const PointerRead p = ctx.read([&](const tessix_ui::ContextState& s) {
    const auto& ptr = s.input.pointer;
    bool down = false;
    for (const bool d : ptr.down) down = down || d;
    return PointerRead{ptr.pos, ptr.press_origin, ptr.pressed[0], down, s.layer_transform(ui.layer()).inverse()};
  });
  const auto along = [&](Vec2 v) {
    // Pointer positions are brought into this layer's coordinates, so they compare with the
    // rectangles above.
    const Vec2 q = p.to_layer.apply(v);
    return horizontal ? q.x : q.y;
  };
  std::optional<SplitDragRecord> drag = memory_get<SplitDragRecord>(ctx, drag_id);
  if (!p.pos || !handle.enabled) {
    drag.reset();
  } else if (p.pressed && p.origin && before[1].contains(p.to_layer.apply(*p.origin))) {
    // Starts from the press origin, not the present position, so movement since the press already
    // counts.
    drag = SplitDragRecord{along(*p.origin), current};
  } else if (!p.any_down) {
    drag.reset();
  }
  if (handle.double_clicked) {
    // Without this the stored drag would overwrite the default size on the next frame.
    drag.reset();
    size = std::clamp(default_points, lo, hi);
  } else if (drag && p.pos) {
    // Measured from the start of the drag, so clamping adds no drift. A start size of 200 and a
    // pointer moved by +50 give 250, or 150 when mirrored.
    float delta = along(*p.pos) - drag->start_coordinate;
    if (split_is_mirrored(orientation)) delta = -delta;
    size = std::clamp(drag->start_size + delta, lo, hi);
  }
  if (drag) {
    memory_insert(ctx, drag_id, *drag);
  } else {
    memory_remove<SplitDragRecord>(ctx, drag_id);
  }
  if (size != current) ctx.request_repaint();
  first_size = size;

  // Laid out afresh so that the panes follow the pointer in the same frame.
  const std::array<Rect, 3> panes = pane_rects(rect, thickness, size);
  Ui primary = ui.child_ui(panes[0], tessix_ui::Layout::vertical(), id.with("primary"));
  primary.set_clip_rect(panes[0].intersect(ui.clip_rect()));
  first(primary);
  Ui secondary = ui.child_ui(panes[2], tessix_ui::Layout::vertical(), id.with("secondary"));
  secondary.set_clip_rect(panes[2].intersect(ui.clip_rect()));
  second(secondary);
  // Keeps the hover state of the hit test but paints at the new position.
  Response moved = handle;
  moved.rect = panes[1];
  paint_split_handle(ui, moved, theme, orientation, drag.has_value());
  return size;
}

void paint_split_handle(const Ui& ui, const Response& handle, const KitTheme& theme, std::uint8_t orientation,
                        bool dragging) {
  const bool horizontal = split_is_horizontal(orientation);
  if (handle.hovered || dragging) {
    ui.ctx().set_cursor_icon(horizontal ? tessix_ui::CursorIcon::ResizeHorizontal : tessix_ui::CursorIcon::ResizeVertical);
  }
  const Rect r = handle.rect;
  if (!ui.is_rect_visible(r)) return;
  const tessix_ui::Painter& painter = ui.painter();
  float width = 1.0f;
  tessix_ui::Color32 color = theme.border;
  if (handle.hovered) {
    width = 1.5f;
    color = dragging ? theme.accent : mix_color(theme.border, theme.accent, 0.55f);
  } else if (dragging) {
    width = 1.5f;
    color = theme.accent;
  }
  const Vec2 c = r.center();
  if (horizontal) {
    painter.line_segment({c.x, r.min.y}, {c.x, r.max.y}, {width, color});
  } else {
    painter.line_segment({r.min.x, c.y}, {r.max.x, c.y}, {width, color});
  }
  const bool lit = handle.hovered || dragging;
  // Given for a horizontal split; the two sides are swapped for a vertical one.
  const Vec2 grip = lit ? Vec2{3.0f, 26.0f} : Vec2{2.0f, 14.0f};
  const Vec2 size = horizontal ? grip : Vec2{grip.y, grip.x};
  painter.rect_filled(Rect::from_center_size(c, size), tessix_ui::CornerRadius::same(2),
                      lit ? theme.accent : mix_color(theme.border, theme.text_muted, 0.35f));
}

}  // namespace tessix_kit
