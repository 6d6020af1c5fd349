/*
 * Lays out widgets inside a rectangle and tells them what the user did to them. A Ui keeps a
 * cursor that place() advances along the main direction, while min_rect_ grows to cover what was
 * placed. interact() then registers the placed rectangle with the context and fills a Response
 * from the pointer, focus and drag state of the pass; label and button are built on these two
 * steps. A child Ui lays out on its own, and its parent learns of the room taken only through
 * advance_past_child, called once the child is filled.
 */
#include "tessix_ui/ui.hpp"

#include <cmath>

#include "tessix_ui/containers.hpp"
#include "tessix_ui/text/fonts.hpp"

namespace tessix_ui {

FontId font_of(const FontSelection& f) {
  // The two generic names map to their built-in families; another string is passed on as a named
  // family.
  if (f.family == "proportional") return FontId::proportional(f.size);
  if (f.family == "monospace") return FontId::monospace(f.size);
  return FontId{f.size, FontFamily::named(f.family)};
}

// ---------------------------------------------------------------------------
// Ui

Ui::Ui(Context ctx, LayerId layer, Id id, Rect max_rect, Rect clip_rect)
    : ctx_(ctx), id_(id), painter_(ctx, layer, clip_rect), layout_(Layout::vertical()), max_rect_(max_rect),
      min_rect_(Rect::nothing()) {
  // The style is shared rather than copied. set_style points this Ui at a new one and leaves other
  // holders of the old style unaffected.
  style_ = ctx.style_shared();
  cursor_ = max_rect.min;
  sizing_pass_ = ctx.read([&](const ContextState& s) { return s.is_sizing_pass_layer(layer); });
  // A sizing pass still runs the whole layout, so min_rect_ measures the content, but the widgets
  // neither paint nor react.
  if (sizing_pass_) set_invisible();
}

void Ui::set_style(Style style) { style_ = std::make_shared<const Style>(std::move(style)); }

void Ui::set_invisible() {
  visible_ = false;
  painter_.set_invisible();
}

void Ui::disable() {
  // Returning early keeps the opacity at half: a second call would otherwise fade to a quarter.
  if (!enabled_) return;
  enabled_ = false;
  painter_.multiply_opacity(0.5f);
}

Ui Ui::child_ui(Rect max_rect, Layout layout) const {
  // The id depends on how many children were made before. A child that comes and goes shifts the
  // ids of later ones; passing an id explicitly avoids that.
  return child_ui(max_rect, layout, id_.with("child", child_counter_++));
}

Ui Ui::child_ui(Rect max_rect, Layout layout, Id id) const {
  Ui child(ctx_, painter_.layer(), id, max_rect, clip_rect(), style_);
  // Copying the painter carries over its faded or invisible state. All of these are snapshots:
  // disabling the parent later does not reach a child that already exists.
  child.painter_ = painter_;
  child.layout_ = layout;
  child.enabled_ = enabled_;
  child.visible_ = visible_;
  child.sizing_pass_ = sizing_pass_;
  child.scroll_area_ = scroll_area_;
  child.parent_ = this;
  // The cursor starts at the corner the main direction runs away from. The constructor's top left
  // corner suits only the first two directions.
  switch (layout.main_dir) {
    case Direction::TopDown:
    case Direction::LeftToRight: child.cursor_ = max_rect.min; break;
    case Direction::RightToLeft: child.cursor_ = max_rect.right_top(); break;
    case Direction::BottomUp: child.cursor_ = max_rect.left_bottom(); break;
  }
  return child;
}

Ui::Ui(Context ctx, LayerId layer, Id id, Rect max_rect, Rect clip_rect, std::shared_ptr<const Style> style)
    : ctx_(std::move(ctx)), id_(id), painter_(ctx_, layer, clip_rect), style_(std::move(style)),
      layout_(Layout::vertical()), max_rect_(max_rect), min_rect_(Rect::nothing()), cursor_(max_rect.min) {}

Rect Ui::available_rect() const {
  // Subtracts the same gap place() will add, so an item sized to this rectangle fits exactly. Once
  // the cursor has passed the far edge the extent becomes negative.
  const Vec2 gap = first_item_ ? Vec2{} : spacing().item_spacing;
  switch (layout_.main_dir) {
    case Direction::TopDown: return {{max_rect_.min.x, cursor_.y + gap.y}, max_rect_.max};
    case Direction::BottomUp: return {max_rect_.min, {max_rect_.max.x, cursor_.y - gap.y}};
    case Direction::LeftToRight: return {{cursor_.x + gap.x, cursor_.y}, max_rect_.max};
    case Direction::RightToLeft: return {{max_rect_.min.x, cursor_.y}, {cursor_.x - gap.x, max_rect_.max.y}};
  }
  return max_rect_;
}

// Places one item and moves the cursor to its far edge; the gap is added before an item, not
// after. Going down from y 20 with a spacing of 4, two items of height 18 take 20-38 and 42-60.
Rect Ui::place(Vec2 size) {
  const Vec2 gap = first_item_ ? Vec2{} : spacing().item_spacing;
  const bool justify = layout_.cross_justify;
  auto cross_x = [&](float w) {
    // Justified items ignore their own width and fill the rectangle, unless it is unbounded.
    if (justify && std::isfinite(max_rect_.width())) return std::pair{max_rect_.min.x, max_rect_.width()};
    switch (layout_.cross_align) {
      case Align::Min: return std::pair{max_rect_.min.x, w};
      case Align::Center: return std::pair{max_rect_.center().x - w * 0.5f, w};
      case Align::Max: return std::pair{max_rect_.max.x - w, w};
    }
    return std::pair{max_rect_.min.x, w};
  };
  auto cross_y = [&](float top, float h) {
    // Items align within a row at least interact_height tall, so a short label lines up with a
    // button beside it. With a height of 24, an item 14 high is lowered by 5 when centred and by
    // 10 at Max.
    const float row = std::max(spacing().interact_height, h);
    switch (layout_.cross_align) {
      case Align::Min: return top;
      case Align::Center: return top + (row - h) * 0.5f;
      case Align::Max: return top + row - h;
    }
    return top;
  };
  Rect r;
  switch (layout_.main_dir) {
    case Direction::TopDown: {
      const auto [x, w] = cross_x(size.x);
      r = Rect::from_min_size({x, cursor_.y + gap.y}, {w, size.y});
      cursor_.y = r.max.y;
      break;
    }
    case Direction::BottomUp: {
      const auto [x, w] = cross_x(size.x);
      r = Rect::from_min_size({x, cursor_.y - gap.y - size.y}, {w, size.y});
      cursor_.y = r.min.y;
      break;
    }
    case Direction::LeftToRight: {
      float x = cursor_.x + gap.x;
      // Wraps only when the cursor has left the left edge, so an item wider than the whole row
      // does not start yet another row. The wrapped item begins at the edge without a gap.
      if (layout_.main_wrap && cursor_.x > max_rect_.min.x && x + size.x > max_rect_.max.x) {
        x = max_rect_.min.x;
        cursor_.y += row_height_ + spacing().item_spacing.y;
        row_height_ = 0.0f;
      }
      r = Rect::from_min_size({x, cross_y(cursor_.y, size.y)}, size);
      cursor_.x = r.max.x;
      row_height_ = std::max(row_height_, size.y);
      break;
    }
    case Direction::RightToLeft: {
      const float x = cursor_.x - gap.x - size.x;
      r = Rect::from_min_size({x, cross_y(cursor_.y, size.y)}, size);
      cursor_.x = r.min.x;
      break;
    }
  }
  min_rect_ = min_rect_.union_with(r);
  first_item_ = false;
  return r;
}

Response Ui::allocate_exact_size(Vec2 size, Sense sense) { return allocate_exact_size(size, sense, next_auto_id()); }

Response Ui::allocate_exact_size(Vec2 size, Sense sense, Id id) {
  // Negative sizes become zero, so an item cannot pull the cursor backwards.
  const Rect r = place(vec2_max(size, {0, 0}));
  return interact(r, id, sense);
}

Rect Ui::allocate_space(Vec2 size) { return place(vec2_max(size, {0, 0})); }

// For a rectangle the caller has positioned. No gap or alignment is applied, and the cursor only
// moves forward, so a rectangle behind it leaves it where it is.
Response Ui::allocate_rect(Rect rect, Sense sense) {
  switch (layout_.main_dir) {
    case Direction::TopDown: cursor_.y = std::max(cursor_.y, rect.max.y); break;
    case Direction::BottomUp: cursor_.y = std::min(cursor_.y, rect.min.y); break;
    case Direction::LeftToRight:
      cursor_.x = std::max(cursor_.x, rect.max.x);
      row_height_ = std::max(row_height_, rect.height());
      break;
    case Direction::RightToLeft: cursor_.x = std::min(cursor_.x, rect.min.x); break;
  }
  min_rect_ = min_rect_.union_with(rect);
  first_item_ = false;
  return interact(rect, next_auto_id(), sense);
}

void Ui::add_space(float amount) {
  // A NaN or infinite amount would spoil every later position. Finite space moves only the cursor:
  // it does not grow min_rect_, and a first item after it still gets no gap. Negative amounts move
  // back.
  if (!std::isfinite(amount)) return;
  switch (layout_.main_dir) {
    case Direction::TopDown: cursor_.y += amount; break;
    case Direction::BottomUp: cursor_.y -= amount; break;
    case Direction::LeftToRight: cursor_.x += amount; break;
    case Direction::RightToLeft: cursor_.x -= amount; break;
  }
}

void Ui::advance_past_child(const Ui& child) {
  const Rect r = child.min_rect_;
  // A child with an inverted rectangle, or one holding NaN, contributes nothing: the cursor stays
  // and the next item gets no extra gap.
  if (!(r.max.x >= r.min.x && r.max.y >= r.min.y)) return;
  switch (layout_.main_dir) {
    case Direction::TopDown: cursor_.y = std::max(cursor_.y, r.max.y); break;
    case Direction::BottomUp: cursor_.y = std::min(cursor_.y, r.min.y); break;
    case Direction::LeftToRight:
      cursor_.x = std::max(cursor_.x, r.max.x);
      // Measured from the top of the row rather than of the child, so a child that starts lower
      // still pushes the next wrapped row below itself.
      row_height_ = std::max(row_height_, r.max.y - cursor_.y);
      break;
    case Direction::RightToLeft: cursor_.x = std::min(cursor_.x, r.min.x); break;
  }
  min_rect_ = min_rect_.union_with(r);
  first_item_ = false;
}

// Registers the widget for hit testing and reads back what the context has recorded for its id.
// The id must therefore stay the same from pass to pass, or clicks, drags and focus are lost.
Response Ui::interact(Rect rect, Id id, Sense sense) const {
  Response r;
  r.ctx = ctx_;
  r.layer = layer();
  r.id = id;
  r.rect = rect;
  r.sense = sense;
  r.enabled = enabled_;
  // An invisible widget is not registered at all, so it can be neither hit nor focused.
  if (!visible_) return r;
  // Hit testing uses the clipped rectangle, so parts scrolled out of view do not react, while the
  // response keeps the full one.
  const Rect clipped = rect.intersect(clip_rect());
  ctx_.write([&](ContextState& s) {
    const LayerId layer = r.layer;
    const bool blocked = !s.layer_interactable(layer);
    const std::optional<Vec2> p = s.pointer_in_layer(layer);
    const bool on_top = s.input.pointer.pos && s.layer_at(*s.input.pointer.pos) == layer;
    r.contains_pointer = p && clipped.contains(*p) && on_top && !blocked;
    // A disabled widget learns only whether the pointer is over it. It is not registered, so it
    // does not join the hit test.
    if (!enabled_) return;
    // Kept also under a modal layer of the last pass: the next pass's hit
    // test decides with that pass's modal layers, so that a widget is
    // clickable in the first frame after a dialog closed.
    if (sense.interactive()) s.widgets.push_back({id, layer, clipped, sense});
    if (blocked) return;
    if (sense.focusable || sense.click) {
      // Candidates are listed in the order the widgets run.
      s.focus_candidates.emplace_back(id, clipped);
      if (s.focused == id) s.focused_seen = true;
    }
    const Id pressed = s.buttons[0].pressed;
    // While one widget is pressed or dragged the others do not count as hovered, so dragging a
    // slider across a button does not highlight the button.
    const bool others_busy = (pressed != kNoId && pressed != id) || (s.dragged != kNoId && s.dragged != id);
    r.hovered = r.contains_pointer && !others_busy && (!sense.interactive() || s.hit_widget == id);
    if (sense.click) {
      r.clicked = s.buttons[0].clicked == id;
      r.double_clicked = s.buttons[0].double_clicked == id;
      // A keyboard activation also counts as a click, so callers need to test only clicked. The
      // extra flag tells the two apart.
      if (!r.clicked && s.keyboard_activated == id) r.clicked = r.keyboard_activated = true;
    }
    if (sense.interactive()) {
      r.secondary_clicked = s.buttons[1].clicked == id;
      r.middle_clicked = s.buttons[2].clicked == id;
      r.pointer_down_on = pressed == id;
      r.long_touched = s.long_touched == id;
    }
    if (sense.drag) {
      r.dragged = s.dragged == id;
      r.drag_started = r.dragged && s.drag_started_pass == s.pass_nr;
      r.drag_stopped = s.drag_stopped == id;
      // The pointer's movement is divided by the layer's zoom: 10 units at a scaling of 2 move the
      // content by 5.
      if (r.dragged) r.drag_delta = s.input.pointer.delta / s.layer_transform(layer).scaling;
    }
    r.has_focus = s.focused == id;
    r.gained_focus = r.has_focus && s.focused_previous_frame != id;
    // A hover-only region under an interactive widget (a field's box under
    // its buttons) must not restart the widget's tooltip wait every pass;
    // nor may nested hover-only regions restart it for each other: the
    // first one of a pass keeps it.
    if (r.hovered && (sense.interactive() || s.hit_widget == kNoId)) {
      if (s.hover_id != id && (sense.interactive() || !s.hover_seen)) {
        s.hover_id = id;
        s.hover_since = s.input.time;
      }
      s.hover_seen = true;
    }
  });
  return r;
}

void Ui::scroll_with_delta(Vec2 delta, bool animated) const {
  if (scroll_area_ == kNoId || !delta.is_finite()) return;
  ctx_.write([&](ContextState& s) {
    ScrollRequest& req = s.scroll_requests[scroll_area_];
    // Deltas requested in one pass add up, while the last call decides about the animation.
    // Outside a scroll area the request is dropped.
    req.delta = req.delta.value_or(Vec2{}) + delta;
    req.animated = animated;
  });
}

void Ui::scroll_to_rect(Rect rect, bool animated) const {
  if (scroll_area_ == kNoId || !rect.is_finite()) return;
  ctx_.write([&](ContextState& s) {
    ScrollRequest& req = s.scroll_requests[scroll_area_];
    // Unlike deltas, a later rectangle replaces an earlier one.
    req.rect_to_center = rect;
    req.animated = animated;
  });
}

Response Ui::label(std::string_view text) {
  const std::shared_ptr<Fonts> fonts = ctx_.fonts();
  // Without fonts the label takes no room, but the caller still gets a valid response.
  if (!fonts) return allocate_exact_size({0, 0}, Sense::hover());
  const FontId font = font_of(style().widget_font(TextStyle::Body));
  // An area measuring its content's width gives no room: the text then
  // keeps its own lines, and wraps in the later passes at the width measured.
  const bool measuring = sizing_pass_ && !(available_size().x > 0.0f);
  const bool one_line = (layout_.is_horizontal() && !layout_.main_wrap) || measuring;
  GalleyRef g = one_line ? fonts->layout_no_wrap(text, font) : fonts->layout(text, font, available_size().x);
  // The size is read before the galley is handed to the painter, since the move leaves g empty.
  const Response r = allocate_exact_size({g->width, g->height}, Sense::hover());
  if (is_rect_visible(r.rect)) painter_.galley(r.rect.min, std::move(g), visuals().text);
  return r;
}

Response Ui::button(std::string_view text) {
  const std::shared_ptr<Fonts> fonts = ctx_.fonts();
  GalleyRef g = fonts ? fonts->layout_no_wrap(text, font_of(style().widget_font(TextStyle::Button))) : nullptr;
  const Vec2 pad = spacing().button_padding;
  const Vec2 text_size = g ? Vec2{g->width, g->height} : Vec2{};
  // The padding surrounds the text, but the height never falls below interact_height: a text of 17
  // with 4 above and below needs 25, and a minimum of 28 gives 28.
  const Vec2 size{text_size.x + 2 * pad.x, std::max(text_size.y + 2 * pad.y, spacing().interact_height)};
  const Response r = allocate_exact_size(size, Sense::click_only());
  if (!is_rect_visible(r.rect)) return r;
  const Visuals& v = visuals();
  // Pressed wins over hovered, as both can be true at once.
  const WidgetVisuals& w = r.pointer_down_on ? v.widgets.active : r.hovered ? v.widgets.hovered : v.widgets.inactive;
  // The expansion affects only the painting; layout and hit testing keep the allocated rectangle.
  const Rect body = r.rect.expand(w.expansion);
  painter_.rect(body, w.corner_radius, w.weak_bg_fill, w.bg_stroke, StrokeKind::Inside);
  if (r.has_focus) painter_.rect_stroke(body, w.corner_radius, {1.5f, v.accent}, StrokeKind::Outside);
  if (g) {
    const Vec2 pos = r.rect.center() - text_size * 0.5f;
    painter_.galley({std::round(pos.x), std::round(pos.y)}, std::move(g), w.fg_stroke.color);
  }
  if (r.hovered) ctx_.set_cursor_icon(CursorIcon::PointingHand);
  return r;
}

// ---------------------------------------------------------------------------
// Response

bool Response::should_show_tooltip() const {
  if (!hovered) return false;
  return ctx.write([&](ContextState& s) {
    // The wait restarts whenever the pointer moves. With a delay of 0.5, hovering since 10.0 and a
    // last move at 10.2, 0.3 remain at 10.4. The repaint is requested because a resting pointer
    // sends no event that would bring the next pass.
    const double since = std::max(s.hover_since, s.last_pointer_move_time);
    const double wait = s.style().tooltip_delay - (s.input.time - since);
    if (wait <= 0.0) return true;
    s.request_repaint_after(wait);
    return false;
  });
}

const Response& Response::on_hover_text(std::string text) const {
  return on_hover_ui([&](Ui& ui) { ui.label(text); });
}

const Response& Response::on_hover_ui(const std::function<void(Ui&)>& body) const {
  // The tooltip's id derives from the widget's, so each widget's tooltip has its own.
  if (should_show_tooltip()) show_tooltip(ctx, id.with("tooltip"), body);
  return *this;
}

const Response& Response::on_hover_cursor(CursorIcon icon) const {
  if (hovered) ctx.set_cursor_icon(icon);
  return *this;
}

void Response::request_focus() const { ctx.focus_request(id); }
void Response::surrender_focus() const { ctx.surrender_focus(id); }

Response Response::unite(const Response& o) const {
  // Merges two responses so that a compound widget can be treated as one. The copy keeps this
  // response's id, layer, sense and enabled flag, so later focus requests and tooltips go to this
  // widget.
  Response r = *this;
  r.rect = rect.union_with(o.rect);
  r.contains_pointer |= o.contains_pointer;
  r.hovered |= o.hovered;
  r.clicked |= o.clicked;
  r.keyboard_activated |= o.keyboard_activated;
  r.double_clicked |= o.double_clicked;
  r.secondary_clicked |= o.secondary_clicked;
  r.middle_clicked |= o.middle_clicked;
  r.pointer_down_on |= o.pointer_down_on;
  r.drag_started |= o.drag_started;
  r.dragged |= o.dragged;
  r.drag_stopped |= o.drag_stopped;
  // The deltas are not added: this one's counts while it is dragged, otherwise the other's.
  r.drag_delta = dragged ? drag_delta : o.drag_delta;
  r.long_touched |= o.long_touched;
  r.has_focus |= o.has_focus;
  r.gained_focus |= o.gained_focus;
  r.changed |= o.changed;
  return r;
}

}  // namespace tessix_ui
