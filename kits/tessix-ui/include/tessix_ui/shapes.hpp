// The shapes a frame paints, in points, before tessellation: rectangles with
// four corner radii and strokes inside, centred on or outside their edge,
// blurred rectangles, circles, segments, paths, Bézier curves, vertex-
// coloured meshes and laid-out text. Colours are premultiplied RGBA8.
// Values (paths and meshes allocate); any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "tessix_ui/geometry.hpp"

namespace tessix_ui {

struct Galley;
using GalleyRef = std::shared_ptr<const Galley>;

struct Stroke {
  float width = 0.0f;
  Color32 color;
  bool is_empty() const { return !(width > 0.0f) || color.a == 0; }
  friend constexpr bool operator==(const Stroke&, const Stroke&) = default;
};

// Where a rectangle's stroke lies: inside its edge, centred on it, or
// outside it.
enum class StrokeKind : std::uint8_t { Inside, Middle, Outside };

struct RectShape {
  Rect rect;
  CornerRadius corner_radius;
  Color32 fill;
  Stroke stroke;
  StrokeKind stroke_kind = StrokeKind::Inside;
  // Above 0: the fill fades to transparent over this width, centred on the
  // edge (a soft shadow); the stroke is left out.
  float blur_width = 0.0f;
};

struct CircleShape {
  Vec2 center;
  float radius = 0.0f;
  Color32 fill;
  Stroke stroke;  // centred on the circle
};

struct LineSegmentShape {
  Vec2 a;
  Vec2 b;
  Stroke stroke;
};

// A polyline or polygon. A closed path may be filled; a fill of a concave
// polygon is exact (it is cut into triangles, not fanned).
struct PathShape {
  std::vector<Vec2> points;
  bool closed = false;
  Color32 fill;
  Stroke stroke;
};

struct CubicBezierShape {
  Vec2 points[4];
  bool closed = false;
  Color32 fill;
  Stroke stroke;
};

struct QuadraticBezierShape {
  Vec2 points[3];
  bool closed = false;
  Color32 fill;
  Stroke stroke;
};

// Textures of meshes: 0 is the font atlas (whose white pixel plain colours
// use); others are the renderer's.
using TextureId = std::uint64_t;

struct Vertex {
  Vec2 pos;
  Vec2 uv;  // 0..1 in the texture; plain colours use the white pixel
  Color32 color;
};

struct MeshShape {
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;  // triangles
  TextureId texture = 0;
};

// Laid-out text with its top-left corner at `pos`. The colour applies where
// the text carries none of its own.
struct GalleyShape {
  Vec2 pos;
  GalleyRef galley;
  Color32 color;
};

using Shape = std::variant<std::monostate, RectShape, CircleShape, LineSegmentShape, PathShape,
                           CubicBezierShape, QuadraticBezierShape, MeshShape, GalleyShape>;

struct ClippedShape {
  Rect clip_rect;
  Shape shape;
};

// The bounding rectangle of what the shape paints, strokes and blur
// included; nothing (an empty rect) for the empty shape.
Rect shape_bounds(const Shape& shape);
// Moves and scales a shape (its stroke widths and radii too).
void transform_shape(Shape& shape, const TSTransform& t);
// The shape's colours at an opacity (factor 0..1).
void multiply_opacity(Shape& shape, float factor);

// Points on a Bézier curve close enough that the polyline through them
// strays less than `tolerance` points from it; first and last points are the
// curve's ends.
std::vector<Vec2> flatten_cubic(const Vec2 (&p)[4], float tolerance = 0.1f);
std::vector<Vec2> flatten_quadratic(const Vec2 (&p)[3], float tolerance = 0.1f);

}  // namespace tessix_ui
