/*
 * Draws a progress bar with an optional caption above it, in a determinate and an indeterminate
 * form. `show` eases the fill towards the fraction, picks the caption's value text, and then
 * paints track, glow, fill and a moving sheen in that order, each over the one before. Ids derived
 * from the bar's own id keep the fill, busy and sheen animations apart. The caption and the
 * accessibility information use the real fraction, not the eased one, so they may run ahead of the
 * bar.
 */
#include "tessix_kit/components/progress.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/color.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/number_text.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::FontId;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// Tone 1 and any number without a case of its own get the accent colour.
Color32 progress_fill_color(const KitTheme& t, std::uint8_t tone) {
  switch (tone) {
    case 0: return t.text_muted;
    case 2: return t.success;
    case 3: return t.warning;
    case 4: return t.danger;
    default: return t.accent;
  }
}

// Clamped before the cast, because converting a float outside the target's range to an integer is
// undefined.
std::uint8_t progress_radius(float r) { return static_cast<std::uint8_t>(std::clamp(std::round(r), 0.0f, 255.0f)); }

void paint_progress_caption(Ui& ui, const KitTheme& theme, std::optional<std::string_view> label,
                            const std::optional<std::string>& value) {
  const float width = std::max(ui.available_size().x, 32.0f);
  // The space is taken before the visibility test, so a caption scrolled out of view still keeps
  // its 16 points and the layout doesn't jump.
  const Rect row = ui.allocate_space({width, 16.0f});
  if (!ui.is_rect_visible(row)) return;
  const tessix_ui::Painter& p = ui.painter();
  float value_part = 0.0f;
  if (value) {
    const Rect v = paint_text_at(p, {row.max.x, row.center().y}, Anchor2::right_center(), *value,
                                 FontId::proportional(11.5f), theme.text_muted);
    // The value is painted first because its width decides what is left for the label: a 200 point
    // row with a 30 point value leaves 162, after a gap of 8.
    value_part = v.width() + 8.0f;
  }
  if (label && !label->empty()) {
    const ElidedText e = layout_text_elided(p, *label, FontId::proportional(12.0f), std::max(row.width() - value_part, 16.0f));
    paint_galley(p, e.galley, theme.text, row.min.x, row.center().y - e.galley->height / 2.0f);
  }
}

}  // namespace

// NaN would pass through a clamp, so non-finite input is caught first. Infinity therefore gives an
// empty bar, not a full one.
ProgressBar::ProgressBar(std::string_view id_text, float f)
    : id(tessix_ui::Id::from_str(id_text)), fraction(std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : 0.0f) {}

ProgressBar& ProgressBar::height(float h) {
  if (std::isfinite(h)) height_points = std::clamp(h, 3.0f, 14.0f);
  return *this;
}

Response ProgressBar::show(Ui& ui) const {
  const KitTheme theme = theme_for_ui(ui);
  const tessix_ui::Id bar_id = ui.id().with("progress", id.value);
  const float shown = indeterminate ? 0.0f
                                    : kit_transition(kEaseLinear, ui.ctx(), bar_id.with("fill"), theme.reduce_motion,
                                                     false, 0.14f, fraction);
  const Color32 fill = progress_fill_color(theme, tone);
  std::optional<std::string> value;
  // An explicit value text wins over the percentage and shows on an indeterminate bar too. The
  // percentage needs a known fraction; 0.426 is rounded to 43.
  if (value_text) {
    value = std::string(*value_text);
  } else if (show_percent && !indeterminate) {
    const double percent = std::clamp(std::round(static_cast<double>(fraction) * 100.0), 0.0, 4294967295.0);
    value = format_percent(active_language(ui.ctx()), static_cast<std::int64_t>(percent));
  }

  const Rect used = ui.vertical([&](Ui& group) {
    tessix_ui::Style style = group.style();
    style.spacing.item_spacing.y = 5.0f;
    group.set_style(style);
    if ((label && !label->empty()) || value) paint_progress_caption(group, theme, label, value);

    const float width = std::max(group.available_size().x, 32.0f);
    const Rect track = group.allocate_space({width, height_points});
    // Returns the occupied rectangle even when nothing is painted, since the interaction below
    // needs it.
    if (!group.is_rect_visible(track)) return group.min_rect();
    const tessix_ui::Painter& p = group.painter();
    const float r = std::round(height_points / 2.0f);
    const CornerRadius radius = CornerRadius::same(progress_radius(r));
    p.rect_filled(track, radius, mix_color(theme.surface, theme.border, theme.dark ? 0.42f : 0.48f));

    float start = 0.0f;
    float end = std::clamp(shown, 0.0f, 1.0f);
    if (indeterminate) {
      const bool moving = group.is_enabled() && !theme.reduce_motion;
      const float t = kit_cycle(group.ctx(), bar_id.with("busy"), theme.reduce_motion, group.is_enabled(), 1.2);
      // The segment is 0.3 of the track wide and starts before the left edge. At `t` = 0 it is
      // still hidden, and at 0.5 it covers 0.35 to 0.65. That is also where it rests when disabled
      // or under reduced motion.
      const float a = moving ? t * 1.3f - 0.3f : 0.35f;
      start = std::max(a, 0.0f);
      end = std::min(a + 0.3f, 1.0f);
    }
    // A started determinate bar shows at least its round dot, however small
    // the fraction; only an empty one draws no fill.
    const float span = std::max(end - start, 0.0f) * track.width();
    if (indeterminate ? span <= 0.5f : span <= 0.0f) return group.min_rect();
    const float x0 = track.min.x + start * track.width();
    // A fraction of 0.01 on a track of 200 by 8 gives a span of 2, widened here to 8. The track's
    // width is the limit if it is smaller than its height.
    const float fill_width = indeterminate ? span : std::max(span, std::min(track.width(), track.height()));
    const Rect bar = Rect::from_min_size({x0, track.min.y}, {fill_width, track.height()});
    if (track.height() >= 5.0f) {
      p.rect_filled(bar.expand(1.5f), CornerRadius::same(progress_radius(r + 1.5f)), scale_linear(fill, 0.18f));
    }
    p.rect_filled(bar, radius, fill);

    const bool sheen = !indeterminate && !theme.reduce_motion && group.is_enabled() && shown >= 0.01f &&
                       shown < 0.995f && fill_width > 14.0f;
    // Called even without a sheen, with `sheen` passed along as the flag, so the cycle is told
    // when it has nothing to animate.
    const float s = kit_cycle(group.ctx(), bar_id.with("sheen"), theme.reduce_motion, sheen, 1.35);
    if (sheen) {
      const float w = std::clamp(0.34f * fill_width, 16.0f, 72.0f);
      // Runs from just left of the fill at `s` = 0 to just right of it at 1, so the band slides in
      // and out instead of popping up. The clip to the bar hides whatever overhangs.
      const float left = x0 - w + (fill_width + w) * s;
      const std::uint8_t a = theme.dark ? 64 : 96;
      p.with_clip_rect(bar.intersect(p.clip_rect()))
          .rect_filled(Rect::from_min_size({left, bar.min.y}, {w, bar.height()}), radius, {a, a, a, a});
      const float cap = std::min(fill_width, 4.0f);
      const float cap_x = std::max(bar.max.x - 4.0f, x0);
      p.rect_filled(Rect::from_min_size({cap_x, bar.min.y}, {cap, bar.height()}), radius, {90, 90, 90, 90});
    }
    return group.min_rect();
  });
  // Covers caption and track together, so hovering either one counts as hovering the bar.
  const Response r = ui.interact(used, bar_id, tessix_ui::Sense::hover());
  describe_response(r, [l = std::string(label.value_or("")), f = indeterminate ? std::nullopt : std::optional(fraction)] {
    return progress_widget_info(l, f);
  });
  return r;
}

}  // namespace tessix_kit
