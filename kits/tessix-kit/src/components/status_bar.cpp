/*
 * Draws a one-line status bar with a message on the left and secondary info on the right.
 * status_bar_frame pins a panel to the bottom of the available area and calls status_bar inside
 * it; status_bar can also be used alone in any Ui. The info is measured first, because
 * status_info_span decides how much of the strip it may take and the message gets what remains.
 * The tone byte selects the icon, the colour strength and whether the message sits in a pill or
 * beside a plain dot.
 */
#include "tessix_kit/components/status_bar.hpp"

#include <algorithm>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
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

// The factors say how far the message colour moves from the theme's text colour toward the tone
// colour, in dark and light themes.
struct StatusToneLook {
  float dark_factor;
  float light_factor;
  IconKind icon;
};

StatusToneLook status_tone_look(std::uint8_t tone) {
  switch (tone) {
    case 1: return {0.35f, 0.65f, 132};
    case 2: return {0.32f, 0.62f, 139};
    case 3: return {0.38f, 0.68f, 133};
    case 4: return {0.36f, 0.72f, 134};
    // Unknown tones fall back to neutral, which status_bar recognises by kNoIcon.
    default: return {0.35f, 0.35f, kNoIcon};
  }
}

}  // namespace

std::string StatusBar::info() const {
  // A set info_text replaces the segments, even when it is empty.
  if (info_text) return std::string(*info_text);
  std::string out;
  for (std::size_t i = 0; i < info_segments.size(); ++i) {
    if (i > 0) out += " \u00B7 ";
    out += info_segments[i];
  }
  return out;
}

StatusInfoSpan status_info_span(float strip_width, float text_width) {
  StatusInfoSpan s;
  // The info takes at most half the strip. A strip of 300 with text of 200 gives a width of 150
  // and a gap of 8.
  s.width = std::min(std::max(strip_width, 0.0f) * 0.5f, text_width);
  // Written as a negation so that NaN becomes zero as well as negative widths.
  if (!(s.width > 0.0f)) s.width = 0.0f;
  s.gap = s.width > 0.0f ? std::min(strip_width - s.width, 8.0f) : 0.0f;
  return s;
}

Response status_bar_frame(const StatusBar& bar, Ui& ui) {
  const KitTheme theme = theme_for_ui(ui);
  const Rect avail = ui.available_rect();
  // Where less than kStatusBarHeight is available, the panel shrinks to fit instead of starting
  // above the area.
  const Rect panel{{avail.min.x, std::max(avail.max.y - kStatusBarHeight, avail.min.y)}, avail.max};
  const std::uint8_t bottom = bar.rounded && window_corner_radius(ui.ctx()) > 0.0f ? 10 : 0;
  ui.painter().rect_filled(panel, CornerRadius{0, 0, bottom, bottom}, theme.surface);
  // The max keeps a very narrow panel from giving a rectangle with negative width.
  Ui inner = ui.child_ui(Rect{{panel.min.x + 14.0f, panel.min.y}, {std::max(panel.max.x - 12.0f, panel.min.x + 14.0f), panel.max.y}},
                         tessix_ui::Layout::horizontal(), bar.id.with("panel"));
  (void)status_bar(bar, inner, theme);
  // Drawn after the content, half a point down so that the one-point line lies inside the panel.
  paint_hline(ui.painter(), panel.min.x, panel.max.x, panel.min.y + 0.5f, {1.0f, theme.border});
  return ui.allocate_rect(panel, tessix_ui::Sense::hover());
}

Response status_bar(const StatusBar& bar, Ui& ui, const KitTheme& theme) {
  const Vec2 avail = ui.available_size();
  const Response r = ui.allocate_exact_size({std::max(avail.x, 0.0f), std::clamp(avail.y, 0.0f, kStatusBarHeight)},
                                            tessix_ui::Sense::hover());
  // Attached before the visibility test, so a strip that is out of view still carries its
  // description.
  describe_response(r, [m = std::string(bar.message)] { return static_text_widget_info(m); });
  const Rect strip = r.rect;
  if (!ui.is_rect_visible(strip)) return r;
  const tessix_ui::Painter& p = ui.painter();
  const float cy = strip.center().y;

  const std::string info = bar.info();
  const tessix_ui::GalleyRef info_galley = layout_text(p, info, FontId::proportional(11.0f));
  const StatusInfoSpan span = status_info_span(strip.width(), info_galley->width);
  if (span.width > 0.0f) {
    const Rect right{{strip.max.x - span.width, strip.min.y}, strip.max};
    Ui side = ui.child_ui(right, tessix_ui::Layout::right_to_left(), bar.id.with("performance"));
    side.set_clip_rect(right.intersect(ui.clip_rect()));
    // Aligned to the right edge, so text wider than its span loses its beginning to the clip, not
    // its end.
    paint_galley(side.painter(), info_galley, theme.text_muted, right.max.x - info_galley->width,
                 cy - info_galley->height / 2.0f);
  }

  const StatusToneLook look = status_tone_look(bar.tone);
  const bool neutral = look.icon == kNoIcon;
  const Color32 tone = tone_color(theme, tone_kind_from_byte(bar.tone));
  const Color32 message_color = mix_color(theme.text, tone, theme.dark ? look.dark_factor : look.light_factor);
  const tessix_ui::GalleyRef message = layout_text(p, bar.message, FontId::proportional(11.5f));
  const float start = strip.min.x + (neutral ? 14.0f : 26.0f);
  // A toned strip from 0 to 300 with info 60 wide has its limit at 300 - 60 - 8 - 8 = 224. With
  // the start at 26, the message has room for 198.
  const float limit = strip.max.x - span.width - span.gap - (neutral ? 0.0f : 8.0f);
  const float room = std::max(limit - start, 0.0f);
  if (neutral) {
    p.circle_filled({strip.min.x + 3.5f, cy}, 3.2f, theme.text_muted);
  } else {
    // Adds 26 on the left for the icon and 8 on the right. With a room of 198 the pill ends at 232
    // at most, just before the gap to the info.
    const float pill = std::min(std::min(message->width, room) + 8.0f + 26.0f, strip.width());
    if (pill > 20.0f) {
      const Rect pill_rect = Rect::from_min_size({strip.min.x, cy - 10.5f}, {pill, 21.0f});
      p.rect(pill_rect, CornerRadius::same(6), tone.gamma_multiply(theme.dark ? 0.14f : 0.11f),
             {1.0f, tone.gamma_multiply(theme.dark ? 0.36f : 0.32f)});
      paint_icon(look.icon, p, Rect::from_center_size({strip.min.x + 13.0f, cy}, {13.0f, 13.0f}), tone);
    }
  }
  if (room > 4.0f) {
    const tessix_ui::Painter clipped = p.with_clip_rect(Rect{{start, strip.min.y}, {start + room, strip.max.y}}.intersect(p.clip_rect()));
    paint_galley(clipped, message, message_color, start, cy - message->height / 2.0f);
  }
  // Detail is offered whether or not the message fits; without it, a tooltip appears only for a
  // cut message, with half a point of tolerance for rounding.
  if (bar.detail) {
    r.on_hover_text(std::string(bar.message) + "\n" + std::string(*bar.detail));
  } else if (message->width > room + 0.5f) {
    r.on_hover_text(std::string(bar.message));
  }
  return r;
}

}  // namespace tessix_kit
