/*
 * Chooses tick spacing for a piano roll ruler, in beats or in seconds, turns the ticks into labels
 * that don't collide, and paints and operates the ruler strip. The tick plan made from the window
 * and strip width comes first; label text and tick positions are then derived from its step,
 * origin and index range. The drawing call reads the shared roll state and flips its unit flag on
 * a click. A seek is handed back as a time, so moving the playhead is left to the caller.
 */
#include "tessix_studio_kit/piano_roll/ruler.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/number_text.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_studio_kit/i18n/studio_catalog.hpp"

namespace tessix_studio_kit {

using tessix_ui::Color32;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

namespace {

constexpr tessix_kit::IconKind kBeatsIcon = 124;
constexpr tessix_kit::IconKind kTimeIcon = 197;

// 1, 2, 5 or 10 times the decade of a positive value, at least the value.
double ruler_nice_step(double l) {
  // The decade is the power of ten at or below l: 0.3 gives b = 0.1 and m = 3, so the result is
  // 0.5. The slack keeps a ratio such as 2.0000000001 from jumping to 5.
  const double b = std::pow(10.0, std::floor(std::log10(l)));
  const double m = l / b;
  constexpr double slack = 1e-9;
  return b * (m <= 1.0 + slack ? 1.0 : m <= 2.0 + slack ? 2.0 : m <= 5.0 + slack ? 5.0 : 10.0);
}

std::string trim_decimal_zeros(std::string text) {
  // Without this exit a whole number would lose real digits, "10" becoming "1". With a point,
  // "2.50000" becomes "2.5" and "3.00000" becomes "3".
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

TickPlan ruler_ticks(bool beats, const GridGeometry& g, SnapDivision division, double tempo_bpm) {
  const double width = g.window_width;
  const double strip = static_cast<double>(g.grid.width());
  TickPlan plan;
  if (beats) {
    const double beat = beat_seconds(tempo_bpm);
    // Beats covered by 58 units of strip, the least spacing wanted between ticks: 16 beats over a
    // width of 928 gives l = 1.
    const double l = (width / beat) * 58.0 / std::max(strip, 1.0);
    double step_beats = 0.0;
    if (snap_division_is_triplet(division) && l < 1.0) {
      const double div = snap_division_beats(division);
      step_beats = 1.0;
      // Takes the first candidate that is neither finer than the snap division nor closer than l.
      // With div = 1/6 and l = 0.2, 1/6 is too tight and 1/3 wins. From one beat upward, triplets
      // use the powers of two below.
      for (double candidate : {div, 1.0 / 3.0, 1.0}) {
        if (candidate >= div && candidate >= l) {
          step_beats = candidate;
          break;
        }
      }
    } else {
      // Rounds up to a power of two, so l = 3 gives 4 beats. The floor is 2^-5, or 1/32 beat,
      // which also catches the infinite logarithm of a zero width.
      const double e = std::ceil(std::log2(l));
      step_beats = std::exp2(std::max(std::isfinite(e) ? e : -5.0, -5.0));
    }
    plan.step = beat * step_beats;
    plan.origin = g.snap_origin;
  } else {
    // Seconds per 74 units of strip. A strip narrower than that counts as one slot, which also
    // avoids dividing by zero.
    const double l = width / std::max(strip / 74.0, 1.0);
    if (l < 1.0) {
      plan.step = l > 0.0 ? ruler_nice_step(l) : 1.0;
    } else {
      static constexpr std::array<double, 13> kSeconds = {1,   2,   5,   10,  15,   30,  60,
                                                         120, 300, 600, 900, 1800, 3600};
      plan.step = 0.0;
      for (double s : kSeconds) {
        if (s >= l) {
          plan.step = s;
          break;
        }
      }
      // Past the table, steps are nice multiples of an hour: l = 5000 is 1.39 hours, giving 7200
      // seconds.
      if (plan.step == 0.0) plan.step = 3600.0 * ruler_nice_step(l / 3600.0);
    }
    plan.origin = 0.0;
  }
  // The negated test also rejects NaN. A range of 0 to -1 is empty, so loops over the plan run
  // zero times.
  if (!(plan.step > 0.0) || !std::isfinite(plan.step)) return {1.0, plan.origin, 0, -1};
  // Indices count steps from the origin, rounded inward: a window from 1.2 to 4.9 with step 1
  // gives 2 to 4. The 1e-9 keeps a tick lying on a window edge despite rounding error.
  const double first = std::ceil((g.window_start - plan.origin) / plan.step - 1e-9);
  const double last = std::floor((g.window_start + width - plan.origin) / plan.step + 1e-9);
  if (!std::isfinite(first) || !std::isfinite(last)) return {plan.step, plan.origin, 0, -1};
  plan.first = static_cast<std::int64_t>(first);
  plan.last = static_cast<std::int64_t>(last);
  return plan;
}

TickPlan grid_ticks(const GridGeometry& g, const PianoRollState& state) {
  // The grid can follow beats while the ruler shows time, if snapping is on and the snap origin is
  // above zero. The ruler itself looks at ruler_beats alone.
  const bool beats = (g.snap_origin > 0.0 && state.snap != SnapDivision::Off) || state.ruler_beats;
  return ruler_ticks(beats, g, state.snap, state.tempo);
}

std::string ruler_label_text(bool beats, SnapDivision division, double tempo_bpm, double origin, double step,
                             double time, tessix_kit::UiLanguage language) {
  if (beats) {
    // Beats are numbered from 1 at the origin. Five decimals are enough to write the finest
    // power-of-two step, 0.03125, exactly.
    const double b = (time - origin) / beat_seconds(tempo_bpm) + 1.0;
    if (!snap_division_is_triplet(division)) {
      return tessix_kit::localize_decimal_separator(language, trim_decimal_zeros(fmt::format("{:.5f}", b)));
    }
    // Working in whole sixths absorbs rounding error: 2.3333 becomes 14 sixths, shown as "2+1/3".
    // Zero and negative positions show "0", which keeps the suffix index in range.
    const double sixths = std::round(6.0 * b);
    const std::int64_t k = sixths > 0.0 ? static_cast<std::int64_t>(sixths) : 0;
    static constexpr std::array<std::string_view, 6> kSuffix = {"", "+1/6", "+1/3", "+1/2", "+2/3", "+5/6"};
    return fmt::format("{}{}", k / 6, kSuffix[static_cast<std::size_t>(k % 6)]);
  }
  // Just enough decimals to tell neighbouring ticks apart: step 0.5 needs one, 0.02 needs two.
  // Steps of a second or more need none and use minutes and seconds.
  const double d = std::clamp(std::ceil(-std::log10(step)), 0.0, 6.0);
  if (d > 0.0) {
    const std::string number =
        tessix_kit::localize_decimal_separator(language, fmt::format("{:.{}f}", time, static_cast<int>(d)));
    return seconds_text(language, number);
  }
  // 125 seconds reads "2:05"; minutes keep counting past an hour, and negative times show "0:00".
  const double rounded = std::round(time);
  const std::int64_t secs = rounded > 0.0 ? static_cast<std::int64_t>(rounded) : 0;
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

// Works left to right and keeps a label only if it starts at least 8 units after the last one
// kept. With width 20, a label centred at 50 ends at 60, so one at 70 is dropped and one at 90
// stays. The supplied width function must measure the font used for painting, or this spacing
// won't hold.
std::vector<RulerLabel> ruler_labels(const GridGeometry& g, const TickPlan& plan, bool beats, SnapDivision division,
                                     double tempo_bpm, tessix_kit::UiLanguage language,
                                     const std::function<float(std::string_view)>& text_width) {
  std::vector<RulerLabel> out;
  const Rect strip = g.grid;
  float previous_end = -1e30f;
  for (std::int64_t i = plan.first; i <= plan.last; ++i) {
    const double t = plan.at(i);
    const float x = g.x_of(t);
    if (x < strip.min.x - 1.0f || x > strip.max.x + 1.0f) continue;
    std::string text = ruler_label_text(beats, division, tempo_bpm, plan.origin, plan.step, t, language);
    const float w = text_width(text);
    const float lo = strip.min.x + 4.0f;
    const float hi = strip.max.x - w - 4.0f;
    // Text too wide for the strip is skipped; std::clamp also requires lo not to exceed hi.
    if (lo > hi) continue;
    const float left = std::clamp(x - w / 2.0f, lo, hi);
    if (left < previous_end + 8.0f) continue;
    previous_end = left + w;
    out.push_back({left, std::move(text)});
  }
  return out;
}

RulerSeek time_ruler(tessix_ui::Ui& ui, tessix_ui::Id roll_id, const tessix_kit::KitTheme& theme,
                     const GridGeometry& g, PianoRollState& state, double playhead) {
  const tessix_ui::Context& ctx = ui.ctx();
  const tessix_ui::Painter& painter = ui.painter();
  const Rect cell = g.keys;
  const Rect strip = g.grid;
  const tessix_kit::UiLanguage language = tessix_kit::active_language(ctx);

  // The unit cell.
  const std::string_view unit_tip =
      tessix_kit::kit_catalog_text(ctx, state.ruler_beats ? "roll.show_time" : "roll.show_beats");
  const tessix_ui::Response units = ui.interact(cell, roll_id.with("ruler-units"), tessix_ui::Sense::click_only());
  units.on_hover_text(std::string(unit_tip)).on_hover_cursor(tessix_ui::CursorIcon::PointingHand);
  tessix_kit::describe_response(units, [l = std::string(unit_tip), e = units.enabled] {
    return tessix_kit::button_widget_info(l, false, e);
  });
  // Flipped before the tick plan is built, so ticks, labels and icon drawn in this call already
  // use the new unit.
  if (units.clicked) state.ruler_beats = !state.ruler_beats;

  // The strip.
  const tessix_ui::Response r = ui.interact(strip, roll_id.with("time-ruler"), tessix_ui::Sense::click_and_drag());
  r.on_hover_text(std::string(tessix_kit::kit_catalog_text(ctx, "roll.cue")))
      .on_hover_cursor(tessix_ui::CursorIcon::PointingHand);

  const Rect row = cell.union_with(strip);
  const float bottom = row.max.y;
  // Backgrounds go first because later shapes paint over them; the playhead marker comes after
  // ticks and labels to stay on top.
  painter.rect_filled(row, {}, theme.surface);
  painter.rect_filled(cell, {}, theme.background);
  painter.line_segment({row.min.x, bottom - 0.5f}, {row.max.x, bottom - 0.5f}, Stroke{1.0f, theme.border});
  painter.line_segment({cell.max.x, row.min.y}, {cell.max.x, bottom - 0.5f}, Stroke{1.0f, theme.border});
  if (r.hovered) {
    const tessix_ui::LayerId layer = ui.layer();
    if (const std::optional<Vec2> p = ctx.read([&](const tessix_ui::ContextState& s) { return s.pointer_in_layer(layer); })) {
      painter.line_segment({p->x, bottom - 7.5f}, {p->x, bottom - 0.5f}, Stroke{1.0f, theme.text});
    }
  }

  const TickPlan plan = ruler_ticks(state.ruler_beats, g, state.snap, state.tempo);
  for (std::int64_t i = plan.first; i <= plan.last; ++i) {
    const float x = g.x_of(plan.at(i));
    if (x < strip.min.x - 1.0f || x > strip.max.x + 1.0f) continue;
    painter.line_segment({x, bottom - 4.5f}, {x, bottom - 0.5f}, Stroke{1.0f, theme.border});
  }
  const tessix_ui::FontId font = tessix_ui::FontId::proportional(10.0f);
  const auto width_of = [&](std::string_view text) { return tessix_kit::measure_text_width(painter, text, font); };
  for (const RulerLabel& label :
       ruler_labels(g, plan, state.ruler_beats, state.snap, state.tempo, language, width_of)) {
    tessix_kit::paint_galley(painter, tessix_kit::layout_text(painter, label.text, font), theme.text_muted, label.x,
                             strip.min.y + 2.0f);
  }

  // A playhead outside the window gets no marker, rather than one pinned to the edge.
  if (g.window_start <= playhead && playhead <= g.window_start + g.window_width) {
    const float x = std::clamp(g.x_of(playhead), strip.min.x, strip.max.x);
    painter.path({{x - 4.5f, bottom - 7.0f}, {x + 4.5f, bottom - 7.0f}, {x, bottom - 0.5f}}, true, theme.accent,
                 Stroke{});
  }

  const Color32 unit_color = units.hovered || units.has_focus ? theme.text : theme.text_muted;
  const tessix_ui::GalleyRef unit =
      tessix_kit::layout_text(painter, tessix_kit::kit_catalog_text(ctx, state.ruler_beats ? "roll.beats" : "roll.time"), font);
  const float unit_h = unit ? unit->height : 0.0f;
  tessix_kit::paint_galley(painter, unit, unit_color, cell.min.x + 2.0f, cell.center().y - unit_h / 2.0f);
  tessix_kit::paint_icon(state.ruler_beats ? kBeatsIcon : kTimeIcon, painter,
                         Rect{{cell.max.x - 12.0f, cell.center().y - 5.0f}, {cell.max.x - 2.0f, cell.center().y + 5.0f}},
                         unit_color);

  if (r.clicked || r.dragged || r.drag_started) {
    const std::optional<Vec2> p = tessix_kit::pointer_interaction_position(ctx);
    // std::clamp would let NaN through, hence the finite check.
    if (p && std::isfinite(p->x)) {
      // Maps the pointer to a fraction of the strip, held to 0 to 1 so a drag beyond either end
      // stays at the window edge. On a strip from 100 to 500, x = 200 gives 0.25; a window
      // starting at 10 and 8 long then yields 12.
      const double f = std::clamp((static_cast<double>(p->x) - strip.min.x) / std::max(1.0f, strip.width()), 0.0, 1.0);
      return {true, g.window_start + f * g.window_width};
    }
  }
  return {false, g.window_start};
}

}  // namespace tessix_studio_kit
