/*
 * Draws a framed message with a tone icon, wrapped text, an optional action and an optional
 * dismiss button. Callout::show measures the action's label first; inside the frame callout_layout
 * then turns the available width into a choice between a row and a stacked form. Child areas are
 * placed by hand, and the parent is advanced past each so that the frame grows around them. Tone 0
 * and tones above 4 count as neutral and take plain surface colours.
 */
#include "tessix_kit/components/callout.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::FontId;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// A wrapping label: the text laid out to the width, allocated that wide.
void callout_wrapped_text(Ui& ui, std::string_view text, float size, Color32 color, float width) {
  const auto fonts = ui.ctx().fonts();
  if (!fonts) return;
  const tessix_ui::GalleyRef g = layout_text_wrapped(*fonts, text, FontId::proportional(size), width);
  const Rect r = ui.allocate_space({width, g->height});
  if (ui.is_rect_visible(r)) paint_galley(ui.painter(), g, color, r.min.x, r.min.y);
}

// Changes a copy of the style and sets it on the child alone, so the parent keeps its own spacing.
Ui callout_spaced_child(Ui& parent, Rect rect, tessix_ui::Layout layout, Vec2 spacing) {
  Ui child = parent.child_ui(rect, layout);
  tessix_ui::Style style = child.style();
  style.spacing.item_spacing = spacing;
  child.set_style(style);
  return child;
}

}  // namespace

// For w = 400, a label 60 wide and a dismiss button, the action takes 82 and 340 remain; 340 - 92
// = 248 is at least 170, so the action stays beside the text. At w = 280 only 220 - 92 = 128 are
// left and it moves to its own row.
CalloutLayout callout_layout(float w, std::optional<float> action_label_width, bool dismissible) {
  CalloutLayout l;
  if (action_label_width) l.action = std::max(*action_label_width + 22.0f, 76.0f);
  l.dismiss = dismissible ? 30.0f : 0.0f;
  l.remaining = w - 20.0f - 10.0f - l.dismiss;
  l.one_row = l.action == 0.0f || l.remaining - (l.action + 10.0f) >= 170.0f;
  l.wide = l.remaining >= 88.0f;
  return l;
}

IconKind Callout::shown_icon() const {
  // An icon set by the caller wins over the tone's.
  if (icon != kNoIcon) return icon;
  switch (tone) {
    case 2: return 131;
    case 3: return 133;
    case 4: return 134;
    default: return 132;
  }
}

Response callout_button(Ui& ui, std::string_view label, float min_width, std::uint8_t tone) {
  KitButton b = KitButton::secondary(label).with_size(ButtonSize::Small).with_min_width(std::isfinite(min_width) ? min_width : 0.0f);
  // The returned value is dropped, so with_tone has to change b itself, as with_min_width does.
  if (tone == 4) b.with_tone(ButtonTone::Danger);
  return b.show(ui);
}

Response tone_badge(Ui& ui, std::string_view text, std::uint8_t tone) {
  return callout_banner(ui, text, tone_kind_from_byte(tone));
}

CalloutResult Callout::show(Ui& ui) const {
  const KitTheme theme = theme_for_ui(ui);
  const bool dark = theme.dark;
  const Color32 c = tone_color(theme, tone_kind_from_byte(tone));
  const bool neutral = tone == 0 || tone > 4;
  const Color32 fill = neutral ? theme.surface : mix_color(theme.raised, c, dark ? 0.09f : 0.055f);
  const Color32 outline = neutral ? mix_color(theme.surface, theme.border, 0.35f) : mix_color(fill, c, dark ? 0.18f : 0.14f);
  const Color32 detail_color = mix_color(theme.text, theme.text_muted, 0.62f);
  const IconKind kind = shown_icon();
  std::optional<float> action_width;
  // The size must stay equal to the font size of a Small button, which callout_button uses;
  // otherwise the width reserved for the action no longer fits its label.
  if (action) action_width = measure_text_width(ui.painter(), *action, FontId::proportional(12.0f));

  CalloutResult out;
  // This control and the action button appear at different places depending on the layout, yet
  // report into the same result.
  const auto dismiss_control = [&](Ui& group) {
    const Response r = IconButton{dismiss_label, 76, DotTone::None, ButtonTone::Ghost, 1, false}.show(group);
    out.dismissed = out.dismissed || r.clicked;
  };
  const auto action_button = [&](Ui& group, float min_width) {
    out.action_clicked = out.action_clicked || callout_button(group, *action, min_width, tone).clicked;
  };

  const tessix_ui::Frame frame{{13.0f, 10.0f}, fill, {1.0f, outline}, tessix_ui::CornerRadius::same(8)};
  const Response framed = frame.show(ui, [&](Ui& in) {
    const float w = std::max(in.available_size().x, 1.0f);
    const CalloutLayout l = callout_layout(w, action_width, dismissible);
    const bool side_action = l.one_row && l.action > 0.0f;
    if (l.wide) {
      Ui row = callout_spaced_child(in, in.available_rect(), tessix_ui::Layout::horizontal(), {10.0f, 3.0f});
      const Rect badge = row.allocate_space({24.0f, 22.0f});
      if (row.is_rect_visible(badge)) {
        if (!neutral) {
          // The theme colour goes back to unmultiplied channels first, because the low alpha is
          // applied to it anew.
          const Color32 s = c.to_unmultiplied();
          row.painter().circle_filled(badge.center(), 11.0f, Color32::from_rgba_unmultiplied(s.r, s.g, s.b, dark ? 28 : 22));
        }
        paint_icon(kind, row.painter(), Rect::from_center_size(badge.center(), {15.5f, 15.5f}), c);
      }
      // What the 24-point badge, the gaps and the buttons leave for the text: with the same
      // 400-point example 400 - 34 - 30 - 92 = 244. The floor of 1 keeps the wrap width positive.
      const float t = std::max(w - 20.0f - 4.0f - 10.0f - l.dismiss - (side_action ? l.action + 10.0f : 0.0f), 1.0f);
      const Rect avail = row.available_rect();
      Ui column = callout_spaced_child(row, Rect::from_min_size(avail.min, {t, avail.height()}),
                                       tessix_ui::Layout::vertical(), {10.0f, 3.0f});
      callout_wrapped_text(column, message, 13.0f, theme.text, t);
      if (!detail.empty()) callout_wrapped_text(column, detail, 12.0f, detail_color, t);
      row.advance_past_child(column);
      if (dismissible || side_action) {
        // Laid out from the right, so the dismiss button has to come first to sit at the outer
        // edge, with the action to its left.
        Ui group = callout_spaced_child(row, row.available_rect(), tessix_ui::Layout::right_to_left(), {6.0f, 3.0f});
        if (dismissible) dismiss_control(group);
        if (side_action) action_button(group, l.action);
        row.advance_past_child(group);
      }
      in.advance_past_child(row);
    } else {
      // Too narrow for text beside the icon, so the text goes below at full width. An action is
      // not lost here: staying in one row needs at least 76 + 10 + 170 = 256 remaining, and this
      // branch has less than 88, so the separate row below shows it.
      in.horizontal([&](Ui& row) {
        const Rect icon_rect = row.allocate_space({18.0f, 18.0f});
        if (row.is_rect_visible(icon_rect)) paint_icon(kind, row.painter(), icon_rect, c);
        if (dismissible) {
          Ui group = callout_spaced_child(row, row.available_rect(), tessix_ui::Layout::right_to_left(), {6.0f, 3.0f});
          dismiss_control(group);
          row.advance_past_child(group);
        }
      });
      // The layout's own item spacing is taken off so that the whole gap is 4; with a spacing of 3
      // this adds 1.
      in.add_space(4.0f - in.spacing().item_spacing.y);
      callout_wrapped_text(in, message, 13.0f, theme.text, w);
      if (!detail.empty()) {
        in.add_space(2.0f - in.spacing().item_spacing.y);
        callout_wrapped_text(in, detail, 12.0f, detail_color, w);
      }
    }
    if (!l.one_row && action) {
      in.add_space(8.0f - in.spacing().item_spacing.y);
      // The minimum width is capped at the frame's inner width, so the 76-point floor does not
      // push the button out of a very narrow callout.
      in.with_layout(tessix_ui::Layout::right_to_left(), [&](Ui& row) { action_button(row, std::min(l.action, w)); });
    }
  });
  // Painted after the frame, because its rectangle is known only once the content has been laid
  // out.
  if (ui.is_rect_visible(framed.rect)) {
    const std::uint8_t a = dark ? 12 : 95;
    paint_inset_highlight(ui.painter(), framed.rect, tessix_ui::CornerRadius::same(8), {a, a, a, a});
  }
  out.response = framed;
  describe_response(out.response, [m = std::string(message), enabled = out.response.enabled] {
    return callout_widget_info(m, enabled);
  });
  if (hint && !hint->empty()) out.response.on_hover_text(std::string(*hint));
  return out;
}

}  // namespace tessix_kit
