// The painter: adds shapes to one layer of the current pass, clipped to a
// rectangle and at an opacity. Each call is one locked step of the context.
// A placeholder keeps a slot to fill once its content is known (a frame's
// background behind its children); a painted index range can be moved
// afterwards. UI thread.
#pragma once

#include <cstddef>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/shapes.hpp"

namespace tessix_ui {

struct ShapeIdx {
  std::size_t index = 0;
};

class Painter {
 public:
  Painter(Context ctx, LayerId layer, Rect clip_rect);

  const Context& ctx() const { return ctx_; }
  LayerId layer() const { return layer_; }
  Rect clip_rect() const { return clip_rect_; }
  void set_clip_rect(Rect clip) { clip_rect_ = clip; }
  // A copy clipped to the intersection with the rectangle.
  Painter with_clip_rect(Rect clip) const;
  void set_layer(LayerId layer) { layer_ = layer; }
  float opacity() const { return opacity_; }
  void multiply_opacity(float factor);
  // Nothing is added while invisible (a sizing pass).
  void set_invisible() { invisible_ = true; }

  ShapeIdx add(Shape shape) const;
  // Several shapes in one step, in order (the shapes are moved from).
  void add_all(std::vector<Shape>& shapes) const;
  ShapeIdx add_placeholder() const { return add(std::monostate{}); }
  void set(ShapeIdx idx, Shape shape) const;
  // The index the next shape will get: a range [begin, end) of this layer.
  std::size_t next_index() const;
  void translate_range(std::size_t begin, std::size_t end, Vec2 delta) const;

  ShapeIdx rect_filled(Rect rect, CornerRadius radius, Color32 fill) const;
  ShapeIdx rect_stroke(Rect rect, CornerRadius radius, Stroke stroke, StrokeKind kind = StrokeKind::Inside) const;
  ShapeIdx rect(Rect rect, CornerRadius radius, Color32 fill, Stroke stroke, StrokeKind kind = StrokeKind::Inside) const;
  // A filled rectangle whose edge fades out over `blur_width` points.
  ShapeIdx rect_blurred(Rect rect, CornerRadius radius, float blur_width, Color32 fill) const;
  ShapeIdx circle_filled(Vec2 center, float radius, Color32 fill) const;
  ShapeIdx circle_stroke(Vec2 center, float radius, Stroke stroke) const;
  ShapeIdx line_segment(Vec2 a, Vec2 b, Stroke stroke) const;
  ShapeIdx line(std::vector<Vec2> points, Stroke stroke) const;
  ShapeIdx path(std::vector<Vec2> points, bool closed, Color32 fill, Stroke stroke) const;
  ShapeIdx cubic_bezier(const Vec2 (&points)[4], bool closed, Color32 fill, Stroke stroke) const;
  ShapeIdx quadratic_bezier(const Vec2 (&points)[3], bool closed, Color32 fill, Stroke stroke) const;
  ShapeIdx mesh(MeshShape mesh) const;
  ShapeIdx galley(Vec2 pos, GalleyRef galley, Color32 color) const;

 private:
  Context ctx_;
  LayerId layer_;
  Rect clip_rect_;
  float opacity_ = 1.0f;
  bool invisible_ = false;
};

}  // namespace tessix_ui
