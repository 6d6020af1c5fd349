/*
 * Draws a card, a framed box that takes its size from whatever the caller puts inside. The
 * background must lie under the content yet needs its size, so `show` reserves two shape slots,
 * lays out header and content, and then fills the slots with shadow and frame. Highlight, halo and
 * tint border are painted afterwards, on top. Hover is known only once the final rectangle exists,
 * so the colours use the flag stored by the pass before, and a change of that flag asks for
 * another pass.
 */
#include "tessix_kit/components/card.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/shapes.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::FontId;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// The card's hovered flag of the last pass, under the card's id.
struct CardHoverRecord {
  bool hovered = false;
};

// The sum is formed as an `int`, so it can't wrap before the cap: 250 grown by 10 gives 255, not
// 4.
std::uint8_t card_radius_plus(std::uint8_t r, int by) { return static_cast<std::uint8_t>(std::min(r + by, 255)); }

CornerRadius card_radius_grown(CornerRadius r, int by) {
  return {card_radius_plus(r.nw, by), card_radius_plus(r.ne, by), card_radius_plus(r.sw, by), card_radius_plus(r.se, by)};
}

// Stored channels are already multiplied by alpha, so they are turned back to straight values
// before the new alpha goes in. Otherwise the old alpha would still darken the result.
Color32 card_straight_alpha(Color32 c, std::uint8_t alpha) {
  const Color32 s = c.to_unmultiplied();
  return Color32::from_rgba_unmultiplied(s.r, s.g, s.b, alpha);
}

void show_card_header(Ui& ui, const KitTheme& theme, std::optional<std::string_view> title,
                      std::optional<std::string_view> subtitle, const std::function<void(Ui&)>& trailing) {
  ui.horizontal([&](Ui& row) {
    const float full = row.available_size().x;
    // The trailing content first, at the right edge, so that the texts know
    // what is left for them.
    float trailing_width = 0.0f;
    if (trailing) {
      Ui group = row.child_ui(row.available_rect(),
                              tessix_ui::Layout::right_to_left().with_cross_align(tessix_ui::Align::Center));
      trailing(group);
      // A group that placed nothing can report a negative width. It then takes no room, and the
      // row isn't advanced past it.
      if (group.min_rect().width() >= 0.0f) {
        trailing_width = group.min_rect().width() + row.spacing().item_spacing.x;
        row.advance_past_child(group);
      }
    }
    // With 300 points in the row, a 60 point trailing group and 8 points of item spacing, the
    // texts get 232. Both lines are elided to this width.
    const float text_width = std::max(full - trailing_width, 0.0f);
    // Starts at the row's left edge rather than at the cursor, which the trailing group may
    // already have moved.
    Ui texts = row.child_ui(Rect::from_min_size(row.max_rect().min, {text_width, row.max_rect().height()}),
                            tessix_ui::Layout::vertical());
    tessix_ui::Style style = texts.style();
    style.spacing.item_spacing.y = 2.0f;
    texts.set_style(style);
    const auto line = [&](std::string_view text, float size, Color32 color) {
      const ElidedText e = layout_text_elided(texts.painter(), text, FontId::proportional(size), text_width);
      const Rect r = texts.allocate_space({e.galley->width, e.galley->height});
      if (texts.is_rect_visible(r)) paint_galley(texts.painter(), e.galley, color, r.min.x, r.min.y);
    };
    if (title) line(*title, 13.5f, theme.text);
    if (subtitle) line(*subtitle, 11.5f, theme.text_muted);
    row.advance_past_child(texts);
  });
}

}  // namespace

// Returns fill and outline. Selection is tested first, so a selected card keeps its look under the
// pointer. Otherwise `hover` scales every mix: at 0.5 the fill goes 0.325 of the way to `raised`
// and the outline 0.225 of the way to the accent.
std::pair<Color32, Color32> card_colors(const KitTheme& t, bool raised, bool bordered, bool selected, float hover) {
  const Color32 base = raised ? t.raised : t.surface;
  if (selected) return {mix_color(base, t.accent_tint, t.dark ? 0.65f : 0.52f), mix_color(t.border, t.accent, 0.78f)};
  if (hover > 0.0f) {
    Color32 outline = mix_color(t.border, t.accent, 0.45f * hover);
    // A card without a border has a transparent outline at rest, so its hover outline fades in
    // with `hover` instead of appearing at full strength on the first step.
    if (!bordered) outline = outline.gamma_multiply(hover);
    return {mix_color(base, t.raised, 0.65f * hover), outline};
  }
  return {base, bordered ? mix_color(base, t.border, t.dark ? 0.42f : 0.34f) : Color32::transparent()};
}

void paint_card_overlay(const Ui& ui, Rect rect, std::uint8_t radius, const KitTheme& theme, bool highlight, bool halo,
                        std::optional<Color32> tint_border) {
  const tessix_ui::Painter& p = ui.painter();
  const CornerRadius r = CornerRadius::same(radius);
  if (highlight) {
    const std::uint8_t a = theme.dark ? 14 : 110;
    // Four equal channels make a premultiplied white of that alpha, so the highlight only lightens
    // what lies below it.
    paint_inset_highlight(p, rect, r, {a, a, a, a});
  }
  if (halo) {
    // The stroke lies outside a rectangle already grown by 1.5 points, so the halo covers the band
    // from 1.5 to 4 points beyond the card's edge and leaves a small gap next to it.
    p.rect_stroke(rect.expand(1.5f), card_radius_grown(r, 2),
                  {2.5f, card_straight_alpha(theme.accent, theme.dark ? 36 : 26)}, tessix_ui::StrokeKind::Outside);
  }
  if (tint_border) {
    p.rect_stroke(rect, r, {1.0f, tint_border->gamma_multiply(theme.dark ? 0.42f : 0.34f)}, tessix_ui::StrokeKind::Inside);
  }
}

// The order is left, right, top, bottom, and `show` indexes the array by position. Sizes above 2
// count as 2.
std::array<float, 4> CardFrame::inner_margin(std::uint8_t size, bool comfortable) {
  switch (std::min<std::uint8_t>(size, 2)) {
    case 0: return comfortable ? std::array{12.0f, 12.0f, 10.0f, 10.0f} : std::array{10.0f, 10.0f, 8.0f, 8.0f};
    case 1: return comfortable ? std::array{16.0f, 16.0f, 14.0f, 14.0f} : std::array{14.0f, 14.0f, 12.0f, 12.0f};
    default: return comfortable ? std::array{22.0f, 22.0f, 18.0f, 18.0f} : std::array{18.0f, 18.0f, 16.0f, 16.0f};
  }
}

// A NaN or infinite width is ignored and the earlier setting stays. Finite values are stored as
// given; `show` applies the limits.
CardFrame& CardFrame::with_width(float w) {
  if (std::isfinite(w)) width = w;
  return *this;
}

CardFrame& CardFrame::with_min_height(float h) {
  if (std::isfinite(h)) min_height = h;
  return *this;
}

CardResponse CardFrame::show(Ui& ui, const std::function<void(Ui&)>& header_trailing,
                             const std::function<void(Ui&)>& content) const {
  const KitTheme theme = theme_for_ui(ui);
  // Hover memory, hover transition and click all hang on this id, so it must stay the same from
  // pass to pass. Without a salt it comes from the title, and a card whose title changes starts
  // again with no remembered hover.
  const tessix_ui::Id id = id_salt ? ui.id().with("card", id_salt->value) : ui.make_id(title.value_or("card"));
  const tessix_ui::Context& ctx = ui.ctx();
  const bool was_hovered = interactive && memory_get<CardHoverRecord>(ctx, id).value_or(CardHoverRecord{}).hovered;
  const float hover = interactive ? card_hover_transition(theme, ctx, id.with("hover"), was_hovered, kEaseOutCubic, 0.1f)
                                  : 0.0f;
  const auto [fill, outline] = card_colors(theme, raised, bordered, selected, hover);
  const std::array<float, 4> m = inner_margin(size, theme.comfortable);
  const CornerRadius radius = CornerRadius::same(corner_radius);

  const tessix_ui::Painter& painter = ui.painter();
  // Shapes paint in the order they were added. Taking both slots before any content keeps the
  // shadow lowest, the frame above it and the content on top.
  const tessix_ui::ShapeIdx shadow_slot = painter.add_placeholder();
  const tessix_ui::ShapeIdx frame_slot = painter.add_placeholder();
  const Rect avail = ui.available_rect();
  // The extra point on each side leaves room for the 1 point border, and the 2.0 in the width and
  // height sums below is the same allowance for both sides.
  const Vec2 inner_min = avail.min + Vec2{m[0] + 1.0f, m[2] + 1.0f};
  float content_min_width = 0.0f;
  float content_max_width = std::max(avail.width() - m[0] - m[1] - 2.0f, 0.0f);
  if (width) {
    // The set width is that of the whole card: 200 with margins of 16 and 16 leaves 166 for the
    // content. The floor of 40 holds even where less is available.
    const float w = std::min(std::max(*width - m[0] - m[1] - 2.0f, 40.0f), std::max(avail.width(), 40.0f));
    content_min_width = w;
    content_max_width = w;
  } else if (!ui.layout().is_horizontal()) {
    // In a vertical layout the card fills the width on offer. In a horizontal one the minimum
    // stays zero, so neighbours can share the line.
    content_min_width = content_max_width;
  }
  const float content_min_height = min_height ? std::max(*min_height - m[2] - m[3] - 2.0f, 16.0f) : 0.0f;

  Ui inner = ui.child_ui(Rect{inner_min, {inner_min.x + content_max_width, std::max(avail.max.y - m[3] - 1.0f, inner_min.y)}},
                         tessix_ui::Layout::vertical());
  if (title || subtitle || header_trailing) {
    show_card_header(inner, theme, title, subtitle, header_trailing);
    inner.add_space(10.0f - inner.spacing().item_spacing.y);
  }
  content(inner);
  Rect used = inner.min_rect();
  // Content that placed nothing leaves a rectangle with its right edge before its left. Written as
  // a negation, the test also catches NaN, and the card falls back to an empty area at the content
  // origin.
  if (!(used.max.x >= used.min.x)) used = Rect::from_min_size(inner_min, {0, 0});
  used = used.union_with(Rect::from_min_size(inner_min, {content_min_width, content_min_height}));
  // Undoes the offset of `inner_min`, so an empty card still gets its margins and border around
  // the minimum size.
  const Rect outer{used.min - Vec2{m[0] + 1.0f, m[2] + 1.0f}, used.max + Vec2{m[1] + 1.0f, m[3] + 1.0f}};

  if (raised) {
    const Shadow s = elevation_shadow(theme.dark, 1);
    const Rect r = outer.translate({static_cast<float>(s.offset_x), static_cast<float>(s.offset_y)}).expand(s.spread);
    painter.set(shadow_slot, tessix_ui::RectShape{r, card_radius_grown(radius, s.spread), s.color, {}, {},
                                                  static_cast<float>(s.blur)});
  }
  painter.set(frame_slot, tessix_ui::RectShape{outer, radius, fill, {1.0f, outline}, tessix_ui::StrokeKind::Inside, 0.0f});
  // The content was laid out in a child, so the parent gives up the space only here, once the
  // final rectangle is known.
  CardResponse out{ui.allocate_rect(outer, tessix_ui::Sense::hover()), std::nullopt};
  if (ui.is_rect_visible(outer)) {
    paint_card_overlay(ui, outer, corner_radius, theme, raised || theme.dark, selected, tint_border);
  }
  if (!interactive) return out;

  const Response click = ui.interact(outer, id, tessix_ui::Sense::click_only());
  describe_response(click, [l = std::string(title.value_or("Card")), enabled = click.enabled] {
    return button_widget_info(l, false, enabled);
  });
  // Stored only on a change. The repaint request is what makes the new state show, because this
  // pass was already coloured with the old flag.
  if (click.hovered != was_hovered) {
    memory_insert(ctx, id, CardHoverRecord{click.hovered});
    ctx.request_repaint();
  }
  if (click.hovered && ui.is_enabled()) ctx.set_cursor_icon(tessix_ui::CursorIcon::PointingHand);
  if (click.has_focus) {
    painter.rect_stroke(outer.expand(1.5f), card_radius_grown(radius, 1), {1.5f, theme.accent},
                        tessix_ui::StrokeKind::Inside);
  }
  swallow_activation_keys(ui, click);
  out.click = click;
  return out;
}

}  // namespace tessix_kit
