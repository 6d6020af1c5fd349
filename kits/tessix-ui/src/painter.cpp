/*
 * Records shapes into the list of one layer in the shared ContextState. The convenience methods
 * each build one shape and hand it to add, which applies the painter's opacity and stores the
 * shape with the current clip rectangle. Indices are positions in the layer's list, so a shape can
 * be replaced later through set, and a run of shapes bracketed by next_index can be moved by
 * translate_range.
 */
#include "tessix_ui/painter.hpp"

#include <utility>

namespace tessix_ui {

Painter::Painter(Context ctx, LayerId layer, Rect clip_rect)
    : ctx_(std::move(ctx)), layer_(layer), clip_rect_(clip_rect) {}

// The new clip is intersected with the current one, so a derived painter can narrow the area but
// not widen it.
Painter Painter::with_clip_rect(Rect clip) const {
  Painter p = *this;
  p.clip_rect_ = clip_rect_.intersect(clip);
  return p;
}

void Painter::multiply_opacity(float factor) {
  // Clamping means opacity can only fall: 0.5 applied twice gives 0.25. A NaN or infinite factor
  // is ignored, since NaN would stick in every later product.
  if (std::isfinite(factor)) opacity_ *= std::clamp(factor, 0.0f, 1.0f);
}

ShapeIdx Painter::add(Shape shape) const {
  // The qualified name is needed: inside the class, the plain name finds the member function that
  // takes only a factor.
  if (opacity_ < 1.0f) tessix_ui::multiply_opacity(shape, opacity_);
  return ctx_.write([&](ContextState& s) {
    std::vector<ClippedShape>& list = s.shapes[layer_];
    // Nothing is stored; the index returned is the list's current size, which names no shape at
    // this point.
    if (invisible_) return ShapeIdx{list.size()};
    list.push_back({clip_rect_, std::move(shape)});
    return ShapeIdx{list.size() - 1};
  });
}

// The caller's shapes are faded in place and moved from, so the vector keeps its length but its
// contents should not be used again.
void Painter::add_all(std::vector<Shape>& shapes) const {
  if (shapes.empty()) return;
  if (opacity_ < 1.0f) {
    for (Shape& shape : shapes) tessix_ui::multiply_opacity(shape, opacity_);
  }
  ctx_.write([&](ContextState& s) {
    if (invisible_) return;
    std::vector<ClippedShape>& list = s.shapes[layer_];
    for (Shape& shape : shapes) list.push_back({clip_rect_, std::move(shape)});
  });
}

// Only the shape is replaced; the clip rectangle stored when it was added stays. An index past the
// end is ignored.
void Painter::set(ShapeIdx idx, Shape shape) const {
  if (opacity_ < 1.0f) tessix_ui::multiply_opacity(shape, opacity_);
  ctx_.write([&](ContextState& s) {
    std::vector<ClippedShape>& list = s.shapes[layer_];
    if (idx.index < list.size()) list[idx.index].shape = std::move(shape);
  });
}

std::size_t Painter::next_index() const {
  return ctx_.write([&](ContextState& s) { return s.shapes[layer_].size(); });
}

void Painter::translate_range(std::size_t begin, std::size_t end, Vec2 delta) const {
  const TSTransform t{1.0f, delta};
  ctx_.write([&](ContextState& s) {
    std::vector<ClippedShape>& list = s.shapes[layer_];
    // The range is half open and cut off at the list's end, so a too large end does no harm.
    for (std::size_t i = begin; i < end && i < list.size(); ++i) {
      transform_shape(list[i].shape, t);
      // The clip moves with the shape, so the same part of it stays visible.
      list[i].clip_rect = list[i].clip_rect.translate(delta);
    }
  });
}

ShapeIdx Painter::rect_filled(Rect r, CornerRadius radius, Color32 fill) const {
  return add(RectShape{r, radius, fill, {}, StrokeKind::Inside, 0.0f});
}
ShapeIdx Painter::rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind) const {
  return add(RectShape{r, radius, {}, stroke, kind, 0.0f});
}
ShapeIdx Painter::rect(Rect r, CornerRadius radius, Color32 fill, Stroke stroke, StrokeKind kind) const {
  return add(RectShape{r, radius, fill, stroke, kind, 0.0f});
}
ShapeIdx Painter::rect_blurred(Rect r, CornerRadius radius, float blur_width, Color32 fill) const {
  // A negative blur width counts as no blur.
  return add(RectShape{r, radius, fill, {}, StrokeKind::Inside, std::max(blur_width, 0.0f)});
}
ShapeIdx Painter::circle_filled(Vec2 c, float radius, Color32 fill) const { return add(CircleShape{c, radius, fill, {}}); }
ShapeIdx Painter::circle_stroke(Vec2 c, float radius, Stroke stroke) const { return add(CircleShape{c, radius, {}, stroke}); }
ShapeIdx Painter::line_segment(Vec2 a, Vec2 b, Stroke stroke) const { return add(LineSegmentShape{a, b, stroke}); }
ShapeIdx Painter::line(std::vector<Vec2> points, Stroke stroke) const {
  return add(PathShape{std::move(points), false, {}, stroke});
}
ShapeIdx Painter::path(std::vector<Vec2> points, bool closed, Color32 fill, Stroke stroke) const {
  return add(PathShape{std::move(points), closed, fill, stroke});
}
ShapeIdx Painter::cubic_bezier(const Vec2 (&p)[4], bool closed, Color32 fill, Stroke stroke) const {
  return add(CubicBezierShape{{p[0], p[1], p[2], p[3]}, closed, fill, stroke});
}
ShapeIdx Painter::quadratic_bezier(const Vec2 (&p)[3], bool closed, Color32 fill, Stroke stroke) const {
  return add(QuadraticBezierShape{{p[0], p[1], p[2]}, closed, fill, stroke});
}
ShapeIdx Painter::mesh(MeshShape m) const { return add(std::move(m)); }
ShapeIdx Painter::galley(Vec2 pos, GalleyRef g, Color32 color) const { return add(GalleyShape{pos, std::move(g), color}); }

}  // namespace tessix_ui
