// Shapes tessellated into an ImGui draw list, checked against the exact
// outlines they stand for (signed distances to rounded rectangles worked
// out here), without a window.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>

#include "tessix_ui_sdl/tessellator.hpp"

using namespace tessix_ui;
using tessix_ui_sdl::AtlasView;
using tessix_ui_sdl::Tessellator;

namespace {

// Signed distance from a point to a rectangle with per-corner radii
// (nw, ne, sw, se); negative inside.
float rounded_rect_sdf(Vec2 p, Rect rect, const float (&r)[4]) {
  // The quadrant the point falls in picks the corner radius, so each radius must fit within half
  // the shorter side. A point exactly on a centre line counts as right or bottom.
  const Vec2 c = rect.center();
  const Vec2 half = rect.size() * 0.5f;
  const bool left = p.x < c.x, top = p.y < c.y;
  const float radius = top ? (left ? r[0] : r[1]) : (left ? r[2] : r[3]);
  // The offset from the centre of that corner's circle. For the rectangle (100,100) to (200,160)
  // with radius 10, the point (200,130) gives q = (10,-20). The outside part has length 10, the
  // inside term is 0, and taking off the radius leaves 0: on the edge.
  const Vec2 q{std::abs(p.x - c.x) - (half.x - radius), std::abs(p.y - c.y) - (half.y - radius)};
  const Vec2 qp{std::max(q.x, 0.0f), std::max(q.y, 0.0f)};
  return qp.length() + std::min(std::max(q.x, q.y), 0.0f) - radius;
}

const AtlasView kAtlas{64, 64, AtlasRect{0, 0, 1, 1}, 0, 1};

// Paints one shape with a clip that hides none of it, at one pixel per point. The list is returned
// by reference from `t`, so the caller keeps `t` alive while reading it.
ImDrawList& tessellate(Tessellator& t, const Shape& shape) {
  t.begin(Rect::from_min_size({0, 0}, {400, 400}), kAtlas, 1.0f);
  t.add({Rect::everything(), shape});
  return t.draw_list();
}

}  // namespace

TEST(Tessellator, OutlinesKeepInsideTheirRadii) {
  struct Row {
    const char* name;
    CornerRadius radius;
    StrokeKind kind;
    // 0 stands for a row without a stroke.
    float width;
    bool fill;
  };
  const Row rows[] = {
      {"fill, equal radii", CornerRadius::same(20), StrokeKind::Inside, 0, true},
      {"fill, four radii", CornerRadius{0, 8, 20, 40}, StrokeKind::Inside, 0, true},
      {"inside stroke", CornerRadius{20, 4, 0, 12}, StrokeKind::Inside, 3, false},
      {"thin inside stroke", CornerRadius::same(10), StrokeKind::Inside, 1, false},
      {"middle stroke", CornerRadius{20, 4, 0, 12}, StrokeKind::Middle, 4, false},
      {"outside stroke", CornerRadius{20, 4, 0, 12}, StrokeKind::Outside, 2, false},
      {"radius past half the height", CornerRadius::same(200), StrokeKind::Inside, 2, true},
  };
  const Rect rect{{50, 60}, {250, 140}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tessellator t;
    RectShape s{rect, row.radius, row.fill ? Color32::white() : Color32::transparent(),
                {row.width, Color32{200, 0, 0, 255}}, row.kind};
    ImDrawList& list = tessellate(t, s);
    ASSERT_GT(list.VtxBuffer.Size, 0);
    // The painted outline: the rectangle, grown by what lies outside it.
    const float grow = row.width == 0 ? 0.0f
                       : row.kind == StrokeKind::Middle ? row.width / 2
                       : row.kind == StrokeKind::Outside ? row.width : 0.0f;
    // The rectangle is 200 by 80, so radii stop at 40: the row that asks for 200 is judged against
    // fully rounded ends.
    const float half_limit = std::min(rect.width(), rect.height()) / 2;
    float r[4] = {std::min<float>(row.radius.nw, half_limit), std::min<float>(row.radius.ne, half_limit),
                  std::min<float>(row.radius.sw, half_limit), std::min<float>(row.radius.se, half_limit)};
    // Rounded corners grow with the outline so that their arcs keep the same centre, 20 becoming
    // 22 for the middle stroke. A square corner has to stay square, hence 0 stays 0.
    for (float& x : r) x = x > 0 ? x + grow : 0.0f;
    const Rect outer = rect.expand(grow);
    float deepest = 0.0f;
    for (const ImDrawVert& v : list.VtxBuffer) {
      const float d = rounded_rect_sdf({v.pos.x, v.pos.y}, outer, r);
      const unsigned alpha = (v.col >> IM_COL32_A_SHIFT) & 0xff;
      // Coloured vertices inside the outline; the anti-aliasing fringe half a
      // pixel beyond it (along the diagonal at a square corner: 0.5 x sqrt 2).
      if (alpha > 0) {
        ASSERT_LE(d, 0.02f) << v.pos.x << "," << v.pos.y;
      }
      // Holds for transparent vertices too. The diagonal reach is about 0.707, so 0.72 leaves a
      // little room for rounding.
      ASSERT_LE(d, 0.72f) << v.pos.x << "," << v.pos.y;
      deepest = std::min(deepest, d);
    }
    // A stroke stays in its band: no deeper than its width and the fringe.
    if (!row.fill) {
      // Distances are taken from the stroke's outer edge, so the same limit serves all three
      // kinds: a width of 3 allows down to -3.72.
      EXPECT_GE(deepest, -(row.width + 0.72f));
    }
  }
}

// A blur of 16 is centred on the edge, 8 to either side. Vertices carry only the full or the zero
// alpha, and the ramp between them comes from the renderer's interpolation across the triangles.
TEST(Tessellator, BlurRampsFromTheFillToNothingAcrossTheEdge) {
  Tessellator t;
  const Rect rect{{100, 100}, {200, 160}};
  ImDrawList& list = tessellate(t, RectShape{rect, CornerRadius::same(10), Color32{0, 0, 0, 128}, {},
                                              StrokeKind::Inside, 16.0f});
  const float r[4] = {10, 10, 10, 10};
  int solid = 0, clear = 0;
  for (const ImDrawVert& v : list.VtxBuffer) {
    const float d = rounded_rect_sdf({v.pos.x, v.pos.y}, rect, r);
    const unsigned alpha = (v.col >> IM_COL32_A_SHIFT) & 0xff;
    ASSERT_TRUE(alpha == 128 || alpha == 0);
    if (alpha == 128) {
      ++solid;
      // At this distance the outline's corners have radius 2, and 18 on the clear side, so a ring
      // that kept the radius of 10 would miss the tolerance at its corners.
      EXPECT_NEAR(d, -8.0f, 0.05f);
    } else {
      ++clear;
      EXPECT_NEAR(d, 8.0f, 0.05f);
    }
  }
  EXPECT_EQ(solid, clear);
  // More than two solid vertices per corner on average, which four plain corner points could not
  // give.
  EXPECT_GT(solid, 8);
}

TEST(Tessellator, ColoursGoOutUnmultiplied) {
  Tessellator t;
  // Premultiplied red at alpha 128 is (128, 0, 0, 128): the renderer gets
  // straight red at alpha 128.
  ImDrawList& list = tessellate(t, RectShape{Rect{{10, 10}, {20, 20}}, {}, Color32{128, 0, 0, 128}, {}});
  // Without this flag the loop would pass on a list that holds no vertex at alpha 128.
  bool found = false;
  for (const ImDrawVert& v : list.VtxBuffer) {
    if (((v.col >> IM_COL32_A_SHIFT) & 0xff) == 128) {
      EXPECT_EQ(v.col, IM_COL32(255, 0, 0, 128));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(Tessellator, ConcavePolygonsAreCutIntoTrianglesOfTheSameArea) {
  // An L shape (area 3 of 4 unit squares) and a star, in both windings.
  const std::vector<Vec2> l_shape = {{0, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 20}, {0, 20}};
  std::vector<Vec2> star;
  for (int i = 0; i < 10; ++i) {
    // Steps of 36 degrees with the radius alternating between 50 and 20 give five points and five
    // notches.
    const float a = static_cast<float>(i) * 3.14159265f / 5, rr = i % 2 ? 20.0f : 50.0f;
    star.push_back({100 + rr * std::cos(a), 100 + rr * std::sin(a)});
  }
  // The shoelace sum, with the last point joined back to the first. The absolute value makes it
  // independent of the winding, and also keeps a flipped triangle from cancelling another's area
  // in the sum below.
  auto area = [](const std::vector<Vec2>& p) {
    double s = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const Vec2 a = p[i], b = p[(i + 1) % p.size()];
      s += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    return std::abs(s) / 2;
  };
  for (bool reversed : {false, true}) {
    // Taken by value because the reversal changes the polygon in place.
    for (std::vector<Vec2> poly : {l_shape, star}) {
      // Traces as 60 or 61 for the L shape and 100 or 101 for the star, the last digit telling the
      // winding.
      SCOPED_TRACE(poly.size() * 10 + reversed);
      if (reversed) std::reverse(poly.begin(), poly.end());
      EXPECT_FALSE(tessix_ui_sdl::is_convex_polygon(poly));
      const std::vector<std::uint32_t> tris = tessix_ui_sdl::triangulate_polygon(poly);
      // A simple polygon of n corners splits into n - 2 triangles: 12 indices for the L shape, 24
      // for the star.
      ASSERT_EQ(tris.size(), (poly.size() - 2) * 3);
      double sum = 0;
      for (std::size_t i = 0; i < tris.size(); i += 3) {
        sum += area({poly[tris[i]], poly[tris[i + 1]], poly[tris[i + 2]]});
      }
      EXPECT_NEAR(sum, area(poly), 1e-3);
    }
  }
}

TEST(Tessellator, ClipRectanglesWidenToWholePixels) {
  struct Case {
    float ppp;
    Rect clip;
    ImVec4 expected;  // in points
  };
  // Minimums round down and maximums up in pixels, then go back to points. At 2 pixels per point,
  // 5.6 is 11.2 pixels, which becomes 11 and so 5.5 points; 25.2 is 50.4, which becomes 51 and so
  // 25.5.
  const Case cases[] = {
      {1.0f, Rect{{5.4f, 5.6f}, {25.2f, 25.8f}}, {5, 5, 26, 26}},
      {1.0f, Rect{{5, 5}, {25, 25}}, {5, 5, 25, 25}},
      {2.0f, Rect{{5.4f, 5.6f}, {25.2f, 25.8f}}, {5, 5.5f, 25.5f, 26}},
      // Never past the screen.
      {1.0f, Rect{{-3.5f, 2.5f}, {400.5f, 12.5f}}, {0, 2, 400, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ppp << " " << c.clip.min.x);
    Tessellator t;
    t.begin(Rect::from_min_size({0, 0}, {400, 400}), kAtlas, c.ppp);
    t.add({c.clip, RectShape{Rect{{0, 0}, {30, 30}}, {}, Color32::white(), {}}});
    const ImVec4 got = t.draw_list().CmdBuffer.back().ClipRect;
    EXPECT_FLOAT_EQ(got.x, c.expected.x);
    EXPECT_FLOAT_EQ(got.y, c.expected.y);
    EXPECT_FLOAT_EQ(got.z, c.expected.z);
    EXPECT_FLOAT_EQ(got.w, c.expected.w);
  }
}

TEST(Tessellator, AnEmptyClipShowsNothingWhereverItLies) {
  // A clip left empty where a child meets its parent's edge, at a whole
  // pixel or within one: widened to whole pixels it would let a pixel wide
  // strip of the shape show.
  const Rect cases[] = {
      Rect{{10.5f, 5}, {10.5f, 25}},
      Rect{{5, 12.25f}, {25, 12.25f}},
      Rect{{10, 5}, {10, 25}},
      Rect{{12.5f, 5}, {10.5f, 25}},
  };
  // The scale changes which case a clip is: 10.5 lies within a pixel at 1 but on a whole one, 21,
  // at 2. The last clip is inverted, its minimum x past its maximum, and counts as empty too.
  for (const float ppp : {1.0f, 2.0f}) {
    for (const Rect& clip : cases) {
      SCOPED_TRACE(testing::Message() << ppp << " " << clip.min.x << " " << clip.min.y);
      Tessellator t;
      t.begin(Rect::from_min_size({0, 0}, {400, 400}), kAtlas, ppp);
      t.add({clip, RectShape{Rect{{0, 0}, {30, 30}}, {}, Color32::white(), {}}});
      for (const ImDrawCmd& cmd : t.draw_list().CmdBuffer) {
        // Either outcome is accepted: the shape left out altogether, or a command whose clip has
        // no area.
        const bool shows = cmd.ClipRect.z > cmd.ClipRect.x && cmd.ClipRect.w > cmd.ClipRect.y;
        EXPECT_FALSE(cmd.ElemCount > 0 && shows)
            << cmd.ClipRect.x << " " << cmd.ClipRect.y << " " << cmd.ClipRect.z << " " << cmd.ClipRect.w;
      }
    }
  }
}

TEST(Tessellator, ShapesOfEveryKindPaintAndHonourTheirClip) {
  const Vec2 cubic[4] = {{0, 0}, {10, 40}, {30, -40}, {40, 0}};
  const Vec2 quad[3] = {{0, 0}, {20, 30}, {40, 0}};
  MeshShape mesh;
  mesh.vertices = {{{0, 0}, {}, Color32::white()}, {{10, 0}, {}, Color32::white()}, {{0, 10}, {}, Color32::white()}};
  mesh.indices = {0, 1, 2};
  const Stroke s{2, Color32::white()};
  const std::pair<const char*, Shape> rows[] = {
      {"circle", CircleShape{{20, 20}, 10, Color32::white(), s}},
      {"segment", LineSegmentShape{{0, 0}, {30, 30}, s}},
      {"open path", PathShape{{{0, 0}, {10, 5}, {20, 0}}, false, {}, s}},
      {"cubic", CubicBezierShape{{cubic[0], cubic[1], cubic[2], cubic[3]}, false, {}, s}},
      {"closed quadratic", QuadraticBezierShape{{quad[0], quad[1], quad[2]}, true, Color32::white(), s}},
      {"mesh", mesh},
  };
  for (const auto& [name, shape] : rows) {
    SCOPED_TRACE(name);
    Tessellator t;
    t.begin(Rect::from_min_size({0, 0}, {400, 400}), kAtlas, 1.0f);
    t.add({Rect{{5, 5}, {25, 25}}, shape});
    ImDrawList& list = t.draw_list();
    EXPECT_GT(list.IdxBuffer.Size, 0);
    // Asserted rather than expected, since `back()` below needs at least one command.
    ASSERT_FALSE(list.CmdBuffer.empty());
    const ImVec4 clip = list.CmdBuffer.back().ClipRect;
    // The clip already lies on whole pixels at this scale, so it must come through unchanged; one
    // minimum and one maximum are compared.
    EXPECT_EQ(clip.x, 5.0f);
    EXPECT_EQ(clip.w, 25.0f);
  }
}
