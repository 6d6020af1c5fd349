/*
 * Turns drawing calls on a grid of 20 by 20 units into painter shapes. IconPath::frame fits the
 * grid as a centred square into a rectangle and sets scale, stroke and colour. Outlines are
 * rounded or sampled in grid units first and then go through stroke_points, which maps and strokes
 * them; solid shapes are mapped where they are built. Both end in add, which appends to a batch if
 * one is set and otherwise goes straight to the painter. paint_icon ties this together: it makes
 * the frame, lets the icon families draw into a batch and hands that over in one call.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "icons/icon_units.hpp"
#include "tessix_kit/icons/icons.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::Painter;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::StrokeKind;
using tessix_ui::Vec2;

namespace {

using icon_units::kPi;
// Equal to kLine, which many icons pass to line. The two must change together, or straight strokes
// and outlines within one icon differ in weight.
constexpr float kStrokeUnits = 1.42f;

}  // namespace

// Fits the largest centred square into the rectangle, or returns nothing if no usable side is
// left. The painter is kept by address, so it must outlive the returned IconPath. A 30 by 16
// rectangle gives a side of 16, a unit of 0.8 points and a stroke of about 1.14 points.
std::optional<IconPath> IconPath::frame(const Painter& painter, Rect rect, Color32 color) {
  const float w = rect.width();
  const float h = rect.height();
  // std::min returns its first argument when the comparison involves NaN, so a NaN height already
  // yields the width. Only a NaN width needs its own test.
  const float side = std::isnan(w) ? h : std::min(w, h);
  // isnormal turns away zero, subnormal, infinite and NaN sides; the second test is there for
  // negative ones.
  if (!std::isnormal(side) || side <= 0.0f) return std::nullopt;
  IconPath p;
  p.painter_ = &painter;
  p.origin_ = rect.center() - Vec2{side * 0.5f, side * 0.5f};
  p.unit_ = side / 20.0f;
  p.stroke_ = Stroke{p.unit_ * kStrokeUnits, color};
  p.fill_ = color;
  return p;
}

// Replaces each corner by 6 points on an arc. The end points of an open line stay as they are, and
// so do corners too flat, too sharp or too short to round. Example: the corner (0, 0) between (10,
// 0) and (0, 10) with radius 1 gets the centre (1, 1) and an arc from (1, 0) to (0, 1) in steps of
// 18 degrees.
std::vector<Vec2> round_corners(std::span<const Vec2> points, bool closed, float radius) {
  const std::size_t n = points.size();
  // Written as a negated comparison so that a NaN radius also returns the points unrounded.
  if (n < 3 || !(radius > 0.02f)) return {points.begin(), points.end()};
  std::vector<Vec2> out;
  out.reserve(n * 6);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 v = points[i];
    if (!closed && (i == 0 || i + 1 == n)) {
      out.push_back(v);
      continue;
    }
    // Adding n before subtracting 1 keeps the unsigned index from wrapping below zero at i = 0,
    // where a closed shape needs its last point.
    const Vec2 prev = points[(i + n - 1) % n];
    const Vec2 next = points[(i + 1) % n];
    const Vec2 da = prev - v;
    const Vec2 db = next - v;
    const float la = std::sqrt(da.dot(da));
    const float lb = std::sqrt(db.dot(db));
    // Two equal neighbouring points give an edge of length zero, and the division below would then
    // produce NaN.
    if (la < 0.0001f || lb < 0.0001f) {
      out.push_back(v);
      continue;
    }
    const Vec2 a = da / la;
    const Vec2 b = db / lb;
    // With cos(2 theta) = a . b: tan and sin of the half angle without trig.
    const float cos_ab = std::clamp(a.dot(b), -1.0f, 1.0f);
    const float tan_t = std::sqrt(std::max((1.0f - cos_ab) / std::max(1.0f + cos_ab, 1e-12f), 0.0f));
    const float sin_t = std::sqrt(std::max((1.0f - cos_ab) * 0.5f, 0.0f));
    const Vec2 bis = a + b;
    const float bis_len = std::sqrt(bis.dot(bis));
    // A cosine beyond 0.996 means the edges lie within about 5 degrees of a straight line or of
    // folding back on themselves. On a straight line the bisector also shrinks towards zero and
    // could not be divided by.
    if (std::fabs(cos_ab) > 0.996f || tan_t < 0.0001f || sin_t < 0.0001f || bis_len < 0.0001f) {
      out.push_back(v);
      continue;
    }
    const float r = std::min(radius, 0.45f * std::min(la, lb) / tan_t);
    if (r * tan_t < 0.03f) {
      out.push_back(v);
      continue;
    }
    // The arc's centre lies on the bisector; it touches each edge at the
    // distance r / tan(theta) from the vertex, and turns through pi - 2 theta
    // the short way, in 5 equal steps.
    const Vec2 centre = v + bis * (r / (sin_t * bis_len));
    const Vec2 u0 = v + a * (r / tan_t) - centre;
    const Vec2 u1 = v + b * (r / tan_t) - centre;
    const float turn = std::numbers::pi_v<float> - 2.0f * std::asin(std::min(sin_t, 1.0f));
    // The sign of the cross product tells on which side u1 lies from u0, so the arc turns the
    // short way whatever the order of the points.
    const float step = (u0.x * u1.y - u0.y * u1.x >= 0.0f ? turn : -turn) / 5.0f;
    const float cs = std::cos(step);
    const float sn = std::sin(step);
    Vec2 u = u0;
    out.push_back(centre + u);
    for (int k = 1; k < 5; ++k) {
      u = {u.x * cs - u.y * sn, u.x * sn + u.y * cs};
      out.push_back(centre + u);
    }
    // The last point is taken from u1 itself, not from a fifth rotation, so that rounding errors
    // do not shift the spot where the arc meets the edge.
    out.push_back(centre + u1);
  }
  return out;
}

// Returns n + 1 points, both ends included; n below 1 counts as 1. The sweep is signed, so a
// negative one runs backwards.
std::vector<Vec2> arc_points(Vec2 center, float radius, float start, float sweep, int n) {
  n = std::max(n, 1);
  std::vector<Vec2> out;
  out.reserve(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    const float a = start + sweep * static_cast<float>(i) / static_cast<float>(n);
    out.push_back(center + Vec2{std::cos(a), std::sin(a)} * radius);
  }
  return out;
}

std::vector<Vec2> offset_points(std::span<const Vec2> points, Vec2 offset) {
  std::vector<Vec2> out;
  out.reserve(points.size());
  for (const Vec2 p : points) out.push_back(p + offset);
  return out;
}

// Gathers points that show how far the shapes reach. Rectangles and circles give two opposite
// corners of their bounds, Bezier shapes their control points. Stroke widths are not added, and
// shape types without a branch contribute nothing.
std::vector<Vec2> collect_points(std::span<const tessix_ui::ClippedShape> shapes) {
  std::vector<Vec2> out;
  for (const auto& c : shapes) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, tessix_ui::PathShape>) {
            out.insert(out.end(), s.points.begin(), s.points.end());
          } else if constexpr (std::is_same_v<T, tessix_ui::MeshShape>) {
            for (const auto& v : s.vertices) out.push_back(v.pos);
          } else if constexpr (std::is_same_v<T, tessix_ui::RectShape>) {
            out.push_back(s.rect.min);
            out.push_back(s.rect.max);
          } else if constexpr (std::is_same_v<T, tessix_ui::CircleShape>) {
            out.push_back(s.center - Vec2{s.radius, s.radius});
            out.push_back(s.center + Vec2{s.radius, s.radius});
          } else if constexpr (std::is_same_v<T, tessix_ui::LineSegmentShape>) {
            out.push_back(s.a);
            out.push_back(s.b);
          } else if constexpr (std::is_same_v<T, tessix_ui::CubicBezierShape> ||
                               std::is_same_v<T, tessix_ui::QuadraticBezierShape>) {
            for (const Vec2 p : s.points) out.push_back(p);
          }
        },
        c.shape);
  }
  return out;
}

void IconPath::add(tessix_ui::Shape shape) const {
  if (batch_) {
    batch_->push_back(std::move(shape));
  } else {
    painter_->add(std::move(shape));
  }
}

namespace {
tessix_ui::Shape filled_circle(Vec2 c, float r, Color32 fill) { return tessix_ui::CircleShape{c, r, fill, {}}; }
tessix_ui::Shape path_shape(std::vector<Vec2> pts, bool closed, Color32 fill, Stroke stroke) {
  return tessix_ui::PathShape{std::move(pts), closed, fill, stroke};
}
}  // namespace

void IconPath::add_caps(Vec2 first, Vec2 last) const {
  // The caps overlap the ends of the stroke. In a translucent colour the overlap would be blended
  // twice and show as darker spots, so such lines go without caps.
  if (!fill_.is_opaque()) return;
  const float r = stroke_.width * 0.5f;
  add(filled_circle(first, r, fill_));
  add(filled_circle(last, r, fill_));
}

void IconPath::screen_dot(Vec2 at, float radius_points) const {
  if (fill_.is_transparent()) return;
  add(filled_circle(map(at), radius_points, fill_));
}

void IconPath::stroke_points(std::vector<Vec2> grid_points, bool closed) const {
  if (grid_points.size() < 2 || stroke_.is_empty()) return;
  for (Vec2& p : grid_points) p = map(p);
  // Copied now because the vector is moved into the shape before the caps are added.
  const Vec2 first = grid_points.front();
  const Vec2 last = grid_points.back();
  add(path_shape(std::move(grid_points), closed, Color32::transparent(), stroke_));
  if (!closed) add_caps(first, last);
}

void IconPath::polyline(std::span<const Vec2> points, float radius) const {
  if (points.size() < 2) return;
  stroke_points(round_corners(points, false, radius), false);
}

void IconPath::polygon_outline(std::span<const Vec2> points, float radius) const {
  if (points.size() < 3) return;
  stroke_points(round_corners(points, true, radius), true);
}

void IconPath::polygon(std::span<const Vec2> points, float radius) const {
  if (points.size() < 3 || fill_.is_transparent()) return;
  std::vector<Vec2> pts = round_corners(points, true, radius);
  for (Vec2& p : pts) p = map(p);
  add(path_shape(std::move(pts), true, fill_, Stroke{}));
}

// Draws a filled capsule instead of a stroke, so its round ends blend evenly in translucent
// colours too. The half width has a floor of 0.45 points: on a 12-point icon kLine gives 1.42 *
// 0.5 * 0.6 = 0.426, which is raised.
void IconPath::line(float x1, float y1, float x2, float y2, float width) const {
  if (fill_.is_transparent()) return;
  const Vec2 a = map({x1, y1});
  const Vec2 b = map({x2, y2});
  const float hw = std::max(width * 0.5f * unit_, 0.45f);
  const Vec2 d = b - a;
  const float len = d.length();
  // A line without length becomes a dot. The negated test sends a NaN length here as well, before
  // the division by len.
  if (!(len >= 0.001f)) {
    add(filled_circle(a, hw, fill_));
    return;
  }
  // Round ends of 7 points each, from the unit steps of pi/6: at b from the
  // left of the direction round the front, then at a round the back.
  static constexpr float kCos[7] = {1.0f, 0.8660254f, 0.5f, 0.0f, -0.5f, -0.8660254f, -1.0f};
  static constexpr float kSin[7] = {0.0f, 0.5f, 0.8660254f, 1.0f, 0.8660254f, 0.5f, 0.0f};
  const Vec2 u = d / len;
  const Vec2 side{u.y, -u.x};  // a quarter turn back from the direction
  std::vector<Vec2> pts;
  pts.reserve(14);
  // The two rounds follow the outline in one direction: the first ends on the side of b where the
  // second begins at a. Reversing either would make the outline cross itself.
  for (int k = 0; k <= 6; ++k) pts.push_back(b + (side * kCos[k] + u * kSin[k]) * hw);
  for (int k = 0; k <= 6; ++k) pts.push_back(a + (side * -kCos[k] - u * kSin[k]) * hw);
  add(path_shape(std::move(pts), true, fill_, Stroke{}));
}

namespace {
CornerRadius icon_radius(float radius, float unit) {
  // Rounded to whole points, so small radii vanish on small icons: at a unit of 0.8, radius 1
  // gives 1 but radius 0.5 gives 0 and square corners. The next line keeps the value in range, as
  // converting NaN or a too large float to an integer is undefined.
  const float r = std::round(radius * unit);
  const float c = std::isfinite(r) ? std::clamp(r, 0.0f, 127.0f) : 0.0f;
  return CornerRadius::same(static_cast<std::uint8_t>(c));
}
Rect grid_rect(const IconPath& p, float x1, float y1, float x2, float y2) {
  return {p.map({std::min(x1, x2), std::min(y1, y2)}), p.map({std::max(x1, x2), std::max(y1, y2)})};
}
}  // namespace

void IconPath::rounded_rect(float x1, float y1, float x2, float y2, float radius) const {
  if (fill_.is_transparent()) return;
  add(tessix_ui::RectShape{grid_rect(*this, x1, y1, x2, y2), icon_radius(radius, unit_), fill_, {}});
}

void IconPath::rect_outline(float x1, float y1, float x2, float y2, float radius) const {
  if (stroke_.is_empty()) return;
  add(tessix_ui::RectShape{grid_rect(*this, x1, y1, x2, y2), icon_radius(radius, unit_), {}, stroke_, StrokeKind::Inside});
}

void IconPath::rect_outline_centered(float x1, float y1, float x2, float y2, float radius) const {
  if (stroke_.is_empty()) return;
  // The stroke straddles the edge, as it does for polylines, so lines that end on this rectangle's
  // coordinates meet the middle of its stroke. rect_outline keeps the stroke inside the edge
  // instead.
  add(tessix_ui::RectShape{grid_rect(*this, x1, y1, x2, y2), icon_radius(radius, unit_), {}, stroke_, StrokeKind::Middle});
}

void IconPath::circle_outline(float cx, float cy, float r) const {
  if (stroke_.is_empty()) return;
  add(tessix_ui::CircleShape{map({cx, cy}), r * unit_, {}, stroke_});
}

void IconPath::dot(float cx, float cy, float r) const {
  if (fill_.is_transparent()) return;
  add(filled_circle(map({cx, cy}), r * unit_, fill_));
}

void IconPath::arc(int segments, float cx, float cy, float r, float start, float end) const {
  const int m = std::max(segments, 4);
  stroke_points(arc_points({cx, cy}, r, start, end - start, m), false);
}

void IconPath::ellipse_arc(int segments, float cx, float cy, float rx, float ry, float start, float end) const {
  const int m = std::max(segments, 6);
  std::vector<Vec2> pts;
  pts.reserve(static_cast<std::size_t>(m) + 1);
  for (int i = 0; i <= m; ++i) {
    const float a = start + (end - start) * static_cast<float>(i) / static_cast<float>(m);
    pts.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  stroke_points(std::move(pts), false);
}

// Stops one step short of the full turn, since the closed path joins the last point to the first;
// a repeated point would add an edge of length zero.
void IconPath::ellipse_outline(int segments, float cx, float cy, float rx, float ry) const {
  const int n = std::max(segments, 12);
  std::vector<Vec2> pts;
  pts.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float a = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(n);
    pts.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  stroke_points(std::move(pts), true);
}

void IconPath::cubic(int segments, float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                     float y3) const {
  const int n = std::max(segments, 8);
  std::vector<Vec2> pts;
  pts.reserve(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1.0f - t;
    // Bernstein weights of the four control points; they add up to 1. At t = 0.5 they are 1/8,
    // 3/8, 3/8 and 1/8.
    const float b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    pts.push_back({b0 * x0 + b1 * x1 + b2 * x2 + b3 * x3, b0 * y0 + b1 * y1 + b2 * y2 + b3 * y3});
  }
  stroke_points(std::move(pts), false);
}

// A kind from kIconCount upwards draws nothing, so callers may use such a value for having no
// icon.
void paint_icon(IconKind kind, const Painter& painter, Rect rect, Color32 color) {
  if (kind >= kIconCount) return;
  // A rectangle whose centre is not finite (a width of NaN) has a side but
  // no place: nothing reaches the painter.
  std::optional<IconPath> frame = IconPath::frame(painter, rect, color);
  if (!frame || !frame->origin().is_finite()) return;
  std::vector<tessix_ui::Shape> shapes;
  shapes.reserve(16);
  // The batch is borrowed by pointer. Both it and the frame are local here, so the pointer is not
  // used after the vector is gone.
  frame->set_batch(&shapes);
  const IconPath& p = *frame;
  using Family = bool (*)(IconKind, const IconPath&);
  static constexpr Family families[] = {icon_family_0,   icon_family_30,  icon_family_50,  icon_family_74,
                                        icon_family_100, icon_family_131, icon_family_153, icon_family_177,
                                        icon_family_195, icon_family_213};
  // The first family that returns true ends the search. If none does, the batch stays empty.
  for (const Family f : families) {
    if (f(kind, p)) break;
  }
  painter.add_all(shapes);
}

}  // namespace tessix_kit
