/*
 * Checks the kit's basic painters and helpers by comparing their output with exact rects, colours,
 * strokes and strings. Painter checks run a paint function through painted() and read the returned
 * shapes by index, so they fix the paint order along with the values. Colour and number helpers
 * are called directly and compared with tables. Many cases sit at a limit, such as a size too
 * small to paint, a radius at its maximum or a decimal count beyond the supported range.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "painted_shapes.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using namespace tessix_ui;
using tessix_ui_harness::Harness;

TEST(SurfacePainters, ShadowHaloAndHighlightFollowTheirRules) {
  Harness h;
  const Rect r = Rect::from_min_size({10, 10}, {100, 40});
  const Shadow s = elevation_shadow(true, 2);
  // The fields after the colour are x offset, y offset, blur and spread; the shadow test further
  // down shows how each one acts on the rect.
  EXPECT_EQ(s, (Shadow{Color32{0, 0, 0, 168}, 0, 18, 44, 0}));
  EXPECT_EQ(elevation_shadow(false, 0), (Shadow{Color32{0, 0, 0, 13}, 0, 1, 3, 0}));
  EXPECT_EQ(elevation_shadow(false, 1).blur, 10);

  // Pairs a description with a paint call that must leave the frame without any shape.
  struct Nothing {
    const char* name;
    std::function<void(const Painter&)> paint;
  };
  const Nothing nothing[] = {
      {"shadow of alpha 0", [&](const Painter& p) { paint_shadow(p, r, CornerRadius::same(8), {Color32{}, 0, 4, 10, 2}); }},
      {"shadow on 1 x 40", [&](const Painter& p) {
         paint_shadow(p, Rect::from_min_size({0, 0}, {1, 40}), CornerRadius::same(8), s);
       }},
      {"highlight on 30 x 3", [&](const Painter& p) {
         paint_inset_highlight(p, Rect::from_min_size({0, 0}, {30, 3}), CornerRadius{}, Color32::white());
       }},
      {"highlight with corners leaving 2 points", [&](const Painter& p) {
         // Corners of 14 on both sides leave 30 - 28 = 2 points for the line, which is too short
         // to paint.
         paint_inset_highlight(p, Rect::from_min_size({0, 0}, {30, 20}), CornerRadius{14, 14, 0, 0}, Color32::white());
       }},
      {"transparent highlight", [&](const Painter& p) { paint_inset_highlight(p, r, CornerRadius{}, Color32{}); }},
  };
  for (const Nothing& n : nothing) {
    SCOPED_TRACE(n.name);
    EXPECT_TRUE(painted(h, n.paint).empty());
  }

  const auto shadow = painted(h, [&](const Painter& p) {
    paint_shadow(p, r, CornerRadius{250, 8, 8, 8}, Shadow{Color32{0, 0, 0, 40}, -2, 3, 12, 6});
  });
  ASSERT_EQ(shadow.size(), 1u);
  const auto& blurred = std::get<RectShape>(shadow[0].shape);
  // The offset (-2, 3) moves the rect to (8, 13)-(108, 53), and the spread of 6 then grows it on
  // all sides to (2, 7)-(114, 59). The blur is passed on separately and does not change the rect.
  EXPECT_EQ(blurred.rect, (Rect{{2, 7}, {114, 59}}));
  // The spread is added to each corner as well: 8 + 6 = 14, while 250 + 6 stops at 255 and does
  // not wrap around to 0.
  EXPECT_EQ(blurred.corner_radius, (CornerRadius{255, 14, 14, 14}));
  EXPECT_FLOAT_EQ(blurred.blur_width, 12);

  const auto halo = painted(h, [&](const Painter& p) {
    paint_focus_halo(p, r, CornerRadius::same(254), Color32::from_hex(0x4F5DF0));
  });
  // The faint outer band is painted first and the solid ring second, so the ring ends up on top
  // where they meet.
  ASSERT_EQ(halo.size(), 2u);
  const auto& outer = std::get<RectShape>(halo[0].shape);
  EXPECT_EQ(outer.rect, r.expand(1.5f));
  // Growing radius 254 by the 1.5 points of the rect would pass 255, so this too depends on the
  // limit.
  EXPECT_EQ(outer.corner_radius, CornerRadius::same(255));
  EXPECT_EQ(outer.stroke_kind, StrokeKind::Outside);
  EXPECT_EQ(outer.stroke, (Stroke{3.0f, Color32::from_rgba_unmultiplied(0x4F, 0x5D, 0xF0, 44)}));
  const auto& ring = std::get<RectShape>(halo[1].shape);
  EXPECT_EQ(ring.stroke, (Stroke{1.5f, Color32::from_hex(0x4F5DF0)}));
  EXPECT_EQ(ring.stroke_kind, StrokeKind::Inside);

  // Radius 0 still keeps 2 points from each side; a half-transparent colour
  // keeps its straight channels at 0.55 of its alpha.
  const auto line = painted(h, [&](const Painter& p) {
    paint_inset_highlight(p, r, CornerRadius{0, 6, 0, 0}, Color32{100, 100, 100, 100});
  });
  ASSERT_EQ(line.size(), 1u);
  const auto& seg = std::get<LineSegmentShape>(line[0].shape);
  // The left end starts 2 points in, at 12, because the corner radius there is 0. The right end
  // stops at 110 - 6 = 104, and y is 1 point below the top edge.
  EXPECT_EQ(seg.a, (Vec2{12, 11}));
  EXPECT_EQ(seg.b, (Vec2{104, 11}));
  // The stored channels equal the alpha, so the straight colour is white, and 100 x 0.55 gives
  // alpha 55. The opaque colour checked next keeps its full alpha.
  EXPECT_EQ(seg.stroke, (Stroke{1.0f, Color32::from_rgba_unmultiplied(255, 255, 255, 55)}));
  const auto opaque = painted(h, [&](const Painter& p) { paint_inset_highlight(p, r, {}, Color32::from_hex(0x102030)); });
  EXPECT_EQ(std::get<LineSegmentShape>(opaque.at(0).shape).stroke.color, Color32::from_hex(0x102030));
}

TEST(VerticalGradient, RowsFollowTheCornersAndTheBlend) {
  Harness h;
  const Color32 top = Color32::from_hex(0x000000);
  const Color32 bottom = Color32::from_hex(0xFF8000);

  const auto plain = painted(h, [&](const Painter& p) {
    paint_vertical_gradient(p, Rect::from_min_size({0, 0}, {100, 40}), CornerRadius::same(8), top, top);
  });
  // With equal end colours there is nothing to blend, so a plain rounded rect is enough and no
  // mesh is built.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(std::get<RectShape>(plain[0].shape).fill, top);
  EXPECT_TRUE(painted(h, [&](const Painter& p) {
                paint_vertical_gradient(p, Rect::from_min_size({0, 0}, {0.5f, 40}), {}, top, bottom);
              }).empty());

  // 100 x 40, radius 8: 9 arc heights, 31 middle heights, 9 arc heights,
  // none within 0.05 of another.
  const Rect r = Rect::from_min_size({10, 20}, {100, 40});
  const auto mesh_shapes = painted(h, [&](const Painter& p) { paint_vertical_gradient(p, r, CornerRadius::same(8), top, bottom); });
  ASSERT_EQ(mesh_shapes.size(), 1u);
  const auto& mesh = std::get<MeshShape>(mesh_shapes[0].shape);
  // Each of the 9 + 31 + 9 = 49 rows has a left and a right vertex. The 48 bands between
  // neighbouring rows take two triangles each, which makes 6 indices per band.
  ASSERT_EQ(mesh.vertices.size(), 2u * 49);
  ASSERT_EQ(mesh.indices.size(), 6u * 48);
  // Row k owns vertices 2k and 2k + 1, so the second band starts at vertex 2 and reaches to vertex
  // 5, the right end of row 2.
  EXPECT_EQ(mesh.indices[6], 2u);
  EXPECT_EQ(mesh.indices[8], 5u);
  for (std::size_t k = 0; k < 49; ++k) {
    SCOPED_TRACE(k);
    const Vertex& l = mesh.vertices[2 * k];
    const Vertex& rr = mesh.vertices[2 * k + 1];
    EXPECT_EQ(l.pos.y, rr.pos.y);
    if (k > 0) {
      // Rows must move strictly downward. Two rows at almost the same height would make a band
      // with next to no area.
      EXPECT_GT(l.pos.y, mesh.vertices[2 * k - 2].pos.y + 0.05f);
    }
    const float dt = l.pos.y - r.min.y;
    const float db = r.max.y - l.pos.y;
    // The corner circle of radius 8: inset 8 - sqrt(64 - (8 - d)^2).
    const float d = std::min(dt, db);
    const float expected = d < 8 ? 8 - std::sqrt(64 - (8 - d) * (8 - d)) : 0;
    EXPECT_NEAR(l.pos.x, r.min.x + expected, 1e-3);
    EXPECT_NEAR(rr.pos.x, r.max.x - expected, 1e-3);
    const float t = dt / 40;
    // The blend eases in and out instead of being linear: a quarter of the way down s is 0.15625,
    // so red is about 40 and not 64.
    const float s = t * t * (3 - 2 * t);
    // The tolerance of just over half a step allows for rounding to whole colour values.
    EXPECT_NEAR(l.color.r, 255 * s, 0.51);
    EXPECT_NEAR(l.color.g, 128 * s, 0.51);
    EXPECT_EQ(l.color.a, 255);
  }
  // The first and last rows must lie exactly on the edges, with no tolerance, or the fill would
  // stop short of the rect or go past it.
  EXPECT_EQ(mesh.vertices.front().pos.y, 20);
  EXPECT_EQ(mesh.vertices.back().pos.y, 60);

  // Radius 255 on 20 x 10 is limited to 5: the first row is pulled in by 5,
  // and the arcs meet in the middle (17 rows, the shared one dropped).
  const auto small = painted(h, [&](const Painter& p) {
    paint_vertical_gradient(p, Rect::from_min_size({0, 0}, {20, 10}), CornerRadius::same(255), top, bottom);
  });
  const auto& sm = std::get<MeshShape>(small.at(0).shape);
  // 9 + 9 arc heights with the shared middle one counted once make 17; there is no straight part
  // left between the corners.
  EXPECT_EQ(sm.vertices.size(), 2u * 17);
  EXPECT_NEAR(sm.vertices[0].pos.x, 5, 1e-4);
  EXPECT_NEAR(sm.vertices[1].pos.x, 15, 1e-4);

  // On the edge the inset is the whole radius, and it is 0 once both distances exceed their radii.
  // A NaN distance for one corner does not spoil the result: the other corner, at distance 0,
  // still gives its 4.
  EXPECT_FLOAT_EQ(corner_inset(0, 40, 5, 0), 5);
  EXPECT_FLOAT_EQ(corner_inset(20, 20, 8, 8), 0);
  EXPECT_FLOAT_EQ(corner_inset(1, 1, 0.1f, 0.1f), 0);
  EXPECT_FLOAT_EQ(corner_inset(std::nanf(""), 0, 4, 4), 4);
}

TEST(KitColours, ShadeAndPair) {
  struct Case {
    const char* name;
    Color32 in;
    bool toward_black;
    float t;
    Color32 out;
  };
  // Toward white each channel covers the fraction t of its way to 255: 200 + 55 x 0.5 = 227.5,
  // which becomes 228. With t = 2 the result passes 255 and stops there. In the last case even t =
  // 0 changes the stored value, since the channels are read as straight and then multiplied by
  // alpha.
  const Case cases[] = {
      {"alpha 0 is transparent", Color32{0, 0, 0, 0}, false, 0.5f, Color32{}},
      {"alpha 0 with colour channels", Color32{40, 40, 40, 0}, true, 0.2f, Color32{}},
      {"opaque toward black", Color32::from_rgb(200, 100, 50), true, 0.5f, Color32::from_rgb(100, 50, 25)},
      {"opaque toward white", Color32::from_rgb(200, 100, 50), false, 0.5f, Color32::from_rgb(228, 178, 153)},
      {"t is not clamped", Color32::from_rgb(200, 100, 50), false, 2.0f, Color32::from_rgb(255, 255, 255)},
      {"alpha taken as straight", Color32{100, 50, 0, 128}, true, 0.0f,
       Color32::from_rgba_unmultiplied(100, 50, 0, 128)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shade_color(c.in, c.toward_black, c.t), c.out);
  }
  const auto [fill, outline] = color_pair(Color32::from_hex(0x123456));
  EXPECT_EQ(fill, outline);
}

TEST(FormatNumber, SignsDecimalsUnitsAndTheClamp) {
  struct Case {
    double value;
    std::uint32_t decimals;
    std::string_view unit;
    bool plus;
    std::string_view expected;
  };
  // The plus sign is left off 0.0004, which prints as 0.00, but kept for 0.0006, which rounds up
  // to 0.001. A negative value keeps its own minus, and an empty unit adds no trailing space.
  for (const Case& c : {Case{0.0004, 2, "dB", true, "0.00 dB"}, Case{3.5, 1, "", true, "+3.5"},
                        Case{-1, 0, "st", true, "-1 st"}, Case{0.0006, 3, "", true, "+0.001"},
                        Case{12.26, 1, "Hz", false, "12.3 Hz"}, Case{2, 0, "", false, "2"}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_number(c.value, c.decimals, c.unit, c.plus), c.expected);
  }
  // A custom formatter replaces the whole text: the two decimals, the unit and the plus sign are
  // not applied to what it returns.
  EXPECT_EQ(format_number(1, 2, "x", true, [](double v) { return "custom " + std::to_string(static_cast<int>(v)); }),
            "custom 1");
  // Beyond 65,535 decimals the count is clamped instead of stopping.
  const std::string huge = format_number(1.5, 100000, "", false);
  // "1." takes two characters and is followed by 65,535 decimals.
  EXPECT_EQ(huge.size(), 2u + 65535u);
  EXPECT_EQ(huge.substr(0, 4), "1.50");
}

TEST(DropOverlay, PanelAloneWithoutALabelAndAPillWithOne) {
  Harness h;
  const Rect r = Rect::from_min_size({0, 0}, {400, 300});
  const Color32 accent = Color32::from_hex(0x4F5DF0);
  const auto panel = painted(h, [&](const Painter& p) { paint_drop_overlay(p, r, CornerRadius::same(10), true, accent, ""); });
  // Base, gradient mesh, border, highlight.
  ASSERT_EQ(panel.size(), 4u);
  EXPECT_EQ(std::get<RectShape>(panel[0].shape).fill, Color32::from_rgba_unmultiplied(0x0B, 0x0D, 0x12, 172));
  EXPECT_TRUE(std::holds_alternative<MeshShape>(panel[1].shape));
  const auto with_label =
      painted(h, [&](const Painter& p) { paint_drop_overlay(p, r, CornerRadius::same(10), false, accent, "Drop files"); });
  // Then shadow, pill, pill outline, pill highlight, text.
  ASSERT_EQ(with_label.size(), 9u);
  const auto& pill = std::get<RectShape>(with_label[5].shape);
  // Fixed advance: 10 characters x 9 points, one row of 18.75.
  EXPECT_NEAR(pill.rect.width(), 90 + 40, 1e-4);
  EXPECT_NEAR(pill.rect.height(), 18.75f + 22, 1e-4);
  EXPECT_EQ(pill.rect.center(), r.center());
  EXPECT_EQ(pill.fill, Color32::from_rgba_unmultiplied(255, 255, 255, 248));
  const auto& text = std::get<GalleyShape>(with_label[8].shape);
  EXPECT_EQ(text.color, Color32::from_hex(0x181C24));
}

TEST(KitPrimitives, TextAnchorsTilesAndTheWindowDrag) {
  Harness h;
  Rect centred, right, empty, tile, big;
  // Each call returns the rect its text covers, which is how the anchors can be checked without
  // looking at the shapes.
  h.step([&](Ui& ui) {
    centred = paint_text_at(ui.painter(), {100, 50}, Anchor2::center_center(), "Abcd", FontId::proportional(10),
                            Color32::white());
    right = paint_display_text(ui.painter(), {100, 50}, Anchor2{Align::Max, Align::Max}, 42, FontId::proportional(10),
                               Color32::white());
    empty = paint_text_at(ui.painter(), {7, 9}, Anchor2::center_center(), "", FontId::proportional(10), Color32::white());
  });
  // At size 10 a character is 6 points wide and a row 12.5 high, so four characters cover 24 x
  // 12.5 around the point.
  EXPECT_EQ(centred, Rect::from_center_size({100, 50}, {24, 12.5f}));
  // Anchored at its bottom right, the two-digit number ends at (100, 50) and reaches back 12
  // points and up 12.5.
  EXPECT_EQ(right, (Rect{{88, 37.5f}, {100, 50}}));
  // Empty text gives a rect without size at the given point and paints no galley, so the frame
  // holds two and not three.
  EXPECT_EQ(empty, (Rect{{7, 9}, {7, 9}}));
  EXPECT_EQ(h.shapes_of<GalleyShape>().size(), 2u);

  // The tiles draw with the kit theme handed to them: a success colour no
  // toolkit visuals hold shows up in the busy arc.
  KitTheme dark = KitTheme::dark_palette();
  dark.success = Color32{10, 210, 30, 255};
  // If the toolkit's own colour were the same, a tile that ignored the theme it was given would
  // still pass.
  ASSERT_NE(dark.success, Visuals::dark_visuals().success);
  h.step([&](Ui& ui) {
    tile = icon_tile(ui, dark, 4, icon::warning);
    big = tone_tile(ui, dark, TileEmblem{IconKind{icon::check}}, 2, true, 60, 0.25f);
  });
  EXPECT_EQ(tile.size(), (Vec2{34, 34}));
  EXPECT_EQ(big.size(), (Vec2{60, 60}));
  const auto rects = h.shapes_of<RectShape>();
  ASSERT_GE(rects.size(), 4u);
  // The first two rects belong to the small tile, so index 2 is where the large tile begins.
  EXPECT_EQ(rects[0].corner_radius, CornerRadius::same(8));
  EXPECT_EQ(rects[2].corner_radius, CornerRadius::same(14));  // trunc(0.24 x 60)
  EXPECT_EQ(rects[0].fill, mix_color(dark.surface, dark.danger, 0.15f));
  EXPECT_EQ(rects[2].fill, mix_color(dark.surface, dark.success, 0.15f));
  // The busy arc: one 16-point polyline of radius 26.4 in the success colour.
  bool arc = false;
  for (const PathShape& p : h.shapes_of<PathShape>()) {
    // The arc has no name to look it up by, so its point count and stroke width identify it. The
    // flag makes the test fail if no path matches.
    if (p.points.size() == 16 && p.stroke.width == 1.6f) {
      arc = true;
      EXPECT_EQ(p.stroke.color, dark.success);
      EXPECT_NEAR((p.points[0] - big.center()).length(), 26.4f, 1e-3);
    }
  }
  EXPECT_TRUE(arc);

  h.step([](Ui& ui) { start_window_drag(ui.ctx()); });
  // back() needs at least one command, so an empty list must end the test before the next line.
  ASSERT_FALSE(h.window().commands.empty());
  EXPECT_TRUE(std::holds_alternative<command::StartDrag>(h.window().commands.back()));
}

}  // namespace
}  // namespace tessix_kit
