/*
 * Lays out, operates and paints a vertical mixer strip: a name, a percentage, a draggable fader
 * with a segmented meter, and a column of toggle chips. One pass runs from top to bottom, and the
 * fader's input is handled before its track is painted, so the thumb shows this frame's value.
 * Edits go straight through the caller's `value_ref`; chip clicks and the start and end of a drag
 * come back only as flags in the result. The range type holds the arithmetic between values and
 * 0..1 fractions, which the strip uses to place its thumb and marks.
 */
#include "tessix_studio_kit/fader/fader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_studio_kit {

using tessix_ui::Color32;
using tessix_ui::ContextState;
using tessix_ui::CornerRadius;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

namespace {

// The fine-drag accumulator under the strip's id.
struct FaderAccumulator {
  float value = 0.0f;
};

// Halves round away from zero; 0.126 becomes 0.13.
float round_hundredth(float v) { return std::round(v * 100.0f) / 100.0f; }

// State 1 paints the chip as on, other values as off. The chip stores nothing: it returns the
// click and leaves the new state to the caller.
bool chip_button(tessix_ui::Ui& ui, const tessix_kit::KitTheme& theme, Rect rect, tessix_ui::Id id,
                 std::string_view label, std::uint8_t state, Color32 color, std::optional<std::string_view> tooltip) {
  const tessix_ui::Response r = ui.interact(rect, id, tessix_ui::Sense::click_only());
  r.on_hover_cursor(tessix_ui::CursorIcon::PointingHand);
  if (tooltip) r.on_hover_text(std::string(*tooltip));
  tessix_kit::describe_response(r, [l = std::string(label), on = state == 1, e = r.enabled] {
    return tessix_kit::button_widget_info(l, on, e);
  });
  const tessix_ui::Painter& p = ui.painter();
  Color32 fill;
  Color32 stroke;
  Color32 text;
  if (state == 1) {
    fill = color;
    stroke = color;
    // Picks a readable text colour from the fill's weighted brightness, taken before alpha scaling
    // so that a translucent colour is judged by its hue. Full yellow gives about 237 and gets dark
    // text; full red gives about 54 and gets white.
    const Color32 u = color.to_unmultiplied();
    text = 0.2126f * u.r + 0.7152f * u.g + 0.0722f * u.b >= 142.0f ? Color32::from_hex(0x101218) : Color32::white();
  } else {
    fill = tessix_kit::mix_color(theme.background, theme.raised, theme.dark ? 0.65f : 0.85f);
    stroke = r.hovered ? color.gamma_multiply(0.65f) : theme.border;
    text = theme.text;
  }
  p.rect(rect, CornerRadius::same(5), fill, Stroke{1.0f, stroke});
  (void)tessix_kit::paint_text_at(p, rect.center(), tessix_kit::Anchor2::center_center(), label,
                                  tessix_ui::FontId::proportional(10.5f), text);
  return r.clicked;
}

}  // namespace

// Checks nothing itself; `make` does. The span is taken in double so that two large floats of
// opposite sign do not overflow, and the float ends are kept so that clamped results return them
// exactly.
FaderRange::FaderRange(float min, float max)
    : min_(min), max_(max), span_(static_cast<double>(max) - min), min32_(min), max32_(max) {}

// Equal ends are accepted and give a span of 0, which the methods that divide by the span or scale
// by it must handle.
std::optional<FaderRange> FaderRange::make(float min, float max) {
  if (!std::isfinite(min) || !std::isfinite(max) || min > max) return std::nullopt;
  return FaderRange(min, max);
}

double FaderRange::clamp(float x) const {
  // `std::clamp` would pass NaN through, so NaN is read as 0, or as the end nearest to 0 when the
  // range excludes it.
  if (std::isnan(x)) return std::clamp(0.0, min_, max_);
  return std::clamp(static_cast<double>(x), min_, max_);
}

float FaderRange::fraction(float x) const {
  if (span_ == 0.0) return 0.0f;
  return static_cast<float>(std::clamp((clamp(x) - min_) / span_, 0.0, 1.0));
}

// Where zero lies along the range: -60..12 gives 60 / 72, about 0.83. A range without zero
// strictly inside it gives the middle, 0.5.
float FaderRange::zero_fraction() const {
  if (!(min_ < 0.0 && 0.0 < max_)) return 0.5f;
  if (span_ == 0.0) return 0.0f;
  return static_cast<float>(std::clamp(-min_ / span_, 0.0, 1.0));
}

// Unlike `clamp`, rejects NaN and infinities instead of mapping them to a value.
std::optional<float> FaderRange::clamp_position(float x) const {
  if (!std::isfinite(x)) return std::nullopt;
  if (x < min_) return min32_;
  if (x > max_) return max32_;
  return x;
}

// `delta` is a fraction of the span, not a value: in 0..10, a value of 5 with a delta of 0.1 gives
// 6. Nothing is returned when the drag cannot move the value, that is for a zero or non-finite
// delta or an empty span.
std::optional<float> FaderRange::value_from_drag(float value, double delta) const {
  if (delta == 0.0 || !std::isfinite(delta) || span_ == 0.0) return std::nullopt;
  const double v = clamp(value) + delta * span_;
  if (v <= min_) return min32_;
  if (v >= max_) return max32_;
  const float out = static_cast<float>(v);
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

bool FaderRange::set_if_changed(float& stored, bool enabled, float value) {
  if (!enabled || !std::isfinite(value)) return false;
  // Compares bits rather than values, so 0 and -0 count as different and a stored NaN can be
  // replaced.
  if (std::bit_cast<std::uint32_t>(stored) == std::bit_cast<std::uint32_t>(value)) return false;
  stored = value;
  return true;
}

FaderStrip& FaderStrip::value(float x) {
  // Writes through to the caller's float at once; a non-finite argument leaves it as it was.
  if (std::isfinite(x)) *value_ref = std::clamp(x, 0.0f, 1.0f);
  return *this;
}

FaderStrip& FaderStrip::size(float w, float h) {
  if (std::isfinite(w)) width = std::max(w, 46.0f);
  if (std::isfinite(h)) height = std::max(h, 108.0f);
  return *this;
}

std::string fader_percent_text(float value) {
  if (!std::isfinite(value)) return "0%";
  // Rounds to hundredths of a percent, then trims: 0.125 becomes "12.50" and then "12.5". The two
  // fixed decimals guarantee a point, which stops the zero trimming, so 1 gives "100." and then
  // "100", not "1". A tiny negative value ends as "-0" and loses its sign.
  std::string text = fmt::format("{:.2f}", std::round(static_cast<double>(value) * 10000.0) / 100.0);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text + "%";
}

// `value_ref` must point to a live float even when the fader is hidden, because the percentage
// reads it. A value outside the bounds is drawn at the nearer end but is not rewritten until the
// user edits it.
FaderStripResult fader_strip(const FaderStrip& s, tessix_ui::Ui& ui) {
  FaderStripResult result;
  const tessix_ui::Context& ctx = ui.ctx();
  const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
  const float lower = std::isfinite(s.lower) ? s.lower : 0.0f;
  // Raises an upper bound that is equal to or below the lower one, so that the bounds are never
  // reversed.
  const float upper = std::max(std::isfinite(s.upper) ? s.upper : 1.0f, lower + 1e-4f);
  const Color32 strip_color = s.color.value_or(theme.accent);
  // A strip without a fader, or with mute at state 1, is drawn in muted colours and its meter
  // stays dark. It can still be dragged if the fader is shown.
  const bool active = s.show_fader && s.mute_state != 1;
  // 1. Frame.
  const float width = std::max(std::isfinite(s.width) ? s.width : 46.0f, 46.0f);
  const float height = std::max(std::isfinite(s.height) ? s.height : 108.0f, 108.0f);
  const Rect frame = ui.allocate_exact_size({width, height}, tessix_ui::Sense::hover()).rect;
  const tessix_ui::Painter& p = ui.painter();
  p.rect(frame, CornerRadius::same(8),
         tessix_kit::mix_color(theme.background, theme.surface, theme.dark ? 0.45f : 0.72f),
         Stroke{1.0f, s.solo_state == 1 ? theme.warning : theme.border});
  const float mx = s.compact ? 5.0f : 7.0f;
  const float my = s.compact ? 6.0f : 8.0f;
  // 2. Body.
  const float body_w = std::max(width - 2.0f * mx - 2.0f, 34.0f);
  // From here `y` is the layout cursor: each part adds its height and a gap, and the fader row
  // takes what is left above `bottom`.
  const float body_h = std::max(height - 2.0f * my - 2.0f, 96.0f);
  const float gap_y = s.compact ? 2.0f : 3.0f;
  const float left = frame.min.x + mx + 1.0f;
  float y = frame.min.y + my + 1.0f;
  const float bottom = y + body_h;
  const float cx = left + body_w / 2.0f;
  // 3. Header.
  const float bar_w = std::max(body_w - 8.0f, 24.0f);
  p.rect_filled(Rect{{cx - bar_w / 2.0f, y}, {cx + bar_w / 2.0f, y + 3.0f}}, CornerRadius::same(2),
                active ? strip_color : theme.border);
  y += 3.0f + gap_y;
  if (s.icon != tessix_kit::kNoIcon) {
    const float side = s.compact ? 13.0f : 15.0f;
    tessix_kit::paint_icon(s.icon, p, Rect{{cx - side / 2.0f, y}, {cx + side / 2.0f, y + side}},
                           active ? strip_color : theme.text_muted);
    y += side + gap_y;
  }
  // The name within the frame, 4 points from its sides: a longer one is
  // shortened with "…" and shows whole in a tooltip.
  const float label_size = s.compact ? 11.0f : 11.5f;
  const tessix_kit::ElidedText name =
      tessix_kit::layout_text_elided(p, s.label, tessix_ui::FontId::proportional(label_size), width - 8.0f);
  const Rect label_rect =
      Rect::from_min_size({cx - name.galley->width / 2.0f, y}, {name.galley->width, name.galley->height});
  tessix_kit::paint_galley(p, name.galley, active ? theme.text : theme.text_muted, label_rect.min.x, label_rect.min.y);
  if (name.elided) {
    (void)ui.interact(label_rect, s.id.with("name"), tessix_ui::Sense::hover()).on_hover_text(std::string(s.label));
  }
  y += std::max(label_rect.height(), label_size * 1.25f) + gap_y;
  const float value = *s.value_ref;
  const Rect value_rect = tessix_kit::paint_text_at(p, {cx, y}, tessix_kit::Anchor2{tessix_ui::Align::Center, tessix_ui::Align::Min},
                                                    fader_percent_text(value), tessix_ui::FontId::proportional(10.0f),
                                                    theme.text_muted);
  y += std::max(value_rect.height(), 12.5f) + gap_y;
  // 4. Fader row.
  const bool chips = s.solo_state != 2 || s.mute_state != 2 || (s.custom_chip && s.custom_chip->state != 2);
  const float column = chips ? (s.compact ? 20.0f : 22.0f) : 0.0f;
  const float gap = chips ? (s.compact ? 4.0f : 6.0f) : 0.0f;
  // The chip column is reserved first. A normal strip 80 points wide has a body of 64, which
  // leaves 64 - 6 - 22 = 36 for the fader.
  const float fader_w = chips ? std::clamp(body_w - gap - column, 20.0f, 210.0f) : body_w;
  const float fader_h = std::max(bottom - y, 32.0f);
  const Rect area{{left, y}, {left + fader_w, y + fader_h}};
  const tessix_ui::Id acc_id = s.id.with("strip-fader-acc");
  // The 7-point inset keeps the 12-point-high thumb, which reaches 6 points either side of its
  // centre, inside the area at both ends.
  const float track_top = area.min.y + 7.0f;
  const float track_bottom = area.max.y - 7.0f;
  if (s.show_fader) {
    // 5. Interaction.
    const tessix_ui::Response r = ui.interact(area, s.id, tessix_ui::Sense::click_and_drag());
    const auto pointer = ctx.read([](const ContextState& st) {
      return std::pair{st.input.pointer.pos, st.input.modifiers.shift};
    });
    const float track_h = std::max(area.height(), 1.0f);
    // Maps the area's full height, top to upper and bottom to lower: a quarter of the way down a
    // 0..1 fader gives 0.75. Positions outside are held to the ends.
    const auto at_pointer = [&](float py) {
      const float w = std::clamp((py - area.min.y) / track_h, 0.0f, 1.0f);
      return lower + (upper - lower) * (1.0f - w);
    };
    // Pointer moves within the same hundredth neither write the value nor raise `value_changed`.
    const auto apply = [&](float t) {
      const float next = round_hundredth(t);
      if (std::abs(next - *s.value_ref) > 1e-4f) {
        *s.value_ref = next;
        result.value_changed = true;
      }
    };
    if (r.drag_started && ctx.read([](const ContextState& st) { return st.input.pointer.down[0]; })) {
      result.drag_began = true;
    }
    // Tested before drag and click so that the reset wins over the pointer's position. The default
    // is clamped to the bounds but not rounded to hundredths.
    if (r.double_clicked) {
      tessix_kit::memory_remove<FaderAccumulator>(ctx, acc_id);
      const float target = std::clamp(s.default_value, lower, upper);
      if (std::abs(target - *s.value_ref) > 1e-4f) {
        *s.value_ref = target;
        result.value_changed = true;
      }
    } else if (r.dragged) {
      ctx.set_cursor_icon(tessix_ui::CursorIcon::ResizeVertical);
      float t = *s.value_ref;
      // With Shift the fader moves at a quarter of the pointer's speed, from the unrounded
      // accumulator. On a 0..1 fader 100 points high, one point up adds 0.0025; from 0.50 that
      // would round back to 0.50 every frame, but three such steps accumulate to 0.5075, which is
      // stored as 0.51.
      if (pointer.second) {
        const float base = tessix_kit::memory_get<FaderAccumulator>(ctx, acc_id).value_or(FaderAccumulator{*s.value_ref}).value;
        t = std::clamp(base + (upper - lower) * (r.drag_delta.y / track_h) * -0.25f, lower, upper);
      } else if (pointer.first) {
        t = at_pointer(pointer.first->y);
      }
      // Stored during normal drags too, so that pressing Shift midway continues from the current
      // position.
      tessix_kit::memory_insert(ctx, acc_id, FaderAccumulator{t});
      apply(t);
    } else {
      // Without a drag the accumulator is dropped, so the next fine drag starts from the caller's
      // value, which may have changed since.
      tessix_kit::memory_remove<FaderAccumulator>(ctx, acc_id);
      if (r.clicked && pointer.first) apply(at_pointer(pointer.first->y));
    }
    // Cleared here as well, because a frame that reports both drag and release has just stored it
    // again.
    if (r.drag_stopped) {
      tessix_kit::memory_remove<FaderAccumulator>(ctx, acc_id);
      result.drag_ended = true;
    }
    // 6. Drawing.
    const float axis = area.center().x - 6.0f;
    const Rect track{{axis - 3.0f, track_top}, {axis + 3.0f, track_bottom}};
    p.rect_filled(track, CornerRadius::same(3), theme.faint_line());
    // `make` cannot fail here: both bounds are finite and in order by now.
    const FaderRange range = *FaderRange::make(lower, upper);
    const auto height_of = [&](float v) { return track_bottom - range.fraction(v) * (track_bottom - track_top); };
    const float dy = height_of(s.default_value);
    const Color32 mark = theme.text_muted.gamma_multiply(theme.dark ? 0.45f : 0.55f);
    tessix_kit::paint_hline(p, axis - 3.0f - 6.0f, axis - 3.0f - 2.0f, dy, {1.0f, mark});
    tessix_kit::paint_hline(p, axis + 3.0f + 2.0f, axis + 3.0f + 6.0f, dy, {1.0f, mark});
    const float vy = height_of(*s.value_ref);
    // Near zero the fill is left out; at 0 its top would lie one point below its bottom edge.
    if (range.fraction(*s.value_ref) > 0.01f) {
      p.rect_filled(Rect{{axis - 2.0f, vy}, {axis + 2.0f, track_bottom - 1.0f}}, CornerRadius::same(2),
                    active ? strip_color : strip_color.gamma_multiply(0.32f));
    }
    const Rect thumb = Rect::from_center_size({axis, vy}, {22.0f, 12.0f});
    p.rect(thumb, CornerRadius::same(4),
           theme.dark ? tessix_kit::mix_color(theme.raised, theme.hover, 0.55f) : theme.raised,
           Stroke{1.1f, active ? strip_color : theme.text_muted});
    tessix_kit::paint_hline(p, thumb.min.x + 4.5f, thumb.max.x - 4.5f, vy, {1.5f, active ? strip_color : theme.text_muted});
    // The meter normally starts 1.5 points right of the thumb's edge; in a 20-point area the
    // second bound applies and keeps it inside.
    const float meter_x = std::min(axis + 15.0f, area.max.x - 4.0f);
    p.rect_filled(Rect{{meter_x - 2.5f, track_top}, {meter_x + 2.5f, track_bottom}}, CornerRadius::same(2),
                  theme.faint_line());
    // Twelve segments have eleven gaps of 1.5 points, 16.5 in all: a track of 100.5 points gives
    // segments of 7.
    const float seg_h = std::max((track_bottom - track_top - 16.5f) / 12.0f, 2.0f);
    const Color32 unlit = tessix_kit::mix_color(theme.faint_line(), theme.border, 0.35f);
    for (int i = 0; i < 12; ++i) {
      const float sb = track_bottom - static_cast<float>(i) * (seg_h + 1.5f);
      // Counted from the bottom, a segment lights once the level reaches its middle, so 0.5 lights
      // six. Above 0.85 all lit segments turn to the danger colour, not just the top ones.
      const bool on = active && (static_cast<float>(i) + 0.5f) / 12.0f <= s.meter_level;
      const Color32 c = !on ? unlit : (s.meter_level > 0.85f ? theme.danger : strip_color);
      p.rect_filled(Rect{{meter_x - 2.5f + 0.8f, sb - seg_h}, {meter_x + 2.5f - 0.8f, sb}}, CornerRadius::same(1), c);
    }
  }
  // 7. Chips.
  if (chips) {
    const float cl = area.max.x + gap;
    const Rect col{{cl, y}, {cl + column, y + fader_h}};
    struct ChipRow {
      std::string_view label;
      std::uint8_t state;
      Color32 color;
      std::optional<std::string_view> tooltip;
      bool* clicked;
    };
    // Two rows suffice because a visible custom chip replaces both S and M. State 2 hides a chip,
    // and the `chips` test ensures at least one row, so the division by `n` below is sound.
    ChipRow rows[2];
    int n = 0;
    if (s.custom_chip && s.custom_chip->state != 2) {
      rows[n++] = {s.custom_chip->label, s.custom_chip->state, strip_color, s.custom_chip->tooltip,
                   &result.custom_chip_clicked};
    } else {
      if (s.solo_state != 2) rows[n++] = {"S", s.solo_state, s.solo_color, s.solo_tooltip, &result.solo_clicked};
      if (s.mute_state != 2) rows[n++] = {"M", s.mute_state, s.mute_color, s.mute_tooltip, &result.mute_clicked};
    }
    const float chip_h = std::max((col.height() - 4.0f * static_cast<float>(n - 1)) / static_cast<float>(n), 18.0f);
    for (int i = 0; i < n; ++i) {
      const float top = col.min.y + static_cast<float>(i) * (chip_h + 4.0f);
      const Rect rect{{col.min.x, top}, {col.max.x, top + chip_h}};
      // Ids follow the row's position, so M has index 0 when S is hidden and 1 otherwise.
      if (chip_button(ui, theme, rect, s.id.with("chip", static_cast<std::uint64_t>(i)), rows[i].label, rows[i].state,
                      rows[i].color, rows[i].tooltip)) {
        *rows[i].clicked = true;
      }
    }
  }
  return result;
}

}  // namespace tessix_studio_kit
