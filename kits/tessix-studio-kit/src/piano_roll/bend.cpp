/*
 * Paints a note's bend as a line over the visible part of its bar, one row up per unit of value.
 * Binary searches find the points within the clipped span, interpolated or held values close the
 * line at both edges, and crowded pixel columns are thinned to at most four points each. The
 * points must be sorted by time, measured from the note's start.
 */
#include "tessix_studio_kit/piano_roll/bend.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessix_studio_kit {

namespace {

// A visible span whose values all stay within this size is treated as unbent and not drawn.
constexpr float kBendZero = 0.01f;

// The curve's value at t with `count` points at or before it: held (the
// last of them, 0 before the first) or interpolated to the next point.
float bend_value_at(std::span<const BendPoint> p, std::size_t count, double t, bool hold) {
  if (hold) return count == 0 ? 0.0f : p[count - 1].value;
  if (count == 0) return p.front().value;
  if (count >= p.size()) return p.back().value;
  const BendPoint& a = p[count - 1];
  const BendPoint& b = p[count];
  // Points sharing a time would divide by zero; the later one wins.
  if (!(b.time > a.time)) return b.value;
  const double f = std::clamp((t - a.time) / (b.time - a.time), 0.0, 1.0);
  return static_cast<float>(a.value + (b.value - a.value) * f);
}

}  // namespace

bool paint_bend_curve(const tessix_ui::Painter& painter, const GridGeometry& g, tessix_ui::Rect note,
                      std::span<const BendPoint> points, bool hold, double note_start, tessix_ui::Color32 color) {
  if (points.empty()) return false;
  const tessix_ui::Rect clip = painter.clip_rect();
  const float left = std::max(note.min.x, clip.min.x);
  const float right = std::min(note.max.x, clip.max.x);
  if (!(right >= left)) return false;
  const float y_lo = g.grid.min.y + 2.0f;
  const float y_hi = g.grid.max.y - 2.0f;
  if (!(y_hi >= y_lo)) return false;

  const auto point_time = [&](float x) { return g.time_at(x) - note_start; };
  const double t_left = point_time(left);
  const double t_right = point_time(right);
  const auto by_time = [](const BendPoint& p, double t) { return p.time < t; };
  const std::size_t u = static_cast<std::size_t>(
      std::upper_bound(points.begin(), points.end(), t_left, [](double t, const BendPoint& p) { return t < p.time; }) -
      points.begin());
  const std::size_t m =
      static_cast<std::size_t>(std::lower_bound(points.begin(), points.end(), t_right, by_time) - points.begin());
  // A point exactly on a zero-width span is counted by `u` but not by `m`; the maximum keeps the
  // range from running backwards.
  const std::size_t k = std::max(u, m);

  const float left_value = bend_value_at(points, u, t_left, hold);
  const float right_value = bend_value_at(points, k, t_right, hold);
  bool any = std::abs(left_value) > kBendZero || std::abs(right_value) > kBendZero;
  // Both edges can be flat while a bend peaks between them.
  for (std::size_t i = u; i < k && !any; ++i) any = std::abs(points[i].value) > kBendZero;
  if (!any) return false;

  const float centre = note.center().y;
  const auto y_of = [&](float v) { return std::clamp(centre - v * g.row_height, y_lo, y_hi); };
  const auto x_of = [&](const BendPoint& p) { return g.x_of(p.time + note_start); };
  const float ppp = painter.ctx().viewport().native_pixels_per_point > 0.0f
                        ? painter.ctx().viewport().native_pixels_per_point
                        : 1.0f;

  // An upper bound for the reserve: 100 points at scale 2 allow 800 picks, plus the two edges.
  // Held curves may need a corner for each.
  const std::size_t per_columns = 4 * static_cast<std::size_t>(std::ceil(std::max(0.0f, right - left) * ppp));
  const std::size_t room = std::min(per_columns, k - u) + 2;
  std::vector<tessix_ui::Vec2> line;
  line.reserve(hold ? 2 * room : room);
  line.push_back({left, y_of(left_value)});
  const auto emit = [&](std::size_t i) {
    const tessix_ui::Vec2 p{x_of(points[i]), y_of(points[i].value)};
    // Adds the corner that turns a held change into a level run and a vertical step.
    if (hold && p.y != line.back().y) line.push_back({p.x, line.back().y});
    line.push_back(p);
  };
  std::size_t i = u;
  while (i < k) {
    const double column = std::floor(x_of(points[i]) * ppp);
    std::size_t end = i + 1;
    std::size_t lo = i;
    std::size_t hi = i;
    while (end < k && std::floor(x_of(points[end]) * ppp) == column) {
      if (points[end].value < points[lo].value) lo = end;
      if (points[end].value > points[hi].value) hi = end;
      ++end;
    }
    // First, lowest, highest and last, back in time order, preserve the column's extent and its
    // joins to the neighbours. For values 1, 2, 3 they collapse to two points.
    std::size_t picks[4] = {i, lo, hi, end - 1};
    std::sort(std::begin(picks), std::end(picks));
    std::size_t last = static_cast<std::size_t>(-1);
    for (std::size_t pick : picks) {
      if (pick == last) continue;
      emit(pick);
      last = pick;
    }
    i = end;
  }
  const tessix_ui::Vec2 tail{right, y_of(right_value)};
  if (hold && tail.y != line.back().y) line.push_back({tail.x, line.back().y});
  line.push_back(tail);
  // A transparent colour skips the painting but still reports that a bend is present.
  if (!color.is_transparent()) painter.line(std::move(line), tessix_ui::Stroke{1.25f, color});
  return true;
}

}  // namespace tessix_studio_kit
