#include "tessix_ui/containers.hpp"

#include <algorithm>
#include <cmath>

namespace tessix_ui {

// ---------------------------------------------------------------------------
// Frame

Frame Frame::window(const Style& style) {
  Frame f;
  f.inner_margin = style.spacing.window_margin;
  f.fill = style.visuals.raised;
  f.stroke = {1.0f, style.visuals.border};
  f.corner_radius = style.visuals.window_corner_radius;
  f.shadow = style.visuals.window_shadow;
  return f;
}

Frame Frame::popup(const Style& style) {
  Frame f = window(style);
  f.corner_radius = style.visuals.menu_corner_radius;
  f.shadow = style.visuals.popup_shadow;
  return f;
}

Response Frame::show(Ui& ui, const std::function<void(Ui&)>& body) const {
  const ShapeIdx shadow_slot = ui.painter().add_placeholder();
  const ShapeIdx background = ui.painter().add_placeholder();
  const Rect avail = ui.available_rect();
  // Less room than the margins (an area measuring its content) leaves none.
  const Vec2 inner_min = avail.min + inner_margin;
  Ui child = ui.child_ui({inner_min, vec2_max(avail.max - inner_margin, inner_min)}, ui.layout());
  body(child);
  Rect content = child.min_rect();
  if (!(content.max.x >= content.min.x)) content = Rect::from_min_size(child.max_rect().min, {0, 0});
  const Rect outer = content.expand2(inner_margin);
  if (shadow.color.a != 0) {
    const float grow = std::max(shadow.spread, 0.0f);
    const auto radius = [&](std::uint8_t r) {
      return static_cast<std::uint8_t>(std::min(255.0f, static_cast<float>(r) + grow));
    };
    const CornerRadius shadow_radius{radius(corner_radius.nw), radius(corner_radius.ne), radius(corner_radius.sw),
                                     radius(corner_radius.se)};
    ui.painter().set(shadow_slot, RectShape{outer.translate(shadow.offset).expand(shadow.spread), shadow_radius,
                                            shadow.color, {}, StrokeKind::Inside, std::max(shadow.blur, 0.0f)});
  }
  ui.painter().set(background, RectShape{outer, corner_radius, fill, stroke, stroke_kind, 0.0f});
  return ui.allocate_rect(outer, Sense::hover());
}

// ---------------------------------------------------------------------------
// Area

Response Area::show(const Context& ctx, const std::function<void(Ui&)>& body) const {
  const LayerId layer = this->layer();
  const Rect screen = ctx.screen_rect();
  const bool fits_content = !width_ && !modal_;
  AreaState state = ctx.write([&](ContextState& s) {
    auto it = s.areas.find(id_);
    if (it == s.areas.end()) {
      AreaState fresh;
      fresh.pos = fixed_pos_.value_or(default_pos_);
      it = s.areas.emplace(id_, fresh).first;
      s.raise_layer(layer);
    } else if (std::find(s.layer_z.begin(), s.layer_z.end(), layer) == s.layer_z.end() ||
               it->second.last_shown_pass + 1 < s.pass_nr - s.pass_index) {
      // Shown again after a frame or more away: it comes to the front, and
      // content of its own width may have changed meanwhile.
      s.raise_layer(layer);
      if (fits_content) it->second.has_size = false;
    }
    AreaState& st = it->second;
    if (fixed_pos_) st.pos = *fixed_pos_;
    st.interactable = interactable_;
    st.modal = modal_;
    st.last_shown_pass = s.pass_nr;
    if (modal_) s.modal_layers.push_back(layer);
    if (!st.has_size) {
      s.invisible_layers.push_back(layer);
      s.request_discard("new area");
    }
    if (s.input.pointer.pressed[0] && s.input.pointer.pos && s.layer_at(*s.input.pointer.pos) == layer) {
      s.raise_layer(layer);
    }
    return st;
  });
  Vec2 left_top = state.pos - Vec2{state.size.x * pivot_.x, state.size.y * pivot_.y};
  if (constrain_ && state.has_size) {
    left_top.x = std::clamp(left_top.x, screen.min.x, std::max(screen.min.x, screen.max.x - state.size.x));
    left_top.y = std::clamp(left_top.y, screen.min.y, std::max(screen.min.y, screen.max.y - state.size.y));
  }
  float width = 0.0f;
  if (width_) {
    width = std::min(*width_, screen.width());
  } else if (modal_) {
    width = std::max(screen.max.x - left_top.x, 0.0f);
  } else if (state.has_size) {
    width = std::min(state.size.x, screen.width());
  }
  width = std::clamp(width, 0.0f, max_width_);
  Ui ui(ctx, layer, id_, Rect::from_min_size(left_top, {width, std::max(screen.max.y - left_top.y, 0.0f)}), screen);
  body(ui);
  const Rect used = ui.min_rect();
  const Vec2 size = used.max.x >= used.min.x ? vec2_max(used.max - left_top, {0, 0}) : Vec2{};
  ctx.write([&](ContextState& s) {
    AreaState& st = s.areas[id_];
    st.size = size;
    st.has_size = true;
    // The stored position is the pivot point, where a constrained area ended up.
    st.pos = left_top + Vec2{size.x * pivot_.x, size.y * pivot_.y};
    if (fixed_pos_ && !constrain_) st.pos = *fixed_pos_;
  });
  // Content that outgrew its width gets it in the next frame.
  if (fits_content && state.has_size && size.x != state.size.x) ctx.request_repaint();
  return ui.interact(Rect::from_min_size(left_top, size), id_.with("area"), Sense::hover());
}

// ---------------------------------------------------------------------------
// Modal

ModalResponse Modal::show(const Context& ctx, const std::function<void(Ui&)>& body) const {
  const Rect screen = ctx.screen_rect();
  const Style style = ctx.style();
  const Frame frame = frame_.value_or(Frame::window(style));
  ModalResponse out;
  const Id content_size_id = id_.with("modal-content-size");
  const Vec2 last_size = ctx.write([&](ContextState& s) { return s.data.get_or_default<Vec2>(content_size_id); });
  Area(id_).order(Order::Foreground).fixed_pos(screen.min).modal(true).constrain(false).show(ctx, [&](Ui& ui) {
    const Response backdrop = ui.interact(screen, id_.with("backdrop"), Sense::click_only());
    ui.painter().rect_filled(screen, {}, style.visuals.modal_backdrop);
    const Rect content_rect = Rect::from_center_size(screen.center(), last_size);
    Ui inner = ui.child_ui(Rect::from_min_size(content_rect.min, {screen.width(), screen.height()}), Layout::vertical());
    out.content = frame.show(inner, body);
    ctx.write([&](ContextState& s) { s.data.insert_temp<Vec2>(content_size_id, out.content.rect.size()); });
    ui.allocate_rect(screen, Sense::hover());
    const bool press_outside = ctx.read([&](const ContextState& s) {
      const auto& origin = s.input.pointer.press_origin;
      return !origin || !content_rect.contains(*origin);
    });
    out.backdrop_clicked = backdrop.clicked && !backdrop.keyboard_activated && press_outside;
  });
  out.escape_pressed = ctx.is_top_modal(layer()) &&
                       ctx.read([](const ContextState& s) { return s.input.key_pressed(Key::Escape); });
  return out;
}

// ---------------------------------------------------------------------------
// Popups and tooltips

bool popup_at(const Context& ctx, Id popup_id, Vec2 pos, Rect keep_open_rect, const std::function<void(Ui&)>& body) {
  return popup_at(ctx, popup_id, pos, keep_open_rect, Frame::popup(ctx.style()), body, {});
}

bool popup_at(const Context& ctx, Id popup_id, Vec2 pos, Rect keep_open_rect, const Frame& frame,
              const std::function<void(Ui&)>& body, const PopupDecoration& decorate) {
  if (!ctx.is_popup_open(popup_id)) return false;
  const Response area = Area(popup_id).order(Order::Foreground).fixed_pos(pos).show(ctx, [&](Ui& ui) {
    const ShapeIdx under = ui.painter().add_placeholder();
    const Response framed = frame.show(ui, body);
    if (decorate) decorate(ui.painter(), under, framed.rect);
  });
  const bool clicked_elsewhere = ctx.read([&](const ContextState& s) {
    const auto& p = s.input.pointer;
    if (!p.released[0] || p.moved_since_press || !p.pos) return false;
    const Vec2 at = *p.pos;
    const Vec2 origin = p.press_origin.value_or(at);
    auto outside = [&](Vec2 q) { return !area.rect.contains(q) && !keep_open_rect.contains(q); };
    return outside(at) && outside(origin);
  });
  if (clicked_elsewhere) ctx.close_popup();
  return true;
}

bool popup_below_widget(Ui& ui, Id popup_id, const Response& widget, const std::function<void(Ui&)>& body) {
  return popup_at(ui.ctx(), popup_id, widget.rect.left_bottom() + Vec2{0, 2}, widget.rect, body);
}

void show_tooltip(const Context& ctx, Id id, const std::function<void(Ui&)>& body) {
  const std::optional<Vec2> pointer = ctx.read([](const ContextState& s) { return s.input.pointer.pos; });
  if (!pointer) return;
  const Style style = ctx.style();
  Area(id)
      .order(Order::Tooltip)
      .fixed_pos(*pointer + Vec2{12, 16})
      .interactable(false)
      .width(style.spacing.tooltip_width)
      .show(ctx, [&](Ui& ui) { Frame::popup(style).show(ui, body); });
}

// ---------------------------------------------------------------------------
// Scroll areas

Vec2 ScrollArea::animated_offset(const ScrollState& s, double now) {
  if (!s.animation) return s.offset;
  const ScrollState::Animation& a = *s.animation;
  const double t = a.duration > 0.0 ? (now - a.start) / a.duration : 1.0;
  if (t >= 1.0) return a.to;
  const float u = static_cast<float>(std::clamp(t, 0.0, 1.0));
  const float e = u * u * (3.0f - 2.0f * u);
  return a.from + (a.to - a.from) * e;
}

namespace {

// A content longer than its view by less than this has nothing to scroll
// worth a bar (sums of laid-out text heights are not exact).
constexpr float kScrollSlack = 0.5f;

// What a shown bar takes from the content across its axis.
float scroll_bar_allocation(const Spacing& sp) {
  return sp.scroll_floating ? sp.scroll_floating_allocated_width
                            : sp.scroll_bar_inner_margin + sp.scroll_bar_width + sp.scroll_bar_outer_margin;
}

}  // namespace

ScrollAreaOutput ScrollArea::show(Ui& ui, const std::function<void(Ui&)>& body) const {
  const Context& ctx = ui.ctx();
  const Id id = id_ ? *id_ : ui.make_id(salt_);
  const Style& style = ui.style();
  const Spacing& sp = style.spacing;
  ScrollState state = ctx.write([&](ContextState& s) { return s.data.get_or_default<ScrollState>(id); });
  const double now = ctx.time();

  const Vec2 avail = ui.available_size();
  const bool scrolls[2] = {x_, y_};
  const bool shrink[2] = {shrink_x_, shrink_y_};
  const float avail_a[2] = {avail.x, avail.y};
  const float max_a[2] = {max_size_.x, max_size_.y};
  const float min_scrolled_a[2] = {min_scrolled_.x, min_scrolled_.y};
  const float content_a[2] = {state.content_size.x, state.content_size.y};
  const float bar_alloc = bar_room_ ? std::max(scroll_bar_allocation(sp), 0.0f) : 0.0f;

  // Which axes show a bar this pass, from the content's size of the last
  // one: a bar on one axis takes room across the other (the vertical bar
  // takes width), which can make that one scroll too. taken[a] is the room
  // the other axis's bar takes along axis a.
  bool bar[2] = {scrolls[0] && state.bar_held[0], scrolls[1] && state.bar_held[1]};
  float view[2];
  float taken[2] = {0.0f, 0.0f};
  const auto size_view = [&] {
    for (int a = 0; a < 2; ++a) {
      taken[a] = bar[1 - a] ? bar_alloc : 0.0f;
      float v = std::min(avail_a[a], max_a[a]);
      if (shrink[a] || !std::isfinite(v)) v = std::min(v, content_a[a] + taken[a]);
      if (scrolls[a]) v = std::max(v, std::min(min_scrolled_a[a], std::min(avail_a[a], max_a[a])));
      view[a] = std::max(v, 0.0f);
    }
  };
  size_view();
  for (int round = 0; round < 2; ++round) {
    bool more = false;
    for (int a = 0; a < 2; ++a) {
      if (!bar[a] && scrolls[a] && content_a[a] > view[a] - taken[a] + kScrollSlack) bar[a] = more = true;
    }
    if (!more) break;
    size_view();
  }
  const Rect viewport = ui.allocate_space({view[0], view[1]});
  const Vec2 view_size = viewport.size();
  // Where the content shows: the viewport less the bars' allocation. The
  // content is clipped to it, so that what lays itself out to its visible
  // part (a staff across the view) does not overflow into the bar's room.
  const Vec2 inner_size = vec2_max(view_size - Vec2{taken[0], taken[1]}, {0, 0});
  const Rect inner = Rect::from_min_size(viewport.min, inner_size);

  // The offset of this pass, with a finished animation settled.
  state.offset = animated_offset(state, now);
  if (state.animation && now - state.animation->start >= state.animation->duration) state.animation.reset();

  const Vec2 origin = viewport.min - state.offset;
  // Along an axis that does not scroll, the content may take all the room
  // there is (the viewport shrinks to it afterwards) less what a bar takes.
  const Vec2 room{std::min(avail.x, max_size_.x), std::min(avail.y, max_size_.y)};
  const float content_w =
      x_ ? 1e30f : std::max((std::isfinite(room.x) ? std::max(room.x, view_size.x) : view_size.x) - taken[0], 0.0f);
  const float content_h =
      y_ ? 1e30f : std::max((std::isfinite(room.y) ? std::max(room.y, view_size.y) : view_size.y) - taken[1], 0.0f);
  Ui content = ui.child_ui(Rect::from_min_size(origin, {content_w, content_h}), Layout::vertical());
  content.set_clip_rect(inner.intersect(ui.clip_rect()));
  content.set_enclosing_scroll_area(id);
  body(content);
  const Rect used = content.min_rect();
  const Vec2 content_size = used.max.x >= used.min.x ? vec2_max(used.max - origin, {0, 0}) : Vec2{};
  const Vec2 max_offset = vec2_max(content_size - inner_size, {0, 0});
  auto clamp_offset = [&](Vec2 o) {
    return Vec2{x_ ? std::clamp(o.x, 0.0f, max_offset.x) : 0.0f, y_ ? std::clamp(o.y, 0.0f, max_offset.y) : 0.0f};
  };
  // Which axes have something to scroll now; a pass that allocated for a
  // bar it turns out not to need, or not for one it needs, is done again.
  const float content_now[2] = {content_size.x, content_size.y};
  const float inner_a[2] = {inner_size.x, inner_size.y};
  const float room_a[2] = {std::min(avail_a[0], max_a[0]), std::min(avail_a[1], max_a[1])};
  // Content that overflows without the bar's room but fits beside the bar
  // keeps the room (with no bar drawn) rather than flip back and forth.
  bool overflow[2];
  bool bars_flipped = false;
  for (int a = 0; a < 2; ++a) {
    overflow[a] = scrolls[a] && content_now[a] > inner_a[a] + kScrollSlack;
    bool held = false;
    if (scrolls[a] && bar[a] && !overflow[a]) {
      if (state.bar_held[a]) {
        held = std::abs(content_now[a] - state.bar_held_length[a]) <= kScrollSlack &&
               std::abs(room_a[a] - state.bar_held_room[a]) <= kScrollSlack;
      } else {
        held = state.bar_just_shown[a];
      }
    }
    if (held && !state.bar_held[a]) {
      state.bar_held_length[a] = content_now[a];
      state.bar_held_room[a] = room_a[a];
    }
    state.bar_held[a] = held;
    state.bar_just_shown[a] = overflow[a] && !bar[a];
    if ((overflow[a] || held) != bar[a]) bars_flipped = true;
  }

  // The target the offset heads for: a running animation's end, else the offset.
  Vec2 target = state.animation ? state.animation->to : state.offset;
  bool animate = false;
  bool changed = false;
  const std::optional<ScrollRequest> request = ctx.write([&](ContextState& s) -> std::optional<ScrollRequest> {
    auto it = s.scroll_requests.find(id);
    if (it == s.scroll_requests.end()) return std::nullopt;
    ScrollRequest r = it->second;
    s.scroll_requests.erase(it);
    return r;
  });
  if (request) {
    if (request->delta) target -= *request->delta;
    if (request->rect_to_center) target += request->rect_to_center->center() - inner.center();
    animate = request->animated;
    changed = true;
  }
  // The wheel over the viewport scrolls at once.
  const Response view_response = ui.interact(viewport, id.with("viewport"), Sense::hover());
  if (wheel_ && view_response.contains_pointer) {
    const Vec2 wheel = ctx.write([&](ContextState& s) {
      Vec2 d = s.input.scroll_delta;
      Vec2 taken_delta{x_ ? d.x : 0.0f, y_ ? d.y : 0.0f};
      // Only what this area can still move is taken; the rest goes on to an outer one.
      const Vec2 room_lo = state.offset, room_hi = max_offset - state.offset;
      if (taken_delta.y > 0 && room_lo.y <= 0) taken_delta.y = 0;
      if (taken_delta.y < 0 && room_hi.y <= 0) taken_delta.y = 0;
      if (taken_delta.x > 0 && room_lo.x <= 0) taken_delta.x = 0;
      if (taken_delta.x < 0 && room_hi.x <= 0) taken_delta.x = 0;
      s.input.scroll_delta -= taken_delta;
      return taken_delta * s.style().wheel_scale;
    });
    if (wheel != Vec2{}) {
      target -= wheel;
      changed = true;
      animate = false;
    }
  }

  // Scroll bars, draggable. Axis 0's bar runs along the bottom edge, axis
  // 1's along the right one; each stops short of the room the other takes.
  const float bar_w = std::max(sp.scroll_bar_width, 0.0f);
  for (int a = 0; a < 2; ++a) {
    if (!overflow[a]) continue;
    const float track_lo = a == 0 ? viewport.min.x : viewport.min.y;
    const float track_hi = (a == 0 ? viewport.max.x : viewport.max.y) - (overflow[1 - a] ? bar_alloc : 0.0f);
    const float track_len = track_hi - track_lo;
    if (track_len <= 0.0f) continue;
    const float edge = (a == 0 ? viewport.max.y : viewport.max.x) - sp.scroll_bar_outer_margin;
    // Rectangles of the track and the handle across a width, against the edge.
    const auto across = [&](float lo, float hi, float width) {
      return a == 0 ? Rect{{lo, edge - width}, {hi, edge}} : Rect{{edge - width, lo}, {edge, hi}};
    };
    const float content_len = content_now[a];
    const float handle_len =
        std::clamp(track_len * (inner_a[a] / content_len), std::min(sp.scroll_handle_min_length, track_len), track_len);
    const float off = a == 0 ? target.x : target.y;
    const float max_off = a == 0 ? max_offset.x : max_offset.y;
    const float pos = max_off > 0 ? (track_len - handle_len) * std::clamp(off / max_off, 0.0f, 1.0f) : 0.0f;

    // The whole bar's width senses the pointer, however thin it is drawn.
    const Response area = ui.interact(across(track_lo, track_hi, bar_w), id.with(a == 0 ? "hbar-area" : "vbar-area"),
                                      Sense::hover());
    const Response hr = ui.interact(across(track_lo + pos, track_lo + pos + handle_len, bar_w),
                                    id.with(a == 0 ? "hbar" : "vbar"), Sense::drag_only());
    if (hr.dragged && track_len > handle_len) {
      const float d = (a == 0 ? hr.drag_delta.x : hr.drag_delta.y) * (max_off / (track_len - handle_len));
      (a == 0 ? target.x : target.y) += d;
      changed = true;
      animate = false;
    }
    // Painted where this pass's drag put it.
    const float shown_off = std::clamp(a == 0 ? target.x : target.y, 0.0f, max_off);
    const float shown_pos = max_off > 0 ? (track_len - handle_len) * (shown_off / max_off) : 0.0f;
    const bool hovered = area.hovered || hr.hovered;
    const bool dormant = !hovered && !hr.dragged;
    const float width = sp.scroll_floating && dormant ? std::min(sp.scroll_floating_width, bar_w) : bar_w;
    if (!(width > 0.0f)) continue;
    const float background_opacity = hr.dragged ? sp.scroll_dragged_background_opacity
                                     : hovered  ? sp.scroll_active_background_opacity
                                                : sp.scroll_dormant_background_opacity;
    const float handle_opacity = hr.dragged ? sp.scroll_dragged_handle_opacity
                                 : hovered  ? sp.scroll_active_handle_opacity
                                            : sp.scroll_dormant_handle_opacity;
    const CornerRadius round = CornerRadius::same(static_cast<std::uint8_t>(std::min(width / 2.0f, 255.0f)));
    if (background_opacity > 0.0f) {
      ui.painter().rect_filled(across(track_lo, track_hi, width), round,
                               style.visuals.widgets.noninteractive.bg_fill.gamma_multiply(background_opacity));
    }
    if (handle_opacity > 0.0f) {
      const Color32 c = hr.dragged ? style.visuals.accent : hovered ? style.visuals.text_muted : style.visuals.border;
      ui.painter().rect_filled(across(track_lo + shown_pos, track_lo + shown_pos + handle_len, width), round,
                               c.gamma_multiply(handle_opacity));
    }
  }

  target = clamp_offset(target);
  if (changed) {
    // A style whose longest scroll animation is 0 scrolls at once.
    const float dist = (target - state.offset).length();
    const double duration =
        animate && style.scroll_animation_max > 0.0
            ? std::clamp(static_cast<double>(dist) / style.scroll_animation_speed,
                         std::min(style.scroll_animation_min, style.scroll_animation_max), style.scroll_animation_max)
            : 0.0;
    if (duration > 0.0) {
      state.animation = ScrollState::Animation{state.offset, target, now, duration};
    } else {
      state.offset = target;
      state.animation.reset();
    }
  } else if (!state.animation) {
    state.offset = clamp_offset(state.offset);
  }
  if (state.animation) ctx.request_repaint();
  const bool size_changed = state.content_size != content_size && (shrink_x_ || shrink_y_);
  state.content_size = content_size;
  state.viewport_size = view_size;
  ctx.write([&](ContextState& s) { s.data.insert_temp<ScrollState>(id, state); });
  if (size_changed) ctx.request_discard("scroll area content size changed");
  if (bars_flipped) ctx.request_discard("scroll bar shown or hidden");
  return {id, state, viewport};
}

}  // namespace tessix_ui
