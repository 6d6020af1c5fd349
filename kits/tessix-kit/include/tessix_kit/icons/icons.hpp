// The kit's icons, drawn from code: an `IconKind` painted into any rectangle
// in one colour, as strokes and fills on a 20 x 20 unit grid scaled to the
// largest centred square. Nothing is cached between frames. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessix_ui/painter.hpp"

namespace tessix_kit {

using IconKind = std::uint8_t;

// A kind's icon, or 230: no icon. Kinds 230..255 paint nothing.
inline constexpr IconKind kIconCount = 230;
inline constexpr IconKind kNoIcon = 230;

// The drawing context of one icon: the painter, the centred square's origin,
// one grid unit in points, the stroke (1.42 units) and the fill colour.
class IconPath {
 public:
  // Nothing when the square's side is not a positive normal number.
  static std::optional<IconPath> frame(const tessix_ui::Painter& painter, tessix_ui::Rect rect,
                                       tessix_ui::Color32 color);

  const tessix_ui::Painter& painter() const { return *painter_; }
  tessix_ui::Vec2 origin() const { return origin_; }
  float unit() const { return unit_; }
  tessix_ui::Stroke stroke() const { return stroke_; }
  tessix_ui::Color32 fill() const { return fill_; }
  // A grid point on the screen.
  tessix_ui::Vec2 map(tessix_ui::Vec2 p) const { return origin_ + p * unit_; }

  // An open stroked path, its interior corners rounded by `radius` units;
  // round caps when the fill is opaque. Fewer than two points draw nothing.
  void polyline(std::span<const tessix_ui::Vec2> points, float radius) const;
  // A closed stroked outline, every corner rounded; not filled.
  void polygon_outline(std::span<const tessix_ui::Vec2> points, float radius) const;
  // A closed filled shape, every corner rounded; no stroke. Fewer than three
  // points draw nothing.
  void polygon(std::span<const tessix_ui::Vec2> points, float radius) const;
  // A filled capsule of the segment (14 points), half-width
  // max(width / 2 x unit, 0.45) points; a dot when shorter than 0.001 points.
  void line(float x1, float y1, float x2, float y2, float width) const;
  // A filled rounded rectangle; the radius in points is rounded to a whole
  // number within 0..127.
  void rounded_rect(float x1, float y1, float x2, float y2, float radius) const;
  // Stroked rounded rectangles: stroke inside the edge, or centred on it.
  void rect_outline(float x1, float y1, float x2, float y2, float radius) const;
  void rect_outline_centered(float x1, float y1, float x2, float y2, float radius) const;
  void circle_outline(float cx, float cy, float r) const;
  void dot(float cx, float cy, float r) const;
  // An open stroked arc with max(segments, 4) steps (radians, y downwards).
  void arc(int segments, float cx, float cy, float r, float start, float end) const;
  // The same on an ellipse, at least 6 steps.
  void ellipse_arc(int segments, float cx, float cy, float rx, float ry, float start, float end) const;
  // A closed stroked ellipse of max(segments, 12) points.
  void ellipse_outline(int segments, float cx, float cy, float rx, float ry) const;
  // A stroked cubic Bezier curve through max(segments, 8) + 1 samples.
  void cubic(int segments, float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3) const;

  // Strokes grid points already rounded (open or closed), with the caps of
  // `polyline` when open.
  void stroke_points(std::vector<tessix_ui::Vec2> grid_points, bool closed) const;
  // A filled dot in the fill colour of a radius in points, at a grid point.
  void screen_dot(tessix_ui::Vec2 at, float radius_points) const;

  // While a batch is set, shapes are gathered there instead of painted one
  // by one (`paint_icon` hands them to the painter in one step).
  void set_batch(std::vector<tessix_ui::Shape>* batch) { batch_ = batch; }

 private:
  IconPath() = default;
  void add_caps(tessix_ui::Vec2 first, tessix_ui::Vec2 last) const;
  void add(tessix_ui::Shape shape) const;

  const tessix_ui::Painter* painter_ = nullptr;
  tessix_ui::Vec2 origin_;
  float unit_ = 0.0f;
  tessix_ui::Stroke stroke_;
  tessix_ui::Color32 fill_;
  std::vector<tessix_ui::Shape>* batch_ = nullptr;
};

// The corner rounding of the path primitives, in grid units: each corner
// (all of a closed path, the interior ones of an open path) becomes 6 points
// on an arc of the radius that touches both edges, unless it is almost
// straight, folded back or too short to hold the arc.
std::vector<tessix_ui::Vec2> round_corners(std::span<const tessix_ui::Vec2> points, bool closed, float radius);

// n + 1 points on the arc from `start` through `sweep` radians (screen space).
std::vector<tessix_ui::Vec2> arc_points(tessix_ui::Vec2 center, float radius, float start, float sweep, int n);
// The points moved by the offset.
std::vector<tessix_ui::Vec2> offset_points(std::span<const tessix_ui::Vec2> points, tessix_ui::Vec2 offset);
// Every point a list of painted shapes places: path and mesh vertices, the
// corners of rectangles and the bounding corners of circles.
std::vector<tessix_ui::Vec2> collect_points(std::span<const tessix_ui::ClippedShape> shapes);

// Paints the icon into the rectangle's centred square; kinds outside
// 0..229 and empty rectangles paint nothing.
void paint_icon(IconKind kind, const tessix_ui::Painter& painter, tessix_ui::Rect rect, tessix_ui::Color32 color);

// The family painters, in the order `paint_icon` asks them; each draws the
// kind and returns true when it is one of its own.
bool icon_family_0(IconKind kind, const IconPath& p);    // navigation and arrows, 0..29
bool icon_family_30(IconKind kind, const IconPath& p);   // layout and view, 30..49
bool icon_family_50(IconKind kind, const IconPath& p);   // files, folders and storage, 50..73
bool icon_family_74(IconKind kind, const IconPath& p);   // editing, 74..99
bool icon_family_100(IconKind kind, const IconPath& p);  // media and audio, 100..130
bool icon_family_131(IconKind kind, const IconPath& p);  // status and security, 131..152
bool icon_family_153(IconKind kind, const IconPath& p);  // code and system, 153..176
bool icon_family_177(IconKind kind, const IconPath& p);  // charts and commerce, 177..194
bool icon_family_195(IconKind kind, const IconPath& p);  // devices and weather, 195..212
bool icon_family_213(IconKind kind, const IconPath& p);  // people and communication, 213..229

// The paperclip's (kind 70) grid points before rounding: two arcs between
// its two straight ends.
std::vector<tessix_ui::Vec2> paperclip_points();

}  // namespace tessix_kit

#include "tessix_kit/icons/icon_kinds.hpp"
