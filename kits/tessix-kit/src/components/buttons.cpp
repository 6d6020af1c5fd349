/*
 * Measures, draws and describes the kit's labelled button and its icon button. Each takes its
 * sizes and colours from the theme, allocates its rectangle and then paints from the response to
 * that allocation, with hover fade, fill and focus ring coming from the same helpers. Painting is
 * skipped when the rectangle is not visible, while the allocation, the widget description and the
 * key handling run regardless.
 */
#include "tessix_kit/components/buttons.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/text/fonts.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// The tones with a strong fill. They get a brighter highlight and a focus ring in the text colour,
// and KitButton mutes their label while disabled.
bool lit_tone(ButtonTone tone) { return tone == ButtonTone::Primary || tone == ButtonTone::Destructive; }

// Keyboard focus counts as hover, and a disabled button fades back to 0. Since the callers ask
// only while the button is visible, the fade takes no step out of view.
float hover_progress(const Ui& ui, const Response& r, const KitTheme& theme) {
  const float target = ui.is_enabled() && (r.hovered || r.has_focus) ? 1.0f : 0.0f;
  return kit_transition(kEaseOutCubic, ui.ctx(), r.id.with("hover"), theme.reduce_motion, false, 0.1f, target);
}

Color32 background(const Ui& ui, const Response& r, const KitTheme& theme, const ToneColors& c, float progress) {
  // A press skips the fade and shows its fill at once, whatever the hover progress is.
  if (ui.is_enabled() && r.pointer_down_on) return pressed_fill(theme, c.hover_fill);
  return mix_color(c.fill, c.hover_fill, progress);
}

// White, premultiplied: Primary and Destructive 24 / 36, Secondary 14 and
// its light value; Ghost and Danger have none (transparent).
Color32 highlight(ButtonTone tone, bool dark, std::uint8_t secondary_light) {
  std::uint8_t a = 0;
  if (lit_tone(tone)) a = dark ? 24 : 36;
  else if (tone == ButtonTone::Secondary) a = dark ? 14 : secondary_light;
  return {a, a, a, a};
}

// Shrinking by half of the 1.5 stroke keeps a stroke centred on its outline inside the button,
// where KitButton's painter is clipped. Primary is filled with the accent, so an accent ring would
// not show on it.
void focus_ring(const tessix_ui::Painter& p, Rect rect, std::uint8_t radius, ButtonTone tone, const KitTheme& theme) {
  p.rect_stroke(rect.shrink(0.75f), CornerRadius::same(radius), {1.5f, lit_tone(tone) ? theme.text : theme.accent});
}

}  // namespace

ButtonMetrics button_metrics(ButtonSize size, bool comfortable) {
  switch (size) {
    case ButtonSize::Small: return {9.0f, 12.0f, 24.0f, 14.0f};
    case ButtonSize::Medium: return {12.0f, 13.0f, 28.0f, 16.0f};
    case ButtonSize::Large: return {15.0f, 13.5f, 34.0f, 17.0f};
    case ButtonSize::Auto: break;
  }
  // Auto follows the theme: comfortable equals Medium, otherwise Small with 14.5 in place of 14 as
  // the last value.
  return comfortable ? ButtonMetrics{12.0f, 13.0f, 28.0f, 16.0f} : ButtonMetrics{9.0f, 12.0f, 24.0f, 14.5f};
}

// Gives the fill at rest, the fill under the pointer and the text colour. Selection changes only
// Secondary and Ghost; their two fills are then equal, so hovering a selected button shows no
// fade.
ToneColors tone_colors(const KitTheme& t, ButtonTone tone, bool selected) {
  const bool dark = t.dark;
  switch (tone) {
    case ButtonTone::Primary:
      return {std::nullopt, t.accent, shade_color(t.accent, true, dark ? 0.10f : 0.08f), t.on_accent};
    case ButtonTone::Secondary:
      if (selected) return {std::nullopt, t.accent_tint, t.accent_tint, t.accent_strong};
      // At rest the dark fill already lies 72 % of the way from raised to hover, so the hovered
      // fill goes past t.hover by 6 % of the text colour to stay distinct.
      if (dark) return {std::nullopt, mix_color(t.raised, t.hover, 0.72f), mix_color(t.hover, t.text, 0.06f), t.text};
      return {std::nullopt, mix_color(t.surface, t.hover, 0.35f), t.hover, t.text};
    case ButtonTone::Ghost:
      if (selected) return {std::nullopt, t.accent_tint, t.accent_tint, t.accent_strong};
      return {std::nullopt, Color32::transparent(), t.hover, t.text};
    case ButtonTone::Danger:
      // A tint of danger over the raised surface, not a solid fill: 14 % at rest and 22 % hovered
      // in the dark theme, 8 % and 14 % in the light one.
      return {std::nullopt, mix_color(t.raised, t.danger, dark ? 0.14f : 0.08f),
              mix_color(t.raised, t.danger, dark ? 0.22f : 0.14f), t.danger};
    case ButtonTone::Destructive: {
      // The dark theme uses a fixed fill here, so a change to the theme's danger colour reaches
      // this tone only in the light theme.
      const Color32 fill = dark ? Color32::from_hex(0xC42622) : t.danger;
      return {std::nullopt, fill, shade_color(fill, true, 0.08f), Color32::white()};
    }
  }
  return {};
}

Color32 dot_color(const KitTheme& t, DotTone tone) {
  switch (tone) {
    case DotTone::Neutral: return t.text_muted;
    case DotTone::Accent: return t.accent;
    case DotTone::Success: return t.success;
    case DotTone::Warning: return t.warning;
    case DotTone::Danger: return t.danger;
    case DotTone::None: break;
  }
  return Color32::transparent();
}

Color32 pressed_fill(const KitTheme& theme, Color32 hover_fill) { return shade_color(hover_fill, theme.dark, 0.08f); }

// A non-finite width leaves the earlier minimum in place and a negative one becomes 0.
KitButton& KitButton::with_min_width(float w) {
  if (std::isfinite(w)) min_width = std::max(w, 0.0f);
  return *this;
}

// Works in two phases: the widths of the parts are added up and allocated, then the parts are
// painted from left to right with the same numbers. A changed gap or icon size has to change in
// both phases, or the content leaves its place.
Response KitButton::show(Ui& ui) const {
  const KitTheme theme = theme_for_ui(ui);
  const ButtonMetrics m = button_metrics(size, theme.comfortable);
  const ToneColors colors = tone_colors(theme, tone, selected);
  const bool enabled = ui.is_enabled();
  const Color32 label_color = !enabled && lit_tone(tone) ? theme.text_muted : colors.text;
  const auto fonts = ui.ctx().fonts();
  const tessix_ui::FontSelection& button_style = ui.style().text_style(tessix_ui::TextStyle::Button);
  // Only the family comes from the style's button text; the size comes from the metrics, so that
  // the label fits the fixed height.
  const tessix_ui::FontId font = tessix_ui::font_of({button_style.family.empty() ? "proportional" : button_style.family, m.font_size});
  // Without fonts the text counts as 0 wide and the button still gets a valid size from its height
  // and padding.
  const float label_width = fonts && !label.empty() ? fonts->text_width(label, font) : 0.0f;
  const std::string shortcut_text = shortcut ? key_glyph_text(ui.ctx(), *shortcut) : std::string();
  const tessix_ui::FontId shortcut_font = tessix_ui::FontId::proportional(11.0f);
  const float shortcut_width = fonts && !shortcut_text.empty() ? fonts->text_width(shortcut_text, shortcut_font) : 0.0f;

  const float s = m.icon_size;
  const float p = m.padding;
  const bool has_label = !label.empty();
  // An icon number at or past kIconCount means no icon.
  const bool has_leading = leading_icon < kIconCount;
  const bool has_trailing = trailing_icon < kIconCount;
  // The 13 points must match the advance after the dot is painted below.
  const float dot_part = dot != DotTone::None ? 13.0f : 0.0f;
  // The 6.5-point gap belongs to the label; without one the icon takes only its own size.
  const float leading_part = has_leading ? (has_label ? s + 6.5f : s) : 0.0f;
  const float trailing_part = has_trailing ? (has_label ? s + 6.5f : s) : 0.0f;
  const float shortcut_part = shortcut ? shortcut_width + 12.0f : 0.0f;
  const float content = label_width + dot_part + leading_part + shortcut_part + trailing_part;
  float left_pad = p;
  float right_pad = p;
  if (has_label && has_leading) {
    // The side with an icon gets 2 points less padding but at least 6: a padding of 9 becomes 7.
    // With icons on both sides both paddings shrink.
    left_pad = std::max(p - 2.0f, 6.0f);
    if (has_trailing) right_pad = left_pad;
  } else if (has_label && has_trailing) {
    right_pad = std::max(p - 2.0f, 6.0f);
  }
  // An icon alone makes a square button: its icon is smaller than the
  // height, the padding around it would widen it.
  const bool icon_only = !has_label && has_leading && !has_trailing && dot == DotTone::None && !shortcut;
  // For example, a label 40 wide with a leading 14-point icon and a padding of 9 has a content of
  // 40 + 20.5 = 60.5 and a natural width of 60.5 + 7 + 9 = 76.5.
  const float natural = icon_only ? m.height : content + left_pad + right_pad;
  // While its region measures itself, a full-width button asks for its
  // content's width at least.
  const float fill = ui.is_sizing_pass() ? std::max(natural, ui.available_size().x) : ui.available_size().x;
  // The height is the least width in both cases. min_width counts only for a button that is not
  // full width, and it can widen an icon-only button beyond a square.
  const float width = full_width ? std::max(m.height, fill) : std::max(m.height, std::max(min_width, natural));
  const Response r = ui.allocate_exact_size({width, m.height}, sense);
  // The closure holds its own copy of the label, so it does not depend on the caller's text
  // staying alive.
  describe_response(r, [l = std::string(label), sel = selected, enabled] { return button_widget_info(l, sel, enabled); });

  if (ui.is_rect_visible(r.rect)) {
    const float progress = hover_progress(ui, r, theme);
    const tessix_ui::Painter painter = ui.painter().with_clip_rect(r.rect);
    const Color32 bg = background(ui, r, theme, colors, progress);
    const std::uint8_t radius = size == ButtonSize::Large ? 6 : 5;
    if (!bg.is_transparent()) {
      // Only enabled buttons cast a shadow; Ghost and Danger stay flat.
      const bool raised = enabled && (tone == ButtonTone::Primary || tone == ButtonTone::Secondary ||
                                      tone == ButtonTone::Destructive);
      if (raised) paint_shadow(painter, r.rect, CornerRadius::same(radius), elevation_shadow(theme.dark, 0));
      painter.rect_filled(r.rect, CornerRadius::same(radius), bg);
      if (enabled) paint_inset_highlight(painter, r.rect, CornerRadius::same(radius), highlight(tone, theme.dark, 90));
    }
    // Content.
    const float cy = r.rect.center().y;
    float x = 0.0f;
    // With something to show at the right end, a full-width button starts its content at the left
    // padding. Otherwise the content is centred, though never left of that padding.
    if (full_width && (shortcut || has_trailing)) {
      x = r.rect.min.x + left_pad;
    } else {
      // Balances the unequal paddings: with 7 on the left and 9 on the right, plain centring at
      // the natural width starts the content at 8, and the nudge brings it back to 7.
      const float nudge = has_label && has_leading && !has_trailing ? -1.0f : 0.0f;
      x = std::max(r.rect.min.x + left_pad, r.rect.center().x - content / 2.0f + nudge);
    }
    if (dot != DotTone::None) {
      const bool tinted = tone == ButtonTone::Secondary || tone == ButtonTone::Ghost || tone == ButtonTone::Danger;
      // On the lit tones the dot takes the label's colour; an Accent dot on a Primary fill would
      // have the fill's own colour.
      painter.circle_filled({x + 3.5f, cy}, 3.2f, tinted ? dot_color(theme, dot) : label_color);
      x += 13.0f;
    }
    if (has_leading) {
      paint_icon(leading_icon, painter, Rect::from_min_size({x, cy - s / 2.0f}, {s, s}), label_color);
      x += leading_part;
    }
    if (has_label) {
      // The clip keeps a label inside a button narrower than its content;
      // at the natural width the label's advance ends exactly at the padding,
      // and a glyph's ink may reach a little past its advance, so the clip
      // lies half the padding further out.
      const float limit = std::max(x, r.rect.max.x - (p / 2.0f + trailing_part + shortcut_part));
      const tessix_ui::Painter clipped =
          painter.with_clip_rect(Rect{{x, r.rect.min.y}, {limit, r.rect.max.y}});
      paint_text_at(clipped, {x, cy}, Anchor2::left_center(), label, font, label_color);
      x = std::min(limit, x + content);
    }
    float shortcut_right = r.rect.max.x - p;
    if (has_trailing) {
      const float cx = full_width ? r.rect.max.x - p - s / 2.0f : std::max(x + s / 2.0f, r.rect.max.x - p - s / 2.0f);
      paint_icon(trailing_icon, painter, Rect::from_center_size({cx, cy}, {s, s}), label_color);
      // The shortcut ends 6 points before the trailing icon, or at the right padding when there is
      // none.
      shortcut_right = cx - s / 2.0f - 6.0f;
    }
    if (!shortcut_text.empty()) {
      // Starts at least 6 points after x, so that in a tight button the shortcut is pushed right
      // instead of running into what precedes it.
      paint_text_at(painter, {std::max(x + 6.0f, shortcut_right - shortcut_width), cy}, Anchor2::left_center(),
                    shortcut_text, shortcut_font, label_color);
    }
    if (r.has_focus) focus_ring(painter, r.rect, radius, tone, theme);
  }
  // Stays outside the visibility test so that it also runs for a button scrolled out of view.
  swallow_activation_keys(ui, r);
  return r;
}

Response IconButton::show(Ui& ui) const {
  const KitTheme theme = theme_for_ui(ui);
  Vec2 box{28.0f, 28.0f};
  float icon_size = 16.0f;
  // Sizes 1 to 4 are fixed, so 2 stays at 28 even in a compact theme. Other values follow the
  // theme: 28 with a 16-point icon when comfortable, else 24 with 14.5.
  switch (size) {
    case 1: box = {24, 24}; icon_size = 14.0f; break;
    case 2: break;
    case 3: box = {30, 26}; icon_size = 15.5f; break;
    case 4: box = {34, 34}; icon_size = 17.5f; break;
    default:
      if (!theme.comfortable) {
        box = {24, 24};
        icon_size = 14.5f;
      }
      break;
  }
  // Only the 34-point box of size 4 reaches the larger radius.
  const std::uint8_t radius = box.y >= 32.0f ? 7 : 6;
  const Response r = ui.allocate_exact_size(box, tessix_ui::Sense::click_only());
  const bool enabled = ui.is_enabled();
  // The button paints no text, so the tooltip serves as its label in the widget description.
  describe_response(r, [l = std::string(tooltip), sel = selected, enabled] { return button_widget_info(l, sel, enabled); });
  if (ui.is_rect_visible(r.rect)) {
    const float progress = hover_progress(ui, r, theme);
    const ToneColors colors = tone_colors(theme, tone, selected);
    // An unselected Ghost icon brightens from muted to full text along with the hover fill, using
    // the same progress.
    const Color32 icon_color =
        tone == ButtonTone::Ghost && !selected ? mix_color(theme.text_muted, theme.text, progress) : colors.text;
    const Color32 bg = background(ui, r, theme, colors, progress);
    const tessix_ui::Painter& painter = ui.painter();
    if (!bg.is_transparent()) {
      painter.rect_filled(r.rect, CornerRadius::same(radius), bg);
      if (enabled) paint_inset_highlight(painter, r.rect, CornerRadius::same(radius), highlight(tone, theme.dark, 88));
    }
    if (tone == ButtonTone::Secondary) {
      const Color32 outline = selected ? mix_color(theme.border, theme.accent, theme.dark ? 0.45f : 0.35f)
                                       : mix_color(theme.border, theme.text_muted, theme.dark ? 0.20f : 0.14f);
      painter.rect_stroke(r.rect, CornerRadius::same(radius), {1.0f, outline});
    }
    const Rect icon_rect = Rect::from_center_size(r.rect.center(), {icon_size, icon_size});
    paint_icon(icon, painter, icon_rect, icon_color);
    if (dot != DotTone::None) {
      // Sits on the icon's upper right corner, but its centre stays 4 points, the outer disc's
      // radius, inside the button. In a 28-point box with a 16-point icon that is 22.5 across and
      // 6.5 down.
      const Vec2 c{std::min(r.rect.max.x - 4.0f, icon_rect.max.x + 0.5f), std::max(r.rect.min.y + 4.0f, icon_rect.min.y + 0.5f)};
      // The larger disc in the surface colour leaves a rim of 1.25 points that sets the dot off
      // from the icon beneath.
      painter.circle_filled(c, 4.0f, theme.surface);
      painter.circle_filled(c, 2.75f, dot_color(theme, dot));
    }
    if (r.has_focus) focus_ring(painter, r.rect, radius, tone, theme);
  }
  swallow_activation_keys(ui, r);
  if (!tooltip.empty()) r.on_hover_text(std::string(tooltip));
  return r;
}

}  // namespace tessix_kit
