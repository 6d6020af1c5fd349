/*
 * Draws three immediate-mode controls, an on/off switch, a chip and a segmented row, and returns
 * what the user did to them in the same pass. Each takes its space from the Ui and handles input
 * whether or not its rectangle is visible; off screen only the painting is skipped. The switch and
 * the segmented row write the new value through to the caller's variable, while the chip only
 * reports clicks and removal and leaves the state to the caller. Transitions are keyed by ids
 * derived from each control's own id, so those ids must stay the same between passes.
 */
#include "tessix_kit/components/toggles.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/color.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::FontId;
using tessix_ui::Id;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Sense;
using tessix_ui::StrokeKind;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// Auto breaks out of the switch and follows the theme: 28 when comfortable, otherwise 24, the same
// heights as Medium and Small. SegmentedControl::show uses these three heights too, so a change
// here has to be repeated there for the controls to line up.
float toggle_height(ButtonSize size, bool comfortable) {
  switch (size) {
    case ButtonSize::Small: return 24.0f;
    case ButtonSize::Medium: return 28.0f;
    case ButtonSize::Large: return 34.0f;
    case ButtonSize::Auto: break;
  }
  return comfortable ? 28.0f : 24.0f;
}

float toggle_font_size(ButtonSize size, bool comfortable) {
  switch (size) {
    case ButtonSize::Small: return 12.0f;
    case ButtonSize::Medium: return 13.0f;
    case ButtonSize::Large: return 13.5f;
    case ButtonSize::Auto: break;
  }
  return comfortable ? 13.0f : 12.0f;
}

// Gives 0 when the context has no fonts or the text is empty, so callers can add the result to
// their paddings without a check.
float toggle_text_width(const Ui& ui, std::string_view text, const FontId& font) {
  const auto fonts = ui.ctx().fonts();
  return fonts && !text.empty() ? fonts->text_width(text, font) : 0.0f;
}

// Eases towards 1 while on and back towards 0 otherwise. The "hover" suffix keeps this transition
// apart from others on the same control, such as the switch's "checked" one.
float toggle_hover(const Ui& ui, Id id, const KitTheme& theme, bool on) {
  return kit_transition(kEaseOutCubic, ui.ctx(), id.with("hover"), theme.reduce_motion, false, 0.1f, on ? 1.0f : 0.0f);
}

}  // namespace

// The checked pointer is dereferenced on every pass, so it must not be null. A click flips the
// caller's bool at once and sets changed on the returned response.
Response toggle_switch(const ToggleSwitch& toggle, Ui& ui) {
  const KitTheme theme = theme_for_ui(ui);
  const float h = toggle_height(toggle.size, theme.comfortable);
  const FontId font = FontId::proportional(toggle_font_size(toggle.size, theme.comfortable));
  const bool inline_label = toggle.show_label && !toggle.label.empty();
  // With a label, 49 is the 35 points up to the track's right edge, an 8 point gap and 6 points
  // after the text. Without one, 38 is the 32 point track with 3 points on either side.
  const float w = inline_label ? toggle_text_width(ui, toggle.label, font) + 49.0f : 38.0f;
  Response r = ui.allocate_exact_size({w, h}, Sense::click_only());
  const bool enabled = ui.is_enabled();
  if (r.clicked && enabled) {
    *toggle.checked = !*toggle.checked;
    r.changed = true;
  }
  swallow_activation_keys(ui, r);
  // Read after the flip, so the accessibility description and the painting below already use the
  // new value in the pass of the click.
  const bool on = *toggle.checked;
  describe_response(r, [l = std::string(toggle.label), on, enabled] { return toggle_widget_info(l, on, enabled); });

  if (ui.is_rect_visible(r.rect)) {
    const float p = kit_transition(kEaseOutCubic, ui.ctx(), r.id.with("checked"), theme.reduce_motion, false, 0.16f,
                                   on ? 1.0f : 0.0f);
    const float hover = toggle_hover(ui, r.id, theme, enabled && r.hovered);
    const tessix_ui::Painter& painter = ui.painter();
    const float cy = r.rect.center().y;
    const Rect track{{r.rect.min.x + 3.0f, cy - 9.0f}, {r.rect.min.x + 35.0f, cy + 9.0f}};
    const Color32 rest = mix_color(theme.surface, theme.border, theme.dark ? 0.72f : 0.85f);
    painter.rect(track, CornerRadius::same(9), mix_color(rest, theme.accent, p),
                 {1.0f, mix_color(theme.border, theme.accent, 0.85f * p)}, StrokeKind::Inside);
    if (hover > 0.0f) {
      painter.rect_stroke(track.expand(1.0f), CornerRadius::same(10),
                          {1.0f, scale_linear(theme.accent, 0.35f * hover)}, StrokeKind::Outside);
    }
    const float knob = enabled && r.pointer_down_on ? 6.0f : 7.0f;
    // The centre stays 9 points inside either end of the track, half its 18 point height. It runs
    // from 9 to 23 points from the left edge, and at p = 0.5 it sits at 16, the middle.
    const Vec2 c{(track.min.x + 9.0f) * (1.0f - p) + (track.max.x - 9.0f) * p, track.center().y};
    painter.circle_filled(c + Vec2{0.0f, 0.5f}, knob, Color32::from_rgba_unmultiplied(0, 0, 0, 30));
    painter.circle_filled(c, knob, Color32::white());
    if (inline_label) paint_text_at(painter, {track.max.x + 8.0f, cy}, Anchor2::left_center(), toggle.label, font, theme.text);
    if (r.has_focus) painter.rect_stroke(track.expand(2.5f), CornerRadius::same(11), {1.5f, theme.accent}, StrokeKind::Outside);
  }
  // A label that isn't drawn beside the track is still offered as a tooltip.
  if (!inline_label && !toggle.label.empty()) r.on_hover_text(std::string(toggle.label));
  return r;
}

ChipResult chip(const Chip& c, Ui& ui) {
  const KitTheme theme = theme_for_ui(ui);
  const float h = toggle_height(c.size, theme.comfortable);
  const auto radius = static_cast<std::uint8_t>(std::lround(h / 2.0f));
  const Color32 text_color = c.selected ? theme.accent_strong : theme.text;
  const FontId font = FontId::proportional(12.0f);
  // An icon index at or above kIconCount means no icon. The dot is used only then, so a chip given
  // both shows just the icon.
  const bool has_icon = c.icon < kIconCount;
  const float leading = has_icon ? 18.0f : c.dot ? 12.0f : 0.0f;
  // The last 20 is 10 points of padding at each end. A 40 point label with a dot and a remove
  // button gives 40 + 12 + 18 + 20 = 90.
  const float w = toggle_text_width(ui, c.label, font) + leading + (c.removable ? 18.0f : 0.0f) + 20.0f;
  ChipResult out;
  out.response = ui.allocate_exact_size({w, h}, c.passive ? Sense::hover() : Sense::click_only());
  Response& r = out.response;
  const bool enabled = ui.is_enabled();
  describe_response(r, [l = std::string(c.label), sel = c.selected, enabled] { return button_widget_info(l, sel, enabled); });

  std::optional<Response> remove;
  if (c.removable) {
    // The hit area lies inside the chip, from 21 to 3 points before its right edge, and gets its
    // own id so that it can be hovered, focused and clicked separately.
    const Rect area = Rect::from_center_size({r.rect.max.x - 12.0f, r.rect.center().y}, {18.0f, 18.0f});
    remove = ui.interact(area, r.id.with("remove"), Sense::click_only());
    describe_response(*remove, [l = std::string(c.remove_hint), enabled] { return button_widget_info(l, false, enabled); });
    if (remove->clicked && enabled) {
      out.removed = true;
      // The button overlaps the chip, so the chip's own activation is cleared; otherwise one click
      // could be read as both a removal and a selection.
      r.clicked = r.keyboard_activated = false;
    }
    swallow_activation_keys(ui, *remove);
    if (!c.remove_hint.empty()) remove->on_hover_text(std::string(c.remove_hint));
  }
  if (!c.passive) swallow_activation_keys(ui, r);

  if (ui.is_rect_visible(r.rect)) {
    const tessix_ui::Painter painter = ui.painter().with_clip_rect(r.rect);
    const bool remove_hovered = remove && remove->hovered;
    // Over the remove button the chip's hover fades out, so only the part that would take the
    // click is lit.
    const float t = c.passive ? 0.0f : toggle_hover(ui, r.id, theme, enabled && r.hovered && !remove_hovered);
    // Each state has a resting and a hovered fill, and t blends between the two. In a dark theme a
    // selected chip goes from 16% to 24% accent.
    const Color32 fill =
        c.selected ? mix_color(mix_color(theme.raised, theme.accent, theme.dark ? 0.16f : 0.09f),
                               mix_color(theme.raised, theme.accent, theme.dark ? 0.24f : 0.14f), t)
                   : mix_color(mix_color(theme.surface, theme.hover, 0.3f), theme.hover, t);
    painter.rect_filled(r.rect, CornerRadius::same(radius), fill);
    const float cy = r.rect.center().y;
    float x = r.rect.min.x + 10.0f;
    if (has_icon) {
      paint_icon(c.icon, painter, Rect::from_center_size({x + 6.5f, cy}, {13.5f, 13.5f}), text_color);
      x += 18.0f;
    } else if (c.dot) {
      painter.circle_filled({x + 3.5f, cy}, 3.2f, *c.dot);
      x += 12.0f;
    }
    paint_text_at(painter, {x, cy}, Anchor2::left_center(), c.label, font, text_color);
    if (remove) {
      const Vec2 rc = remove->rect.center();
      if (remove->hovered || remove->has_focus) painter.circle_filled(rc, 7.5f, theme.hover);
      if (remove->has_focus) painter.circle_stroke(rc, 7.5f, {1.25f, theme.accent});
      paint_icon(76, painter, Rect::from_center_size(rc, {10.5f, 10.5f}), remove->hovered ? theme.text : theme.text_muted);
    }
    if (!c.passive && r.has_focus) {
      painter.rect_stroke(r.rect.shrink(0.75f), CornerRadius::same(radius), {1.5f, theme.accent}, StrokeKind::Inside);
    }
  }
  return out;
}

// NaN and infinity are ignored and keep the earlier width; a negative width becomes 0.
SegmentedControl& SegmentedControl::width(float w) {
  if (std::isfinite(w)) desired_width = std::max(w, 0.0f);
  return *this;
}

// The selected index is read and written in place, and changed is set only when it really moves.
// With no segments it is left alone, and an index past the end simply lights none of them.
Response SegmentedControl::show(Ui& ui, std::size_t& selected, std::span<const Segment> segments) const {
  const KitTheme theme = theme_for_ui(ui);
  const tessix_ui::Context& ctx = ui.ctx();
  const bool large = size == ButtonSize::Large;
  const bool medium = size == ButtonSize::Medium || (size == ButtonSize::Auto && theme.comfortable);
  const float h = large ? 34.0f : medium ? 28.0f : 24.0f;
  const FontId font = FontId::proportional(large || medium ? 12.5f : 12.0f);
  const Id control = ui.make_id(id_salt).with("segments");
  const std::vector<float> natural = segment_widths(ui, segments, font);
  const float sum = std::accumulate(natural.begin(), natural.end(), 0.0f);
  // The extra 4 points are the 2 point margin on each side of the segments. The later floor of 4
  // keeps the inner width from going negative in a very narrow parent.
  float w = desired_width.value_or(sum + 4.0f);
  if (std::isfinite(ui.available_size().x)) w = std::min(w, ui.available_size().x);
  w = std::max(w, 4.0f);
  Response r = ui.allocate_exact_size({w, h}, Sense::hover(), control);
  const std::size_t n = segments.size();

  // Keys of the focused segment.
  for (std::size_t i = 0; i < n; ++i) {
    const Id seg = segment_id(control, i);
    if (!ctx.has_focus(seg)) continue;
    const SegmentMove move = segmented_keyboard(ctx, i, n);
    if (move.handled) {
      if (move.position != selected) r.changed = true;
      selected = move.position;
      focus_segment(ctx, control, move.position);
    }
    // The lock goes to the segment that holds focus after the move. The loop then stops, so a
    // segment that has just received focus further along can't handle the same key press again.
    focus_lock_arrows(ctx, segment_id(control, move.handled ? move.position : i));
    break;
  }

  const bool visible = ui.is_rect_visible(r.rect);
  if (visible) {
    ui.painter().rect_filled(r.rect, CornerRadius::same(large ? 7 : 6),
                             theme.dark ? mix_color(theme.background, theme.surface, 0.48f) : theme.surface);
  }
  const Rect inner = r.rect.shrink(2.0f);
  const std::uint8_t seg_radius = large ? 6 : 5;
  float x = inner.min.x;
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = segments[i];
    // Segments share the inner width in proportion to their natural widths. With 60 and 40 in a
    // control 54 points wide, 50 are left and they get 30 and 20. A zero sum would divide by zero,
    // so each segment gets no width instead.
    const float sw = sum > 0.0f ? natural[i] / sum * (r.rect.width() - 4.0f) : 0.0f;
    const Rect rect{{x, inner.min.y}, {x + sw, inner.max.y}};
    x += sw;
    const Id seg = segment_id(control, i);
    // Each segment has its own child Ui, so disabling one doesn't disable its neighbours.
    Ui scope = ui.child_ui(rect, tessix_ui::Layout::horizontal());
    if (!s.enabled) scope.disable();
    const Response sr = scope.interact(rect, seg, Sense::click_only());
    describe_response(sr, [l = std::string(s.label), re = ui.is_enabled(), se = s.enabled, cur = selected == i] {
      return segment_widget_info(l, re, se, cur);
    });
    if (sr.clicked && s.enabled && ui.is_enabled()) {
      // With focus_on_click off, a mouse click gives up focus, but a keyboard activation keeps it
      // so that the arrow keys go on working.
      if (!focus_on_click && !sr.keyboard_activated) surrender_focus(ctx, seg);
      else if (!sr.has_focus) request_focus(ctx, seg);
      if (selected != i) r.changed = true;
      selected = i;
    }
    swallow_activation_keys(scope, sr);
    // Runs before the visibility check below, so the transition follows the selection even while
    // the control is off screen.
    const float progress = kit_transition(kEaseOutCubic, ctx, seg.with("selection"), theme.reduce_motion, false, 0.16f,
                                          selected == i ? 1.0f : 0.0f);
    // Written as a negated comparison so that a NaN width is skipped along with zero.
    if (!visible || !(sw > 0.0f)) continue;
    tessix_ui::Painter p = ui.painter().with_clip_rect(rect);
    if (!s.enabled && ui.is_enabled()) p.multiply_opacity(0.45f);
    // Progress belongs to each segment, so during a change the old highlight fades out while the
    // new one fades in.
    if (progress > 0.0f) {
      tessix_ui::Painter lit = p;
      lit.multiply_opacity(progress);
      paint_shadow(lit, rect, CornerRadius::same(seg_radius), elevation_shadow(theme.dark, 0));
      lit.rect_filled(rect, CornerRadius::same(seg_radius), theme.dark ? mix_color(theme.raised, theme.hover, 0.65f) : theme.raised);
      const std::uint8_t hi = theme.dark ? 18 : 80;
      paint_inset_highlight(lit, rect, CornerRadius::same(seg_radius), Color32{hi, hi, hi, hi});
    }
    const Color32 color = selected == i || !s.enabled ? theme.text : theme.text_muted;
    // The segment is 4 points lower than the control, so heights of 34 and 28 leave 30 and 24 and
    // get the larger icon, while 24 leaves 20 and gets the smaller.
    const float icon_size = rect.height() > 21.0f ? 15.0f : 13.5f;
    const bool has_icon = s.icon < kIconCount;
    const float icon_part = has_icon ? icon_size + 6.0f : 0.0f;
    // An 80 point segment with a 15 point icon leaves 80 - 21 - 8 = 51 points for the label before
    // it is elided.
    const ElidedText label = layout_text_elided(p, s.label, font, std::max(sw - icon_part - 8.0f, 0.0f));
    const float label_w = label.galley && !s.label.empty() ? label.galley->width : 0.0f;
    // Centres the icon, its 6 point gap and the label as one group.
    const float cx = rect.center().x - (icon_part + label_w) / 2.0f;
    const float cy = rect.center().y;
    if (has_icon) paint_icon(s.icon, p, Rect::from_min_size({cx, cy - icon_size / 2.0f}, {icon_size, icon_size}), color);
    if (label.galley && !s.label.empty()) {
      paint_galley(p, label.galley, color, cx + icon_part, cy - label.galley->height / 2.0f);
    }
    if (sr.has_focus) p.rect_stroke(rect.shrink(0.75f), CornerRadius::same(5), {1.5f, theme.accent}, StrokeKind::Inside);
  }
  return r;
}

}  // namespace tessix_kit
