/*
 * Works on the Shape variant: bounding boxes, in-place transforms, fading, and flattening of
 * Bézier curves into points. The first three visit the variant with one lambda per alternative and
 * no catch-all, so a new alternative does not compile until each of them handles it. The two
 * flattening functions share bezier_steps, which picks the number of pieces, and return one point
 * more than that number.
 */
#include "tessix_ui/shapes.hpp"

#include <algorithm>
#include <cmath>

#include "tessix_ui/text/galley.hpp"

namespace tessix_ui {

namespace {

// Joins several lambdas into one callable, so that std::visit selects among them by the
// alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Rect::nothing() is the starting value for the union and also the result when there are no
// points.
Rect points_bounds(const Vec2* p, std::size_t n) {
  Rect r = Rect::nothing();
  for (std::size_t i = 0; i < n; ++i) r = r.union_with({p[i], p[i]});
  return r;
}

// The stroke is centred on the outline, so half its width falls outside.
Rect with_stroke(Rect r, const Stroke& s) { return s.is_empty() ? r : r.expand(s.width * 0.5f); }

// Rounds, then clamps to the byte range: 10 scaled by 1.26 gives 13, and 200 scaled by 1.5 gives
// 255 instead of wrapping round.
std::uint8_t scale_radius(std::uint8_t r, float s) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(r * s), 0l, 255l));
}

// Subdivisions so that the chord of each piece strays less than `tolerance`
// from the curve: the bound of the second differences of the control points.
int bezier_steps(float second_difference, float tolerance) {
  // The floor keeps the division below away from zero when the tolerance is zero or negative.
  const float t = std::max(tolerance, 1e-3f);
  // Solves difference / (8 n²) = tolerance for n: a difference of 72 with tolerance 0.25 gives
  // sqrt(72 / 2) = 6 pieces.
  const float n = std::sqrt(std::max(second_difference, 0.0f) / (8.0f * t));
  // A straight, evenly spaced curve still gets one piece. The cap of 512 bounds the work, and
  // beyond it the tolerance may be exceeded.
  return std::clamp(static_cast<int>(std::ceil(n)), 1, 512);
}

}  // namespace

// For Bézier curves the box encloses the control points. The curve lies within their hull, so the
// box can be larger than the curve but does not cut it off.
Rect shape_bounds(const Shape& shape) {
  return std::visit(
      Overloaded{
          [](const std::monostate&) { return Rect::nothing(); },
          [](const RectShape& s) {
            Rect r = s.rect;
            // A blurred rectangle is measured by its blur alone; its stroke is not considered.
            if (s.blur_width > 0.0f) return r.expand(s.blur_width * 0.5f);
            if (!s.stroke.is_empty()) {
              // An Inside stroke adds nothing to the box, a Middle one half its width and an
              // Outside one its full width.
              if (s.stroke_kind == StrokeKind::Middle) r = r.expand(s.stroke.width * 0.5f);
              if (s.stroke_kind == StrokeKind::Outside) r = r.expand(s.stroke.width);
            }
            return r;
          },
          [](const CircleShape& s) {
            return with_stroke(Rect::from_center_size(s.center, {2 * s.radius, 2 * s.radius}), s.stroke);
          },
          [](const LineSegmentShape& s) {
            const Vec2 p[2] = {s.a, s.b};
            return with_stroke(points_bounds(p, 2), s.stroke);
          },
          [](const PathShape& s) { return with_stroke(points_bounds(s.points.data(), s.points.size()), s.stroke); },
          [](const CubicBezierShape& s) { return with_stroke(points_bounds(s.points, 4), s.stroke); },
          [](const QuadraticBezierShape& s) { return with_stroke(points_bounds(s.points, 3), s.stroke); },
          [](const MeshShape& s) {
            Rect r = Rect::nothing();
            for (const Vertex& v : s.vertices) r = r.union_with({v.pos, v.pos});
            return r;
          },
          [](const GalleyShape& s) {
            if (!s.galley) return Rect::nothing();
            return Rect::from_min_size(s.pos, {s.galley->width, s.galley->height});
          },
      },
      shape);
}

// Positions go through the full transform, while lengths such as radii, stroke widths and blur
// only take the scale factor.
void transform_shape(Shape& shape, const TSTransform& t) {
  if (t.is_identity()) return;
  const float k = t.scaling;
  std::visit(Overloaded{
                 [](std::monostate&) {},
                 [&](RectShape& s) {
                   s.rect = t.apply(s.rect);
                   s.stroke.width *= k;
                   s.blur_width *= k;
                   s.corner_radius = {scale_radius(s.corner_radius.nw, k), scale_radius(s.corner_radius.ne, k),
                                      scale_radius(s.corner_radius.sw, k), scale_radius(s.corner_radius.se, k)};
                 },
                 [&](CircleShape& s) {
                   s.center = t.apply(s.center);
                   s.radius *= k;
                   s.stroke.width *= k;
                 },
                 [&](LineSegmentShape& s) {
                   s.a = t.apply(s.a);
                   s.b = t.apply(s.b);
                   s.stroke.width *= k;
                 },
                 [&](PathShape& s) {
                   for (Vec2& p : s.points) p = t.apply(p);
                   s.stroke.width *= k;
                 },
                 [&](CubicBezierShape& s) {
                   for (Vec2& p : s.points) p = t.apply(p);
                   s.stroke.width *= k;
                 },
                 [&](QuadraticBezierShape& s) {
                   for (Vec2& p : s.points) p = t.apply(p);
                   s.stroke.width *= k;
                 },
                 [&](MeshShape& s) {
                   for (Vertex& v : s.vertices) v.pos = t.apply(v.pos);
                 },
                 // Text keeps its size (its glyphs are rasterised for it); only
                 // its place moves.
                 [&](GalleyShape& s) { s.pos = t.apply(s.pos); },
             },
             shape);
}

void multiply_opacity(Shape& shape, float f) {
  // Written as a negation so that NaN also returns early; factors of 1 or more leave the shape
  // unchanged.
  if (!(f < 1.0f)) return;
  std::visit(Overloaded{
                 [](std::monostate&) {},
                 [&](RectShape& s) { s.fill = s.fill.gamma_multiply(f); s.stroke.color = s.stroke.color.gamma_multiply(f); },
                 [&](CircleShape& s) { s.fill = s.fill.gamma_multiply(f); s.stroke.color = s.stroke.color.gamma_multiply(f); },
                 [&](LineSegmentShape& s) { s.stroke.color = s.stroke.color.gamma_multiply(f); },
                 [&](PathShape& s) { s.fill = s.fill.gamma_multiply(f); s.stroke.color = s.stroke.color.gamma_multiply(f); },
                 [&](CubicBezierShape& s) { s.fill = s.fill.gamma_multiply(f); s.stroke.color = s.stroke.color.gamma_multiply(f); },
                 [&](QuadraticBezierShape& s) { s.fill = s.fill.gamma_multiply(f); s.stroke.color = s.stroke.color.gamma_multiply(f); },
                 [&](MeshShape& s) {
                   // A mesh has no single colour, so each vertex is faded.
                   for (Vertex& v : s.vertices) v.color = v.color.gamma_multiply(f);
                 },
                 [&](GalleyShape& s) { s.color = s.color.gamma_multiply(f); },
             },
             shape);
}

std::vector<Vec2> flatten_cubic(const Vec2 (&p)[4], float tolerance) {
  // The second derivative runs linearly from 6·d1 to 6·d2, so its greatest length is at one of the
  // two ends.
  const Vec2 d1 = p[0] - p[1] * 2.0f + p[2];
  const Vec2 d2 = p[1] - p[2] * 2.0f + p[3];
  // max |B''| = 6 max(|d1|, |d2|); the chord error is at most |B''| / (8 n^2).
  const int n = bezier_steps(6.0f * std::max(d1.length(), d2.length()), tolerance);
  std::vector<Vec2> out;
  out.reserve(n + 1);
  for (int i = 0; i <= n; ++i) {
    const float t = static_cast<float>(i) / n;
    const float u = 1.0f - t;
    out.push_back(p[0] * (u * u * u) + p[1] * (3 * u * u * t) + p[2] * (3 * u * t * t) + p[3] * (t * t * t));
  }
  // Pins the end to the exact control point whatever the rounding, so that joined curves meet.
  out.back() = p[3];
  return out;
}

std::vector<Vec2> flatten_quadratic(const Vec2 (&p)[3], float tolerance) {
  const Vec2 d = p[0] - p[1] * 2.0f + p[2];
  // The second derivative of a quadratic is the constant 2·d. Points (0,0), (5,9), (10,0) give |d|
  // = 18, so at tolerance 0.5 the count is sqrt(36 / 4) = 3 pieces, or four points.
  const int n = bezier_steps(2.0f * d.length(), tolerance);
  std::vector<Vec2> out;
  out.reserve(n + 1);
  for (int i = 0; i <= n; ++i) {
    const float t = static_cast<float>(i) / n;
    const float u = 1.0f - t;
    out.push_back(p[0] * (u * u) + p[1] * (2 * u * t) + p[2] * (t * t));
  }
  out.back() = p[2];
  return out;
}

}  // namespace tessix_ui
