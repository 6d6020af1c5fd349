// Turns the toolkit's shapes into one Dear ImGui draw list for its OpenGL 3
// renderer: rectangles with per-corner radii as arc paths, strokes inside,
// centred on or outside their edge, blurred rectangles as alpha ramps,
// concave fills cut into triangles, meshes and glyph quads written as
// primitives. Colours go out unmultiplied (the renderer blends straight
// alpha). Coordinates stay in points; the renderer scales by the pixels per
// point. No ImGui frame is needed: the draw list's shared data is set here.
// UI thread; allocates the draw list's buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/text/galley.hpp"

struct ImDrawList;

namespace tessix_ui_sdl {

using namespace tessix_ui;

// Where the glyph atlas is: its size in pixels, its fully covered pixel and
// the renderer's texture handle.
struct AtlasView {
  int width = 1;
  int height = 1;
  AtlasRect white_pixel;
  std::uint64_t generation = 0;
  std::uintptr_t texture = 0;
};

class Tessellator {
 public:
  Tessellator();
  ~Tessellator();
  Tessellator(const Tessellator&) = delete;
  Tessellator& operator=(const Tessellator&) = delete;

  // Starts a new list over the screen (points). Curves are flattened to
  // within a third of a device pixel.
  void begin(Rect screen, const AtlasView& atlas, float pixels_per_point = 1.0f);
  void add(const ClippedShape& shape);
  void add_layers(const std::vector<LayerShapes>& layers);
  ImDrawList& draw_list();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The outline of a rectangle with per-corner radii (each clamped to half
// the shorter side), clockwise on screen from the top-left corner's arc;
// `segments_for` gives the arc pieces of a radius.
std::vector<Vec2> rounded_rect_outline(Rect rect, const float (&radii)[4], float max_error);

// Triangles (index triples) covering a simple polygon of either winding,
// by ear clipping; a polygon whose ears run out (self-touching) is finished
// as a fan.
std::vector<std::uint32_t> triangulate_polygon(std::span<const Vec2> points);
bool is_convex_polygon(std::span<const Vec2> points);

}  // namespace tessix_ui_sdl
