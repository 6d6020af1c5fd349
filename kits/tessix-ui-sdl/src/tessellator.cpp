/*
 * Turns shapes (rectangles, circles, paths, curves, meshes, laid-out text) into vertices and
 * indices of one ImGui draw list. A frame starts with begin, which resets the list and sets scale,
 * atlas and screen; add and add_layers then append shapes in call order, and draw_list hands out
 * the result. Each shape first sets the clip, then goes by its type to a method of Impl. Outline
 * buffers and arc tables live in Impl and are reused between shapes, so a method that fills an
 * outline must use it up before the next one does.
 */
#include "tessix_ui_sdl/tessellator.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessix_ui_sdl {

namespace {

// Joins several lambdas into one visitor, so that std::visit picks the call operator by the
// alternative a shape holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// ImGui blends with straight alpha, so the colour channels are divided back out of the alpha
// before packing.
ImU32 to_im(Color32 c) {
  const Color32 u = c.to_unmultiplied();
  return IM_COL32(u.r, u.g, u.b, u.a);
}
ImVec2 to_im(Vec2 v) { return {v.x, v.y}; }

// Twice the signed area of triangle abc. With y pointing down, a positive value is a clockwise
// turn on screen; the convexity test and the triangulation both rest on this sign.
float cross(Vec2 a, Vec2 b, Vec2 c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

// Pieces for a quarter circle such that no chord strays from the arc by more than max_error. A
// chord spanning the angle s misses the arc by r(1 - cos(s/2)), which is solved for s here. Radius
// 10 with error 0.3 gives acos(0.97), about 0.246, so a step of 0.49 and 1.571 / 0.49 = 3.2,
// rounded up to 4.
int arc_segments(float radius, float max_error) {
  if (radius <= max_error) return 1;
  const float step = 2.0f * std::acos(std::clamp(1.0f - max_error / radius, -1.0f, 1.0f));
  return std::clamp(static_cast<int>(std::ceil((std::numbers::pi_v<float> / 2) / std::max(step, 1e-3f))), 2, 64);
}

// Holds each radius to half the shorter side, so that neighbouring arcs can meet but not overlap:
// a 40 by 10 rectangle allows at most 5.
void clamp_radii(Rect rect, float (&r)[4]) {
  const float limit = std::max(std::min(rect.width(), rect.height()) * 0.5f, 0.0f);
  for (float& x : r) x = std::clamp(x, 0.0f, limit);
}

}  // namespace

// Unit quarter arcs by piece count, computed once each. (Outside the
// anonymous namespace: the tessellator's state holds one.)
class ArcTable {
 public:
  // Gives n + 1 points from (1, 0) to (0, 1), both ends included. The table is a fixed array and a
  // filled entry is not changed again, so the reference stays good as long as the table lives.
  const std::vector<Vec2>& quarter(int n) {
    n = std::clamp(n, 1, 64);
    std::vector<Vec2>& arc = arcs_[n];
    if (arc.empty()) {
      for (int i = 0; i <= n; ++i) {
        const float a = 0.5f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n);
        arc.push_back({std::cos(a), std::sin(a)});
      }
    }
    return arc;
  }

  // arc_segments, remembered for the last few radii (shapes of a frame
  // share a handful of radii).
  int segments(float radius, float max_error) {
    for (const Memo& m : memo_) {
      if (m.radius == radius && m.max_error == max_error) return m.segments;
    }
    const int n = arc_segments(radius, max_error);
    // The four slots are overwritten in turn, oldest first.
    memo_[next_++ % 4] = {radius, max_error, n};
    return n;
  }

 private:
  struct Memo {
    // Radii reach this table clamped to zero or more, so an unused slot with -1 matches none of
    // them.
    float radius = -1.0f;
    float max_error = 0.0f;
    int segments = 0;
  };
  std::vector<Vec2> arcs_[65];
  Memo memo_[4];
  unsigned next_ = 0;
};

namespace {

// Outline with a fixed number of pieces per corner, so that two outlines
// of the same rectangle at different insets pair up point by point.
void outline_into(std::vector<Vec2>& out, Rect rect, const float (&radii)[4], const int (&segments)[4], ArcTable& arcs) {
  // Corners clockwise on screen: nw, ne, se, sw. Each arc turns a quarter
  // clockwise from its start direction: nw from left, ne from up, se from
  // right, sw from down.
  const Vec2 corners[4] = {rect.left_top(), rect.right_top(), rect.right_bottom(), rect.left_bottom()};
  // Signs that lead from a corner to the centre of its arc: for nw at (0, 0) with radius 4 the
  // centre is (4, 4), and the arc's first point, straight left of it, is (0, 4).
  const Vec2 inward[4] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
  const Vec2 start[4] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
  out.clear();
  for (int k = 0; k < 4; ++k) {
    const float r = radii[k];
    // A square corner gives one point where a rounded one gives segments + 1. Outlines meant to
    // pair up must therefore have the same corners rounded.
    if (r <= 0.0f) {
      out.push_back(corners[k]);
      continue;
    }
    const Vec2 c = corners[k] + inward[k] * r;
    const Vec2 u = start[k], v = start[k].rot90();
    for (const Vec2& q : arcs.quarter(segments[k])) out.push_back(c + (u * q.x + v * q.y) * r);
  }
}

// Arcs that meet (a radius of half the side) repeat a point, which would
// give the anti-aliased outline a zero-length edge.
void drop_repeated_points(std::vector<Vec2>& pts) {
  auto same = [](Vec2 a, Vec2 b) { return std::abs(a.x - b.x) < 1e-3f && std::abs(a.y - b.y) < 1e-3f; };
  // Compacts in place: n counts the points kept, and each point is compared with the last one
  // kept, not with its neighbour in the input. Afterwards the end is compared with the start,
  // because the outline is closed.
  std::size_t n = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (n == 0 || !same(pts[n - 1], pts[i])) pts[n++] = pts[i];
  }
  while (n > 1 && same(pts[0], pts[n - 1])) --n;
  pts.resize(n);
}

// Radii in outline order (nw, ne, se, sw) from the shape's (nw, ne, sw, se).
void radii_of(CornerRadius cr, float (&r)[4]) {
  r[0] = cr.nw;
  r[1] = cr.ne;
  r[2] = cr.se;
  r[3] = cr.sw;
}

// The outline for a single fill or stroke. Radii are clamped before the pieces are counted, so the
// count fits the arc really drawn. Dropping repeated points changes the point count, so this
// result can't be paired with a second outline; blurred calls outline_into directly for that
// reason.
void rounded_outline_into(std::vector<Vec2>& out, Rect rect, const float (&radii)[4], float max_error, ArcTable& arcs) {
  float r[4] = {radii[0], radii[1], radii[2], radii[3]};
  clamp_radii(rect, r);
  int segments[4];
  for (int k = 0; k < 4; ++k) segments[k] = arcs.segments(r[k], max_error);
  outline_into(out, rect, r, segments, arcs);
  drop_repeated_points(out);
}

}  // namespace

std::vector<Vec2> rounded_rect_outline(Rect rect, const float (&radii)[4], float max_error) {
  ArcTable arcs;
  std::vector<Vec2> out;
  rounded_outline_into(out, rect, radii, max_error, arcs);
  return out;
}

// Looks for two corners that turn opposite ways. Nearly straight corners have no usable sign and
// are skipped, and three points or fewer can't disagree.
bool is_convex_polygon(std::span<const Vec2> p) {
  const std::size_t n = p.size();
  if (n < 4) return true;
  int sign = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float c = cross(p[i], p[(i + 1) % n], p[(i + 2) % n]);
    if (std::abs(c) < 1e-6f) continue;
    const int s = c > 0 ? 1 : -1;
    if (sign != 0 && s != sign) return false;
    sign = s;
  }
  return true;
}

// Ear clipping: cuts off a corner whose triangle holds no other vertex, until three are left. The
// square (0,0), (1,0), (1,1), (0,1) loses corner 0 as triangle 3,0,1, and the remaining 1,2,3 is
// written by the last loop. Indices refer to the caller's points, and fewer than three points give
// none.
std::vector<std::uint32_t> triangulate_polygon(std::span<const Vec2> p) {
  std::vector<std::uint32_t> out;
  const std::size_t n = p.size();
  if (n < 3) return out;
  double area = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 a = p[i], b = p[(i + 1) % n];
    area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  std::vector<std::uint32_t> v(n);
  // The sign of the doubled area tells the winding. A negative one reverses the order, so that
  // below a positive cross product means a convex corner for either input direction.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(area >= 0 ? i : n - 1 - i);
  auto inside = [&](Vec2 q, Vec2 a, Vec2 b, Vec2 c) {
    return cross(a, b, q) >= 0 && cross(b, c, q) >= 0 && cross(c, a, q) >= 0;
  };
  std::size_t guard = 0;
  while (v.size() > 3 && guard++ < n * n) {
    bool clipped = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::uint32_t ia = v[(i + v.size() - 1) % v.size()], ib = v[i], ic = v[(i + 1) % v.size()];
      const Vec2 a = p[ia], b = p[ib], c = p[ic];
      if (cross(a, b, c) <= 0) continue;  // reflex or flat
      bool empty = true;
      for (const std::uint32_t j : v) {
        if (j == ia || j == ib || j == ic) continue;
        // Points on the triangle's border count as inside. A vertex at the same place as an ear's
        // corner does not block it, so outlines that touch themselves in a point can still be cut.
        if (inside(p[j], a, b, c) && p[j] != a && p[j] != b && p[j] != c) {
          empty = false;
          break;
        }
      }
      if (!empty) continue;
      out.insert(out.end(), {ia, ib, ic});
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      clipped = true;
      break;
    }
    if (!clipped) break;
  }
  // Writes the last triangle, or a fan over what is left when no ear could be found.
  for (std::size_t i = 1; i + 1 < v.size(); ++i) out.insert(out.end(), {v[0], v[i], v[i + 1]});
  return out;
}

struct Tessellator::Impl {
  // Must stay declared before list, which takes its address on construction and reads it while
  // drawing.
  ImDrawListSharedData shared;
  ImDrawList list{&shared};
  AtlasView atlas;
  ImVec2 white_uv{0, 0};
  Rect screen;
  Rect clip = Rect::nothing();
  // Allowed curve error in points, not pixels; begin derives it from the scale.
  float max_error = 0.3f;
  float pixels_per_point = 1.0f;
  // Whether set_clip has an entry of its own on the stack above the screen clip pushed by begin.
  bool clip_pushed = false;
  ArcTable arcs;
  std::vector<Vec2> outline;  // scratch, kept between shapes
  std::vector<Vec2> outline2;

  // Clip rectangles widen to whole pixels: the renderer's scissor keeps
  // only whole pixels of the position and the size, so that a clip ending
  // within a pixel lost that pixel (and a 1-point outline drawn against a
  // clip's edge at a fractional position went missing).
  void set_clip(Rect r) {
    // At 1.5 pixels per point, an edge range 1 to 5 is 1.5 to 7.5 pixels; it widens to 1 to 8,
    // which is 0.667 to 5.333 points.
    if (r.is_positive()) {
      r = Rect{{std::floor(r.min.x * pixels_per_point) / pixels_per_point,
                std::floor(r.min.y * pixels_per_point) / pixels_per_point},
               {std::ceil(r.max.x * pixels_per_point) / pixels_per_point,
                std::ceil(r.max.y * pixels_per_point) / pixels_per_point}};
    }
    r = r.intersect(screen);
    // Shapes in a row with the same clip leave the stack alone, which lets them share a draw
    // command.
    if (r == clip) return;
    if (clip_pushed) list.PopClipRect();
    // The previous entry is popped first, so the stack doesn't grow with the number of shapes.
    // Passing false keeps ImGui from intersecting again, as the screen was applied above; vec2_max
    // turns an inverted rectangle into an empty one.
    list.PushClipRect(to_im(r.min), to_im(vec2_max(r.max, r.min)), false);
    clip_pushed = true;
    clip = r;
  }

  void fill_convex(const std::vector<Vec2>& pts, ImU32 col) {
    // The point arrays are handed to ImGui by pointer cast, here and in stroke_path, so both types
    // must keep the same size and x, y layout.
    static_assert(sizeof(Vec2) == sizeof(ImVec2));
    list.AddConvexPolyFilled(reinterpret_cast<const ImVec2*>(pts.data()), static_cast<int>(pts.size()), col);
  }
  void stroke_path(const std::vector<Vec2>& pts, bool closed, const Stroke& s) {
    if (s.is_empty() || pts.size() < 2) return;
    list.AddPolyline(reinterpret_cast<const ImVec2*>(pts.data()), static_cast<int>(pts.size()), to_im(s.color),
                     closed ? ImDrawFlags_Closed : ImDrawFlags_None, s.width);
  }
  // Convex outlines go to ImGui, which adds its anti-aliased fringe. Others are cut into plain
  // triangles, whose edges get no fringe.
  void fill_any(const std::vector<Vec2>& pts, Color32 fill) {
    if (fill.a == 0 || pts.size() < 3) return;
    if (is_convex_polygon(pts)) {
      fill_convex(pts, to_im(fill));
      return;
    }
    const std::vector<std::uint32_t> idx = triangulate_polygon(pts);
    write_triangles(pts, idx, to_im(fill));
  }
  void write_triangles(const std::vector<Vec2>& pts, const std::vector<std::uint32_t>& idx, ImU32 col) {
    // Within the 16-bit indices of one reservation.
    if (pts.size() >= (1u << 16)) return;
    list.PrimReserve(static_cast<int>(idx.size()), static_cast<int>(pts.size()));
    // Read after PrimReserve, which may start a new vertex offset and set the index back to 0, and
    // before the vertices are written, since each write advances it.
    const ImDrawIdx base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
    for (const Vec2& p : pts) list.PrimWriteVtx(to_im(p), white_uv, col);
    for (const std::uint32_t i : idx) list.PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
  }

  void rect(const RectShape& s) {
    if (!s.rect.is_finite()) return;
    float r[4];
    radii_of(s.corner_radius, r);
    if (s.blur_width > 0.0f) {
      blurred(s, r);
      return;
    }
    if (s.fill.a != 0 && s.rect.is_positive()) {
      rounded_outline_into(outline, s.rect, r, max_error, arcs);
      fill_convex(outline, to_im(s.fill));
    }
    if (s.stroke.is_empty()) return;
    // The stroke's centre line: half its width in from, on, or out from the edge.
    const float half = s.stroke.width * 0.5f;
    const float offset = s.stroke_kind == StrokeKind::Inside ? -half : s.stroke_kind == StrokeKind::Outside ? half : 0.0f;
    const Rect centre = s.rect.expand(offset);
    // Written as a negated test so that NaN sizes are turned away too, along with a rectangle too
    // small for its inside stroke.
    if (!(centre.width() >= 0.0f && centre.height() >= 0.0f)) return;
    float rc[4];
    // Rounded corners follow the centre line: radius 4 with an inside stroke of width 2 gives 3.
    // Square corners stay square even when the line moves outwards.
    for (int k = 0; k < 4; ++k) rc[k] = r[k] > 0.0f ? std::max(r[k] + offset, 0.0f) : 0.0f;
    rounded_outline_into(outline, centre, rc, max_error, arcs);
    stroke_path(outline, true, s.stroke);
  }

  // A solid core inset by half the blur and a ramp out to half the blur
  // beyond the edge, from the fill's alpha to nothing.
  void blurred(const RectShape& s, const float (&r)[4]) {
    const float half = s.blur_width * 0.5f;
    const Rect outer = s.rect.expand(half);
    Rect inner = s.rect.shrink(half);
    if (inner.width() < 0.0f || inner.height() < 0.0f) inner = Rect::from_center_size(s.rect.center(), {0, 0});
    float ro[4], ri[4];
    for (int k = 0; k < 4; ++k) {
      // Moving both radii by the same half keeps the ramp evenly wide around a corner: blur 8 on
      // radius 6 gives 10 outside and 2 inside.
      ro[k] = r[k] + half;
      ri[k] = std::max(r[k] - half, 0.0f);
    }
    clamp_radii(outer, ro);
    int segments[4];
    // Counted from the outer radii, the larger ones, and used for both outlines so that point i of
    // one faces point i of the other.
    for (int k = 0; k < 4; ++k) segments[k] = arc_segments(ro[k], max_error);
    // An inner corner of radius 0 still needs as many points as the outer one.
    float ri_pts[4];
    for (int k = 0; k < 4; ++k) ri_pts[k] = std::max(ri[k], 1e-4f);
    clamp_radii(inner, ri_pts);
    outline_into(outline, outer, ro, segments, arcs);
    outline_into(outline2, inner, ri_pts, segments, arcs);
    const std::vector<Vec2>& o = outline;
    const std::vector<Vec2>& in = outline2;
    const ImU32 solid = to_im(s.fill);
    // Keeps the colour and drops just the alpha, so the ramp fades in opacity without shifting
    // towards black.
    const ImU32 clear = solid & ~IM_COL32_A_MASK;
    const int n = static_cast<int>(o.size());
    if (static_cast<int>(in.size()) != n || n < 3) return;
    // The core is a fan of n - 2 triangles and the ramp has two per edge. For n = 8 that is 18 +
    // 48 = 66 indices and 16 vertices; the writes below must match these numbers exactly.
    list.PrimReserve((n - 2) * 3 + n * 6, 2 * n);
    const auto base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
    for (int i = 0; i < n; ++i) list.PrimWriteVtx(to_im(in[i]), white_uv, solid);
    for (int i = 0; i < n; ++i) list.PrimWriteVtx(to_im(o[i]), white_uv, clear);
    for (int i = 1; i + 1 < n; ++i) {
      list.PrimWriteIdx(base);
      list.PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
      list.PrimWriteIdx(static_cast<ImDrawIdx>(base + i + 1));
    }
    // Inner points sit at base to base + n - 1 and outer ones at base + n onwards. Each edge makes
    // a quad of inner i, inner j, outer j, outer i, and j wraps to close the ring.
    for (int i = 0; i < n; ++i) {
      const int j = (i + 1) % n;
      const auto a = static_cast<ImDrawIdx>(base + i), b = static_cast<ImDrawIdx>(base + j);
      const auto c = static_cast<ImDrawIdx>(base + n + j), d = static_cast<ImDrawIdx>(base + n + i);
      list.PrimWriteIdx(a); list.PrimWriteIdx(b); list.PrimWriteIdx(c);
      list.PrimWriteIdx(a); list.PrimWriteIdx(c); list.PrimWriteIdx(d);
    }
  }

  void mesh(const MeshShape& m) {
    if (m.vertices.empty() || m.indices.empty() || m.vertices.size() >= (1u << 16)) return;
    const bool own_texture = m.texture != 0;
    if (own_texture) list.PushTextureID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(m.texture)));
    list.PrimReserve(static_cast<int>(m.indices.size()), static_cast<int>(m.vertices.size()));
    const auto base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
    for (const Vertex& v : m.vertices) {
      // Without a texture of its own a mesh samples the atlas's white pixel, so its vertex colours
      // show unchanged and its uv values are ignored.
      list.PrimWriteVtx(to_im(v.pos), own_texture ? to_im(v.uv) : white_uv, to_im(v.color));
    }
    for (const std::uint32_t i : m.indices) {
      // An index past the end is pulled back to the last vertex, so it can't reach vertices of
      // other shapes.
      list.PrimWriteIdx(static_cast<ImDrawIdx>(base + std::min<std::uint32_t>(i, static_cast<std::uint32_t>(m.vertices.size() - 1))));
    }
    // Brings back the atlas texture, which the following shapes and text rely on.
    if (own_texture) list.PopTextureID();
  }

  void galley(const GalleyShape& g) {
    if (!g.galley || g.color.a == 0) return;
    if (g.galley->atlas_generation != atlas.generation) return;  // laid out against an older atlas
    const ImU32 col = to_im(g.color);
    // Glyph places in the atlas are in pixels and ImGui wants fractions: x 128 in a 512 wide atlas
    // becomes 0.25.
    const float sx = 1.0f / static_cast<float>(atlas.width), sy = 1.0f / static_cast<float>(atlas.height);
    for (const PlacedGlyph& q : g.galley->glyphs) {
      if (q.uv.empty()) continue;
      const ImVec2 a{g.pos.x + q.x, g.pos.y + q.y};
      const ImVec2 b{a.x + q.width, a.y + q.height};
      list.PrimReserve(6, 4);
      list.PrimRectUV(a, b, {q.uv.x * sx, q.uv.y * sy}, {(q.uv.x + q.uv.w) * sx, (q.uv.y + q.uv.h) * sy}, col);
    }
  }
};

Tessellator::Tessellator() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
Tessellator::~Tessellator() = default;

// Starts a frame and discards the shapes of the previous one. It must run before the first add,
// since scale, screen and texture come from here.
void Tessellator::begin(Rect screen, const AtlasView& atlas, float ppp) {
  Impl& m = *impl_;
  m.atlas = atlas;
  m.screen = screen;
  // A zero, negative or non-finite scale falls back to 1, as it is a divisor below.
  const float scale = std::isfinite(ppp) && ppp > 0 ? ppp : 1.0f;
  // Three tenths of a pixel, in points: at scale 2 this is 0.15, so curves get finer as the scale
  // grows.
  m.max_error = 0.3f / scale;
  m.pixels_per_point = scale;
  // The half moves the sample to the middle of the texel, where filtering doesn't mix in its
  // neighbours.
  m.white_uv = {(atlas.white_pixel.x + 0.5f) / static_cast<float>(std::max(atlas.width, 1)),
                (atlas.white_pixel.y + 0.5f) / static_cast<float>(std::max(atlas.height, 1))};
  m.shared.TexUvWhitePixel = m.white_uv;
  m.shared.CurveTessellationTol = 1.25f / scale;
  m.shared.SetCircleTessellationMaxError(0.3f / scale);
  m.shared.ClipRectFullscreen = {screen.min.x, screen.min.y, screen.max.x, screen.max.y};
  // Set before the reset below, which copies these flags into the list. Textured lines are left
  // out, as they would need ImGui's table of line coordinates, which isn't filled here.
  m.shared.InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
  m.list._ResetForNewFrame();
  m.list.PushTextureID(reinterpret_cast<ImTextureID>(atlas.texture));
  m.list.PushClipRect(to_im(screen.min), to_im(screen.max), false);
  // Matches the clip just pushed, so shapes clipped to the whole screen need no entry of their
  // own.
  m.clip = screen;
  m.clip_pushed = false;
}

void Tessellator::add(const ClippedShape& c) {
  Impl& m = *impl_;
  // An empty clip shows nothing; widened to whole pixels it would show a
  // strip of the shape.
  if (!c.clip_rect.is_positive() || !c.clip_rect.intersects(m.screen)) return;
  m.set_clip(c.clip_rect);
  std::visit(Overloaded{
                 [](const std::monostate&) {},
                 [&](const RectShape& s) { m.rect(s); },
                 [&](const CircleShape& s) {
                   // The negated test also drops a NaN radius.
                   if (!(s.radius > 0.0f)) return;
                   // A segment count of 0 lets ImGui choose one from the error limit set in begin.
                   if (s.fill.a != 0) m.list.AddCircleFilled(to_im(s.center), s.radius, to_im(s.fill), 0);
                   if (!s.stroke.is_empty()) m.list.AddCircle(to_im(s.center), s.radius, to_im(s.stroke.color), 0, s.stroke.width);
                 },
                 [&](const LineSegmentShape& s) {
                   if (!s.stroke.is_empty()) m.list.AddLine(to_im(s.a), to_im(s.b), to_im(s.stroke.color), s.stroke.width);
                 },
                 [&](const PathShape& s) {
                   // The fill goes first so that the stroke lies over its edge. Open paths are
                   // stroked but not filled.
                   if (s.closed) m.fill_any(s.points, s.fill);
                   m.stroke_path(s.points, s.closed, s.stroke);
                 },
                 [&](const CubicBezierShape& s) {
                   // The curve becomes points within the frame's error limit and is then treated
                   // like a path.
                   const std::vector<Vec2> pts = flatten_cubic(s.points, m.max_error);
                   if (s.closed) m.fill_any(pts, s.fill);
                   m.stroke_path(pts, s.closed, s.stroke);
                 },
                 [&](const QuadraticBezierShape& s) {
                   const std::vector<Vec2> pts = flatten_quadratic(s.points, m.max_error);
                   if (s.closed) m.fill_any(pts, s.fill);
                   m.stroke_path(pts, s.closed, s.stroke);
                 },
                 [&](const MeshShape& s) { m.mesh(s); },
                 [&](const GalleyShape& s) { m.galley(s); },
             },
             c.shape);
}

// Later layers, and later shapes within a layer, are drawn over earlier ones.
void Tessellator::add_layers(const std::vector<LayerShapes>& layers) {
  for (const LayerShapes& l : layers) {
    for (const ClippedShape& c : l.shapes) add(c);
  }
}

// The list belongs to the tessellator: the reference ends with it, and the next begin clears the
// contents.
ImDrawList& Tessellator::draw_list() { return impl_->list; }

}  // namespace tessix_ui_sdl
